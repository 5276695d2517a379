/*
 * Ties the Painter interface to four drawing objects held by value, so they last from frame to
 * frame along with whatever state they keep.
 */
#pragma once
// The painter over the display's drawing library.
#include "render/end_button.hpp"
#include "render/idle.hpp"
#include "render/notice.hpp"
#include "render/video.hpp"
#include "server/app/painter.hpp"

namespace server::app {

class RenderPainter final : public Painter {
 public:
  void idle(Pixels px, Size size, const IdleFrame& content) override;
  void video(Pixels px, Size size, const Picture& main) override;
  void overlay(Pixels px, Size size, Size main, const control::server::Region& region,
               const Picture& picture) override;
  void notice(Pixels px, Size size, const std::string& text) override;
  void end_button(Pixels px, Size size, bool hovered) override;
  ButtonRect end_button_rect(Size size) override;
  std::optional<render::Error> set_background(const std::optional<config::Path>& file,
                                              Size target) override;

 private:
  // Also holds the loaded background between set_background() and later idle() calls.
  render::IdleScreen idle_;
  // Shared by video() and overlay(), so both go through the same view object.
  render::video::VideoView video_;
  render::notice::Notice notice_;
  render::end_button::EndButton button_;
};

}  // namespace server::app
