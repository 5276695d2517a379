// The console as the display sees it, and what the display reports to it:
// the video status and the health record.
#include "server/app/console.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/app/app.hpp"

namespace server::app {

namespace {

// Holds the admin handle by value and forwards to it. Video status, ports and the certificate go
// to admin_ itself, while presence, health and the wake call go through admin_.state to the relay.
class AdminConsole final : public Console {
 public:
  explicit AdminConsole(admin::Admin admin) : admin_(std::move(admin)) {}

  std::uint16_t port() const override { return admin_.port; }
  std::optional<std::uint16_t> configured_port() const override { return admin_.configured_port; }
  std::optional<std::uint16_t> http_port() const override { return admin_.http_port; }
  void set_video(admin::VideoStatus status) override { admin_.set_video(std::move(status)); }
  bool browser_share_offered() const override { return admin_.browser_share_offered(); }
  // Worked out from the data directory on each call. The App keeps the answer in password_unset_
  // and asks again in its one-second check, so drawing a frame doesn't have to ask.
  bool password_unset() const override { return admin::needs_setup(admin_.state->data_dir); }
  void set_presence(protocol::gateway::Presence presence,
                    std::optional<protocol::gateway::View> view) override {
    admin_.state->relay.set_presence(presence, view);
  }
  void set_health(protocol::gateway::Health health) override {
    admin_.state->relay.set_health(std::move(health));
  }
  void wake_relay() override { admin_.state->relay.wake(false); }
  void reload_certificate(const config::Config& settings) override {
    admin_.reload_certificate(settings);
  }

 private:
  admin::Admin admin_;
};

}  // namespace

std::unique_ptr<Console> admin_console(admin::Admin admin) {
  return std::make_unique<AdminConsole>(std::move(admin));
}

// Accepts null: password_unset_ then becomes false and report_video() returns at once. With a
// console, the report gives it the current codecs and presenter straight away instead of at the
// next change.
void App::set_console(std::unique_ptr<Console> console) {
  console_ = std::move(console);
  password_unset_ = console_ && console_->password_unset();
  report_video();
}

void App::stop_console() { console_.reset(); }

// Fills a fresh status each time, so once the session is gone the presenter fields are back at
// their defaults and nothing of the last presenter is carried over.
void App::report_video() {
  if (!console_) {
    return;
  }
  admin::VideoStatus status;
  status.codecs = shared_->codecs();
  status.unavailable = shared_->undecodable();
  if (session_) {
    status.presenter = session_->first;
    status.presenter_codec = session_codec_;
  }
  console_->set_video(std::move(status));
}

// Any session counts as Presenting here, even one that is paused or only connected, because the
// session's state isn't looked at.
void App::publish_presence() {
  if (!console_) {
    return;
  }
  std::optional<protocol::gateway::View> view;
  if (view_) {
    view = protocol::gateway::View{view_->w, view_->h};
  }
  console_->set_presence(
      session_ ? protocol::gateway::Presence::Presenting : protocol::gateway::Presence::Idle, view);
}

protocol::gateway::Health App::health() const {
  protocol::gateway::Health h;
  h.room_name = room();
  const std::string_view hostname = base::trim(config_.hostname);
  h.host_name = hostname.empty() ? host_name_ : std::string(hostname);
  // The detected addresses are listed only when no hostname is configured. A hostname of blanks
  // trims to empty, so it counts as not configured and host_name_ is used.
  if (hostname.empty()) {
    h.addresses = addresses_;
  }
  h.web_port = config_.ports.http;
  if (warning_) {
    h.problems.emplace_back("The settings file has errors, so the defaults are in use");
  }
  // At most one admin problem is listed, and a moved port wins over an unset password. Both texts
  // give port(), the one listened on: if 8443 was taken and 8444 is used, the link must say 8444.
  if (console_ && console_->configured_port()) {
    h.problems.push_back(fmt::format("Admin port {} was in use; the admin page is on port {}",
                                     *console_->configured_port(), console_->port()));
  } else if (console_ && password_unset_) {
    h.problems.push_back(
        fmt::format("The admin password isn't set: open https://localhost:{}/admin/ on the room PC",
                    console_->port()));
  }
  if (!control_port_) {
    h.problems.push_back(
        fmt::format("Presenters can't connect: port {} is unavailable", config_.ports.control));
  }
  if (failed_media_port_) {
    h.problems.push_back(
        fmt::format("Media port {} is in use: shared screens can't be shown", *failed_media_port_));
  }
  for (const auto& [codec, reason] : shared_->undecodable()) {
    h.problems.push_back(fmt::format("{} not available on this PC: {}", codec.label(), reason));
  }
  h.presenter = presenter_info_;
  return h;
}

}  // namespace server::app
