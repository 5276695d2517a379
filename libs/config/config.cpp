#include "config/config.hpp"

#include <array>
#include <cerrno>

#include "base/text.hpp"

namespace config {
namespace {

using Result = std::optional<json::Error>;
using json::store;

constexpr std::size_t kMaxRoomName = 64;

Result read_ports(const json::Value& v, Ports& out) {
  static constexpr std::array<std::string_view, 5> keys{"control", "admin", "media", "http",
                                                        "https"};
  return json::walk_fields(v, "struct Ports", keys, [&](std::size_t i, const json::Value& f) {
    std::uint16_t* fields[] = {&out.control, &out.admin, &out.media, &out.http, &out.https};
    return store(*fields[i], json::to_u16(f));
  });
}

Result read_timeouts(const json::Value& v, Timeouts& out) {
  static constexpr std::array<std::string_view, 3> keys{"pairing_secs", "heartbeat_secs",
                                                        "not_sharing_secs"};
  return json::walk_fields(v, "struct Timeouts", keys, [&](std::size_t i, const json::Value& f) {
    std::uint64_t* fields[] = {&out.pairing_secs, &out.heartbeat_secs, &out.not_sharing_secs};
    return store(*fields[i], json::to_u64(f));
  });
}

Result read_relay(const json::Value& v, Relay& out) {
  static constexpr std::array<std::string_view, 3> keys{"server", "enroll_code", "enabled"};
  return json::walk_fields(v, "struct Relay", keys, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        return store(out.server, json::to_string(f));
      case 1:
        return store(out.enroll_code, json::to_string(f));
      default:
        return store(out.enabled, json::to_bool(f));
    }
  });
}

constexpr std::array<std::string_view, 17> kConfigKeys{"room_name",
                                                       "code_length",
                                                       "code_rotation_secs",
                                                       "code_grace_secs",
                                                       "text_color",
                                                       "background_color",
                                                       "fullscreen_during_session",
                                                       "start_fullscreen",
                                                       "address_hint",
                                                       "admin_localhost_only",
                                                       "hostname",
                                                       "ports",
                                                       "timeouts",
                                                       "video_codecs",
                                                       "audio_volume",
                                                       "relay",
                                                       "download_url"};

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
  auto err = json::walk_fields(v, "struct Config", kConfigKeys,
                               [&](std::size_t i, const json::Value& f) -> Result {
                                 switch (i) {
                                   case 0:
                                     return store(c.room_name, json::to_string(f));
                                   case 1:
                                     return store(c.code_length, json::to_u64(f));
                                   case 2:
                                     return store(c.code_rotation_secs, json::to_u64(f));
                                   case 3:
                                     return store(c.code_grace_secs, json::to_u64(f));
                                   case 4:
                                     return store(c.text_color, deserialize_color(f));
                                   case 5:
                                     return store(c.background_color, deserialize_color(f));
                                   case 6:
                                     return store(c.fullscreen_during_session, json::to_bool(f));
                                   case 7:
                                     return store(c.start_fullscreen, json::to_bool(f));
                                   case 8:
                                     return store(c.address_hint, json::to_bool(f));
                                   case 9:
                                     return store(c.admin_localhost_only, json::to_bool(f));
                                   case 10:
                                     return store(c.hostname, json::to_string(f));
                                   case 11:
                                     return read_ports(f, c.ports);
                                   case 12:
                                     return read_timeouts(f, c.timeouts);
                                   case 13:
                                     return store(c.video_codecs, deserialize_room_codecs(f));
                                   case 14:
                                     return store(c.audio_volume, json::to_u8(f));
                                   case 15:
                                     return read_relay(f, c.relay);
                                   default:
                                     return store(c.download_url, json::to_string(f));
                                 }
                               });
  if (err) {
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
  w.begin_object();
  w.key("room_name").string(room_name);
  w.key("code_length").number(code_length);
  w.key("code_rotation_secs").number(code_rotation_secs);
  w.key("code_grace_secs").number(code_grace_secs);
  w.key("text_color").string(text_color.to_string());
  w.key("background_color").string(background_color.to_string());
  w.key("fullscreen_during_session").boolean(fullscreen_during_session);
  w.key("start_fullscreen").boolean(start_fullscreen);
  w.key("address_hint").boolean(address_hint);
  w.key("admin_localhost_only").boolean(admin_localhost_only);
  w.key("hostname").string(hostname);
  w.key("ports").begin_object();
  w.key("control").number(std::uint64_t{ports.control});
  w.key("admin").number(std::uint64_t{ports.admin});
  w.key("media").number(std::uint64_t{ports.media});
  w.key("http").number(std::uint64_t{ports.http});
  w.key("https").number(std::uint64_t{ports.https});
  w.end_object();
  w.key("timeouts").begin_object();
  w.key("pairing_secs").number(timeouts.pairing_secs);
  w.key("heartbeat_secs").number(timeouts.heartbeat_secs);
  w.key("not_sharing_secs").number(timeouts.not_sharing_secs);
  w.end_object();
  // Only a list that differs from the default is written.
  if (video_codecs != std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::H264}) {
    w.key("video_codecs");
    media_types::codec::write_codec_list(w, video_codecs);
  }
  w.key("audio_volume").number(std::uint64_t{audio_volume});
  w.key("relay").begin_object();
  w.key("server").string(relay.server);
  w.key("enroll_code").string(relay.enroll_code);
  w.key("enabled").boolean(relay.enabled);
  w.end_object();
  w.key("download_url").string(download_url);
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

std::expected<void, std::error_code> Config::save(const Path& dir) const {
  return replace_file(dir, "config.json", to_text(), FileMode::owner_only);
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
