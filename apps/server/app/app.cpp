/*
 * Turns control events, media frames and the room's own actions into the room display's session
 * state and window. Other threads reach it through the Proxy; user_event then either asks for a
 * redraw or passes a control event to on_control. That updates the session fields first and
 * afterwards refreshes presence, video status, the End button and the window, so the handlers it
 * calls can leave that to it. Ending a session from the room signals the shared state and replaces
 * the code, while the local session fields are cleared only by the Ended event.
 */
#include "server/app/app.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace server::app {

namespace cs = control::server;

namespace {

bool blank(std::string_view s) { return base::trim(s).empty(); }

std::string_view kind_name(protocol::ClientKind kind) {
  switch (kind) {
    case protocol::ClientKind::Desktop:
      return "desktop";
    case protocol::ClientKind::Mobile:
      return "mobile";
    case protocol::ClientKind::Browser:
      return "browser";
  }
  return "desktop";
}

// Connected is left out: the presenter has paired but isn't sharing yet.
bool sharing(session::State s) {
  return s == session::State::Presenting || s == session::State::Paused;
}

}  // namespace

// The first periodic checks are counted from init.now: settings after 1 s, statistics after 10 s
// and addresses after 30 s.
App::App(Init init)
    : data_dir_(std::move(init.data_dir)),
      config_(std::move(init.config)),
      warning_(std::move(init.warning)),
      policy_(std::move(init.policy)),
      stamps_(init.stamps),
      host_name_(std::move(init.host_name)),
      addresses_(std::move(init.addresses)),
      shared_(std::move(init.shared)),
      audit_log_(std::move(init.audit_log)),
      volume_(std::move(init.volume)),
      proxy_(std::move(init.proxy)),
      media_starter_(std::move(init.media_starter)),
      window_state_(std::move(init.window_state)),
      settings_due_(base::saturating_add(init.now, std::chrono::seconds(1))),
      addresses_due_(base::saturating_add(init.now, std::chrono::seconds(30))),
      stats_(std::move(init.stats)),
      stats_due_(base::saturating_add(init.now, std::chrono::seconds(10))),
      painter_(std::move(init.painter)),
      probes_(std::move(init.probes)) {}

// The callback shares ownership of the proxy and doesn't refer to the App, so it can be called
// whatever the App's lifetime.
cs::EventSink App::start_control(std::shared_ptr<Proxy> proxy) {
  return [proxy = std::move(proxy)](cs::Event e) { proxy->post(UserEvent{std::move(e)}); };
}

void App::set_fatal(Error error) {
  // Stored before the exit request, so the error is there for take_fatal once the loop ends.
  // Without a shell it is only stored.
  fatal_ = std::move(error);
  if (shell_ != nullptr) {
    shell_->exit();
  }
}

// A name of spaces only counts as unset; any other is returned untrimmed, so " Lobby " keeps its
// spaces.
std::string App::room() const { return blank(config_.room_name) ? host_name_ : config_.room_name; }

std::string App::title() const { return "Mirravane: " + room(); }

void App::user_event(UserEvent event, base::Instant) {
  if (std::holds_alternative<UserEvent::Frame>(event.value)) {
    if (window_ && session_) {
      window_->request_redraw();
    }
    return;
  }
  on_control(std::get<cs::Event>(std::move(event.value)));
}

void App::on_control(cs::Event event) {
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, cs::Event::Paired>) {
          on_paired(e);
        } else if constexpr (std::is_same_v<T, cs::Event::StateChanged>) {
          // Held ends here and not at Resumed: a presenter who is back may still be only
          // Connected.
          if (sharing(e.state)) {
            held_ = false;
          }
          // A late state change after Ended finds no session and must not create one.
          if (session_) {
            session_->second = e.state;
          }
        } else if constexpr (std::is_same_v<T, cs::Event::Held>) {
          base::log("server", "presenter disconnected; holding the session for it to come back");
          held_ = true;
        } else if constexpr (std::is_same_v<T, cs::Event::Resumed>) {
          base::log("server", "presenter is back");
        } else if constexpr (std::is_same_v<T, cs::Event::Ended>) {
          on_ended();
        }
      },
      event.value);
  // Runs for every kind of event, also those without a branch above.
  publish_presence();
  report_video();
  update_end_button();
  if (window_) {
    window_->request_redraw();
  }
}

void App::on_paired(const cs::Event::Paired& paired) {
  held_ = false;
  presenter_info_ = PresenterInfo{paired.name, std::string(kind_name(paired.kind)), paired.os};
  session_ = std::pair(paired.name, session::State::Connected);
  session_codec_ = paired.codec;
  auto awake = probes_.keep_awake("A presenter is sharing to this room");
  if (!awake) {
    base::log("server",
              fmt::format("can't keep the PC awake during the session: {}", awake.error().text));
  }
  // The new hold is taken before the old one goes, so the display never sleeps between.
  keep_awake_.reset();
  if (awake) {
    keep_awake_.emplace(std::move(*awake));
  }
  // The flag is set only if the session itself entered full screen, so on_ended leaves an
  // operator's full screen alone.
  if (config_.fullscreen_during_session && window_ && !window_->fullscreen()) {
    window_->set_fullscreen(true);
    session_fullscreen_ = true;
    send_view();
  }
}

void App::on_ended() {
  held_ = false;
  presenter_info_.reset();
  session_.reset();
  session_codec_.reset();
  keep_awake_.reset();
  if (session_fullscreen_) {
    session_fullscreen_ = false;
    if (window_) {
      window_->set_fullscreen(false);
      send_view();
    }
  }
}

void App::end_session(base::Instant now) {
  base::log("server", "session ended from the room");
  shared_->end_session();
  // The old code goes at once, so the presenter just ended can't pair straight back with it.
  shared_->with_rotator([&](pairing::code::CodeRotator& r) { r.rotate(now, std::nullopt); });
  button_ = Button::Hidden;
  if (window_) {
    window_->set_cursor(Cursor::Arrow);
    window_->request_redraw();
  }
}

// One side is enough to move up a size: 1281x720 gives 1600x900, and 1600x901 gives 1920x1080.
Size view_for_window(Size inner) {
  if (inner.w < 1281 && inner.h < 721) {
    return {1280, 720};
  }
  if (inner.w >= 1601 || inner.h >= 901) {
    return {1920, 1080};
  }
  return {1600, 900};
}

void App::send_view() {
  // The size is reported now, so a resize still waiting to settle has nothing left to report.
  resize_settle_.reset();
  if (!window_) {
    return;
  }
  // Full screen shows at the window's real size: its monitor's once the
  // window covers it, and what it still is while it doesn't.
  const Size inner = window_->inner_size();
  Size view = view_for_window(inner);
  if (window_->fullscreen() && inner.w != 0 && inner.h != 0) {
    view = inner;
  }
  shared_->set_view(view.w, view.h);
  view_ = view;
  publish_presence();
  report_video();
}

std::expected<void, Error> App::start_media(std::uint16_t port) {
  if (!media_starter_) {
    return std::unexpected(Error{Error::Kind::NoMediaPipeline, {}, port});
  }
  // Weak: the media threads may signal a frame after the app is gone.
  std::weak_ptr<Proxy> proxy = proxy_;
  auto media = media_starter_(port, [proxy] {
    if (auto p = proxy.lock()) {
      p->post(UserEvent{UserEvent::Frame{}});
    }
  });
  // A failure returns before any state changes, so the same port can be tried again later.
  if (!media) {
    return std::unexpected(media.error());
  }
  media_ = std::move(*media);
  failed_media_port_.reset();
  if (control_server_) {
    control_server_->set_media(media_->control());
  }
  // Pairing promises the second track and audio only once a pipeline can receive them.
  shared_->set_video_tracks(2);
  shared_->set_audio(true);
  return {};
}

void App::stop_media() {
  if (media_) {
    media_->stop();
  }
}

void App::set_control(std::shared_ptr<cs::Server> server, std::uint16_t port) {
  control_server_ = std::move(server);
  control_port_ = port;
}

}  // namespace server::app
