/*
 * Lets a test drive the App without a display. The test sets the public fields to choose the
 * answers, runs the App, and then reads the same objects to see what was asked. FakeShell builds
 * the FakeWindow and keeps a pointer to it, while the painter and console fakes append to lists
 * that keep the order of the calls. Nothing here delivers events, so a test must hand them to the
 * App itself.
 */
#pragma once
// Test doubles of the window system, the painter and the admin console: they
// record what the App asks of them and answer as told.
#include <string>
#include <utility>
#include <vector>

#include "server/app/console.hpp"
#include "server/app/painter.hpp"
#include "server/app/shell.hpp"

namespace server::app::testing {

struct FakeWindow final : Window {
  Size size{1280, 720};
  std::optional<Point> position = Point{100, 100};
  bool is_fullscreen = false;
  bool is_maximized = false;
  std::optional<Monitor> monitor = Monitor{"screen", 0, 0, 1920, 1080};
  std::string title;
  Cursor cursor = Cursor::Arrow;
  int redraws = 0;
  bool fail_present = false;
  std::vector<std::uint32_t> pixels;

  // Stands for a system that accepts the request and never carries it out: fullscreen() says true
  // while inner_size() stays the same.
  bool fullscreen_takes = true;  // false: full screen leaves the window as it was

  Size inner_size() const override {
    // monitor is read without a check, so a test that sets it to none must not have a full-screen
    // window unless fullscreen_takes is false.
    return is_fullscreen && fullscreen_takes ? Size{monitor->w, monitor->h} : size;
  }
  std::optional<Point> outer_position() const override { return position; }
  bool fullscreen() const override { return is_fullscreen; }
  bool maximized() const override { return is_maximized; }
  bool minimized() const override { return false; }
  void set_fullscreen(bool on) override { is_fullscreen = on; }
  std::optional<Monitor> current_monitor() const override { return monitor; }
  void set_title(const std::string& t) override { title = t; }
  void set_cursor(Cursor c) override { cursor = c; }
  void request_redraw() override { ++redraws; }
  std::expected<std::span<std::uint32_t>, Error> frame(Size s) override {
    // Starts each frame from zeros, so a pixel left unset reads as 0 and not as the previous
    // frame's value. The span holds until the next call.
    pixels.assign(std::size_t{s.w} * s.h, 0);
    return std::span<std::uint32_t>(pixels);
  }
  std::expected<void, Error> present() override {
    if (fail_present) {
      return std::unexpected(Error{Error::Kind::Present, "lost"});
    }
    return {};
  }
};

struct FakeShell final : Shell {
  std::vector<Monitor> screens{{"screen", 0, 0, 1920, 1080}};
  std::optional<WindowSpec> spec;
  // Owned by whoever called create_window(); valid only while that owner keeps the window.
  FakeWindow* window = nullptr;
  bool exited = false;

  std::vector<Monitor> monitors() const override { return screens; }
  std::expected<std::unique_ptr<Window>, Error> create_window(const WindowSpec& s) override {
    spec = s;
    auto w = std::make_unique<FakeWindow>();
    w->title = s.title;
    // Copied even when it is none, which replaces the default of (100, 100). A missing size, by
    // contrast, keeps 1280 x 720.
    w->position = s.position;
    if (s.size) {
      w->size = *s.size;
    }
    window = w.get();
    return w;
  }
  void exit() override { exited = true; }
};

struct FakePainter final : Painter {
  // One entry for each drawing call, in order, so a test can check what is painted over what.
  // set_background() and end_button_rect() leave no entry.
  std::vector<std::string> calls;
  std::optional<IdleFrame> last_idle;
  void idle(Pixels, Size, const IdleFrame& content) override {
    calls.emplace_back("idle");
    last_idle = content;
  }
  void video(Pixels, Size, const Picture&) override { calls.emplace_back("video"); }
  void overlay(Pixels, Size, Size, const control::server::Region&, const Picture&) override {
    calls.emplace_back("overlay");
  }
  void notice(Pixels, Size, const std::string& text) override { calls.push_back("notice " + text); }
  void end_button(Pixels, Size, bool hovered) override {
    calls.emplace_back(hovered ? "button hovered" : "button");
  }
  // The button of a 1920 x 1080 window: s = 26.88, label 113.934 px wide.
  ButtonRect end_button_rect(Size size) override {
    const float w = static_cast<float>(size.w);
    const float h = static_cast<float>(size.h);
    // The smaller of the width and the 16:9 width for this height sets the scale, with a floor of
    // 14: a 640 x 360 window would give 8.96 and so gets 14.
    const float s = std::max(1.4f * std::min(16.0f * h / 9.0f, w) / 100.0f, 14.0f);
    const float width = 113.934f / 26.88f * s + 2.4f * s;
    // At 1920 x 1080 the width is 113.934 + 64.512 = 178.446, which puts the button at x 870.777,
    // y 27.12, with a height of 53.76. At 640 x 360 the top is 18 - 14 = 4, just at the lower
    // limit.
    return {(w - width) / 2, std::max(0.05f * h - s, 4.0f), width, 2 * s};
  }
  std::optional<render::Error> set_background(const std::optional<config::Path>&, Size) override {
    return std::nullopt;
  }
};

struct FakeConsole final : Console {
  std::uint16_t admin_port = 47801;
  std::optional<std::uint16_t> moved_from;
  std::optional<std::uint16_t> download = 80;
  bool share_offered = true;
  bool unset = false;
  std::vector<admin::VideoStatus> videos;
  // Presence and view are stored as a pair, so a test sees which view came with which presence.
  std::vector<std::pair<protocol::gateway::Presence, std::optional<protocol::gateway::View>>>
      presences;
  std::vector<protocol::gateway::Health> healths;
  int wakes = 0;
  std::vector<std::string> certificate_reloads;  // the host name of each

  std::uint16_t port() const override { return admin_port; }
  std::optional<std::uint16_t> configured_port() const override { return moved_from; }
  std::optional<std::uint16_t> http_port() const override { return download; }
  void set_video(admin::VideoStatus status) override { videos.push_back(std::move(status)); }
  bool browser_share_offered() const override { return share_offered; }
  bool password_unset() const override { return unset; }
  void set_presence(protocol::gateway::Presence presence,
                    std::optional<protocol::gateway::View> view) override {
    presences.emplace_back(presence, view);
  }
  void set_health(protocol::gateway::Health health) override {
    healths.push_back(std::move(health));
  }
  void wake_relay() override { ++wakes; }
  void reload_certificate(const config::Config& settings) override {
    // Keeps only the host name, enough to tell which settings each reload was given.
    certificate_reloads.push_back(settings.hostname);
  }
};

}  // namespace server::app::testing
