#pragma once
// The idle screen: room name, notices, pairing code with its countdown ring,
// addresses and hints over the background colour or image.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/background.hpp"
#include "render/draw.hpp"
#include "render/resample.hpp"
#include "render/text.hpp"

namespace render {

// Everything that varies between idle frames, borrowed for one draw.
struct IdleContent {
  std::optional<std::string_view> error;  // shown instead of code, ring, addresses, hints
  std::string_view room;
  std::string_view code;
  std::string_view host;
  std::span<const std::string> more_hosts;
  std::span<const std::string> notices;  // one line each, top right
  std::uint64_t secs_left = 0;
  float progress = 0;  // fraction of the ring drawn, clamped to 0..1
  bool show_port = false;
  std::uint16_t control_port = 0;
  std::optional<std::uint16_t> download_port;
  draw::Rgb text_color{255, 255, 255};
  draw::Rgb background_color{0, 0, 0};
  std::uint8_t hint = 0;  // 0 none, 1 get the app, 2 share from a browser or get the app
};

// Positions and sizes of one idle frame, all derived from the window unit.
struct IdleLayout {
  float unit, margin, shadow;
  float room_size, room_baseline;
  float notice_size;
  float prompt_size, code_size, countdown_size;
  float ring_thickness, ring_radius;
  float block_height, top;
  float prompt_baseline, code_baseline, ring_y;
  float address_size, address_baseline;
  float hint_size;
  std::vector<float> hint_baselines;  // top to bottom
  std::string grouped_code, countdown, prompt, address_line;
  std::vector<std::string> hints;
};

IdleLayout idle_layout(const text::Fonts& fonts, float width, float height,
                       const IdleContent& content);

// "123 456", "1234 5678", "123 456 7": groups of 4 when the length is a
// multiple of 4 but not of 3, else groups of 3.
std::string group_code(std::string_view code);
// "1:05" for 65 seconds.
std::string countdown_text(std::uint64_t secs_left);
// The addresses joined by "   ·   ", each with the control port when asked.
std::string address_line(const IdleContent& content);
// The hint lines, top to bottom.
std::vector<std::string> hint_lines(const IdleContent& content);

class IdleScreen {
 public:
  IdleScreen();

  // Paints the whole frame; only the background's composed cache changes.
  void draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
            const IdleContent& content);

  // Set, replaced or cleared by the application when the file changes.
  std::optional<background::Background> background;

 private:
  void paint_background(draw::Canvas& canvas, draw::Rgb color);
  bool compose(std::size_t width, std::size_t height, draw::Rgb color);

  text::Fonts fonts_;
  resample::Resampler resampler_;
};

}  // namespace render
