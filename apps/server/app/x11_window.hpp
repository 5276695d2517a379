#pragma once
// What SDL doesn't tell of an X11 window: its size as the X server has it,
// and whether a window manager will make it full screen when asked.
#include <cstdint>
#include <optional>

struct SDL_Window;

namespace server::app::x11 {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// The window's inner rectangle on the X server (position relative to its
// parent); none when it isn't an X11 window or the server can't say.
std::optional<Rect> real_geometry(SDL_Window* window);

// Whether the window is on X11 and a running window manager handles the
// desktop full-screen request (_NET_WM_STATE_FULLSCREEN). Without one the
// request is never answered and the window keeps its size.
bool is_x11(SDL_Window* window);
bool wm_handles_fullscreen(SDL_Window* window);

}  // namespace server::app::x11
