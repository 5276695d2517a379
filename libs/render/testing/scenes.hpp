#pragma once
// The golden scenes: idle screens and video views at the three reference
// sizes, drawn by the tests and by render_preview, and PNG writing for them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace render::testing {

struct Scene {
  std::string name;  // file name without ".png", e.g. "idle_1920x1080"
  std::size_t width;
  std::size_t height;
};

// Every scene at 1920x1080, 1280x720 and 640x360.
std::vector<Scene> scenes();

// Draws a scene into a fresh frame (0x00RRGGBB) whose every pixel starts as
// `fill`.
std::vector<std::uint32_t> draw_scene(const Scene& scene, std::uint32_t fill = 0);

// An RGB PNG of a 0x00RRGGBB frame.
std::vector<std::uint8_t> encode_png(std::span<const std::uint32_t> pixels, std::size_t width,
                                     std::size_t height);

// A synthetic B, G, R, A picture: colour bars, a gradient and a grid.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed);

}  // namespace render::testing
