/*
 * Reads, checks and writes the configuration kept as config.json in a given directory. Field
 * tables tie JSON keys to struct members and serve both directions: from_json fills a default
 * Config through them, and to_text writes one out. load reads the file, creates it with defaults
 * if there is none, and falls back to defaults with a warning when the text does not parse.
 * Creating the file happens under the process-wide lock from lock_changes, which save does not
 * take by itself.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace config {
namespace {

using json::field;
using json::Value;

// Counted in Unicode scalars, not bytes; see acceptable_room_name.
constexpr std::size_t kMaxRoomName = 64;

// The tables have to be constexpr because write_record takes them as template arguments.
constexpr std::array<json::Field<Ports>, 5> kPortsFields{{
    field<&Ports::control>("control"),
    field<&Ports::admin>("admin"),
    field<&Ports::media>("media"),
    field<&Ports::http>("http"),
    field<&Ports::https>("https"),
}};

constexpr std::array<json::Field<Timeouts>, 3> kTimeoutsFields{{
    field<&Timeouts::pairing_secs>("pairing_secs"),
    field<&Timeouts::heartbeat_secs>("heartbeat_secs"),
    field<&Timeouts::not_sharing_secs>("not_sharing_secs"),
}};

constexpr std::array<json::Field<Relay>, 3> kRelayFields{{
    field<&Relay::server>("server"),
    field<&Relay::enroll_code>("enroll_code"),
    field<&Relay::enabled>("enabled"),
}};

std::expected<Ports, json::Error> read_ports(const Value& v) {
  return json::read_record(v, "struct Ports", kPortsFields);
}
std::expected<Timeouts, json::Error> read_timeouts(const Value& v) {
  return json::read_record(v, "struct Timeouts", kTimeoutsFields);
}
std::expected<Relay, json::Error> read_relay(const Value& v) {
  return json::read_record(v, "struct Relay", kRelayFields);
}

// Lets the writer leave video_codecs out while it equals the default list, order included, so such
// a file names no codecs of its own.
bool default_codecs(const Config& c) {
  return std::ranges::equal(c.video_codecs, kDefaultVideoCodecs);
}

// A member without an entry here is neither loaded nor saved. Entries that name functions use them
// to read and write the value, and the array's size has to grow with the list.
constexpr std::array<json::Field<Config>, 17> kConfigFields{{
    field<&Config::room_name>("room_name"),
    field<&Config::code_length>("code_length"),
    field<&Config::code_rotation_secs>("code_rotation_secs"),
    field<&Config::code_grace_secs>("code_grace_secs"),
    field<&Config::text_color, deserialize_color, write_color>("text_color"),
    field<&Config::background_color, deserialize_color, write_color>("background_color"),
    field<&Config::fullscreen_during_session>("fullscreen_during_session"),
    field<&Config::start_fullscreen>("start_fullscreen"),
    field<&Config::address_hint>("address_hint"),
    field<&Config::admin_localhost_only>("admin_localhost_only"),
    field<&Config::hostname>("hostname"),
    field<&Config::ports, read_ports, json::write_record<kPortsFields>>("ports"),
    field<&Config::timeouts, read_timeouts, json::write_record<kTimeoutsFields>>("timeouts"),
    field<&Config::video_codecs, deserialize_room_codecs, media_types::codec::write_codec_list>(
        "video_codecs")
        .omitted_when(default_codecs),
    field<&Config::audio_volume>("audio_volume"),
    field<&Config::relay, read_relay, json::write_record<kRelayFields>>("relay"),
    field<&Config::download_url>("download_url"),
}};

}  // namespace

// Takes exactly seven characters, so short forms such as #FFF are refused. #FF8000 gives 255, 128
// and 0.
std::expected<Color, Error> Color::from_str(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    int d[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      d[i] = base::hex_digit(text[static_cast<std::size_t>(i) + 1]);
      // A negative digit marks a character that is not hexadecimal; the colour is built only if
      // all six were good.
      ok = ok && d[i] >= 0;
    }
    if (ok) {
      return Color{static_cast<std::uint8_t>(d[0] * 16 + d[1]),
                   static_cast<std::uint8_t>(d[2] * 16 + d[3]),
                   static_cast<std::uint8_t>(d[4] * 16 + d[5])};
    }
  }
  return std::unexpected(
      Error{Error::Kind::NotAColour, base::quote(text) + " is not a colour like #RRGGBB"});
}

std::string Color::to_string() const { return fmt::format("#{:02X}{:02X}{:02X}", r, g, b); }

void write_color(json::Writer& w, const Color& c) { w.string(c.to_string()); }

// Two steps can fail: the value may not be a string, or the string may not be a colour. The second
// error is tied to the value by error_at.
std::expected<Color, json::Error> deserialize_color(const json::Value& v) {
  auto text = json::to_string(v);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto color = Color::from_str(*text);
  if (!color) {
    return std::unexpected(json::error_at(v, color.error().text()));
  }
  return *color;
}

// Null succeeds with an empty optional, which differs from a failure; any other value has to be a
// colour.
std::expected<std::optional<Color>, json::Error> deserialize_optional_color(const json::Value& v) {
  if (v.is_null()) {
    return std::optional<Color>();
  }
  auto color = deserialize_color(v);
  if (!color) {
    return std::unexpected(std::move(color.error()));
  }
  return std::optional<Color>(*color);
}

std::expected<std::vector<VideoCodec>, json::Error> deserialize_room_codecs(const json::Value& v) {
  auto out = media_types::codec::deserialize_codec_list(v);
  // A list of VP8 alone gets H.264 added behind it, so [vp8] becomes [vp8, h264]. Other lists, and
  // errors, pass through as they are.
  if (out && out->size() == 1 && (*out)[0] == VideoCodec::Vp8) {
    out->push_back(VideoCodec::H264);
  }
  return out;
}

// Unlike deserialize_room_codecs this adds no codec, and it reads each entry with
// deserialize_codec.
std::expected<std::optional<std::vector<VideoCodec>>, json::Error> deserialize_strict_codecs(
    const json::Value& v) {
  return json::read_optional<std::vector<VideoCodec>>(v, [](const json::Value& list) {
    return json::read_list<VideoCodec>(list, media_types::codec::deserialize_codec);
  });
}

// Sixty-four two-byte letters fill 128 bytes and still pass. An empty name passes too.
bool acceptable_room_name(std::string_view name) {
  return base::scalar_count(name) <= kMaxRoomName && !base::has_control(name);
}

std::expected<Config, json::Error> Config::from_json(const json::Value& v) {
  Config c;
  // read_fields hands back an error if there is one, so an empty result means success.
  if (auto err = json::read_fields(v, "struct Config", kConfigFields, c)) {
    return std::unexpected(std::move(*err));
  }
  return c;
}

std::expected<Config, json::Error> Config::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return from_json(*value);
}

std::string Config::to_text() const {
  json::Writer w(json::Style::Pretty, 1024);
  json::write_object(w, *this, kConfigFields);
  std::string out = w.take();
  out += '\n';
  return out;
}

std::expected<void, std::error_code> Config::save(const Path& dir) const {
  // The text includes the relay's enroll_code, so the file mode matters here.
  return config::replace_file(dir, "config.json", to_text(), FileMode::owner_only);
}

// The caller holds the lock for as long as it keeps the returned object; dropping the result
// unlocks at once. Being recursive, the mutex lets a thread that already holds it call load, which
// may lock again.
std::unique_lock<std::recursive_mutex> lock_changes() {
  static std::recursive_mutex changes;
  return std::unique_lock(changes);
}

namespace {

// Bytes that are not UTF-8 are an error for the caller, while text that does not parse still gives
// a usable Config, with a message naming the file and the reason. The file itself is left as it
// was.
std::expected<Loaded, std::error_code> loaded_from(const Path& path, const std::string& text) {
  if (!base::valid_utf8(text)) {
    return std::unexpected(make_error_code(Errc::not_utf8));
  }
  auto config = Config::parse(text);
  if (!config) {
    return Loaded{Config{},
                  fmt::format("{}: {}; using defaults", path.string(), config.error().text())};
  }
  return Loaded{std::move(*config), std::nullopt};
}

}  // namespace

// An existing file is read without the lock; only a missing one leads to the locked part, where
// the second read and the save form one step for threads that use lock_changes.
std::expected<Loaded, std::error_code> Config::load(const Path& dir) {
  const Path path = dir / "config.json";
  auto text = read_file(path);
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    // Looked at again under the lock: another thread may have saved it since.
    auto changing = lock_changes();
    text = read_file(path);
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
      Config defaults;
      // If the defaults cannot be saved, load fails rather than returning them.
      if (auto saved = defaults.save(dir); !saved) {
        return std::unexpected(saved.error());
      }
      return Loaded{std::move(defaults), std::nullopt};
    }
  }
  // Reached with the outcome of either read: errors other than a missing file are passed on, and a
  // file that appeared in the meantime is parsed below, after the lock is released.
  if (!text) {
    return std::unexpected(text.error());
  }
  return loaded_from(path, *text);
}

}  // namespace config
