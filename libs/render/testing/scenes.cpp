/*
 * Draws a fixed set of example screens by name, with hard-coded contents so that each call starts
 * from the same input. A table maps a kind such as "idle_ports" to its drawing function; scenes()
 * crosses the kinds with three window sizes to make the names, and draw_scene() cuts the size off
 * again to find the function. The pictures behind the idle screens and in the video views come
 * from test_picture(), whose output depends only on size and seed.
 */
#include "render/testing/scenes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "render/end_button.hpp"
#include "render/idle.hpp"
#include "render/notice.hpp"
#include "render/video.hpp"

namespace render::testing {
namespace {

using Frame = std::vector<std::uint32_t>;
using Draw = std::function<void(Frame&, std::size_t, std::size_t)>;

const std::vector<std::string> kLanHosts = {"192.0.2.10", "198.51.100.7"};

background::Background test_background() {
  // 4:3 so the crop shows; the top-left corner fades to transparent.
  const std::uint32_t w = 1600, h = 1200;
  image::Image img{w, h, test_picture(w, h, 7)};
  for (std::uint32_t y = 0; y < h / 3; ++y) {
    for (std::uint32_t x = 0; x < w / 3; ++x) {
      // Alpha grows with the distance from the corner and reaches 255 at a third of the width,
      // 533.3 pixels: (0, 0) gets 0 and (266, 0) gets 127. The cap matters because the far corner
      // of this block, (532, 399), is 665 pixels away and would give about 318, too much for a
      // byte.
      img.pixels[(std::size_t{y} * w + x) * 4 + 3] = static_cast<std::uint8_t>(
          std::min(255.0, 255.0 * std::hypot(double(x), double(y)) / (w / 3.0)));
    }
  }
  return {std::move(img), std::nullopt};
}

void idle(Frame& f, std::size_t w, std::size_t h) {
  IdleScreen screen;
  const std::vector<std::string> notices = {"Set up admin here: https://localhost:47801/admin/"};
  IdleContent c;
  c.room = "Boardroom 4 \u2014 East wing";
  c.code = "482913";
  c.host = "boardroom-4";
  c.more_hosts = kLanHosts;
  c.notices = notices;
  c.secs_left = 65;
  c.progress = 0.72f;
  c.download_port = 80;
  c.text_color = {255, 255, 255};
  c.background_color = {24, 39, 64};
  c.hint = 2;
  screen.draw(f, w, h, c);
}

void idle_ports(Frame& f, std::size_t w, std::size_t h) {
  IdleScreen screen;
  const std::vector<std::string> notices = {
      "Presenting: Alexandra Montgomery-Fairweather\u2019s very long laptop name here",
      "Settings file has errors (using defaults)"};
  IdleContent c;
  c.room = "Huddle 2";
  c.code = "12345678";
  c.host = "2001:db8::1";
  c.notices = notices;
  c.secs_left = 600;
  c.progress = 1.0f;
  c.show_port = true;
  c.control_port = 47800;
  c.download_port = 8080;
  c.text_color = {20, 20, 20};
  c.background_color = {236, 239, 244};
  c.hint = 1;
  screen.draw(f, w, h, c);
}

// Sets an error next to ordinary room content and a picture background, so IdleScreen decides what
// an error displaces.
void idle_error(Frame& f, std::size_t w, std::size_t h) {
  IdleScreen screen;
  screen.background = test_background();
  const std::vector<std::string> notices = {"Settings file has errors (using defaults)"};
  IdleContent c;
  c.error = "Media port 47802 is in use";
  c.room = "Lab";
  c.code = "1234";
  c.host = "lab";
  c.notices = notices;
  c.background_color = {40, 40, 40};
  c.hint = 2;
  screen.draw(f, w, h, c);
}

void idle_image(Frame& f, std::size_t w, std::size_t h) {
  IdleScreen screen;
  screen.background = test_background();
  IdleContent c;
  c.room = "Atelier and small meeting room with a long name that does not fit on one line";
  c.code = "9876543210";
  c.host = "atelier.example.org";
  c.secs_left = 14;
  c.progress = 0.25f;
  c.download_port = 8080;
  c.background_color = {90, 30, 30};
  c.hint = 2;
  screen.draw(f, w, h, c);
}

// The main picture goes first because VideoView::draw covers the whole frame; the region, notice
// and button are then laid over it. Both pictures carry serial 1 without clashing, since the view
// keeps one scaled copy for the main picture and another for the region.
void video(Frame& f, std::size_t w, std::size_t h) {
  video::VideoView view;
  const auto main = test_picture(1920, 1080, 1);
  const auto region = test_picture(960, 540, 2);
  view.draw(f, w, h, {main, 1, 1920, 1080});
  view.draw_overlay(f, w, h, 1920, 1080, {480, 270, 960, 540}, {region, 1, 960, 540});
  notice::Notice().draw(f, w, h, "Reconnecting to Alex\u2019s laptop\u2026");
  end_button::EndButton().draw(f, w, h, false);
}

// A tall picture in a wide window gives side bars: at 1920x1080 it is shown 607 pixels wide, with
// 656 black columns on the left and 657 on the right.
void video_portrait(Frame& f, std::size_t w, std::size_t h) {
  video::VideoView view;
  const auto main = test_picture(1080, 1920, 3);
  view.draw(f, w, h, {main, 1, 1080, 1920});
  end_button::EndButton().draw(f, w, h, true);
}

// Built on first use. The map iterates in name order, so that is also the order of scenes(); a new
// entry here adds three scenes.
const std::map<std::string, Draw>& table() {
  static const std::map<std::string, Draw> t = {{"idle", idle},
                                                {"idle_ports", idle_ports},
                                                {"idle_error", idle_error},
                                                {"idle_image", idle_image},
                                                {"video", video},
                                                {"video_portrait", video_portrait}};
  return t;
}

}  // namespace

std::vector<Scene> scenes() {
  std::vector<Scene> out;
  for (const auto& [name, draw] : table()) {
    for (auto [w, h] : {std::pair{1920, 1080}, {1280, 720}, {640, 360}}) {
      out.push_back({fmt::format("{}_{}x{}", name, w, h), std::size_t(w), std::size_t(h)});
    }
  }
  return out;
}

std::vector<std::uint32_t> draw_scene(const Scene& scene, std::uint32_t fill) {
  // Cuts at the last underscore because kinds contain underscores too: "idle_ports_640x360" gives
  // "idle_ports".
  const std::string kind = scene.name.substr(0, scene.name.rfind('_'));
  Frame frame(scene.width * scene.height, fill);
  // at() throws std::out_of_range for a kind that is not in the table. The drawing size comes from
  // the scene's fields, not from its name.
  table().at(kind)(frame, scene.width, scene.height);
  return frame;
}

std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed) {
  static constexpr std::uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                              {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                              {235, 16, 16},   {16, 16, 16}};
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * width + x) * 4];
      // Lines two pixels thick every 120 pixels, starting at the top and left edges.
      const bool grid = (x % 120 < 2) || (y % 120 < 2);
      if (y < height / 2) {
        // x * 8 / width picks one of eight equal columns and the seed rotates the colours: at
        // width 1920, x = 240 is column 1, which seed 1 turns into bars[2].
        const auto* bar = bars[(x * 8 / width + seed) % 8];
        p[0] = bar[2], p[1] = bar[1], p[2] = bar[0];  // stored B, G, R
      } else {
        p[0] = static_cast<std::uint8_t>(255 * x / width);
        // Subtracting height / 2 twice keeps odd heights right. With 1080 rows the last one gives
        // 255 * 539 / 540 = 254.
        p[1] = static_cast<std::uint8_t>(255 * (y - height / 2) / (height - height / 2));
        // Constant over the lower half and reduced modulo 256: seed 7 gives 280, stored as 24.
        p[2] = static_cast<std::uint8_t>(40 * seed);
      }
      if (grid) {
        p[0] = p[1] = p[2] = 0;
      }
      p[3] = 255;
    }
  }
  return out;
}

}  // namespace render::testing
