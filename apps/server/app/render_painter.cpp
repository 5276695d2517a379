/*
 * Translates the App's frame data into the drawing library's own types and passes it on. Each call
 * takes the pixel buffer and its size from the caller and draws at once. The one thing set ahead
 * of time is the background, which set_background() leaves in idle_ for the idle() calls that
 * follow.
 */
#include "server/app/render_painter.hpp"

#include "render/background.hpp"

namespace server::app {

namespace {

render::draw::Rgb rgb(const config::Color& c) { return {c.r, c.g, c.b}; }

render::video::FrameView view(const Picture& p) { return {p.bgra, p.serial, p.width, p.height}; }

}  // namespace

void RenderPainter::idle(Pixels px, Size size, const IdleFrame& f) {
  render::IdleContent c;
  // Without an error, c.error keeps the value a fresh IdleContent gives it, since c is built anew
  // for each frame.
  if (f.error) {
    c.error = *f.error;
  }
  c.room = f.room;
  c.code = f.code;
  c.host = f.host;
  c.more_hosts = f.more_hosts;
  c.notices = f.notices;
  c.secs_left = f.secs_left;
  c.progress = f.progress;
  c.show_port = f.show_port;
  c.control_port = f.control_port;
  c.download_port = f.download_port;
  c.text_color = rgb(f.text_color);
  c.background_color = rgb(f.background_color);
  c.hint = f.hint;
  idle_.draw(px, size.w, size.h, c);
}

void RenderPainter::video(Pixels px, Size size, const Picture& main) {
  video_.draw(px, size.w, size.h, view(main));
}

void RenderPainter::overlay(Pixels px, Size size, Size main, const control::server::Region& r,
                            const Picture& picture) {
  video_.draw_overlay(px, size.w, size.h, main.w, main.h, {r.x, r.y, r.width, r.height},
                      view(picture));
}

void RenderPainter::notice(Pixels px, Size size, const std::string& text) {
  notice_.draw(px, size.w, size.h, text);
}

void RenderPainter::end_button(Pixels px, Size size, bool hovered) {
  button_.draw(px, size.w, size.h, hovered);
}

ButtonRect RenderPainter::end_button_rect(Size size) {
  const auto r = button_.rect(static_cast<float>(size.w), static_cast<float>(size.h));
  return {r.x, r.y, r.width, r.height};
}

std::optional<render::Error> RenderPainter::set_background(const std::optional<config::Path>& file,
                                                           Size target) {
  // Dropped before the load, so neither a missing path nor a failed load leaves the previous
  // background in place. A path of none is therefore the way to clear it, and counts as success.
  idle_.background.reset();
  if (!file) {
    return std::nullopt;
  }
  auto loaded = render::background::Background::load(*file, target.w, target.h);
  if (!loaded) {
    return loaded.error();
  }
  idle_.background = std::move(*loaded);
  return std::nullopt;
}

}  // namespace server::app
