/*
 * Turns "managed.json" into a record and back, lays the record's set values over a Config, and
 * keeps the background image beside it. Reading takes the file's bytes through a UTF-8 check, the
 * strict parse and then the per-value tests. A failure in the first two empties the whole record,
 * while a value out of range costs only itself. Writing uses the same field table as parsing, so
 * both directions agree on key names and order. No state is kept between calls: they work on the
 * directory they are given.
 */
#include "config/managed.hpp"

#include <array>

#include "base/text.hpp"
#include "json/fields.hpp"

namespace config::managed {
namespace {

// Removes a file; a missing one is no error.
std::error_code remove_if_present(const Path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  return ec;
}

using json::field;

// Every key is written, an unset one as null.
constexpr std::array<json::Field<Managed>, 14> kManagedFields{{
    field<&Managed::group>("group"),
    field<&Managed::revision>("revision"),
    field<&Managed::room_name>("room_name"),
    field<&Managed::text_color, deserialize_optional_color, write_color>("text_color"),
    field<&Managed::background_color, deserialize_optional_color, write_color>("background_color"),
    field<&Managed::fullscreen_during_session>("fullscreen_during_session"),
    field<&Managed::start_fullscreen>("start_fullscreen"),
    field<&Managed::address_hint>("address_hint"),
    field<&Managed::code_length>("code_length"),
    field<&Managed::code_rotation_secs>("code_rotation_secs"),
    field<&Managed::code_grace_secs>("code_grace_secs"),
    field<&Managed::video_codecs, deserialize_strict_codecs, media_types::codec::write_codec_list>(
        "video_codecs"),
    field<&Managed::audio_volume>("audio_volume"),
    field<&Managed::background>("background"),
}};

}  // namespace

// The text becomes a JSON value first, then the table fills the fields. A failure at either step
// returns the error alone, never a half-filled record.
std::expected<Managed, json::Error> Managed::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  Managed m;
  if (auto err = json::read_fields(*value, "struct Managed", kManagedFields, m)) {
    return std::unexpected(std::move(*err));
  }
  return m;
}

// Works on a copy. A dropped value becomes unset again, so apply() leaves the Config's own value
// in place.
Managed Managed::sanitised() const {
  Managed m = *this;
  if (m.room_name && !acceptable_room_name(*m.room_name)) {
    m.room_name.reset();
  }
  // Both ends are kept: 4 and 10 stay, 3 and 11 are dropped.
  if (m.code_length && (*m.code_length < 4 || *m.code_length > 10)) {
    m.code_length.reset();
  }
  if (m.code_rotation_secs && (*m.code_rotation_secs < 30 || *m.code_rotation_secs > 3600)) {
    m.code_rotation_secs.reset();
  }
  // No lower test: 0 is a valid grace time and the type is unsigned.
  if (m.code_grace_secs && *m.code_grace_secs > 3600) {
    m.code_grace_secs.reset();
  }
  // Left set, an empty list would replace the Config's codecs with none at all.
  if (m.video_codecs && m.video_codecs->empty()) {
    m.video_codecs.reset();
  }
  // Capped, not dropped: 150 becomes 100. A number past 255 doesn't get this far, as it doesn't
  // fit the field and parse() fails.
  if (m.audio_volume && *m.audio_volume > 100) {
    m.audio_volume = 100;
  }
  return m;
}

// The caller gets the same empty record for a missing file and a damaged one, and can't tell them
// apart.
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
  json::write_object(w, *this, kManagedFields);
  std::string out = w.take();
  out += '\n';
  return out;
}

// Writes the record as it stands, without sanitised(): a code_length of 3 reaches the file and is
// dropped at the next read().
std::expected<void, std::error_code> Managed::save(const Path& dir) const {
  return replace_file(dir, "managed.json", to_text());
}

// The tests ask whether a value is set, not whether it is true, so a set false or 0 also
// overrides. `group`, `revision` and `background` have no place in the Config and stay behind.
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

// `group` and `revision` don't count: a record with just these changes no setting.
bool Managed::any() const {
  return room_name || text_color || background_color || fullscreen_during_session ||
         start_fullscreen || address_hint || code_length || code_rotation_secs || code_grace_secs ||
         video_codecs || audio_volume || background;
}

// Stops at the first error. The settings file goes first, so if it can't be deleted both images
// are still there.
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
  // The order of the names is the preference: with both present, the PNG is found.
  return first_regular_file(dir, {"managed-background.png", "managed-background.jpg"});
}

std::expected<void, std::error_code> save_background(const Path& dir, std::string_view ext,
                                                     std::string_view bytes) {
  const bool png = ext == "png";
  const std::string_view name = png ? "managed-background.png" : "managed-background.jpg";
  const std::string_view other = png ? "managed-background.jpg" : "managed-background.png";
  // The new image is written before the other is deleted, so a failed write returns with the other
  // one untouched.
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
