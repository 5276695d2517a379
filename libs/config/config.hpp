#pragma once
// "config.json": the administrator's settings of the room display.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/data_dir.hpp"
#include "config/error.hpp"
#include "json/json.hpp"
#include "media_types/codec.hpp"

namespace config {

namespace policy {
class Source;
}

using media_types::codec::VideoCodec;

// An RGB colour; text form "#RRGGBB" with upper-case digits.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  // Exactly "#" and six hexadecimal digits of either case; otherwise the text
  // in quoted form followed by " is not a colour like #RRGGBB".
  static std::expected<Color, Error> from_str(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Ports {
  std::uint16_t control = 47800;
  std::uint16_t admin = 47801;
  std::uint16_t media = 47802;
  std::uint16_t http = 80;
  std::uint16_t https = 443;
  friend bool operator==(const Ports&, const Ports&) = default;
};

struct Timeouts {
  std::uint64_t pairing_secs = 30;
  std::uint64_t heartbeat_secs = 10;
  std::uint64_t not_sharing_secs = 120;
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

struct Relay {
  std::string server;
  std::string enroll_code;
  bool enabled = false;
  friend bool operator==(const Relay&, const Relay&) = default;
};

inline constexpr std::string_view kDefaultDownloadUrl = "https://mirravane.com/download/";
// The room's codec list until the file names another; written only when it differs.
inline constexpr std::array<VideoCodec, 2> kDefaultVideoCodecs{VideoCodec::Vp8, VideoCodec::H264};

struct Loaded;

// Member order is the key order of the file.
struct Config {
  std::string room_name;
  std::uint64_t code_length = 6;
  std::uint64_t code_rotation_secs = 180;
  std::uint64_t code_grace_secs = 30;
  Color text_color{255, 255, 255};
  Color background_color{27, 38, 51};
  bool fullscreen_during_session = false;
  bool start_fullscreen = false;
  bool address_hint = true;
  bool admin_localhost_only = false;
  std::string hostname;
  Ports ports;
  Timeouts timeouts;
  std::vector<VideoCodec> video_codecs{kDefaultVideoCodecs.begin(), kDefaultVideoCodecs.end()};
  std::uint8_t audio_volume = 100;
  Relay relay;
  std::string download_url{kDefaultDownloadUrl};

  static Config defaults() { return Config{}; }

  // Reads "config.json". Missing: the defaults are written and returned.
  // Unreadable or not UTF-8: the error. Not parsable: the defaults with the
  // warning "{path}: {message} at line L column C; using defaults", and the
  // file is left as it is.
  static std::expected<Loaded, std::error_code> load(const Path& dir);
  // Writes "config.json" (owner-only: it holds the enrollment code).
  std::expected<void, std::error_code> save(const Path& dir) const;

  // "config.json" overridden by "managed.json", overridden by the values that
  // `forced` (the platform's forced preferences by default) forces.
  static std::expected<Loaded, std::error_code> load_effective(const Path& dir);
  static std::expected<Loaded, std::error_code> load_effective(const Path& dir,
                                                               const policy::Source& forced);

  // The file's record rules over one JSON text.
  static std::expected<Config, json::Error> parse(std::string_view text);
  static std::expected<Config, json::Error> from_json(const json::Value& value);
  // The file's content: pretty JSON in key order and a final line feed.
  std::string to_text() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Held across a load, change and save of "config.json". The console, the
// relay's jobs on the blocking pool and the window's reload run on different
// threads: without it one save could undo another's change, or rename the
// other's half-written temporary into place. Recursive, because `load` writes
// the defaults under it when the file is missing.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_changes();

struct Loaded {
  Config config;
  std::optional<std::string> warning;
};

// The lenient reader of the room's codec list: an array of strings; names in
// any letter case, unknown names and repeats dropped; [vp8] alone becomes
// [vp8, h264].
std::expected<std::vector<VideoCodec>, json::Error> deserialize_room_codecs(const json::Value& v);

// A colour from a JSON string, and written as one.
std::expected<Color, json::Error> deserialize_color(const json::Value& v);
void write_color(json::Writer& w, const Color& c);
// Null: none; anything else read as a colour.
std::expected<std::optional<Color>, json::Error> deserialize_optional_color(const json::Value& v);
// Null: none; otherwise an array of exactly "vp8" or "h264", order and repeats kept.
std::expected<std::optional<std::vector<VideoCodec>>, json::Error> deserialize_strict_codecs(
    const json::Value& v);

// A room name that managed and forced settings may set: at most 64 characters
// (Unicode scalar values) and no control character, so one line.
bool acceptable_room_name(std::string_view name);

}  // namespace config

template <>
struct fmt::formatter<config::Color> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const config::Color& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
