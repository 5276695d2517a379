/*
 * Connects to the default display, lets one round trip deliver the registry's globals, notes
 * whether wl_seat was among them and disconnects.
 */
#include "server/app/wayland_seat.hpp"

#include <wayland-client.h>

#include <cstdint>
#include <string_view>

namespace server::app::wayland {

namespace {

void global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::string_view(interface) == "wl_seat") {
    *static_cast<bool*>(data) = true;
  }
}

void global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kListener{global, global_remove};

}  // namespace

std::optional<bool> has_seat() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    return std::nullopt;
  }
  bool seat = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &seat);
  // The globals arrive as events during this round trip, so `seat` means nothing before it. A
  // failed trip gives none, not false.
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) {
    return std::nullopt;
  }
  return seat;
}

}  // namespace server::app::wayland
