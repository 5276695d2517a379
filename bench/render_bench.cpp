// Drawing costs on the main thread: a full idle frame (at most 4 ms at
// 1920x1080), shortening a huge presenter name, and drawing a new video picture.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "render/idle.hpp"
#include "render/notice.hpp"
#include "render/text.hpp"
#include "render/video.hpp"

namespace {

render::IdleContent idle_content() {
  static const std::vector<std::string> more = {"192.0.2.10", "198.51.100.7"};
  static const std::vector<std::string> notices = {"Connected: Alex"};
  render::IdleContent c;
  c.room = "Boardroom 4";
  c.code = "482913";
  c.host = "boardroom-4";
  c.more_hosts = more;
  c.notices = notices;
  c.secs_left = 65;
  c.progress = 0.72f;
  c.download_port = 80;
  c.background_color = {24, 39, 64};
  c.hint = 2;
  return c;
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  }
  return p;
}

void BM_IdleFrame(benchmark::State& state) {
  render::IdleScreen screen;
  if (state.range(0) != 0) {
    screen.background = render::background::Background{
        render::image::Image{1920, 1080, picture(1920, 1080)}, std::nullopt};
  }
  const auto content = idle_content();
  std::vector<std::uint32_t> frame(1920 * 1080);
  screen.draw(frame, 1920, 1080, content);  // composes the background once
  for (auto _ : state) {
    screen.draw(frame, 1920, 1080, content);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_IdleFrame)->Arg(0)->Arg(1)->ArgNames({"image"})->Unit(benchmark::kMillisecond);

void BM_FitHugeName(benchmark::State& state) {
  const render::text::Fonts fonts;
  const std::string name = "Connected: " + std::string(65000, 'n');
  for (auto _ : state) {
    benchmark::DoNotOptimize(fonts.regular.fit(name, 42.24f, 864));
  }
}
BENCHMARK(BM_FitHugeName)->Unit(benchmark::kMillisecond);

void BM_NoticeHugeName(benchmark::State& state) {
  const render::notice::Notice notice;
  const std::string text = "Reconnecting to " + std::string(65000, 'n') + "\u2026";
  std::vector<std::uint32_t> frame(1920 * 1080);
  for (auto _ : state) {
    notice.draw(frame, 1920, 1080, text);
  }
}
BENCHMARK(BM_NoticeHugeName)->Unit(benchmark::kMillisecond);

// A new 1920x1080 picture every frame (so no cached scaled copy helps) into
// a 1280x720, 1920x1080 and 3840x2160 window. Goals: median at most 3, 2 and
// 8 ms on one core.
void BM_VideoNewPicture(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  const auto height = static_cast<std::size_t>(state.range(1));
  render::video::VideoView view;
  const auto pic = picture(1920, 1080);
  std::vector<std::uint32_t> frame(width * height);
  std::uint64_t serial = 0;
  for (auto _ : state) {
    view.draw(frame, width, height, {pic, ++serial, 1920, 1080});
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_VideoNewPicture)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
