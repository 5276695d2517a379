#include "server/app/x11_window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace server::app::x11 {

namespace {

struct Handles {
  Display* display = nullptr;
  ::Window window = 0;
};

std::optional<Handles> handles(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  return Handles{info.info.x11.display, info.info.x11.window};
}

// A window named in a stale property is gone: its BadWindow must not reach
// the default handler, which ends the process.
bool x_failed = false;
int note_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

// The 32-bit items of a property (windows, atoms); empty when absent.
std::vector<unsigned long> property(Display* d, ::Window w, Atom name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  x_failed = false;
  auto* previous = XSetErrorHandler(note_error);
  const int r =
      XGetWindowProperty(d, w, name, 0, 4096, False, type, &actual, &format, &items, &after, &data);
  XSync(d, False);
  XSetErrorHandler(previous);
  if (r == Success && !x_failed && data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return out;
}

}  // namespace

std::optional<Rect> real_geometry(SDL_Window* window) {
  const auto h = handles(window);
  if (!h) {
    return std::nullopt;
  }
  XWindowAttributes a{};
  if (XGetWindowAttributes(h->display, h->window, &a) == 0) {
    return std::nullopt;
  }
  return Rect{a.x, a.y, static_cast<std::uint32_t>(std::max(a.width, 0)),
              static_cast<std::uint32_t>(std::max(a.height, 0))};
}

bool is_x11(SDL_Window* window) { return handles(window).has_value(); }

bool wm_handles_fullscreen(SDL_Window* window) {
  const auto h = handles(window);
  if (!h) {
    return false;
  }
  Display* d = h->display;
  const ::Window root = DefaultRootWindow(d);
  // A window manager following the EWMH names a window of its own on the
  // root, and that window names itself; a stale mark from a manager that
  // has gone fails the second test.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto marks = property(d, root, check, XA_WINDOW);
  if (marks.empty() || property(d, marks[0], check, XA_WINDOW) != std::vector{marks[0]}) {
    return false;
  }
  const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  const auto supported = property(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM);
  return std::ranges::find(supported, fullscreen) != supported.end();
}

}  // namespace server::app::x11
