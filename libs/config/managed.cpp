#include "config/managed.hpp"

#include <array>

#include "base/text.hpp"

namespace config::managed {
namespace {

using Result = std::optional<json::Error>;
using json::store;

// Null leaves the field unset; anything else must read as T.
template <class T, class Read>
Result set_optional(std::optional<T>& field, const json::Value& v, Read read) {
  if (v.is_null()) {
    field.reset();
    return std::nullopt;
  }
  auto got = read(v);
  if (!got) {
    return std::move(got.error());
  }
  field = std::move(*got);
  return std::nullopt;
}

constexpr std::array<std::string_view, 14> kKeys{"group",
                                                 "revision",
                                                 "room_name",
                                                 "text_color",
                                                 "background_color",
                                                 "fullscreen_during_session",
                                                 "start_fullscreen",
                                                 "address_hint",
                                                 "code_length",
                                                 "code_rotation_secs",
                                                 "code_grace_secs",
                                                 "video_codecs",
                                                 "audio_volume",
                                                 "background"};

// Removes a file; a missing one is no error.
std::error_code remove_if_present(const Path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  return ec;
}

template <class T, class Write>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& v, Write write) {
  w.key(key);
  if (v) {
    write(*v);
  } else {
    w.null();
  }
}

}  // namespace

std::expected<Managed, json::Error> Managed::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  Managed m;
  auto err = json::walk_fields(
      *value, "struct Managed", kKeys, [&](std::size_t i, const json::Value& f) -> Result {
        switch (i) {
          case 0:
            return store(m.group, json::to_string(f));
          case 1:
            return store(m.revision, json::to_u64(f));
          case 2:
            return set_optional(m.room_name, f,
                                [](const json::Value& x) { return json::to_string(x); });
          case 3:
            return store(m.text_color, deserialize_optional_color(f));
          case 4:
            return store(m.background_color, deserialize_optional_color(f));
          case 5:
            return set_optional(m.fullscreen_during_session, f,
                                [](const json::Value& x) { return json::to_bool(x); });
          case 6:
            return set_optional(m.start_fullscreen, f,
                                [](const json::Value& x) { return json::to_bool(x); });
          case 7:
            return set_optional(m.address_hint, f,
                                [](const json::Value& x) { return json::to_bool(x); });
          case 8:
            return set_optional(m.code_length, f,
                                [](const json::Value& x) { return json::to_u64(x); });
          case 9:
            return set_optional(m.code_rotation_secs, f,
                                [](const json::Value& x) { return json::to_u64(x); });
          case 10:
            return set_optional(m.code_grace_secs, f,
                                [](const json::Value& x) { return json::to_u64(x); });
          case 11:
            return store(m.video_codecs, deserialize_strict_codecs(f));
          case 12:
            return set_optional(m.audio_volume, f,
                                [](const json::Value& x) { return json::to_u8(x); });
          default:
            return set_optional(m.background, f,
                                [](const json::Value& x) { return json::to_string(x); });
        }
      });
  if (err) {
    return std::unexpected(std::move(*err));
  }
  return m;
}

Managed Managed::sanitised() const {
  Managed m = *this;
  if (m.room_name && !acceptable_room_name(*m.room_name)) {
    m.room_name.reset();
  }
  if (m.code_length && (*m.code_length < 4 || *m.code_length > 10)) {
    m.code_length.reset();
  }
  if (m.code_rotation_secs && (*m.code_rotation_secs < 30 || *m.code_rotation_secs > 3600)) {
    m.code_rotation_secs.reset();
  }
  if (m.code_grace_secs && *m.code_grace_secs > 3600) {
    m.code_grace_secs.reset();
  }
  if (m.video_codecs && m.video_codecs->empty()) {
    m.video_codecs.reset();
  }
  if (m.audio_volume && *m.audio_volume > 100) {
    m.audio_volume = 100;
  }
  return m;
}

Managed Managed::read(const Path& dir) {
  auto text = read_file(dir / "managed.json");
  if (!text || !base::valid_utf8(*text)) {
    return Managed{};
  }
  auto m = parse(*text);
  if (!m) {
    return Managed{};
  }
  return m->sanitised();
}

std::string Managed::to_text() const {
  json::Writer w(json::Style::Pretty, 512);
  auto str = [&](const std::string& s) { w.string(s); };
  auto color = [&](const Color& c) { w.string(c.to_string()); };
  auto flag = [&](bool b) { w.boolean(b); };
  auto num = [&](std::uint64_t n) { w.number(n); };
  w.begin_object();
  w.key("group").string(group);
  w.key("revision").number(revision);
  write_optional(w, "room_name", room_name, str);
  write_optional(w, "text_color", text_color, color);
  write_optional(w, "background_color", background_color, color);
  write_optional(w, "fullscreen_during_session", fullscreen_during_session, flag);
  write_optional(w, "start_fullscreen", start_fullscreen, flag);
  write_optional(w, "address_hint", address_hint, flag);
  write_optional(w, "code_length", code_length, num);
  write_optional(w, "code_rotation_secs", code_rotation_secs, num);
  write_optional(w, "code_grace_secs", code_grace_secs, num);
  write_optional(w, "video_codecs", video_codecs, [&](const std::vector<VideoCodec>& c) {
    media_types::codec::write_codec_list(w, c);
  });
  write_optional(w, "audio_volume", audio_volume,
                 [&](std::uint8_t v) { w.number(std::uint64_t{v}); });
  write_optional(w, "background", background, str);
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

std::expected<void, std::error_code> Managed::save(const Path& dir) const {
  return replace_file(dir, "managed.json", to_text());
}

void Managed::apply(Config& c) const {
  if (room_name) {
    c.room_name = *room_name;
  }
  if (text_color) {
    c.text_color = *text_color;
  }
  if (background_color) {
    c.background_color = *background_color;
  }
  if (fullscreen_during_session) {
    c.fullscreen_during_session = *fullscreen_during_session;
  }
  if (start_fullscreen) {
    c.start_fullscreen = *start_fullscreen;
  }
  if (address_hint) {
    c.address_hint = *address_hint;
  }
  if (code_length) {
    c.code_length = *code_length;
  }
  if (code_rotation_secs) {
    c.code_rotation_secs = *code_rotation_secs;
  }
  if (code_grace_secs) {
    c.code_grace_secs = *code_grace_secs;
  }
  if (video_codecs) {
    c.video_codecs = *video_codecs;
  }
  if (audio_volume) {
    c.audio_volume = *audio_volume;
  }
}

bool Managed::any() const {
  return room_name || text_color || background_color || fullscreen_during_session ||
         start_fullscreen || address_hint || code_length || code_rotation_secs || code_grace_secs ||
         video_codecs || audio_volume || background;
}

std::expected<void, std::error_code> Managed::clear(const Path& dir) {
  for (std::string_view name :
       {"managed.json", "managed-background.png", "managed-background.jpg"}) {
    if (auto ec = remove_if_present(dir / name)) {
      return std::unexpected(ec);
    }
  }
  return {};
}

std::optional<Path> background_path(const Path& dir) {
  return first_regular_file(dir, {"managed-background.png", "managed-background.jpg"});
}

std::expected<void, std::error_code> save_background(const Path& dir, std::string_view ext,
                                                     std::string_view bytes) {
  const bool png = ext == "png";
  const std::string_view name = png ? "managed-background.png" : "managed-background.jpg";
  const std::string_view other = png ? "managed-background.jpg" : "managed-background.png";
  if (auto saved = replace_file(dir, name, bytes); !saved) {
    return saved;
  }
  remove_if_present(dir / other);
  return {};
}

void remove_background(const Path& dir) {
  remove_if_present(dir / "managed-background.png");
  remove_if_present(dir / "managed-background.jpg");
}

}  // namespace config::managed
