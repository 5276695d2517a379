// Writes a PNG of every golden scene (idle screens and video views at the
// reference sizes) into a folder, for looking at them or refreshing the
// fixtures: render_preview libs/render/testdata
#include <cstdio>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "render/testing/scenes.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: render_preview <folder>\n", stderr);
    return 2;
  }
  for (const auto& scene : render::testing::scenes()) {
    const auto frame = render::testing::draw_scene(scene);
    const auto png = render::testing::encode_png(frame, scene.width, scene.height);
    const std::string path = std::string(argv[1]) + "/" + scene.name + ".png";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
      base::log("render_preview", "writing " + path + " failed");
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
