/*
 * Turns WindowState into JSON and back, and keeps it in window.json. One table, kWindowFields,
 * drives both parse() and to_text(), so the two directions can't disagree on the keys. load()
 * turns a failure at any step into none, while parse() passes the error on.
 */
#include "config/window.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace config {
namespace {

using Point = std::pair<std::int32_t, std::int32_t>;

// Accepts an array of exactly two 32-bit integers, x then y; if both are bad, the error for x is
// returned.
std::expected<Point, json::Error> read_point(const json::Value& v) {
  if (!v.is_array()) {
    return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  }
  if (v.items().size() != 2) {
    return std::unexpected(json::error_at(
        v, fmt::format("invalid length {}, expected a tuple of size 2", v.items().size())));
  }
  auto x = json::to_i32(v.items()[0]);
  if (!x) {
    return std::unexpected(std::move(x.error()));
  }
  auto y = json::to_i32(v.items()[1]);
  if (!y) {
    return std::unexpected(std::move(y.error()));
  }
  return Point{*x, *y};
}

void write_point(json::Writer& w, const Point& p) {
  w.begin_array();
  w.number(std::int64_t{p.first});
  w.number(std::int64_t{p.second});
  w.end_array();
}

using json::field;
using json::Need;

// Entries follow the order of the struct's members, which is the file's key order. Position and
// monitor aren't marked required because they are optional in the struct. The array size must be
// raised along with a new entry.
constexpr std::array<json::Field<WindowState>, 6> kWindowFields{{
    field<&WindowState::position, read_point, write_point>("position"),
    field<&WindowState::width>("width", Need::Required),
    field<&WindowState::height>("height", Need::Required),
    field<&WindowState::monitor>("monitor"),
    field<&WindowState::fullscreen>("fullscreen", Need::Required),
    field<&WindowState::maximized>("maximized", Need::Required),
}};

}  // namespace

std::expected<WindowState, json::Error> WindowState::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  WindowState w;
  // A value returned here is the error; none means success. On an error the partly filled record
  // is discarded.
  if (auto err = json::read_fields(*value, "struct WindowState", kWindowFields, w)) {
    return std::unexpected(std::move(*err));
  }
  return w;
}

std::string WindowState::to_text() const {
  json::Writer out(json::Style::Pretty, 256);
  json::write_object(out, *this, kWindowFields);
  std::string text = out.take();
  text += '\n';
  return text;
}

std::optional<WindowState> WindowState::load(const Path& dir) {
  auto text = read_file(dir / "window.json");
  if (!text || !base::valid_utf8(*text)) {
    return std::nullopt;
  }
  auto state = parse(*text);
  if (!state) {
    return std::nullopt;
  }
  return std::move(*state);
}

std::expected<void, std::error_code> WindowState::save(const Path& dir) const {
  return replace_file(dir, "window.json", to_text());
}

}  // namespace config
