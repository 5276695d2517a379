// The window: creation with the saved geometry, full screen, keys, pointer
// and the End-session button's hover state.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/app/app.hpp"

namespace server::app {

namespace {

constexpr auto kDoubleClick = std::chrono::milliseconds(500);
constexpr double kDoubleClickSlop = 6;
// A window this far off-screen is parked (hidden by its window manager), not placed.
constexpr std::int32_t kParked = -29'999;

// The right and bottom edges are excluded, so a point on the seam of two adjoining monitors
// belongs to one of them. The sums are 64-bit so that coordinates near the 32-bit limit can't
// overflow.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.x && x < std::int64_t{m.x} + m.w && y >= m.y && y < std::int64_t{m.y} + m.h;
}

}  // namespace

// `used` tells resumed() whether the spec came from the saved state; it stays false on the paths
// that return none. background_target_ must be up to date by now, as the size cap reads it.
std::optional<WindowSpec> App::restored_spec(const std::vector<Monitor>& monitors, bool& used) {
  used = false;
  if (!window_state_) {
    return std::nullopt;
  }
  const auto& saved = *window_state_;
  if (saved.position) {
    const auto [x, y] = *saved.position;
    // A point of the title bar must be on a monitor, so the window can be grabbed.
    const bool on_screen = std::ranges::any_of(monitors, [&](const Monitor& m) {
      // With a monitor starting at x = 0, a window saved at x = -30 tests 10 and passes, while x =
      // -50 tests -10 and fails. An empty monitor list fails too.
      return contains(m, std::int64_t{x} + 40, std::int64_t{y} + 15);
    });
    if (!on_screen) {
      base::log("server", "saved window position is off-screen; using the default");
      return std::nullopt;
    }
  }
  used = true;
  // A saved size never exceeds the largest monitor, nor goes below the minimum.
  Size size{std::max(saved.width, kMinimumSize.w), std::max(saved.height, kMinimumSize.h)};
  if (!monitors.empty()) {
    size.w = std::min(size.w, std::max(background_target_.w, kMinimumSize.w));
    size.h = std::min(size.h, std::max(background_target_.h, kMinimumSize.h));
  }
  return WindowSpec{title(), saved.position, size, saved.maximized};
}

// Once a window exists, a call just replaces shell_. If creation fails, window_ stays empty and
// the error goes to set_fatal().
void App::resumed(Shell& shell, base::Instant now) {
  shell_ = &shell;
  if (window_) {
    return;
  }
  const auto monitors = shell.monitors();
  if (!monitors.empty()) {
    // Width and height are maximised apart, so they can come from different monitors: 1920x1080
    // beside 1080x1920 gives 1920x1920. With no monitors listed the earlier value stays.
    background_target_ = {0, 0};
    for (const auto& m : monitors) {
      background_target_.w = std::max(background_target_.w, m.w);
      background_target_.h = std::max(background_target_.h, m.h);
    }
  }
  reload_background();
  bool used = false;
  auto spec = restored_spec(monitors, used);
  if (!spec) {
    spec = WindowSpec{title(), std::nullopt, std::nullopt, false};
  }
  // `used` guards the dereference and also drops the saved full-screen flag when the saved
  // position was off-screen; start_fullscreen applies either way.
  const bool fullscreen = (used && window_state_->fullscreen) || config_.start_fullscreen;
  auto window = shell.create_window(*spec);
  if (!window) {
    set_fatal(window.error());
    return;
  }
  window_ = std::move(*window);
  if (fullscreen) {
    window_->set_fullscreen(true);
  }
  (void)now;
  note_geometry();
  send_view();
}

void App::window_event(const WindowEvent& event, base::Instant now) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WindowEvent::Resized>) {
          note_geometry();
          // The view size goes to the presenter once resizing settles, not at every step.
          resize_settle_ = now + std::chrono::milliseconds(500);
          if (window_) {
            window_->request_redraw();
          }
        } else if constexpr (std::is_same_v<T, WindowEvent::Moved>) {
          note_geometry();
        } else if constexpr (std::is_same_v<T, WindowEvent::CloseRequested>) {
          if (shell_ != nullptr) {
            shell_->exit();
          }
        } else if constexpr (std::is_same_v<T, WindowEvent::KeyPressed>) {
          if (e.repeat) {
            return;  // a held F11 would toggle full screen over and over
          }
          if (e.key == Key::F11) {
            toggle_fullscreen();
          } else if (e.key == Key::Escape && window_ && window_->fullscreen()) {
            window_->set_fullscreen(false);
            session_fullscreen_ = false;
            send_view();
          }
        } else if constexpr (std::is_same_v<T, WindowEvent::PointerMoved>) {
          pointer_ = std::pair(e.x, e.y);
          update_end_button();
        } else if constexpr (std::is_same_v<T, WindowEvent::PointerLeft>) {
          pointer_.reset();
          update_end_button();
        } else if constexpr (std::is_same_v<T, WindowEvent::LeftPressed>) {
          left_press(now);
        }
      },
      event.value);
}

void App::left_press(base::Instant now) {
  // The button goes before the double-click test, and the earlier click is forgotten so that it
  // can't pair with a later press.
  if (button_drawn_ && button_ == Button::Hovered) {
    last_click_.reset();
    end_session(now);
    return;
  }
  if (!pointer_) {
    return;
  }
  const auto [x, y] = *pointer_;
  if (last_click_) {
    // A press 500 ms after the last and 5 away on each axis still pairs; 501 ms or a distance of 6
    // makes it a new first click. A time before the last click counts as quick.
    const bool quick = now < last_click_->at || now - last_click_->at <= kDoubleClick;
    if (quick && std::abs(x - last_click_->x) < kDoubleClickSlop &&
        std::abs(y - last_click_->y) < kDoubleClickSlop) {
      // Cleared so that a third quick press starts a new pair instead of toggling straight back.
      last_click_.reset();
      toggle_fullscreen();
      return;
    }
  }
  last_click_ = Click{now, x, y};
}

void App::toggle_fullscreen() {
  if (!window_) {
    return;
  }
  window_->set_fullscreen(!window_->fullscreen());
  session_fullscreen_ = false;
  send_view();
}

void App::note_geometry() {
  // Only the normal window's geometry is noted, so the size to return to survives full screen,
  // maximising and minimising. Both flags are stored as false here; save_window_state() fills them
  // in.
  if (!window_ || window_->fullscreen() || window_->maximized() || window_->minimized()) {
    return;
  }
  const auto position = window_->outer_position();
  if (position && (position->first < kParked || position->second < kParked)) {
    return;
  }
  const Size size = window_->inner_size();
  if (window_state_ && window_state_->position == position && window_state_->width == size.w &&
      window_state_->height == size.h) {
    return;
  }
  std::optional<std::string> monitor;
  if (auto m = window_->current_monitor()) {
    monitor = m->name;
  }
  window_state_ = config::WindowState{position, size.w, size.h, monitor, false, false};
  window_state_dirty_ = true;
}

void App::hide_button() {
  // Pointer moves away from the button keep coming here, so the early return spares a redraw for
  // each.
  if (button_ == Button::Hidden) {
    return;
  }
  button_ = Button::Hidden;
  if (window_) {
    window_->set_cursor(Cursor::Arrow);
    window_->request_redraw();
  }
}

void App::update_end_button() {
  if (!session_ ||
      !(session_->second == session::State::Presenting ||
        session_->second == session::State::Paused) ||
      !window_ || !pointer_) {
    hide_button();
    return;
  }
  const Size size = window_->inner_size();
  const float w = static_cast<float>(size.w);
  const float h = static_cast<float>(size.h);
  const ButtonRect r = painter_->end_button_rect(size);
  const auto [x, y] = *pointer_;
  // The band is the middle third of the width and the top tenth of the height: in 1200x800, x from
  // 400 to 800 and y from 0 to just under 80. The button's own rectangle counts even where it
  // reaches outside the band.
  const bool band = double{w} / 3 <= x && x <= 2 * double{w} / 3 && 0 <= y && y < 0.1 * double{h};
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const bool over = r.x <= fx && fx < r.x + r.width && r.y <= fy && fy < r.y + r.height;
  if (!band && !over) {
    hide_button();
    return;
  }
  const Button next = over ? Button::Hovered : Button::Shown;
  if (next == button_) {
    return;
  }
  button_ = next;
  window_->set_cursor(over ? Cursor::Hand : Cursor::Arrow);
  window_->request_redraw();
}

void App::save_window_state() {
  if (!window_ || !window_state_) {
    return;
  }
  // The live flags go into a copy, so window_state_ itself stays as note_geometry() left it. A
  // failed save doesn't clear the dirty mark.
  config::WindowState state = *window_state_;
  state.fullscreen = window_->fullscreen();
  state.maximized = window_->maximized();
  if (auto saved = state.save(data_dir_); !saved) {
    base::log("server", fmt::format("saving window state: {}", saved.error().message()));
    return;
  }
  window_state_dirty_ = false;
}

}  // namespace server::app
