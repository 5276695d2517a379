#include "config/window.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"

namespace config {
namespace {

constexpr std::array<std::string_view, 6> kKeys{"position", "width",      "height",
                                                "monitor",  "fullscreen", "maximized"};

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

}  // namespace

std::expected<WindowState, json::Error> WindowState::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  WindowState w;
  std::vector<bool> seen;
  auto err = json::walk_fields(
      *value, "struct WindowState", kKeys,
      [&](std::size_t i, const json::Value& f) -> Result {
        switch (i) {
          case 0:
            return read_position(f, w.position);
          case 1:
            return store(w.width, json::to_u32(f));
          case 2:
            return store(w.height, json::to_u32(f));
          case 3: {
            if (f.is_null()) {
              w.monitor.reset();
              return std::nullopt;
            }
            auto name = json::to_string(f);
            if (!name) {
              return std::move(name.error());
            }
            w.monitor = std::move(*name);
            return std::nullopt;
          }
          case 4:
            return store(w.fullscreen, json::to_bool(f));
          default:
            return store(w.maximized, json::to_bool(f));
        }
      },
      &seen);
  if (err) {
    return std::unexpected(std::move(*err));
  }
  for (std::size_t i : {1u, 2u, 4u, 5u}) {
    if (!seen[i]) {
      return std::unexpected(json::missing_field(kKeys[i], value->position()));
    }
  }
  return w;
}

std::string WindowState::to_text() const {
  json::Writer out(json::Style::Pretty, 256);
  out.begin_object();
  out.key("position");
  if (position) {
    out.begin_array();
    out.number(std::int64_t{position->first});
    out.number(std::int64_t{position->second});
    out.end_array();
  } else {
    out.null();
  }
  out.key("width").number(std::uint64_t{width});
  out.key("height").number(std::uint64_t{height});
  out.key("monitor");
  if (monitor) {
    out.string(*monitor);
  } else {
    out.null();
  }
  out.key("fullscreen").boolean(fullscreen);
  out.key("maximized").boolean(maximized);
  out.end_object();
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
