#pragma once
// A painter that fills the frame with the background colour and draws no
// text: the stand-in while the display has no drawing library linked.
#include "server/app/painter.hpp"

namespace server::app {

class PlainPainter final : public Painter {
 public:
  void idle(Pixels px, Size size, const IdleFrame& content) override;
  void video(Pixels, Size, const Picture&) override {}
  void overlay(Pixels, Size, Size, const control::server::Region&, const Picture&) override {}
  void notice(Pixels, Size, const std::string&) override {}
  void end_button(Pixels, Size, bool) override {}
  float end_label_width(float size) override { return 4.24f * size; }
  std::optional<std::string> set_background(const std::optional<config::Path>&, Size) override {
    return std::nullopt;
  }
};

}  // namespace server::app
