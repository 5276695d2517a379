#include "config/window.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace config {
namespace {

using Result = std::optional<json::Error>;
using json::store;

Result read_position(const json::Value& v,
                     std::optional<std::pair<std::int32_t, std::int32_t>>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_array()) {
    return json::invalid_type(v, "a tuple of size 2");
  }
  if (v.items().size() != 2) {
    return json::error_at(
        v, fmt::format("invalid length {}, expected a tuple of size 2", v.items().size()));
  }
  auto x = json::to_i32(v.items()[0]);
  if (!x) {
    return std::move(x.error());
  }
  auto y = json::to_i32(v.items()[1]);
  if (!y) {
    return std::move(y.error());
  }
  out.emplace(*x, *y);
  return std::nullopt;
}

Result read_monitor(const json::Value& v, std::optional<std::string>& out) {
  return store(out, json::read_optional<std::string>(v, json::to_string));
}

using json::Value;
using json::Writer;

constexpr std::array<json::Field<WindowState>, 6> kWindowFields{{
    {"position", false, [](WindowState& w, const Value& v) { return read_position(v, w.position); },
     [](Writer& out, const WindowState& w) {
       if (w.position) {
         out.begin_array();
         out.number(std::int64_t{w.position->first});
         out.number(std::int64_t{w.position->second});
         out.end_array();
       } else {
         out.null();
       }
     }},
    {"width", true, [](WindowState& w, const Value& v) { return store(w.width, json::to_u32(v)); },
     [](Writer& out, const WindowState& w) { out.number(std::uint64_t{w.width}); }},
    {"height", true,
     [](WindowState& w, const Value& v) { return store(w.height, json::to_u32(v)); },
     [](Writer& out, const WindowState& w) { out.number(std::uint64_t{w.height}); }},
    {"monitor", false, [](WindowState& w, const Value& v) { return read_monitor(v, w.monitor); },
     [](Writer& out, const WindowState& w) {
       if (w.monitor) {
         out.string(*w.monitor);
       } else {
         out.null();
       }
     }},
    {"fullscreen", true,
     [](WindowState& w, const Value& v) { return store(w.fullscreen, json::to_bool(v)); },
     [](Writer& out, const WindowState& w) { out.boolean(w.fullscreen); }},
    {"maximized", true,
     [](WindowState& w, const Value& v) { return store(w.maximized, json::to_bool(v)); },
     [](Writer& out, const WindowState& w) { out.boolean(w.maximized); }},
}};

}  // namespace

std::expected<WindowState, json::Error> WindowState::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  WindowState w;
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
