/*
 * Turns the settings a gateway pushes for a display's group into the stored managed.json, and
 * takes in the background image they name in a second step. apply saves the settings first and
 * returns the digest of an image still to fetch; apply_background later accepts only the image
 * whose digest the saved settings name. reported reads both back, so what it gives reflects the
 * disk and not what was last received. Emptying the used enrollment code in config.json is
 * separate from these.
 */
#include "relay/managed.hpp"

#include <openssl/sha.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/managed.hpp"
#include "media_types/codec.hpp"

namespace relay::managed {

namespace gw = protocol::gateway;

namespace {

config::managed::Managed build(std::uint64_t revision, const std::string& group,
                               const gw::ManagedSettings& s,
                               const std::optional<gw::BackgroundRef>& background) {
  config::managed::Managed m;
  m.group = group;
  m.revision = revision;
  // Trimming only decides whether the name is blank: " Lab " is stored with its spaces, "   "
  // leaves the name unset.
  if (s.room_name && !base::trim(*s.room_name).empty()) {
    m.room_name = *s.room_name;
  }
  // Text that doesn't parse as a colour counts as unset and doesn't fail the whole update.
  const auto colour = [](const std::optional<std::string>& text) -> std::optional<config::Color> {
    if (!text) {
      return std::nullopt;
    }
    auto c = config::Color::from_str(*text);
    return c ? std::optional<config::Color>(*c) : std::nullopt;
  };
  m.text_color = colour(s.text_color);
  m.background_color = colour(s.background_color);
  m.fullscreen_during_session = s.fullscreen_during_session;
  m.start_fullscreen = s.start_fullscreen;
  m.address_hint = s.address_hint;
  if (s.code_length) {
    m.code_length = *s.code_length;
  }
  m.code_rotation_secs = s.code_rotation_secs;
  m.code_grace_secs = s.code_grace_secs;
  if (s.video_codecs) {
    std::vector<media_types::codec::VideoCodec> codecs;
    for (const auto& name : *s.video_codecs) {
      // Unknown names are skipped, while order and duplicates stay: H264, av1, vp8, h264 gives
      // H264, Vp8, H264. A list with no known name leaves the field unset, not empty.
      if (auto c = media_types::codec::VideoCodec::from_name(name)) {
        codecs.push_back(*c);
      }
    }
    if (!codecs.empty()) {
      m.video_codecs = std::move(codecs);
    }
  }
  m.audio_volume = s.audio_volume;
  if (background) {
    m.background = background->sha256;
  }
  return m;
}

}  // namespace

std::expected<std::optional<std::string>, Error> apply(
    const config::Path& dir, std::uint64_t revision, const std::string& group,
    const gw::ManagedSettings& settings, const std::optional<gw::BackgroundRef>& background) {
  const auto m = build(revision, group, settings, background);
  // Revision and group alone don't count as something set, so a push with no usable setting
  // removes the stored ones.
  if (!m.any() && !background) {
    if (auto r = config::managed::Managed::clear(dir); !r) {
      return std::unexpected(Error{Error::Kind::ManagedClear, r.error().message()});
    }
    return std::nullopt;
  }
  // Must come before the image is fetched, since apply_background checks the digest against this
  // file.
  if (auto r = m.save(dir); !r) {
    return std::unexpected(Error{Error::Kind::ManagedSave, r.error().message()});
  }
  if (!background) {
    config::managed::remove_background(dir);
    return std::nullopt;
  }
  const auto have = on_disk(dir);
  // A new revision that names the image already on disk needs no second download.
  if (have && *have == background->sha256) {
    return std::nullopt;
  }
  return background->sha256;
}

std::expected<void, Error> apply_background(const config::Path& dir, const std::string& sha256,
                                            const std::string& ext, const std::string& data,
                                            const BackgroundWriter& write) {
  const auto refused = [](std::string why) {
    return std::unexpected(Error{Error::Kind::Background, std::move(why)});
  };
  // Read afresh, because the group's settings may have changed while the image was on its way; a
  // late image for the old digest is refused.
  const auto stored = config::managed::Managed::read(dir);
  if (!stored.background || *stored.background != sha256) {
    return refused("not the background this display's group sets");
  }
  if (ext != "png" && ext != "jpg") {
    return refused("background type " + base::quote_capped(ext, 200));
  }
  const auto bytes = base::from_hex(data);
  if (!bytes) {
    return refused("background isn't hex");
  }
  // The limit applies to the decoded bytes, which are half as many as the hex digits, and is
  // tested before the hashing.
  if (bytes->size() > kMaxBackground) {
    return refused("background is " + std::to_string(bytes->size()) + " bytes");
  }
  if (sha256_hex(*bytes) != sha256) {
    return refused("background doesn't match its checksum");
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto r = write(dir, ext, raw); !r) {
    return std::unexpected(Error{Error::Kind::BackgroundSave, r.error().message()});
  }
  return {};
}

Reported reported(const config::Path& dir) {
  const auto stored = config::managed::Managed::read(dir);
  Reported r{stored.revision, std::nullopt};
  auto have = on_disk(dir);
  // Between new settings and the arrival of their image the file still has the old digest, so none
  // is reported.
  if (have && stored.background && *have == *stored.background) {
    r.background_sha256 = std::move(have);
  }
  return r;
}

std::optional<std::string> on_disk(const config::Path& dir) {
  const auto path = config::managed::background_path(dir);
  if (!path) {
    return std::nullopt;
  }
  auto bytes = config::read_file(*path, kMaxBackground * 2);
  // A missing or unreadable file has no digest, which makes apply ask for the image again.
  if (!bytes) {
    return std::nullopt;
  }
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return base::hex(digest);
}

}  // namespace relay::managed

namespace relay {

void clear_code(const config::Path& dir, const Settings& settings) {
  if (settings.policy.gateway_enroll_code) {
    return;
  }
  // Held from the load to the save, so a change made by another holder of this lock can't be
  // overwritten with older values.
  auto changing = config::lock_changes();
  auto loaded = config::Config::load(dir);
  // A file that loaded with a warning is left alone, since saving would replace its damaged text
  // with what could be parsed.
  if (!loaded || loaded->warning || loaded->config.relay.enroll_code.empty()) {
    return;
  }
  config::Config c = std::move(loaded->config);
  c.relay.enroll_code.clear();
  // A failed save is only logged, and the code then stays in config.json.
  if (auto r = c.save(dir); !r) {
    base::log("relay", "clearing the enrollment code: " + r.error().message());
  }
}

}  // namespace relay
