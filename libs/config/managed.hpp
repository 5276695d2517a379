#pragma once
// "managed.json": the settings a gateway group pushes, and its background image.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.hpp"

namespace config::managed {

// Member order is the key order of the file.
struct Managed {
  std::string group;
  std::uint64_t revision = 0;
  std::optional<std::string> room_name;
  std::optional<Color> text_color;
  std::optional<Color> background_color;
  std::optional<bool> fullscreen_during_session;
  std::optional<bool> start_fullscreen;
  std::optional<bool> address_hint;
  std::optional<std::uint64_t> code_length;
  std::optional<std::uint64_t> code_rotation_secs;
  std::optional<std::uint64_t> code_grace_secs;
  std::optional<std::vector<VideoCodec>> video_codecs;
  std::optional<std::uint8_t> audio_volume;
  // Lower-case hexadecimal SHA-256 of the pushed background image.
  std::optional<std::string> background;

  // Never fails: a missing, unreadable or damaged file gives the empty record;
  // values that fail their own test are dropped one by one.
  static Managed read(const Path& dir);
  std::expected<void, std::error_code> save(const Path& dir) const;
  // Writes every set setting over `config`.
  void apply(Config& config) const;
  // Any of the optional fields (the background included) is set.
  bool any() const;
  // Deletes "managed.json" and both background files; missing ones are skipped.
  static std::expected<void, std::error_code> clear(const Path& dir);

  // The strict reading of one JSON text, before the per-value tests.
  static std::expected<Managed, json::Error> parse(std::string_view text);
  // The per-value tests: out-of-range values dropped, the volume capped at 100.
  Managed sanitised() const;
  // The file's content: every key, unset ones as null, and a final line feed.
  std::string to_text() const;

  friend bool operator==(const Managed&, const Managed&) = default;
};

// "managed-background.png", else "managed-background.jpg", when a regular file.
std::optional<Path> background_path(const Path& dir);
// Stores the image as ".png" when `ext` is exactly "png", else as ".jpg", and
// then deletes the other one.
std::expected<void, std::error_code> save_background(const Path& dir, std::string_view ext,
                                                     std::string_view bytes);
// Deletes both background files; never fails.
void remove_background(const Path& dir);

}  // namespace config::managed
