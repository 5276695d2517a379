#pragma once
// The window loop on SDL2: one window with a software framebuffer, user
// events posted from other threads, and sleeps until the App's next deadline.
#include <cstdint>
#include <expected>
#include <memory>

#include "server/app/app.hpp"
#include "server/app/shell.hpp"
#include "server/app/user_event.hpp"

namespace server::app {

class SdlShell final : public Shell {
 public:
  // Starts SDL's video on a real display (x11 or wayland) unless
  // SDL_VIDEODRIVER names a driver: never a silent off-screen fallback.
  static std::expected<std::unique_ptr<SdlShell>, Error> create();
  ~SdlShell() override;

  // Posts into this loop from any thread.
  std::shared_ptr<Proxy> proxy() const { return proxy_; }
  // Runs the App until the window closes or the App stores a fatal error.
  void run(App& app);

  std::vector<Monitor> monitors() const override;
  std::expected<std::unique_ptr<Window>, Error> create_window(const WindowSpec& spec) override;
  void exit() override { exit_ = true; }

 private:
  SdlShell(std::uint32_t wake_event, std::shared_ptr<Proxy> proxy)
      : wake_event_(wake_event), proxy_(std::move(proxy)) {}
  void dispatch(App& app, const void* sdl_event);

  std::uint32_t wake_event_;
  std::shared_ptr<Proxy> proxy_;
  bool exit_ = false;
  class SdlWindow* window_ = nullptr;  // owned by the App
  Size known_size_;                    // the window's size when last told
};

}  // namespace server::app
