/*
 * Turns the display's sleep off and on through SDL, driven by a count of holders. Each KeepAwake
 * takes one hold on a Registry and gives it back when destroyed or overwritten; the registry calls
 * its inhibitor only when the count leaves or returns to zero.
 */
#include "power/keep_awake.hpp"

#include <SDL.h>

#include <string>

namespace power {

namespace {

// SDL's screen-saver switch (X11 screen saver, D-Bus inhibit, Wayland idle
// inhibit). Needs SDL_VIDEO_ALLOW_SCREENSAVER=1 before SDL starts, or SDL
// keeps the display awake for the whole run.
class SdlInhibitor final : public Inhibitor {
 public:
  std::expected<void, Error> inhibit(std::string_view reason) override {
    // Set before the switch, so that SDL has the name when it inhibits. The copy supplies the
    // terminating zero that a string_view may lack.
    SDL_SetHint(SDL_HINT_SCREENSAVER_INHIBIT_ACTIVITY_NAME, std::string(reason).c_str());
    SDL_DisableScreenSaver();
    return {};
  }
  void allow() override { SDL_EnableScreenSaver(); }
};

}  // namespace

Registry& Registry::system() {
  // Declared before the registry that refers to it, so it is destroyed after it.
  static SdlInhibitor inhibitor;
  static Registry registry(inhibitor);
  return registry;
}

std::expected<void, Error> Registry::acquire(std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) {
    // On failure the count stays at zero, so the next acquire tries again.
    if (auto ok = inhibitor_.inhibit(reason); !ok) {
      return ok;
    }
  }
  ++holders_;
  return {};
}

void Registry::release() {
  std::lock_guard lock(mutex_);
  // A release without a holder does nothing, so the unsigned count cannot wrap.
  if (holders_ > 0 && --holders_ == 0) {
    inhibitor_.allow();
  }
}

std::uint32_t Registry::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

std::expected<KeepAwake, Error> KeepAwake::start(std::string_view reason) {
  return start(reason, Registry::system());
}

std::expected<KeepAwake, Error> KeepAwake::start(std::string_view reason, Registry& registry) {
  if (auto ok = registry.acquire(reason); !ok) {
    return std::unexpected(ok.error());
  }
  return KeepAwake(&registry);
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) {
      registry_->release();
    }
    registry_ = other.registry_;
    other.registry_ = nullptr;
  }
  return *this;
}

KeepAwake::~KeepAwake() {
  if (registry_ != nullptr) {
    registry_->release();
  }
}

}  // namespace power
