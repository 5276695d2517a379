/*
 * Tests the JSON reader, the typed readers, the field tables and the writer through their public
 * functions. Most tests run a table of input texts through `parse` and then a typed or
 * table-driven reader, and compare the result, or the exact message and position, with the
 * expected one. Records go the whole way round: text is parsed, read into a struct through a
 * constexpr table, and written back through the same table, so one expected string covers both
 * directions. Where an outside opinion helps, nlohmann's ordered reader serves as the reference.
 * Cases share no state except the process locale, which one test changes and a scope object puts
 * back.
 */
#include "json/json.hpp"
#include "json/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Puts all opening brackets before all closing ones, so 2 gives `[[]]` and the depth equals
// `levels`. The count must not be negative, since the cast to size_t would turn it into a huge
// length.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(Parse, ReadsEveryKindAndKeepsEntriesInOrder) {
  auto v = json::parse(R"({"b":[1,-2.5e3,true,false,null],"a":"x\u00e9\ud83d\ude00","b":{}})");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);  // the repeated key is kept
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[1].value.text(), "x\xc3\xa9\xf0\x9f\x98\x80");
  const auto& items = m[0].value.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].text(), "1");
  EXPECT_EQ(items[1].text(), "-2.5e3");  // numbers keep their lexeme
  EXPECT_TRUE(items[2].as_bool());
  EXPECT_TRUE(items[4].is_null());
  // Comparing addresses shows that `find` hands out a pointer into the value's own member list,
  // not a copy, so it is only good while `v` lives and its members stay unchanged.
  EXPECT_EQ(v->find("b"), &m[0].value);  // find gives the first entry
}

TEST(Parse, DepthLimitCountsEveryLevelAlsoInsideIgnoredFields) {
  // The default limit is 128 and reaching it is refused, so 127 and 128 are the two sides of the
  // boundary.
  EXPECT_TRUE(json::parse(nested_arrays(127)));
  auto deep = json::parse(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // One object level plus 126 arrays passes; plus 127 does not.
  EXPECT_TRUE(json::parse("{\"ignored\":" + nested_arrays(126) + "}"));
  // The object is level 1 and the arrays add 127, which reaches 128. Depth is therefore counted in
  // the value of a key no typed reader would ask for.
  EXPECT_FALSE(json::parse("{\"ignored\":" + nested_arrays(127) + "}"));
}

TEST(Parse, RefusesMalformedTextWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::uint32_t line, column;
  } cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\"}", "expected `,` or `}`", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{}\n x", "trailing characters", 2, 2},
      {"{} {}", "trailing characters", 1, 4},
      {"01", "invalid number", 1, 2},
      {"[1e400]", "number out of range", 1, 6},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"+1", "expected value", 1, 1},
      {"tru", "EOF while parsing a value", 1, 3},
      {"nul!", "expected ident", 1, 4},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    // Leaves the test at the first text that wrongly parses, because calling `error()` on a result
    // that holds a value is undefined.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.error().position, (json::Position{c.line, c.column})) << c.text;
  }
}

TEST(Parse, OnlyJsonWhiteSpaceMayFollow) {
  EXPECT_TRUE(json::parse("{} \t\r\n"));
  EXPECT_FALSE(json::parse("{}\f"));
  // The explicit length keeps the NUL byte in the view. Built from the bare literal, the view
  // would end before it and the text would be a plain `{}`, which parses.
  EXPECT_FALSE(json::parse(std::string_view("{}\0", 3)));
  EXPECT_FALSE(json::parse("{}\xc2\xa0"));  // Unicode white space is not JSON white space
}

TEST(Parse, ErrorTextNamesLineAndColumn) {
  auto r = json::parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "expected ident at line 2 column 11");
}

// Sets the process locale for one scope.
class ScopedLocale {
 public:
  // With a null name `setlocale` only reports the current locale. The result is copied into a
  // string at once, because the next `setlocale` call may overwrite the buffer it points to; the
  // member initialiser runs before the body makes that call.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // A copy would restore the old locale a second time, at the end of its own scope, so copying is
  // ruled out.
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  // Runs on every way out of the scope, a skipped test included. If the constructor could not set
  // the new locale, the old one is still in force and setting it again changes nothing.
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(Parse, NumbersReadAlikeInALocaleWithADecimalComma) {
  ScopedLocale german("de_DE.UTF-8");
  if (!german.ok()) {
    // GTEST_SKIP returns from the test body, so the rows below run only when the comma locale is
    // really active; otherwise they would pass without proving anything.
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/bootstrap generates it)";
  }
  // The rows cover both ends of the double range. Too large is a parse error, while too small, as
  // in `1e-400`, quietly becomes 0. A zero mantissa stays 0 however large its exponent, and a long
  // mantissa can offset a negative exponent: 10^39 times 10^-40 is 0.1. No row may be a plain
  // integer in u16 range, because the loop requires the typed read to fail.
  struct Case {
    std::string_view text;
    std::string_view expect;  // how a u16 reader describes it, or the parse error
  } cases[] = {
      {"1.5e400", "number out of range"},
      {"-1.5e400", "number out of range"},
      {"2.5e308", "number out of range"},  // past the largest double, 1.8e308
      {"1.5e308", "invalid type: floating point `1.5e+308`, expected u16"},
      {"1.25", "invalid type: floating point `1.25`, expected u16"},
      {"1e-400", "invalid type: floating point `0`, expected u16"},
      {"0.000e999999999999999999", "invalid type: floating point `0`, expected u16"},
      {"1000000000000000000000000000000000000000e-40",
       "invalid type: floating point `0.1`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    if (!v) {
      EXPECT_EQ(v.error().message, c.expect);
      continue;
    }
    // `to_u16` is used for its error text: it prints the double the lexeme was read as, with a
    // point even under the comma locale.
    auto n = json::to_u16(*v);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, c.expect);
  }
}

TEST(Typed, IntegersCheckLexemeAndWidth) {
  // Width and shape fail differently. An integer lexeme outside the range is an invalid value,
  // while a fraction or exponent is an invalid type even when the number is whole, as with `1.0`.
  // `-0` and integers too long for 64 bits are described as floating point too, hence `1e+23` for
  // the last row.
  struct Case {
    std::string_view text;
    std::string_view expect;  // value, or the error message
  } u16_cases[] = {
      {"0", "0"},
      {"65535", "65535"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"-0", "invalid type: floating point `-0`, expected u16"},
      {"1.0", "invalid type: floating point `1`, expected u16"},
      {"1e3", "invalid type: floating point `1000`, expected u16"},
      {"\"7\"", "invalid type: string \"7\", expected u16"},
      {"null", "invalid type: null, expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
      {"[]", "invalid type: sequence, expected u16"},
      {"{}", "invalid type: map, expected u16"},
      {"99999999999999999999999", "invalid type: floating point `1e+23`, expected u16"},
  };
  for (const auto& c : u16_cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto n = json::to_u16(*v);
    if (n) {
      EXPECT_EQ(std::to_string(*n), c.expect) << c.text;
    } else {
      EXPECT_EQ(n.error().message, c.expect) << c.text;
    }
  }
  // 18446744073709551615 is 2^64 - 1, the largest u64; the next line adds one and must be refused,
  // not wrapped to 0.
  EXPECT_EQ(*json::to_u64(*json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json::to_u64(*json::parse("18446744073709551616")));
  EXPECT_EQ(*json::to_i32(*json::parse("-2147483648")), -2147483648);
  // The largest i32 is 2147483647, so this is the first value above the range, while the line
  // before reads the lowest one in it.
  EXPECT_EQ(json::to_i32(*json::parse("2147483648")).error().message,
            "invalid value: integer `2147483648`, expected i32");
}

struct Size {
  std::uint32_t width = 0;
  // A default other than zero lets a test tell a field that was left alone from one that was
  // cleared.
  std::uint32_t height = 9;
};

// Two fields only read, and one only written.
constexpr std::array<json::Field<Size>, 3> kSizeFields{{
    {"width", false,
     [](Size& r, const json::Value& v) { return json::store(r.width, json::to_u32(v)); }},
    {"height", false,
     [](Size& r, const json::Value& v) { return json::store(r.height, json::to_u32(v)); }},
    {"area", false, nullptr,
     [](json::Writer& w, const Size& r) { w.number(std::uint64_t{r.width} * r.height); }},
}};

TEST(Typed, ReadFieldsRefusesRepeatedKnownKeysOnly) {
  Size size;
  auto ok = json::parse(R"({"x":1,"x":2,"width":640})");
  // `read_fields` returns an optional error, so false here means the read succeeded. The repeated
  // `x` is not in the table and is let through.
  EXPECT_FALSE(json::read_fields(*ok, "struct View", kSizeFields, size));
  EXPECT_EQ(size.width, 640u);
  EXPECT_EQ(size.height, 9u);  // absent: the default stays

  auto dup = json::parse(R"({"width":1,"width":2})");
  // `size` is reused from the read above; only the returned error matters from here on.
  auto e = json::read_fields(*dup, "struct View", kSizeFields, size);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "duplicate field `width`");

  // Entries are handled in text order, so -1 is refused as a u32 before the second `width` is
  // reached. Checking for repeats in a separate pass first would change the message.
  auto bad = json::parse(R"({"width":-1,"width":2})");  // the first fault wins
  EXPECT_EQ(json::read_fields(*bad, "struct View", kSizeFields, size)->message,
            "invalid value: integer `-1`, expected u32");

  auto arr = json::parse("[1]");
  EXPECT_EQ(json::read_fields(*arr, "struct View", kSizeFields, size)->message,
            "invalid type: sequence, expected struct View");
}

TEST(Fields, AWriteOnlyFieldIsNeverRead) {
  Size size;
  // `area` has a null reader, so on input it counts as an unknown key: neither its wrong type nor
  // its repetition is an error.
  auto v = json::parse(R"({"area":"x","area":1,"width":2})");
  EXPECT_FALSE(json::read_fields(*v, "struct View", kSizeFields, size));
  json::Writer w;
  json::write_object(w, size, kSizeFields);
  // `width` was read as 2 and `height` kept its default 9, so the area is 18. The other two rows
  // have no write function and leave no key behind.
  EXPECT_EQ(w.str(), R"({"area":18})");
}

TEST(Typed, ListsAndOptionalsHandOnTheFirstItemError) {
  const auto u8_list = [](const json::Value& v) {
    return json::read_list<std::uint8_t>(v, json::to_u8);
  };
  // Wraps the list reader so that null gives an unset optional and anything else must be a list of
  // u8. It holds `u8_list` by reference, so both lambdas must stay in the same scope.
  const auto maybe_list = [&](const json::Value& v) {
    return json::read_optional<std::vector<std::uint8_t>>(v, u8_list);
  };
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> read;  // when it reads
    std::string_view error;                         // otherwise
  };
  const Case cases[] = {
      {"[1,2,3]", std::vector<std::uint8_t>{1, 2, 3}, ""},
      {"[]", std::vector<std::uint8_t>{}, ""},
      {"null", std::nullopt, ""},
      {"{}", std::nullopt, "invalid type: map, expected a sequence at line 1 column 2"},
      {"[1,\n300,-1]", std::nullopt,
       "invalid value: integer `300`, expected u8 at line 2 column 3"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto got = maybe_list(*v);
    // The null row and the failing rows both have an unset `read`, so the error column decides
    // which outcome is expected.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.read) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

TEST(Typed, ErrorTexts) {
  EXPECT_EQ(json::missing_field("type", {}).message, "missing field `type`");
  static constexpr std::string_view one[] = {"on"};
  static constexpr std::string_view two[] = {"on", "off"};
  EXPECT_EQ(json::unknown_variant("x", one, {}).message, "unknown variant `x`, expected `on`");
  EXPECT_EQ(json::unknown_variant("x", two, {}).message,
            "unknown variant `x`, expected one of `on`, `off`");
  // A peer's text can't start a line of its own in the log.
  EXPECT_EQ(json::unknown_variant("a\nb\r\x1b", one, {}).message,
            "unknown variant `a\\nb\\r\\u{1b}`, expected `on`");
}

TEST(Typed, ErrorsCarryTheirKind) {
  using K = json::Error::Kind;
  EXPECT_EQ(json::parse("{1:2}").error().kind, K::Syntax);
  // Built without the reader, so it carries only the default position; the checks below look at
  // the kind alone.
  const json::Value n = json::Value::number(std::uint64_t{5});
  EXPECT_EQ(json::invalid_type(n, "string").kind, K::InvalidType);
  EXPECT_EQ(json::invalid_value(n, "1").kind, K::InvalidValue);
  EXPECT_EQ(json::missing_field("type", {}).kind, K::MissingField);
  EXPECT_EQ(json::duplicate_field("type", {}).kind, K::DuplicateField);
  static constexpr std::string_view one[] = {"on"};
  EXPECT_EQ(json::unknown_variant("x", one, {}).kind, K::UnknownVariant);
  EXPECT_EQ(json::error_at(n, "too big").kind, K::Other);
  // Goes through a real integer reader instead of an error builder: 300 is an integer but does not
  // fit in u8, so the kind is InvalidValue and not InvalidType.
  EXPECT_EQ(json::to_u8(json::Value::number(std::uint64_t{300})).error().kind, K::InvalidValue);
}

TEST(Write, CompactEscapesAndRoundTrips) {
  json::Writer w;
  w.begin_object()
      .key("type")
      .string("hello")
      .key("text")
      .string("q\"\\\n\r\t\b\f\x01\x7f\xc3\xa9/")
      .key("n")
      .number(std::uint64_t{18446744073709551615ull})
      .key("i")
      .number(std::int64_t{-5})
      .key("list")
      .begin_array()
      .boolean(true)
      .null()
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"type\":\"hello\",\"text\":\"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f\xc3\xa9/\","
            "\"n\":18446744073709551615,\"i\":-5,\"list\":[true,null],\"empty\":{}}");
  auto back = json::parse(w.str());
  ASSERT_TRUE(back);
  // Byte equality holds only if parsing keeps the order of entries and the lexeme of each number,
  // including the largest u64, which a double could not hold exactly.
  EXPECT_EQ(json::dump(*back), w.str());
}

TEST(Write, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because `b` is a hex digit: joined, `\xffb` would be read as one escape.
  // The expected bytes ef bf bd are U+FFFD in UTF-8, split from their `b` for the same reason.
  EXPECT_EQ(json::dump(json::Value::string("a\xff"
                                           "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(Write, PrettyLayoutMatchesTwoSpaceIndent) {
  const char* doc =
      R"({"room_name":"Room","ports":{"control":47800,"admin":47801},"video_codecs":[],)"
      R"("position":[-10,20],"monitor":null,"empty":{},"nested":[[1],{"a":[]}],"flag":false})";
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  const std::string ours = json::dump(*v, json::Style::Pretty);
  // The ordered variant is needed because nlohmann's default object type sorts its keys, which
  // would differ from the source order kept here. The argument 2 is the indent width.
  EXPECT_EQ(ours, nlohmann::ordered_json::parse(doc).dump(2));
  // Pins the opening 24 characters by hand, up to the first comma, so the layout is not judged by
  // the other library alone.
  EXPECT_EQ(ours.substr(0, 24), "{\n  \"room_name\": \"Room\",");
}

TEST(Differential, AgreesWithAnotherReaderOnSamples) {
  const char* samples[] = {
      R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"macOS 14","client_name":"Ana's Mac","video_codecs":["h264","vp8"]})",
      R"([1.5e10,-0,0.000001,1E-7,"\u0000\u001f\"",{"":{"":[]}}])",
      R"("\ud83d\ude00 \u00e9 \/")",
  };
  for (const char* s : samples) {
    auto ours = json::parse(s);
    ASSERT_TRUE(ours) << s;
    // Compares parsed trees and not text, so a different spelling of the same number or escape is
    // no mismatch. The source goes through the reference reader directly, and through our reader
    // and writer first.
    EXPECT_EQ(nlohmann::ordered_json::parse(json::dump(*ours)), nlohmann::ordered_json::parse(s))
        << s;
  }
}

// A record with a required field, an optional one left out when unset, and a
// field that is read but never written.
struct Pair {
  std::uint64_t a = 7;
  std::optional<std::string> b;
  bool c = false;
};

constexpr std::array<json::Field<Pair>, 3> kPairFields{{
    {"a", true, [](Pair& r, const json::Value& v) { return json::store(r.a, json::to_u64(v)); },
     [](json::Writer& w, const Pair& r) { w.number(r.a); }},
    {"b", false,
     [](Pair& r, const json::Value& v) {
       // `read_optional` turns null into an unset optional before `to_string` sees it, so
       // `"b":null` reads the same as leaving the key out. The write function further down
       // dereferences `b` and relies on the last function of the row, which leaves the key out
       // while `b` is unset.
       return json::store(r.b, json::read_optional<std::string>(v, json::to_string));
     },
     [](json::Writer& w, const Pair& r) { w.string(*r.b); }, [](const Pair& r) { return !r.b; }},
    {"c", false, [](Pair& r, const json::Value& v) { return json::store(r.c, json::to_bool(v)); }},
}};

// Folds every outcome into one string: a parse error, a reader's error with its position, or the
// record written back.
std::string read_pair(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    return "parse: " + v.error().text();
  }
  Pair p;
  // Only arrays take the positional reader, where 0 makes the first item fill the first table row.
  // Everything else goes to `read_fields`, which also produces the error for a non-object such as
  // `5`.
  auto err = v->is_array() ? json::read_elements(*v, "struct Pair", kPairFields, 0, p)
                           : json::read_fields(*v, "struct Pair", kPairFields, p);
  if (err) {
    return err->text();
  }
  json::Writer w;
  json::write_object(w, p, kPairFields);
  // `c` is never written, so the suffix is the only sign that it was read as true.
  return w.take() + (p.c ? " c" : "");
}

TEST(Fields, ReadsAndWritesThroughOneTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A missing field is reported at the end of the object, column 9 for `{"b":"x"}`, and a repeated
  // one at the end of its second value. Arrays may stop early once the required `a` is filled, so
  // one to three items pass; an empty array is too short and four items are too many.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"b":"x","z":0,"z":1,"a":2,"c":true})", R"({"a":2,"b":"x"} c)"},
      {R"({"a":1,"b":null})", R"({"a":1})"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
      {"[]", "invalid length 0, expected struct Pair with at least 1 elements at line 1 column 2"},
      {R"([3,"y",true])", R"({"a":3,"b":"y"} c)"},
      {"[1,null,true,4]",
       "invalid length 4, expected struct Pair with at most 3 elements at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_pair(c.in), c.out) << c.in;
  }
}

// Rows built from member pointers: plain types of each width, an optional
// written as null, members left out while empty, a nested record, a list, a
// required key and one only read.
struct Inner {
  std::string k;
};

constexpr std::array<json::Field<Inner>, 1> kInnerFields{{
    json::field<&Inner::k>("k", json::Need::Required),
}};

// A named function and not a lambda in the row, because the table of the outer record takes it as
// a template argument.
std::expected<Inner, json::Error> read_inner(const json::Value& v) {
  return json::read_record(v, "struct Inner", kInnerFields);
}

struct Row {
  std::string id;
  // The defaults 80 and -1 show up in the written text when the keys are absent, which proves that
  // reading leaves such members alone.
  std::uint16_t port = 80;
  std::int32_t offset = -1;
  std::optional<std::string> name;
  std::optional<std::uint8_t> level;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  bool on = false;
};

// Row order sets the order of keys on output, whatever order they had in the input, and also which
// array item fills which member. `name` has no OmitEmpty and is written as null when unset, while
// `level`, `tags` and `inner` disappear. `inner` names its own reader and writer because it is a
// record itself.
constexpr std::array<json::Field<Row>, 8> kRowFields{{
    json::field<&Row::id>("id", json::Need::Required),
    json::field<&Row::port>("port"),
    json::field<&Row::offset>("offset"),
    json::field<&Row::name>("name"),
    json::field<&Row::level>("level", json::Need::OmitEmpty),
    json::field<&Row::tags>("tags", json::Need::OmitEmpty),
    json::field<&Row::inner, read_inner, json::write_record<kInnerFields>>("inner",
                                                                           json::Need::OmitEmpty),
    json::read_only<&Row::on>("on"),
}};

// Without `elements_from` a sequence is refused; with it, items from that index on fill the table
// rows in order. The result is the rewritten record or the error text, with ` on` added because
// that member is only read.
std::string read_row(std::string_view text, std::optional<std::size_t> elements_from) {
  auto v = json::parse(text);
  if (!v) {
    return "parse: " + v.error().text();
  }
  auto row = json::read_record(*v, "struct Row", kRowFields, elements_from);
  if (!row) {
    return row.error().text();
  }
  json::Writer w;
  json::write_object(w, *row, kRowFields);
  return w.take() + (row->on ? " on" : "");
}

TEST(Fields, RowsFromMembersReadAndWriteEachMemberOnce) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> elements_from;
    std::string_view out;
  };
  // The second row gives the keys in reverse and expects table order back. The failing rows go one
  // past the limit of each width, such as 65536 for u16. An error inside `inner` keeps the nested
  // position: column 20 is the closing brace of `{}`, not of the outer object. With index 1,
  // `[0,"c"]` skips the 0 and reads `c` as the id.
  const Case cases[] = {
      {R"({"id":"a"})", std::nullopt, R"({"id":"a","port":80,"offset":-1,"name":null})"},
      {R"({"on":true,"tags":["x","y"],"level":3,"name":"n","offset":-7,"port":65535,"id":"b",)"
       R"("inner":{"k":"v"}})",
       std::nullopt,
       R"({"id":"b","port":65535,"offset":-7,"name":"n","level":3,"tags":["x","y"],)"
       R"("inner":{"k":"v"}} on)"},
      {R"({"id":"a","name":null,"level":null,"tags":[],"inner":null})", std::nullopt,
       R"({"id":"a","port":80,"offset":-1,"name":null})"},
      {R"({"port":1})", std::nullopt, "missing field `id` at line 1 column 10"},
      {R"({"id":"a","port":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {R"({"id":"a","offset":2147483648})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {R"({"id":"a","level":256})", std::nullopt,
       "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"({"id":"a","tags":["x",1]})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"id":"a","inner":{}})", std::nullopt, "missing field `k` at line 1 column 20"},
      {R"({"id":"a","id":"b"})", std::nullopt, "duplicate field `id` at line 1 column 18"},
      {R"(["c",1])", std::nullopt,
       "invalid type: sequence, expected struct Row at line 1 column 7"},
      {R"(["c",1])", 0, R"({"id":"c","port":1,"offset":-1,"name":null})"},
      {R"([0,"c"])", 1, R"({"id":"c","port":80,"offset":-1,"name":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_row(c.in, c.elements_from), c.out);
  }
}

}  // namespace
