#pragma once
// What a frame is drawn with: the idle screen, the video, the notice pill and
// the End-session button. The drawing library serves it in the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "control/server.hpp"
#include "render/error.hpp"
#include "server/app/shell.hpp"

namespace server::app {

// Everything on the idle screen that changes between frames.
struct IdleFrame {
  std::optional<std::string> error;
  std::string room;
  std::string code;
  std::string host;
  std::vector<std::string> more_hosts;
  std::vector<std::string> notices;
  std::uint64_t secs_left = 0;
  float progress = 0;
  bool show_port = false;
  std::uint16_t control_port = 0;
  std::optional<std::uint16_t> download_port;
  config::Color text_color;
  config::Color background_color;
  std::uint8_t hint = 0;
};

// One decoded picture: BGRA bytes, width * 4 per row; serial 0 = none yet.
struct Picture {
  std::span<const std::uint8_t> bgra;
  std::uint64_t serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using Pixels = std::span<std::uint32_t>;

struct ButtonRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

class Painter {
 public:
  virtual ~Painter() = default;
  virtual void idle(Pixels px, Size size, const IdleFrame& content) = 0;
  virtual void video(Pixels px, Size size, const Picture& main) = 0;
  virtual void overlay(Pixels px, Size size, Size main, const control::server::Region& region,
                       const Picture& picture) = 0;
  virtual void notice(Pixels px, Size size, const std::string& text) = 0;
  virtual void end_button(Pixels px, Size size, bool hovered) = 0;
  // Where end_button() puts the button in a window of this size.
  virtual ButtonRect end_button_rect(Size size) = 0;
  // The idle screen's background image: loaded for the target size from the
  // file, or removed (none). Returns the drawing library's error when the file
  // can't be used.
  virtual std::optional<render::Error> set_background(const std::optional<config::Path>& file,
                                                      Size target) = 0;
};

}  // namespace server::app
