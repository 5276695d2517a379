#pragma once
// The one JSON reader and writer of the system.
//
// The reader is strict: strict UTF-8, a nesting limit, only JSON white space
// after the value, and every object entry kept in order (duplicates included),
// so that typed readers can refuse a repeated known key while unknown keys may
// repeat. Numbers keep their lexeme so integer readers can check sign, fraction,
// exponent and width exactly. Error texts carry the line and column at which the
// reader noticed the fault.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// 1-based line; column counts bytes on that line, the noticed byte included.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  // What went wrong; the message is the user-facing text.
  enum class Kind : std::uint8_t {
    Syntax,          // the text is not valid JSON (parse)
    InvalidType,     // invalid_type
    InvalidValue,    // invalid_value
    MissingField,    // missing_field
    DuplicateField,  // duplicate_field
    UnknownVariant,  // unknown_variant
    Other,           // error_at and readers' own checks
  };

  std::string message;
  Position position;
  Kind kind = Kind::Other;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value();  // null
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value boolean(bool b);
  static Value number(std::uint64_t n);
  static Value number(std::int64_t n);
  static Value number(double d);
  // A number from a lexeme that is already valid JSON number text.
  static Value number_lexeme(std::string lexeme);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object();
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  // The decoded text of a string, or the lexeme of a number.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // First entry with exactly this key, or null.
  const Value* find(std::string_view key) const;
  // Appends an entry (objects only); returns *this for chaining.
  Value& add(std::string key, Value value);

  // Where the reader finished this value (for values it produced).
  Position position() const { return position_; }
  void set_position(Position p) { position_ = p; }

  // True when the number lexeme is an integer without sign, fraction or exponent.
  bool is_unsigned_lexeme() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  Position position_{};
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete (a vector of an incomplete type can't be destroyed).
inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

struct ParseOptions {
  // Levels of arrays and objects: the outermost counts as one; reaching this
  // many is refused ("recursion limit exceeded"), so 127 levels pass.
  std::size_t depth_limit = 128;
};

// Reads one JSON value followed only by space, tab, LF or CR.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// --- typed reading -----------------------------------------------------------

// What a value is, as error texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "text", sequence, map.
std::string describe(const Value& v);

// "invalid type: {describe(found)}, expected {expected}", at the value.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}", at the value.
Error invalid_value(const Value& found, std::string_view expected);
// "missing field `{key}`"
Error missing_field(std::string_view key, Position at);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key, Position at);
// "unknown variant `{text}`, expected one of `a`, `b`" (or "expected `a`" for one)
Error unknown_variant(std::string_view text, std::span<const std::string_view> expected,
                      Position at);
// Any message at a value's position.
Error error_at(const Value& v, std::string message);

// Integers: a number lexeme with no fraction or exponent, within range. A
// fraction or exponent is an invalid type (floating point), a value out of range
// (negative for unsigned) an invalid value; `name` is what "expected" says.
std::expected<std::uint64_t, Error> to_u64(const Value& v, std::string_view name = "u64");
std::expected<std::uint32_t, Error> to_u32(const Value& v);
std::expected<std::uint16_t, Error> to_u16(const Value& v);
std::expected<std::uint8_t, Error> to_u8(const Value& v);
std::expected<std::int64_t, Error> to_i64(const Value& v, std::string_view name = "i64");
std::expected<std::int32_t, Error> to_i32(const Value& v);
std::expected<bool, Error> to_bool(const Value& v);
std::expected<std::string, Error> to_string(const Value& v);

// For a field's reader: puts what a value reader got into its field, or hands
// on the reader's error.
template <class T>
std::optional<Error> store(T& field, std::expected<T, Error> got) {
  if (!got) {
    return std::move(got.error());
  }
  field = std::move(*got);
  return std::nullopt;
}

// A sequence whose every item goes through `item`; the first item's error
// stops it.
template <class T, class F>
std::expected<std::vector<T>, Error> read_list(const Value& v, F&& item) {
  if (!v.is_array()) {
    return std::unexpected(invalid_type(v, "a sequence"));
  }
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& each : v.items()) {
    auto got = item(each);
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    out.push_back(std::move(*got));
  }
  return out;
}

// Null is absent; every other value goes to `inner`.
template <class T, class F>
std::expected<std::optional<T>, Error> read_optional(const Value& v, F&& inner) {
  if (v.is_null()) {
    return std::optional<T>();
  }
  auto got = inner(v);
  if (!got) {
    return std::unexpected(std::move(got.error()));
  }
  return std::optional<T>(std::move(*got));
}

// --- writing -----------------------------------------------------------------

enum class Style : std::uint8_t {
  Compact,  // no spaces or line breaks
  Pretty,   // two-space indent, "key": value, empty containers as [] and {}
};

// Appends JSON to a string. The caller keeps the nesting balanced.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact, std::size_t reserve = 128);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  struct Level {
    bool object;
    std::size_t count;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string dump(const Value& v, Style style = Style::Compact);

// Appends `s` as a JSON string (quotes included) with the standard escapes;
// invalid UTF-8 bytes become U+FFFD.
void append_string(std::string& out, std::string_view s);

}  // namespace json
