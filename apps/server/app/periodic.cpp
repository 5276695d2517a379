// The timed work between window events: code and countdown, the one-second
// settings check, address refresh, statistics and the view-size settle.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "codec/decoders.hpp"
#include "config/managed.hpp"
#include "server/app/app.hpp"
#include "server/host/host.hpp"

namespace server::app {

namespace {

// Any error, such as a missing file, gives no time, so a file that appears or disappears changes
// the stamp just as an edit does.
std::optional<FileTime> mtime(const Path& p) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p, ec);
  if (ec) {
    return std::nullopt;
  }
  return t;
}

// Rounds up as the drawn countdown does, because on_timer() compares the result with
// last_secs_left_. Different rounding would make the two disagree and ask for needless redraws.
std::uint64_t secs_left(base::Instant next, base::Instant now) {
  const base::Duration remaining = next > now ? next - now : base::Duration::zero();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  return static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
}

}  // namespace

Probes Probes::system() {
  Probes p;
  p.addresses = host::addresses;
  p.policy = [] { return config::policy::read(); };
  p.stamps = config_stamps;
  p.load = [](const Path& dir) { return config::Config::load_effective(dir); };
  p.keep_awake = [](std::string_view reason) { return power::KeepAwake::start(reason); };
  p.decodable = [](std::span<const media_types::codec::VideoCodec> wanted) {
    return codec::decodable(wanted);
  };
  return p;
}

Stamps config_stamps(const Path& dir) {
  return {mtime(dir / "config.json"), mtime(dir / "managed.json")};
}

// The managed background wins over the room's own. The path is part of the stamp, so switching to
// another file is noticed even if both have the same time.
std::optional<BackgroundStamp> background_stamp(const Path& dir) {
  auto path = config::managed::background_path(dir);
  if (!path) {
    path = config::own_background_path(dir);
  }
  if (!path) {
    return std::nullopt;
  }
  return BackgroundStamp{*path, mtime(*path)};
}

// Keeps the configured codecs that can be decoded and logs each one dropped. If none is left, for
// example with an empty setting, it falls back to whichever of VP8 and H264 the build decodes.
std::vector<media_types::codec::VideoCodec> room_codecs(
    const std::vector<media_types::codec::VideoCodec>& configured, const Decodable& decodable) {
  using media_types::codec::VideoCodec;
  auto usable = decodable(configured);
  for (const VideoCodec c : configured) {
    if (std::ranges::find(usable, c) == usable.end()) {
      base::log("server", fmt::format("video_codecs: skipping {}: this build has no decoder for it",
                                      c.name()));
    }
  }
  if (!usable.empty()) {
    return usable;
  }
  // Every codec the build decodes, in its own order (VP8 first).
  const std::vector<VideoCodec> all =
      decodable(std::array<VideoCodec, 2>{VideoCodec::Vp8, VideoCodec::H264});
  base::log("server", fmt::format("video_codecs: nothing usable configured; accepting {}",
                                  media_types::codec::list(all)));
  return all;
}

// The stamp is taken before the image is loaded, so a file replaced meanwhile differs at the next
// check and is loaded again. It is also kept when loading fails, so a bad file is logged once and
// not every second.
void App::reload_background() {
  background_stamp_ = background_stamp(data_dir_);
  std::optional<Path> file;
  if (background_stamp_) {
    file = background_stamp_->path;
  }
  if (auto error = painter_->set_background(file, background_target_)) {
    base::log("server", fmt::format("{}; using the plain background", error->text()));
  }
}

void App::apply_rotator_settings(base::Instant now) {
  shared_->with_rotator([&](pairing::code::CodeRotator& r) {
    r.reconfigure({config_.code_length, config_.code_rotation_secs, config_.code_grace_secs}, now);
  });
}

// A failed load leaves the running settings as they are. On success the new ones are compared with
// the old, stored, and then passed on to the rotator, session timeouts, codecs, volume and window
// title.
void App::reload(base::Instant now, bool policy_changed) {
  auto loaded = probes_.load(data_dir_);
  if (!loaded) {
    base::log("server", fmt::format("reading settings: {}", loaded.error().message()));
    stamps_ = {};  // so the next check tries again, even if the files don't change
    return;
  }
  base::log("server", loaded->warning ? *loaded->warning : std::string("settings reloaded"));
  // The relay reads its own settings; it only needs telling when they may differ.
  if (console_ && (policy_changed || loaded->config.relay != config_.relay)) {
    console_->wake_relay();
  }
  // A server address edited by hand (or forced) needs a certificate naming it.
  const bool address_changed = base::trim(loaded->config.hostname) != base::trim(config_.hostname);
  // The relay and hostname comparisons above need the old settings, so the move has to follow
  // them. The certificate is chosen from the new settings, so that call has to come after the
  // move.
  config_ = std::move(loaded->config);
  if (console_ && address_changed) {
    console_->reload_certificate(config_);
  }
  warning_ = std::move(loaded->warning);
  apply_rotator_settings(now);
  shared_->set_timeouts(session::Timeouts::from_secs(config_.timeouts.pairing_secs,
                                                     config_.timeouts.heartbeat_secs,
                                                     config_.timeouts.not_sharing_secs));
  shared_->set_codecs(room_codecs(config_.video_codecs, probes_.decodable));
  report_video();
  // Caps the volume: a setting of 130 is stored as 100.
  volume_->store(std::min<std::uint8_t>(config_.audio_volume, 100));
  if (window_) {
    window_->set_title(title());
  }
}

void App::one_second_check(base::Instant now) {
  // Counted from now and not from the missed deadline, so a late check isn't followed by a burst
  // of catch-up checks.
  settings_due_ = base::saturating_add(now, std::chrono::seconds(1));
  bool redraw = false;
  const Stamps stamps = probes_.stamps(data_dir_);
  auto policy = probes_.policy();
  if (stamps != stamps_ || policy != policy_) {
    const bool policy_changed = policy != policy_;
    // Stored before reload(), which clears stamps_ when loading fails. Storing them afterwards
    // would undo that and stop the retry.
    stamps_ = stamps;
    policy_ = std::move(policy);
    reload(now, policy_changed);
    redraw = true;
  }
  if (background_stamp(data_dir_) != background_stamp_) {
    reload_background();
    redraw = true;
  }
  if (console_) {
    const bool unset = console_->password_unset();
    redraw = redraw || unset != password_unset_;
    // Updated before health() is called, since health() reads this member and would otherwise
    // report the previous answer.
    password_unset_ = unset;
    console_->set_health(health());
  }
  // A media port that couldn't be used is tried again at each check until start_media() succeeds.
  // The number is copied first so that the log line doesn't depend on failed_media_port_ after
  // that call.
  if (failed_media_port_) {
    const std::uint16_t port = *failed_media_port_;
    if (start_media(port)) {
      base::log("server", fmt::format("media port {} is free now: receiving video", port));
      redraw = true;
    }
  }
  if (window_state_dirty_) {
    save_window_state();
  }
  if (redraw && window_) {
    window_->request_redraw();
  }
}

// Does whatever is due and returns when to be called next. A redraw is requested if the code
// rotated, the whole seconds differ from those last drawn, or the addresses changed;
// one_second_check() makes its own request.
base::Instant App::on_timer(base::Instant now) {
  bool rotated = false;
  std::uint64_t left = 0;
  shared_->with_rotator([&](pairing::code::CodeRotator& r) {
    rotated = r.tick(now);
    left = secs_left(r.next_change(), now);
  });
  bool redraw = rotated || left != last_secs_left_;
  if (now >= settings_due_) {
    one_second_check(now);
  }
  if (now >= addresses_due_) {
    addresses_due_ = base::saturating_add(now, std::chrono::seconds(30));
    auto fresh = probes_.addresses();
    if (fresh != addresses_) {
      addresses_ = std::move(fresh);
      redraw = true;
    }
  }
  if (stats_ && now >= stats_due_) {
    stats_due_ = base::saturating_add(now, std::chrono::seconds(10));
    base::log(stats::kComponent, stats_->report(now));
  }
  if (resize_settle_ && now >= *resize_settle_) {
    send_view();
  }
  if (redraw && window_) {
    window_->request_redraw();
  }
  return next_wake(now);
}

base::Instant App::next_wake(base::Instant now) {
  base::Instant tick;
  {
    const base::Instant next =
        shared_->with_rotator([](pairing::code::CodeRotator& r) { return r.next_change(); });
    // When the countdown's whole-second value next drops: 4.2 s left is 0.2 s away.
    const base::Duration remaining = next > now ? next - now : base::Duration::zero();
    const base::Duration part =
        remaining - std::chrono::duration_cast<std::chrono::seconds>(remaining);
    // The change is already due, so this is now or earlier, and the limit at the end turns it into
    // a wake 1 ms from now.
    if (remaining == base::Duration::zero()) {
      tick = next;
    } else {
      // With exactly 4 s left the fraction is zero, and the shown 4 lasts until 3 s are left, so
      // the wait is a full second.
      tick = now + (part > base::Duration::zero() ? part : std::chrono::seconds(1));
    }
  }
  // These three deadlines always exist; the resize and statistics ones join only while they are in
  // use.
  base::Instant earliest = std::min({tick, settings_due_, addresses_due_});
  if (resize_settle_) {
    earliest = std::min(earliest, *resize_settle_);
  }
  if (stats_) {
    earliest = std::min(earliest, stats_due_);
  }
  // Never in the past: a deadline just missed mustn't spin the loop.
  return std::max(now + std::chrono::milliseconds(1), earliest);
}

}  // namespace server::app
