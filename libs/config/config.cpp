#include "config/config.hpp"

#include <array>
#include <cerrno>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace config {
namespace {

using json::store;

constexpr std::size_t kMaxRoomName = 64;

void write_u64(json::Writer& w, std::uint64_t n) { w.number(n); }

constexpr std::array<json::Field<Ports>, 5> kPortsFields{{
    {"control", false,
     [](Ports& r, const json::Value& v) { return store(r.control, json::to_u16(v)); },
     [](json::Writer& w, const Ports& r) { write_u64(w, r.control); }},
    {"admin", false, [](Ports& r, const json::Value& v) { return store(r.admin, json::to_u16(v)); },
     [](json::Writer& w, const Ports& r) { write_u64(w, r.admin); }},
    {"media", false, [](Ports& r, const json::Value& v) { return store(r.media, json::to_u16(v)); },
     [](json::Writer& w, const Ports& r) { write_u64(w, r.media); }},
    {"http", false, [](Ports& r, const json::Value& v) { return store(r.http, json::to_u16(v)); },
     [](json::Writer& w, const Ports& r) { write_u64(w, r.http); }},
    {"https", false, [](Ports& r, const json::Value& v) { return store(r.https, json::to_u16(v)); },
     [](json::Writer& w, const Ports& r) { write_u64(w, r.https); }},
}};

constexpr std::array<json::Field<Timeouts>, 3> kTimeoutsFields{{
    {"pairing_secs", false,
     [](Timeouts& r, const json::Value& v) { return store(r.pairing_secs, json::to_u64(v)); },
     [](json::Writer& w, const Timeouts& r) { write_u64(w, r.pairing_secs); }},
    {"heartbeat_secs", false,
     [](Timeouts& r, const json::Value& v) { return store(r.heartbeat_secs, json::to_u64(v)); },
     [](json::Writer& w, const Timeouts& r) { write_u64(w, r.heartbeat_secs); }},
    {"not_sharing_secs", false,
     [](Timeouts& r, const json::Value& v) { return store(r.not_sharing_secs, json::to_u64(v)); },
     [](json::Writer& w, const Timeouts& r) { write_u64(w, r.not_sharing_secs); }},
}};

constexpr std::array<json::Field<Relay>, 3> kRelayFields{{
    {"server", false,
     [](Relay& r, const json::Value& v) { return store(r.server, json::to_string(v)); },
     [](json::Writer& w, const Relay& r) { w.string(r.server); }},
    {"enroll_code", false,
     [](Relay& r, const json::Value& v) { return store(r.enroll_code, json::to_string(v)); },
     [](json::Writer& w, const Relay& r) { w.string(r.enroll_code); }},
    {"enabled", false,
     [](Relay& r, const json::Value& v) { return store(r.enabled, json::to_bool(v)); },
     [](json::Writer& w, const Relay& r) { w.boolean(r.enabled); }},
}};

using CF = json::Field<Config>;
using json::Value;
using json::Writer;

constexpr std::array<CF, 17> kConfigFields{{
    {"room_name", false,
     [](Config& c, const Value& v) { return store(c.room_name, json::to_string(v)); },
     [](Writer& w, const Config& c) { w.string(c.room_name); }},
    {"code_length", false,
     [](Config& c, const Value& v) { return store(c.code_length, json::to_u64(v)); },
     [](Writer& w, const Config& c) { write_u64(w, c.code_length); }},
    {"code_rotation_secs", false,
     [](Config& c, const Value& v) { return store(c.code_rotation_secs, json::to_u64(v)); },
     [](Writer& w, const Config& c) { write_u64(w, c.code_rotation_secs); }},
    {"code_grace_secs", false,
     [](Config& c, const Value& v) { return store(c.code_grace_secs, json::to_u64(v)); },
     [](Writer& w, const Config& c) { write_u64(w, c.code_grace_secs); }},
    {"text_color", false,
     [](Config& c, const Value& v) { return store(c.text_color, deserialize_color(v)); },
     [](Writer& w, const Config& c) { w.string(c.text_color.to_string()); }},
    {"background_color", false,
     [](Config& c, const Value& v) { return store(c.background_color, deserialize_color(v)); },
     [](Writer& w, const Config& c) { w.string(c.background_color.to_string()); }},
    {"fullscreen_during_session", false,
     [](Config& c, const Value& v) { return store(c.fullscreen_during_session, json::to_bool(v)); },
     [](Writer& w, const Config& c) { w.boolean(c.fullscreen_during_session); }},
    {"start_fullscreen", false,
     [](Config& c, const Value& v) { return store(c.start_fullscreen, json::to_bool(v)); },
     [](Writer& w, const Config& c) { w.boolean(c.start_fullscreen); }},
    {"address_hint", false,
     [](Config& c, const Value& v) { return store(c.address_hint, json::to_bool(v)); },
     [](Writer& w, const Config& c) { w.boolean(c.address_hint); }},
    {"admin_localhost_only", false,
     [](Config& c, const Value& v) { return store(c.admin_localhost_only, json::to_bool(v)); },
     [](Writer& w, const Config& c) { w.boolean(c.admin_localhost_only); }},
    {"hostname", false,
     [](Config& c, const Value& v) { return store(c.hostname, json::to_string(v)); },
     [](Writer& w, const Config& c) { w.string(c.hostname); }},
    {"ports", false,
     [](Config& c, const Value& v) {
       return json::read_fields(v, "struct Ports", kPortsFields, c.ports);
     },
     [](Writer& w, const Config& c) { json::write_object(w, c.ports, kPortsFields); }},
    {"timeouts", false,
     [](Config& c, const Value& v) {
       return json::read_fields(v, "struct Timeouts", kTimeoutsFields, c.timeouts);
     },
     [](Writer& w, const Config& c) { json::write_object(w, c.timeouts, kTimeoutsFields); }},
    // Only a list that differs from the default is written.
    {"video_codecs", false,
     [](Config& c, const Value& v) { return store(c.video_codecs, deserialize_room_codecs(v)); },
     [](Writer& w, const Config& c) { media_types::codec::write_codec_list(w, c.video_codecs); },
     [](const Config& c) {
       return c.video_codecs == std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::H264};
     }},
    {"audio_volume", false,
     [](Config& c, const Value& v) { return store(c.audio_volume, json::to_u8(v)); },
     [](Writer& w, const Config& c) { write_u64(w, c.audio_volume); }},
    {"relay", false,
     [](Config& c, const Value& v) {
       return json::read_fields(v, "struct Relay", kRelayFields, c.relay);
     },
     [](Writer& w, const Config& c) { json::write_object(w, c.relay, kRelayFields); }},
    {"download_url", false,
     [](Config& c, const Value& v) { return store(c.download_url, json::to_string(v)); },
     [](Writer& w, const Config& c) { w.string(c.download_url); }},
}};

}  // namespace

std::expected<Color, Error> Color::from_str(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    int d[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      d[i] = base::hex_digit(text[static_cast<std::size_t>(i) + 1]);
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
  if (out && out->size() == 1 && (*out)[0] == VideoCodec::Vp8) {
    out->push_back(VideoCodec::H264);
  }
  return out;
}

std::expected<std::optional<std::vector<VideoCodec>>, json::Error> deserialize_strict_codecs(
    const json::Value& v) {
  return json::read_optional<std::vector<VideoCodec>>(v, [](const json::Value& list) {
    return json::read_list<VideoCodec>(list, media_types::codec::deserialize_codec);
  });
}

bool acceptable_room_name(std::string_view name) {
  return base::scalar_count(name) <= kMaxRoomName && !base::has_control(name);
}

std::expected<Config, json::Error> Config::from_json(const json::Value& v) {
  Config c;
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
  return config::replace_file(dir, "config.json", to_text(), FileMode::owner_only);
}

std::expected<Loaded, std::error_code> Config::load(const Path& dir) {
  const Path path = dir / "config.json";
  auto text = read_file(path);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(text.error());
    }
    Config defaults;
    if (auto saved = defaults.save(dir); !saved) {
      return std::unexpected(saved.error());
    }
    return Loaded{std::move(defaults), std::nullopt};
  }
  if (!base::valid_utf8(*text)) {
    return std::unexpected(make_error_code(Errc::not_utf8));
  }
  auto config = parse(*text);
  if (!config) {
    return Loaded{Config{},
                  fmt::format("{}: {}; using defaults", path.string(), config.error().text())};
  }
  return Loaded{std::move(*config), std::nullopt};
}

}  // namespace config
