/*
 * Runs the App on one SDL window: create() picks a video driver and starts SDL, run() sleeps until
 * an event or the App's deadline, and dispatch() turns SDL events into the App's own. Events from
 * other threads wait in the proxy while a registered SDL event wakes the loop. Drawing is put off:
 * request_redraw() only raises a flag, and run() acts on it once the queued events are handled.
 * Showing a frame takes two calls in order, frame() for the pixel buffer and then present(), which
 * share the state that says where those pixels are.
 */
#include "server/app/sdl_shell.hpp"

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "server/app/wayland_seat.hpp"
#include "server/app/x11_window.hpp"

namespace server::app {

namespace {

// The failed step with SDL's own text.
Error sdl_error(Error::Kind step) { return Error{step, SDL_GetError()}; }

base::Instant clock_now() { return std::chrono::steady_clock::now(); }

}  // namespace

// Shows frames by one of two paths: the window surface, or a streaming texture once that surface
// can't be had. Creating renderer_ makes the switch, and nothing switches back. On either path the
// caller writes straight into SDL's memory if its layout fits, otherwise into staging_, which
// present() copies over.
class SdlWindow final : public Window {
 public:
  explicit SdlWindow(SDL_Window* w) : w_(w) {}
  ~SdlWindow() override {
    for (SDL_Cursor* c : cursors_) {
      if (c != nullptr) {
        SDL_FreeCursor(c);
      }
    }
    if (texture_ != nullptr) {
      SDL_DestroyTexture(texture_);
    }
    if (renderer_ != nullptr) {
      SDL_DestroyRenderer(renderer_);
    }
  }

  // The size the X server gives the window, which is what shows: SDL takes
  // a full-screen request as done even when nobody carries it out.
  Size inner_size() const override {
    if (auto real = x11::real_geometry(w_)) {
      return {real->w, real->h};
    }
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(w_, &w, &h);
    // Negative values become 0 before the cast, where -1 would turn into 4294967295.
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }
  std::optional<Point> outer_position() const override {
    int x = 0, y = 0, top = 0, left = 0;
    SDL_GetWindowPosition(w_, &x, &y);
    if (SDL_GetWindowBordersSize(w_, &top, &left, nullptr, nullptr) != 0) {
      top = left = 0;
    }
    // SDL reports the corner of the inside, so the borders come off: an inside at (105, 130) with
    // a left border of 5 and a top border of 30 gives (100, 100). Borders SDL can't tell count as
    // zero.
    return Point{x - left, y - top};
  }
  bool fullscreen() const override {
    return covering_ || (SDL_GetWindowFlags(w_) & SDL_WINDOW_FULLSCREEN) != 0;
  }
  bool maximized() const override { return (SDL_GetWindowFlags(w_) & SDL_WINDOW_MAXIMIZED) != 0; }
  bool minimized() const override { return (SDL_GetWindowFlags(w_) & SDL_WINDOW_MINIMIZED) != 0; }
  void set_fullscreen(bool on) override {
    // covering_ is tested first so that a window covered by hand is also uncovered by hand, as SDL
    // was never told it is full screen. The manual way is entered only on X11 when the window
    // manager doesn't handle full-screen requests.
    if (covering_ || (on && !fullscreen() && x11::is_x11(w_) && !x11::wm_handles_fullscreen(w_))) {
      cover(on);
      return;
    }
    SDL_SetWindowFullscreen(w_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
  std::optional<Monitor> current_monitor() const override {
    const int i = SDL_GetWindowDisplayIndex(w_);
    SDL_Rect r{};
    if (i < 0 || SDL_GetDisplayBounds(i, &r) != 0) {
      return std::nullopt;
    }
    const char* name = SDL_GetDisplayName(i);
    return Monitor{name ? name : "", r.x, r.y, static_cast<std::uint32_t>(r.w),
                   static_cast<std::uint32_t>(r.h)};
  }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(w_, title.c_str()); }
  void set_cursor(Cursor cursor) override {
    const auto i = static_cast<std::size_t>(cursor);
    // Made on first use and kept. A cursor SDL can't create stays null, leaves the current one
    // showing and is tried again next time. The enum value is the index, so a new Cursor needs a
    // larger array.
    if (cursors_[i] == nullptr) {
      cursors_[i] = SDL_CreateSystemCursor(cursor == Cursor::Hand ? SDL_SYSTEM_CURSOR_HAND
                                                                  : SDL_SYSTEM_CURSOR_ARROW);
    }
    if (cursors_[i] != nullptr) {
      SDL_SetCursor(cursors_[i]);
    }
  }
  void request_redraw() override { redraw_ = true; }
  // Clears the flag before run() draws, so a request made during the drawing survives until the
  // next turn.
  bool take_redraw() { return std::exchange(redraw_, false); }

  std::expected<std::span<std::uint32_t>, Error> frame(Size size) override {
    size_ = size;
    const std::size_t n = std::size_t{size.w} * size.h;
    if (renderer_ == nullptr) {
      // Asked for every frame: SDL makes a new surface after a resize.
      surface_ = SDL_GetWindowSurface(w_);
      if (surface_ != nullptr) {
        // The surface's memory is handed out only if its rows are packed without padding, in the
        // promised pixel format and at the size asked for. At a width of 1366 the pitch must be
        // 5464 bytes; with 5504 each row would start too early, so staging_ is used instead.
        direct_ = surface_->format->format == SDL_PIXELFORMAT_RGB888 &&
                  surface_->pitch == static_cast<int>(size.w * 4) &&
                  surface_->w == static_cast<int>(size.w) &&
                  surface_->h == static_cast<int>(size.h);
        if (direct_) {
          return std::span<std::uint32_t>(static_cast<std::uint32_t*>(surface_->pixels), n);
        }
        staging_.resize(n);
        return std::span<std::uint32_t>(staging_);
      }
      // No window framebuffer (SDL's Wayland driver has none): from now on
      // the frame goes through a streaming texture.
      const std::string why = SDL_GetError();
      // The surface error was copied into a string first, because this call can overwrite SDL's
      // error text and the message below needs both.
      renderer_ = SDL_CreateRenderer(w_, -1, 0);
      if (renderer_ == nullptr) {
        return std::unexpected(Error{
            Error::Kind::Surface, fmt::format("{}; no renderer either: {}", why, SDL_GetError())});
      }
    }
    // A texture's size is fixed, so a resize needs a new one; otherwise it is reused. If creation
    // fails, texture_ is null and the next frame tries again.
    if (texture_ == nullptr || texture_size_ != size) {
      if (texture_ != nullptr) {
        SDL_DestroyTexture(texture_);
      }
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                   static_cast<int>(size.w), static_cast<int>(size.h));
      if (texture_ == nullptr) {
        return std::unexpected(sdl_error(Error::Kind::Surface));
      }
      texture_size_ = size;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) != 0) {
      return std::unexpected(sdl_error(Error::Kind::Surface));
    }
    locked_ = true;
    direct_ = pitch == static_cast<int>(size.w * 4);
    if (direct_) {
      return std::span<std::uint32_t>(static_cast<std::uint32_t*>(pixels), n);
    }
    // Kept for present_texture(), which copies row by row to step over the padding. The pointer is
    // valid only until the texture is unlocked.
    locked_pixels_ = pixels;
    locked_pitch_ = pitch;
    staging_.resize(n);
    return std::span<std::uint32_t>(staging_);
  }

  std::expected<void, Error> present() override {
    if (renderer_ != nullptr) {
      return present_texture();
    }
    if (!direct_ && surface_ != nullptr) {
      // Wraps staging_ without copying it. The blit then converts to the window's pixel format and
      // clips where the two sizes differ, and freeing src leaves staging_ alone.
      SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(
          staging_.data(), static_cast<int>(size_.w), static_cast<int>(size_.h), 32,
          static_cast<int>(size_.w * 4), SDL_PIXELFORMAT_RGB888);
      if (src == nullptr) {
        return std::unexpected(sdl_error(Error::Kind::Surface));
      }
      SDL_BlitSurface(src, nullptr, surface_, nullptr);
      SDL_FreeSurface(src);
    }
    if (SDL_UpdateWindowSurface(w_) != 0) {
      return std::unexpected(sdl_error(Error::Kind::Present));
    }
    return {};
  }

  std::uint32_t id() const { return SDL_GetWindowID(w_); }

 private:
  std::expected<void, Error> present_texture() {
    // No frame has been locked since the last present, so there is nothing new to show, and that
    // counts as success.
    if (!locked_) {
      return {};
    }
    if (!direct_) {
      const std::size_t row = std::size_t{size_.w} * 4;
      for (std::uint32_t y = 0; y < size_.h; ++y) {
        // The target advances by the pitch in bytes, the source by the width in pixels. With width
        // 3 and pitch 16, row 2 starts at byte 32 of the texture and at pixel 6 of staging_, and
        // 12 bytes are copied.
        std::memcpy(static_cast<char*>(locked_pixels_) + std::size_t{y} * locked_pitch_,
                    staging_.data() + std::size_t{y} * size_.w, row);
      }
    }
    // Unlocking makes the written pixels available to the renderer, so it has to come before the
    // copy.
    SDL_UnlockTexture(texture_);
    locked_ = false;
    if (SDL_RenderCopy(renderer_, texture_, nullptr, nullptr) != 0) {
      return std::unexpected(sdl_error(Error::Kind::Present));
    }
    SDL_RenderPresent(renderer_);
    return {};
  }

  // Full screen by hand where no window manager answers the request: the
  // window is placed over its monitor, and put back where it was after.
  void cover(bool on) {
    // Covering twice would save the monitor-sized rectangle as the windowed one, and the old
    // placement would be lost.
    if (on == covering_) {
      return;
    }
    if (on) {
      const auto m = current_monitor();
      // Nothing has been changed yet, so without a known monitor the window stays windowed and
      // fullscreen() doesn't claim otherwise.
      if (!m) {
        return;
      }
      SDL_GetWindowPosition(w_, &windowed_.x, &windowed_.y);
      SDL_GetWindowSize(w_, &windowed_.w, &windowed_.h);
      covering_ = true;
      SDL_SetWindowPosition(w_, m->x, m->y);
      SDL_SetWindowSize(w_, static_cast<int>(m->w), static_cast<int>(m->h));
      SDL_RaiseWindow(w_);
    } else {
      covering_ = false;
      SDL_SetWindowSize(w_, windowed_.w, windowed_.h);
      SDL_SetWindowPosition(w_, windowed_.x, windowed_.y);
    }
  }

  SDL_Window* w_;
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  Size texture_size_;
  bool locked_ = false;
  void* locked_pixels_ = nullptr;
  int locked_pitch_ = 0;
  // Set by frame() and read by present(): true when the caller's pixels are already in SDL's
  // memory, false when they are in staging_.
  bool direct_ = false;
  // Starts true so that the loop draws a first frame without being asked.
  bool redraw_ = true;
  bool covering_ = false;
  // The placement before cover(true), meaningful only while covering_ is set.
  SDL_Rect windowed_{};
  std::vector<std::uint32_t> staging_;
  Size size_;
  SDL_Cursor* cursors_[2] = {nullptr, nullptr};
};

std::expected<std::unique_ptr<SdlShell>, Error> SdlShell::create() {
  // Blanking is allowed unless a session holds it off; SDL's default would
  // keep the display awake for the whole run.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // A full-screen window stays up when another window takes the focus. The hints here come before
  // SDL_Init(), which is where the video driver is chosen and started.
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // The frame is drawn in software: present it through the window system's
  // own buffer, not a GL texture (a software GL costs ~60 MB and threads).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
    // Only a display the session names; asking a missing one prints noise.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == 0) && (wayland == nullptr || *wayland == 0)) {
      return std::unexpected(
          Error{Error::Kind::NoDisplay, "neither DISPLAY nor WAYLAND_DISPLAY is set"});
    }
    const bool on_x11 = x11 != nullptr && *x11 != 0;
    if (!on_x11 && wayland::has_seat() == false) {
      return std::unexpected(Error{Error::Kind::NoDisplay,
                                   "the Wayland compositor offers no input seat, and SDL's Wayland "
                                   "driver can't start without one"});
    }
    // X11 is tried first if DISPLAY is set, with Wayland as the second choice. Without DISPLAY,
    // X11 isn't tried at all.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, on_x11 ? "x11,wayland" : "wayland");
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    return std::unexpected(sdl_error(Error::Kind::NoDisplay));
  }
  const Uint32 wake = SDL_RegisterEvents(1);
  // SDL reports that no event number is left as the largest Uint32.
  if (wake == static_cast<Uint32>(-1)) {
    return std::unexpected(sdl_error(Error::Kind::Events));
  }
  // The event carries no data: it only ends the wait in run(), and dispatch() fetches the real
  // events from the proxy. The lambda holds just the event number, and SDL allows pushing events
  // from other threads.
  auto proxy = std::make_shared<Proxy>([wake] {
    SDL_Event e{};
    e.type = wake;
    SDL_PushEvent(&e);
  });
  return std::unique_ptr<SdlShell>(new SdlShell(wake, std::move(proxy)));
}

// Covers a shell that was never run. After run() this is a second close, so Proxy::close() has to
// accept being called twice.
SdlShell::~SdlShell() { proxy_->close(); }

std::vector<Monitor> SdlShell::monitors() const {
  std::vector<Monitor> out;
  const int n = SDL_GetNumVideoDisplays();
  // A failed query gives a negative count and so an empty list. Displays whose bounds can't be
  // read are skipped, so a place in the list need not be SDL's display index.
  for (int i = 0; i < n; ++i) {
    SDL_Rect r{};
    if (SDL_GetDisplayBounds(i, &r) == 0) {
      const char* name = SDL_GetDisplayName(i);
      out.push_back({name ? name : "", r.x, r.y, static_cast<std::uint32_t>(r.w),
                     static_cast<std::uint32_t>(r.h)});
    }
  }
  return out;
}

std::expected<std::unique_ptr<Window>, Error> SdlShell::create_window(const WindowSpec& spec) {
  const int x = spec.position ? spec.position->first : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  const int y = spec.position ? spec.position->second : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  const Size size = spec.size.value_or(kDefaultSize);
  Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (spec.maximized) {
    flags |= SDL_WINDOW_MAXIMIZED;
  }
  SDL_Window* w = SDL_CreateWindow(spec.title.c_str(), x, y, static_cast<int>(size.w),
                                   static_cast<int>(size.h), flags);
  if (w == nullptr) {
    return std::unexpected(sdl_error(Error::Kind::CreateWindow));
  }
  SDL_SetWindowMinimumSize(w, static_cast<int>(kMinimumSize.w), static_cast<int>(kMinimumSize.h));
  if (spec.position) {
    // The saved position is the frame's; SDL places the inside.
    int top = 0, left = 0;
    if (SDL_GetWindowBordersSize(w, &top, &left, nullptr, nullptr) == 0) {
      // The reverse of outer_position(): a saved (100, 100) with borders of 5 and 30 puts the
      // inside at (105, 130). Without this step the window would drift by its borders at each
      // restore.
      SDL_SetWindowPosition(w, x + left, y + top);
    }
  }
  auto window = std::make_unique<SdlWindow>(w);
  // The caller owns the window; this plain pointer gives the loop access to take_redraw(), which
  // Window doesn't have.
  window_ = window.get();
  return window;
}

void SdlShell::dispatch(App& app, const void* raw) {
  const auto& e = *static_cast<const SDL_Event*>(raw);
  const base::Instant now = clock_now();
  auto send = [&](WindowEvent we) { app.window_event(we, now); };
  // The number is assigned at run time, so it can't be a case label. One wake may deliver several
  // user events, all with the same time.
  if (e.type == wake_event_) {
    for (auto& ue : proxy_->take()) {
      app.user_event(std::move(ue), now);
    }
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      send({WindowEvent::CloseRequested{}});
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          send({WindowEvent::CloseRequested{}});
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (window_ != nullptr) {
            // Noted here so that the size check in run() doesn't report the same change again.
            known_size_ = window_->inner_size();
          }
          send({WindowEvent::Resized{}});
          break;
        case SDL_WINDOWEVENT_MOVED:
          send({WindowEvent::Moved{}});
          break;
        case SDL_WINDOWEVENT_LEAVE:
          send({WindowEvent::PointerLeft{}});
          break;
        case SDL_WINDOWEVENT_EXPOSED:
          if (window_ != nullptr) {
            // Only marks the window, so a burst of expose events costs one redraw after the queue
            // is drained.
            window_->request_redraw();
          }
          break;
        default:
          break;
      }
      break;
    case SDL_KEYDOWN: {
      const SDL_Keycode k = e.key.keysym.sym;
      const Key key = k == SDLK_F11 ? Key::F11 : k == SDLK_ESCAPE ? Key::Escape : Key::Other;
      send({WindowEvent::KeyPressed{key, e.key.repeat != 0}});
      break;
    }
    case SDL_MOUSEMOTION:
      send({WindowEvent::PointerMoved{static_cast<double>(e.motion.x),
                                      static_cast<double>(e.motion.y)}});
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.button == SDL_BUTTON_LEFT) {
        // LeftPressed has no coordinates, so the App is told first where the pointer is.
        send({WindowEvent::PointerMoved{static_cast<double>(e.button.x),
                                        static_cast<double>(e.button.y)}});
        send({WindowEvent::LeftPressed{}});
      }
      break;
    default:
      break;
  }
}

void SdlShell::run(App& app) {
  // Comes before the loop because the App receives the shell here and can create its window
  // through it; window_ is checked afterwards as it may still be null.
  app.resumed(*this, clock_now());
  if (window_ != nullptr) {
    known_size_ = window_->inner_size();
  }
  base::Instant wake = app.on_timer(clock_now());
  while (!exit_) {
    const base::Instant now = clock_now();
    // Rounded up so the loop doesn't wake just short of the deadline: 16.2 ms left waits 17. An
    // overdue deadline is negative and waits 1 ms, and a distant one is cut to 60 seconds, after
    // which the loop goes round again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, static_cast<int>(std::clamp<long long>(wait, 1, 60'000))) != 0) {
      dispatch(app, &e);
      // Drains the queue before the timer and the redraw, so many pointer moves lead to one
      // drawing. exit_ is checked each time because an event handler may end the loop.
      while (!exit_ && SDL_PollEvent(&e) != 0) {
        dispatch(app, &e);
      }
    }
    // A cut-short wait keeps the same deadline, so busy events never postpone it.
    if (!exit_ && clock_now() >= wake) {
      wake = app.on_timer(clock_now());
    }
    // SDL says nothing of a size it believes it already has, such as a
    // full-screen request a window manager carries out late.
    if (!exit_ && window_ != nullptr) {
      if (const Size size = window_->inner_size(); size != known_size_) {
        known_size_ = size;
        app.window_event({WindowEvent::Resized{}}, clock_now());
      }
    }
    if (!exit_ && window_ != nullptr && window_->take_redraw()) {
      app.redraw(clock_now());
    }
  }
  // Nothing takes posted events once the loop has ended.
  proxy_->close();
}

}  // namespace server::app
