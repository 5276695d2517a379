// One frame: the code and countdown, then the video or the idle screen.
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/app/app.hpp"

namespace server::app {

namespace {

struct Countdown {
  std::string code;
  std::uint64_t secs_left = 0;
  // Remaining time divided by the rotation period: 15 s left of 60 s gives 0.25.
  float progress = 0;
};

// Declared ahead because the overload below calls it from its lambda, where only the Shared
// overload would otherwise be visible.
Countdown countdown(pairing::code::CodeRotator& rotator, base::Instant now);

// Takes the code, its seconds and its progress in a single with_rotator() call, so that they
// describe the same code.
Countdown countdown(control::server::Shared& shared, base::Instant now) {
  return shared.with_rotator(
      [&](pairing::code::CodeRotator& rotator) { return countdown(rotator, now); });
}

Countdown countdown(pairing::code::CodeRotator& rotator, base::Instant now) {
  rotator.tick(now);  // a code already due is replaced before it is drawn
  const base::Instant next = rotator.next_change();
  const base::Duration remaining = next > now ? next - now : base::Duration::zero();
  // Truncates to whole seconds, and any remainder then adds one: 4.2 s gives 4 and shows 5, while
  // exactly 4 s shows 4.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  // Rounded up: the countdown reaches 0 only as the code changes.
  const std::uint64_t secs =
      static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
  const auto period = rotator.period();
  const float progress = static_cast<float>(std::chrono::duration<double>(remaining).count()) /
                         static_cast<float>(std::chrono::duration<double>(period).count());
  return {rotator.code(), secs, progress};
}

std::string_view state_word(session::State s) {
  switch (s) {
    case session::State::Presenting:
      return "Presenting";
    case session::State::Paused:
      return "Paused";
    default:
      return "Connected";
  }
}

}  // namespace

// Built anew for each frame, in a fixed order. A moved admin port takes two lines and suppresses
// the password line, the same choice health() makes.
std::vector<std::string> App::notices() const {
  std::vector<std::string> lines;
  if (warning_) {
    lines.emplace_back("Settings file has errors (using defaults)");
  }
  if (console_ && console_->configured_port()) {
    lines.push_back(
        fmt::format("Admin port {} was in use. Please connect at:", *console_->configured_port()));
    lines.push_back(fmt::format("https://localhost:{}/admin/", console_->port()));
  } else if (console_ && password_unset_) {
    lines.push_back(
        fmt::format("Set up admin here: https://localhost:{}/admin/", console_->port()));
  }
  if (!control_port_) {
    lines.push_back(
        fmt::format("Presenters can't connect: port {} is unavailable", config_.ports.control));
  }
  if (session_) {
    lines.push_back(fmt::format("{}: {}", state_word(session_->second), session_->first));
  }
  return lines;
}

// Not a pure read: countdown() ticks the rotator first, so a code that is due changes here and the
// frame carries the new one.
IdleFrame App::idle_frame(base::Instant now) {
  const Countdown c = countdown(*shared_, now);
  IdleFrame f;
  if (failed_media_port_) {
    f.error = fmt::format("Media port {} is in use", *failed_media_port_);
  }
  f.room = room();
  f.code = c.code;
  f.secs_left = c.secs_left;
  f.progress = c.progress;
  const std::string_view hostname = base::trim(config_.hostname);
  f.host = hostname.empty() ? host_name_ : std::string(hostname);
  if (hostname.empty()) {
    f.more_hosts = addresses_;
  }
  f.notices = notices();
  // The default port needs no mention; presenters must be told any other.
  f.show_port = control_port_ && *control_port_ != 47800;
  f.control_port = control_port_.value_or(0);
  f.text_color = config_.text_color;
  f.background_color = config_.background_color;
  if (console_) {
    f.download_port = console_->http_port();
  }
  // 0 shows that the hint is switched off in the settings, 2 that it is on and the console offers
  // browser sharing, and 1 that it is on without that offer or without a console.
  f.hint = 0;
  if (config_.address_hint) {
    f.hint = console_ && console_->browser_share_offered() ? 2 : 1;
  }
  return f;
}

// Returns false, with no pixel touched, while no main picture exists (serial 0), and redraw() then
// paints the idle screen instead. The overlay needs both a rectangle and a region picture, and
// goes on after the main picture so that it lies on top.
bool App::draw_video(Pixels px, Size size) {
  bool drawn = false;
  media_->with_latest([&](const LatestView& latest) {
    if (latest.main.serial == 0) {
      return;
    }
    painter_->video(px, size, latest.main);
    if (latest.rect && latest.region.serial != 0) {
      painter_->overlay(px, size, {latest.main.width, latest.main.height}, *latest.rect,
                        latest.region);
    }
    drawn = true;
  });
  return drawn;
}

void App::redraw(base::Instant now) {
  // Built even when video will cover it: its secs_left ends up in last_secs_left_, which
  // on_timer() compares with the current value to decide whether to redraw.
  IdleFrame idle = idle_frame(now);
  if (!window_) {
    return;
  }
  const Size size = window_->inner_size();
  if (size.w == 0 || size.h == 0) {
    return;
  }
  // The measured time covers getting the buffer, painting and presenting, but not building the
  // idle frame above.
  const auto started = std::chrono::steady_clock::now();
  // Not cleared: the video and the idle screen each set every pixel.
  auto px = window_->frame(size);
  if (!px) {
    set_fatal(px.error());
    return;
  }
  // A held session keeps its last picture whatever its state is. Otherwise only Presenting and
  // Paused show video, so a session that is merely connected leaves the idle screen up.
  const bool wants_video = session_ &&
                           (held_ || session_->second == session::State::Presenting ||
                            session_->second == session::State::Paused) &&
                           media_;
  if (wants_video && draw_video(*px, size)) {
    if (held_) {
      painter_->notice(*px, size, fmt::format("Reconnecting to {}\u2026", session_->first));
    }
    if (button_ != Button::Hidden) {
      painter_->end_button(*px, size, button_ == Button::Hovered);
    }
    // Records what this frame really shows: button_ may be visible in principle while the idle
    // screen, which has no button, was painted.
    button_drawn_ = button_ != Button::Hidden;
  } else {
    painter_->idle(*px, size, idle);
    button_drawn_ = false;
  }
  if (auto shown = window_->present(); !shown) {
    set_fatal(shown.error());
    return;
  }
  // Reached only after a successful present, so it holds the seconds last put on screen.
  last_secs_left_ = idle.secs_left;
  if (stats_) {
    stats_->frame(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
}

}  // namespace server::app
