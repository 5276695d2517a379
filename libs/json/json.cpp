/*
 * Turns JSON text into a tree of Value objects, reads typed values out of that tree, and writes
 * JSON text back. The parser keeps a number as its source text and stamps parsed values with the
 * position of their last byte; the typed readers settle the range later and use that position in
 * their errors. The writer appends to one buffer and decides on commas and indentation from a
 * stack of open containers, so begin and end calls must pair up and a key must be followed by its
 * value. Reading and writing share the string rules: the same bytes end a plain run, and both
 * decode UTF-8 through base::next_scalar.
 */
#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace json {
namespace {

// The decimal exponent of a number lexeme's leading digit plus one: a value
// past the double range overflows when this is positive and underflows when
// it is not. The exponent saturates, so any length of digits is safe.
std::int64_t magnitude(std::string_view lexeme) {
  // Worked through: 123.45 counts three digits before the point and gives 3; 0.001 counts two
  // zeros after it and gives -2; 1e400 gives 1 + 400 = 401.
  std::size_t i = lexeme.starts_with('-') ? 1 : 0;
  std::int64_t point = 0;  // digits before the decimal point, less leading zeros
  std::int64_t shift = 0;  // leading zeros after the point, while no digit has been seen
  bool seen = false;
  bool fraction = false;
  for (; i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E'; ++i) {
    const char c = lexeme[i];
    if (c == '.') {
      // From here digits no longer raise `point`, and zeros ahead of the first other digit count
      // into `shift`.
      fraction = true;
    } else if (c != '0' || seen) {
      seen = true;
      point += fraction ? 0 : 1;
    } else if (fraction) {
      ++shift;
    }
  }
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < lexeme.size()) {
    ++i;
    if (i < lexeme.size() && (lexeme[i] == '-' || lexeme[i] == '+')) {
      negative = lexeme[i++] == '-';
    }
    for (; i < lexeme.size(); ++i) {
      // The cap is applied after each digit, so the product stays near ten thousand million at
      // most and can't overflow 64 bits.
      exponent = std::min<std::int64_t>(exponent * 10 + (lexeme[i] - '0'), 1'000'000'000);
    }
  }
  // With no digit counted before the point, the zeros after it count downwards instead; the
  // written exponent then moves the result either way.
  return (point > 0 ? point : -shift) + (negative ? -exponent : exponent);
}

// The double a valid number lexeme stands for, read the same in every locale;
// a value too small for a double is zero, one too large is none.
std::optional<double> number_value(std::string_view lexeme) {
  double d = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  // The end check refuses a lexeme with anything left over after the number.
  if (ec == std::errc{} && end == lexeme.data() + lexeme.size()) {
    return d;
  }
  // from_chars reports overflow and underflow with the same code and leaves `d` alone, so the size
  // has to be worked out from the text: 1e-400 gives -399 and becomes zero, 1e400 gives 401 and is
  // refused.
  if (ec == std::errc::result_out_of_range && magnitude(lexeme) <= 0) {
    return lexeme.starts_with('-') ? -0.0 : 0.0;  // too small: rounds to zero
  }
  return std::nullopt;
}

}  // namespace

std::string Error::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// --- Value -------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(std::uint64_t n) { return number_lexeme(fmt::format("{}", n)); }
Value Value::number(std::int64_t n) { return number_lexeme(fmt::format("{}", n)); }

Value Value::number(double d) {
  if (!std::isfinite(d)) {
    return Value{};  // JSON has no such numbers
  }
  std::string s = fmt::format("{}", d);
  // A whole double can format without a point, as 3. The added ".0" keeps it a floating-point
  // lexeme, which the integer readers tell apart by its text.
  if (s.find_first_of(".eE") == std::string::npos) {
    s += ".0";
  }
  return number_lexeme(std::move(s));
}

// The text is stored unchecked, and Writer::value later copies it out as it stands, so the caller
// must pass a valid JSON number.
Value Value::number_lexeme(std::string lexeme) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(lexeme);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  // Strings and number lexemes share text_; kind_ tells which of the two it holds.
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object() { return object(std::vector<Member>{}); }

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

const std::vector<Member>& Value::members() const { return members_; }
std::vector<Member>& Value::members() { return members_; }

// A linear search that gives the first match when a key is repeated, and null when there is none.
// The pointer goes into members_, so adding a member may invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

// Appends without looking for the key, so duplicates stay in order. kind_ is left as it is: the
// value must already be an object for the writer to write the member. Returning the value itself
// lets calls be chained.
Value& Value::add(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// A test of the text, not of the size: 007 or a number of thirty digits passes, while -1, 1.0 and
// 1e3 do not.
bool Value::is_unsigned_lexeme() const {
  if (kind_ != Kind::Number || text_.empty()) {
    return false;
  }
  return std::all_of(text_.begin(), text_.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- reader ------------------------------------------------------------------

namespace {

// A recursive-descent parser for one text and one run. Its parse methods return an error or
// nothing, and fill `out` only on success. The first error ends the whole parse, so failing paths
// don't restore any state.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : s_(text), remaining_depth_(options.depth_limit) {}

  std::expected<Value, Error> run() {
    Value v;
    if (auto e = parse_value(v)) {
      return std::unexpected(std::move(*e));
    }
    // parse_value stops right after the value, so whatever is left besides whitespace is an error.
    // Consuming one byte first puts the error position on it.
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return std::unexpected(fail("trailing characters"));
    }
    return v;
  }

 private:
  std::string_view s_;
  // Index of the next byte to read, while pos_ describes the last byte consumed.
  std::size_t i_ = 0;
  // Container levels still available, plus one: enter() refuses when the count drops to zero.
  std::size_t remaining_depth_;
  // Column 0 means nothing has been consumed on this line yet, so the first byte lands on column
  // 1.
  Position pos_{1, 0};
  bool after_newline_ = false;  // a line feed belongs to the line it ends

  bool at_end() const { return i_ >= s_.size(); }
  // The caller must have ruled out at_end() first.
  char peek() const { return s_[i_]; }

  // Consumes one byte and keeps the line and column of the last consumed byte.
  char advance() {
    // The step to the next line waits until a byte after the line feed is consumed. For the bytes
    // a, line feed, b the positions are 1:1, 1:2 and 2:1, so an error at the line feed is still
    // reported on the line it ends.
    if (after_newline_) {
      ++pos_.line;
      pos_.column = 0;
      after_newline_ = false;
    }
    const char c = s_[i_++];
    ++pos_.column;
    after_newline_ = c == '\n';
    return c;
  }

  // Accounts for bytes consumed without advance(); none of them is a line feed.
  void move_columns(std::size_t n) {
    if (after_newline_) {
      ++pos_.line;
      pos_.column = 0;
      after_newline_ = false;
    }
    // Columns count bytes, not characters: a two-byte UTF-8 character moves the column by 2. i_ is
    // left to the caller.
    pos_.column += static_cast<std::uint32_t>(n);
  }

  // Reports the last consumed byte. This is why the parse methods call advance() on an offending
  // byte before failing; at the end of the text there is nothing to consume, and the position
  // stays on the last byte.
  Error fail(std::string message) const {
    return Error{std::move(message), pos_, Error::Kind::Syntax};
  }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        break;
      }
      advance();
    }
  }

  // The first byte after whitespace decides the kind, with no backtracking. The branches set the
  // position once the value is complete, so it marks the value's last byte and not its first.
  std::optional<Error> parse_value(Value& out) {
    skip_ws();
    if (at_end()) {
      return fail("EOF while parsing a value");
    }
    switch (peek()) {
      case 'n':
        return parse_literal("null", out, Value{});
      case 't':
        return parse_literal("true", out, Value::boolean(true));
      case 'f':
        return parse_literal("false", out, Value::boolean(false));
      case '"': {
        advance();
        std::string text;
        if (auto e = parse_string(text)) {
          return e;
        }
        out = Value::string(std::move(text));
        out.set_position(pos_);
        return std::nullopt;
      }
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          return parse_number(out);
        }
        advance();
        return fail("expected value");
    }
  }

  // Compares byte by byte, so a misspelling is reported at the first byte that differs. What
  // follows the word is not looked at: in nullx the x is left for the caller to refuse.
  std::optional<Error> parse_literal(std::string_view word, Value& out, Value v) {
    for (char expected : word) {
      if (at_end()) {
        return fail("EOF while parsing a value");
      }
      if (advance() != expected) {
        return fail("expected ident");
      }
    }
    out = std::move(v);
    out.set_position(pos_);
    return std::nullopt;
  }

  // Walks the JSON grammar (sign, whole part, fraction, exponent) and then takes the consumed
  // range as the lexeme. The value itself is not computed here except to check its range.
  std::optional<Error> parse_number(Value& out) {
    const std::size_t start = i_;
    if (peek() == '-') {
      advance();
    }
    if (at_end()) {
      return fail("EOF while parsing a value");
    }
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 is refused at the 1.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
      }
    } else {
      advance();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (at_end()) {
        return fail("EOF while parsing a value");
      }
      // A point needs a digit after it, so 1. is refused, as is 1.e5.
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        advance();
      }
      if (at_end()) {
        return fail("EOF while parsing a value");
      }
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
      }
    }
    const std::string_view lexeme = s_.substr(start, i_ - start);
    // Up to 19 characters without point or exponent is an integer that fits 64 bits unsigned, the
    // largest being 9999999999999999999, so the costlier check can be skipped. Longer integers
    // only have to fit a double here; the typed readers decide later whether they fit an integer
    // type.
    if (lexeme.size() > 19 || lexeme.find_first_of(".eE") != std::string_view::npos) {
      // Read as floating point: a value past the double range is refused.
      if (!number_value(lexeme)) {
        return fail("number out of range");
      }
    }
    out = Value::number_lexeme(std::string(lexeme));
    out.set_position(pos_);
    return std::nullopt;
  }

  // Picks one to four bytes by the size of `c`, six bits to each continuation byte. For U+20AC
  // that is E2 82 AC. The caller must have joined surrogate pairs already, since a lone half would
  // be encoded as it is.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::optional<Error> parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const char c = advance();
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      // Four bits per digit, first digit highest: 00e9 gives 0xE9.
      out = (out << 4) | d;
    }
    return std::nullopt;
  }

  // After the opening quote; leaves the position on the closing quote.
  std::optional<Error> parse_string(std::string& out) {
    while (true) {
      // Copy a run of plain bytes at once.
      const std::size_t run_start = i_;
      // Stops at the closing quote, an escape, a control character or a non-ASCII byte. i_ moves
      // without advance() here, which is allowed because a line feed is below 0x20 and ends the
      // run; move_columns() then catches up the position.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++i_;
      }
      if (i_ > run_start) {
        out.append(s_.substr(run_start, i_ - run_start));
        move_columns(i_ - run_start);
      }
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return std::nullopt;
      }
      // Raw control characters are refused, line feeds and tabs included; inside a string they
      // must be written as escapes.
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t pos = i_;
        const char32_t scalar = base::next_scalar(s_, pos);
        // U+FFFD may be the decoder's mark for malformed bytes or a character really present in
        // the text. The latter is exactly the three bytes EF BF BD, so anything else that decodes
        // to it is an error.
        if (scalar == 0xFFFD && !(pos - i_ == 3 && s_.substr(i_, 3) == "\xEF\xBF\xBD")) {
          advance();
          return fail("invalid unicode code point");
        }
        // The source bytes are copied as they are, with no need to encode the scalar again.
        out.append(s_.substr(i_, pos - i_));
        move_columns(pos - i_);
        i_ = pos;
        continue;
      }
      // Escape.
      advance();
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      switch (advance()) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (auto e = parse_hex4(unit)) {
            return e;
          }
          // A low surrogate has to come second in a pair, so meeting one first is an error.
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          // A high surrogate is half a character: a second escape holding the low half must follow
          // directly.
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end()) {
              return fail("EOF while parsing a string");
            }
            if (advance() != '\\') {
              return fail("unexpected end of hex escape");
            }
            if (at_end()) {
              return fail("EOF while parsing a string");
            }
            if (advance() != 'u') {
              return fail("unexpected end of hex escape");
            }
            std::uint32_t low = 0;
            if (auto e = parse_hex4(low)) {
              return e;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail("lone leading surrogate in hex escape");
            }
            // Ten bits come from each half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Counts before testing, so a limit of 1 admits scalars alone and a limit of 3 admits two nested
  // containers. This bounds the recursion of parse_value(). The container parsers give the level
  // back when they close.
  std::optional<Error> enter() {
    if (--remaining_depth_ == 0) {
      return fail("recursion limit exceeded");
    }
    return std::nullopt;
  }

  std::optional<Error> parse_array(Value& out) {
    advance();  // [
    if (auto e = enter()) {
      return e;
    }
    std::vector<Value> items;
    skip_ws();
    if (at_end()) {
      return fail("EOF while parsing a list");
    }
    if (peek() == ']') {
      advance();
    } else {
      while (true) {
        Value item;
        if (auto e = parse_value(item)) {
          return e;
        }
        items.push_back(std::move(item));
        skip_ws();
        if (at_end()) {
          return fail("EOF while parsing a list");
        }
        const char c = advance();
        if (c == ']') {
          break;
        }
        if (c != ',') {
          return fail("expected `,` or `]`");
        }
        skip_ws();
        // Without this check the bracket in [1,] would reach parse_value() and be reported as a
        // missing value.
        if (!at_end() && peek() == ']') {
          advance();
          return fail("trailing comma");
        }
      }
    }
    // Gives the level back, so the limit applies to nesting and not to the number of containers
    // side by side.
    ++remaining_depth_;
    out = Value::array(std::move(items));
    out.set_position(pos_);
    return std::nullopt;
  }

  // Mirrors parse_array(), with a key and a colon ahead of each value. Repeated keys are kept in
  // source order: refusing them is left to the reader of the record, as read_fields() does.
  std::optional<Error> parse_object(Value& out) {
    advance();  // {
    if (auto e = enter()) {
      return e;
    }
    std::vector<Member> members;
    skip_ws();
    if (at_end()) {
      return fail("EOF while parsing an object");
    }
    if (peek() == '}') {
      advance();
    } else {
      while (true) {
        skip_ws();
        if (at_end()) {
          return fail("EOF while parsing an object");
        }
        if (peek() != '"') {
          advance();
          return fail("key must be a string");
        }
        advance();
        std::string key;
        if (auto e = parse_string(key)) {
          return e;
        }
        skip_ws();
        if (at_end()) {
          return fail("EOF while parsing an object");
        }
        if (advance() != ':') {
          return fail("expected `:`");
        }
        Value v;
        if (auto e = parse_value(v)) {
          return e;
        }
        members.push_back(Member{std::move(key), std::move(v)});
        skip_ws();
        if (at_end()) {
          return fail("EOF while parsing an object");
        }
        const char c = advance();
        if (c == '}') {
          break;
        }
        if (c != ',') {
          return fail("expected `,` or `}`");
        }
        skip_ws();
        // Caught here so that the brace in {"a":1,} is reported as a trailing comma and not as a
        // key that is no string.
        if (!at_end() && peek() == '}') {
          advance();
          return fail("trailing comma");
        }
      }
    }
    ++remaining_depth_;
    out = Value::object(std::move(members));
    out.set_position(pos_);
    return std::nullopt;
  }
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  // enter() decrements before it compares, so a limit of 0 would wrap round to a huge count and
  // lift the limit. Raised to 1, it refuses arrays and objects instead.
  if (options.depth_limit == 0) {
    options.depth_limit = 1;
  }
  return Parser(text, options).run();
}

// --- typed reading -----------------------------------------------------------

namespace {

// "-0" reads as floating point (negative zero has no integer form).
bool is_integer_lexeme(std::string_view s) {
  // Judged by the text and not the value: 1.0 and 1e3 are whole numbers but count as floating
  // point.
  return s.find_first_of(".eE") == std::string_view::npos && s != "-0";
}

// Shortest text of a double the way error texts show it.
std::string float_text(std::string_view lexeme) {
  const std::optional<double> d = number_value(lexeme);
  if (!d) {
    // A lexeme with no double value is shown as written. parse() refuses those out of range, but
    // number_lexeme() takes them unchecked.
    return std::string(lexeme);
  }
  return fmt::format("{}", *d);
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      const std::string& t = v.text();
      if (is_integer_lexeme(t)) {
        // Integers beyond 64 bits are read as floating point.
        std::uint64_t u = 0;
        std::int64_t i = 0;
        const char* end = t.data() + t.size();
        // The sign picks the type to try, so the whole range from the lowest int64 to the highest
        // uint64 is shown as an integer. A failed conversion falls through to the floating-point
        // text.
        if (t[0] == '-') {
          if (std::from_chars(t.data(), end, i).ec == std::errc{}) {
            return fmt::format("integer `{}`", i);
          }
        } else if (std::from_chars(t.data(), end, u).ec == std::errc{}) {
          return fmt::format("integer `{}`", u);
        }
      }
      return fmt::format("floating point `{}`", float_text(t));
    }
    case Kind::String:
      return fmt::format("string {}", base::quote(v.text()));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value() is for the right kind outside the accepted range.
// The integer readers below choose between the two.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected),
               found.position(), Error::Kind::InvalidType};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected),
               found.position(), Error::Kind::InvalidValue};
}

// Takes a position because there is no value to point at; read_fields() passes that of the
// enclosing object, which for parsed text is its closing brace.
Error missing_field(std::string_view key, Position at) {
  return Error{fmt::format("missing field `{}`", key), at, Error::Kind::MissingField};
}

Error duplicate_field(std::string_view key, Position at) {
  return Error{fmt::format("duplicate field `{}`", key), at, Error::Kind::DuplicateField};
}

Error unknown_variant(std::string_view raw, std::span<const std::string_view> expected,
                      Position at) {
  // The text comes from the peer: escaped as in the quoted form, so it can't
  // break the log line the refusal ends up in.
  const std::string quoted = base::quote(raw);
  // Drops the surrounding quotes, as the message puts backticks there. This is a view into
  // `quoted`, which must outlive it.
  const std::string_view text(quoted.data() + 1, quoted.size() - 2);
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) {
      list += ", ";
    }
    list += fmt::format("`{}`", expected[i]);
  }
  if (expected.empty()) {
    return Error{fmt::format("unknown variant `{}`, there are no variants", text), at,
                 Error::Kind::UnknownVariant};
  }
  if (expected.size() == 1) {
    return Error{fmt::format("unknown variant `{}`, expected {}", text, list), at,
                 Error::Kind::UnknownVariant};
  }
  return Error{fmt::format("unknown variant `{}`, expected one of {}", text, list), at,
               Error::Kind::UnknownVariant};
}

Error error_at(const Value& v, std::string message) {
  return Error{std::move(message), v.position(), Error::Kind::Other};
}

std::expected<std::uint64_t, Error> to_u64(const Value& v, std::string_view name) {
  if (!v.is_number() || !is_integer_lexeme(v.text())) {
    return std::unexpected(invalid_type(v, name));
  }
  const std::string& t = v.text();
  // Negative integers get their own branch to choose the error: -5 is an invalid value, while an
  // integer below the int64 range counts as floating point and is an invalid type.
  if (t[0] == '-') {
    std::int64_t i = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), i).ec != std::errc{}) {
      return std::unexpected(invalid_type(v, name));  // beyond 64 bits: a float
    }
    return std::unexpected(invalid_value(v, name));
  }
  std::uint64_t u = 0;
  // The lexeme is an unsigned integer by now, so failure means it is past 64 bits, as
  // 18446744073709551616 is.
  if (std::from_chars(t.data(), t.data() + t.size(), u).ec != std::errc{}) {
    return std::unexpected(invalid_type(v, name));
  }
  return u;
}

namespace {
template <class T>
std::expected<T, Error> narrow_unsigned(const Value& v, std::string_view name) {
  // `name` is passed down so that errors raised in to_u64() name the narrow type too. For u8, 300
  // fails the limit below, while -1 has already failed inside to_u64().
  auto u = to_u64(v, name);
  if (!u) {
    return std::unexpected(std::move(u.error()));
  }
  if (*u > std::numeric_limits<T>::max()) {
    return std::unexpected(invalid_value(v, name));
  }
  return static_cast<T>(*u);
}
}  // namespace

std::expected<std::uint32_t, Error> to_u32(const Value& v) {
  return narrow_unsigned<std::uint32_t>(v, "u32");
}
std::expected<std::uint16_t, Error> to_u16(const Value& v) {
  return narrow_unsigned<std::uint16_t>(v, "u16");
}
std::expected<std::uint8_t, Error> to_u8(const Value& v) {
  return narrow_unsigned<std::uint8_t>(v, "u8");
}

std::expected<std::int64_t, Error> to_i64(const Value& v, std::string_view name) {
  if (!v.is_number() || !is_integer_lexeme(v.text())) {
    return std::unexpected(invalid_type(v, name));
  }
  const std::string& t = v.text();
  std::int64_t i = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), i).ec == std::errc{}) {
    return i;
  }
  // The second attempt only picks the error: 9223372036854775808 fits u64 and is an invalid value,
  // 18446744073709551616 fits neither type and is an invalid type.
  std::uint64_t u = 0;
  if (t[0] != '-' && std::from_chars(t.data(), t.data() + t.size(), u).ec == std::errc{}) {
    return std::unexpected(invalid_value(v, name));  // fits u64 but not i64
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<std::int32_t, Error> to_i32(const Value& v) {
  auto i = to_i64(v, "i32");
  if (!i) {
    return std::unexpected(std::move(i.error()));
  }
  // Compared as 64 bits before the cast: 2147483648 is refused here instead of turning into a
  // negative number.
  if (*i < std::numeric_limits<std::int32_t>::min() ||
      *i > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(invalid_value(v, "i32"));
  }
  return static_cast<std::int32_t>(*i);
}

std::expected<bool, Error> to_bool(const Value& v) {
  // No conversion from other kinds: 0, 1 and the string "true" are refused.
  if (!v.is_bool()) {
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  return v.as_bool();
}

std::expected<std::string, Error> to_string(const Value& v) {
  // The kind has to be checked first, since text() also holds the lexeme of a number.
  if (!v.is_string()) {
    return std::unexpected(invalid_type(v, "a string"));
  }
  return v.text();
}

// --- writer ------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run_start = i;
    // Finds the longest run that needs no escaping, so it is appended in one go. The stopping
    // bytes are the same as in the parser.
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++i;
    }
    out.append(s.substr(run_start, i - run_start));
    if (i >= s.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t pos = i;
      const char32_t scalar = base::next_scalar(s, pos);
      // Malformed UTF-8 is replaced by U+FFFD where the parser would refuse it: writing has no way
      // to report an error, and the output must remain valid text. A genuine U+FFFD takes the
      // other branch and is copied.
      if (scalar == 0xFFFD && !(pos - i == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, pos - i));
      }
      i = pos;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // The remaining control characters are below 0x20, so the first two hex digits are zero.
        // 0x1B gives 1 and b, written as u001b after the backslash.
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

void Writer::newline_indent() {
  out_.push_back('\n');
  // Two spaces per container still open. The end methods therefore remove their level first, which
  // lines the closing bracket up with the line that opened it.
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key has already written the comma and indentation for this member, so its value adds
  // nothing. For {"a":1,"b":2} the keys raise the count to 1 and 2, and the comma comes with the
  // second key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no container to count in, so successive values get no separator.
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (level.count++ > 0) {
    out_.push_back(',');
  }
  if (style_ == Style::Pretty) {
    newline_indent();
  }
}

Writer& Writer::begin_object() {
  // Must run before the new level is pushed: the container is itself an item of its parent, and
  // the comma belongs there.
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{true, 0});
  return *this;
}

Writer& Writer::end_object() {
  // Read before the level is removed. Without members there is no line break, so an empty object
  // stays {} in the pretty style too.
  const bool had_members = !levels_.empty() && levels_.back().count > 0;
  if (!levels_.empty()) {
    levels_.pop_back();
  }
  if (style_ == Style::Pretty && had_members) {
    newline_indent();
  }
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{false, 0});
  return *this;
}

Writer& Writer::end_array() {
  const bool had_items = !levels_.empty() && levels_.back().count > 0;
  if (!levels_.empty()) {
    levels_.pop_back();
  }
  if (style_ == Style::Pretty && had_items) {
    newline_indent();
  }
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // The key takes the member's place in the count. Setting after_key_ below makes the next
  // before_value() skip its separator, so exactly one value must follow.
  before_value();
  append_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  // Follows the same rules as Value::number(double): null for infinities and NaN, and ".0" added
  // to whole numbers so they read back as floating point.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) {
    s += ".0";
  }
  out_ += s;
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// Walks the tree recursively through the other writer methods, so separators and indentation come
// from one place. The depth follows the nesting of the value; for a tree from parse() the depth
// limit has bounded it.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(v.as_bool());
    case Kind::Number:
      before_value();
      // The lexeme goes out unchanged, so 1.50 or an integer beyond 64 bits survives parsing and
      // writing digit for digit.
      out_ += v.text();
      return *this;
    case Kind::String:
      return string(v.text());
    case Kind::Array:
      begin_array();
      for (const Value& item : v.items()) {
        value(item);
      }
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string dump(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace json
