#pragma once
// A look at the Wayland compositor before SDL starts on it.
#include <optional>

namespace server::app::wayland {

// Whether the compositor named by WAYLAND_DISPLAY offers an input seat;
// none when it can't be reached (SDL then says why). SDL 2.26's Wayland
// driver crashes in SDL_Init on a compositor without one, as weston's
// headless back end and kiosk set-ups without input devices are.
std::optional<bool> has_seat();

}  // namespace server::app::wayland
