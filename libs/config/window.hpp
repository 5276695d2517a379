#pragma once
// "window.json": where the display's window was, so it comes back there.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/data_dir.hpp"
#include "json/json.hpp"

namespace config {

// Member order is the key order of the file.
struct WindowState {
  std::optional<std::pair<std::int32_t, std::int32_t>> position;  // outer top-left, x then y
  std::uint32_t width = 0;                                        // inner size
  std::uint32_t height = 0;
  std::optional<std::string> monitor;
  bool fullscreen = false;
  bool maximized = false;

  // None when the file is missing, unreadable, not UTF-8 or not a valid record.
  static std::optional<WindowState> load(const Path& dir);
  std::expected<void, std::error_code> save(const Path& dir) const;

  static std::expected<WindowState, json::Error> parse(std::string_view text);
  // The file's content: every key (none as null) and a final line feed.
  std::string to_text() const;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

}  // namespace config
