/*
 * Connects the App to the media pipeline. media_pipeline() returns a starter that, given a port,
 * starts the pipeline and wraps it in a MediaLink, which owns it; a failed start becomes a Media
 * error. The pipeline calls notify for a posted frame, and with_latest() lends the newest pictures
 * to the painter.
 */
#include "server/app/media_link.hpp"

namespace server::app {

namespace {

// The bytes are a span over the frame's pixels, not a copy, so a Picture mustn't be kept after the
// draw call.
Picture picture(const media::Frame& f) { return {f.pixels, f.serial, f.width, f.height}; }

class MediaLink final : public MediaSide {
 public:
  explicit MediaLink(std::unique_ptr<media::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::shared_ptr<control::server::Media> control() override { return pipeline_->handle(); }
  void with_latest(const std::function<void(const LatestView&)>& draw) override {
    pipeline_->handle()->latest()->read([&](const media::Pictures& p) {
      draw(LatestView{picture(p.main), picture(p.region), p.rect});
    });
  }
  void stop() override { pipeline_->stop(); }

 private:
  std::unique_ptr<media::Pipeline> pipeline_;
};

}  // namespace

std::shared_ptr<MediaSide> media_link(std::unique_ptr<media::Pipeline> pipeline) {
  return std::make_shared<MediaLink>(std::move(pipeline));
}

MediaStarter media_pipeline(std::shared_ptr<std::atomic<std::uint8_t>> volume) {
  return
      [volume](std::uint16_t port,
               std::function<void()> notify) -> std::expected<std::shared_ptr<MediaSide>, Error> {
        media::StartDeps deps;
        deps.post_frame = [notify] {
          notify();
          return true;
        };
        deps.volume = volume;
        auto pipeline = media::start(port, deps);
        if (!pipeline) {
          return std::unexpected(Error{Error::Kind::Media, pipeline.error().text()});
        }
        return media_link(std::move(*pipeline));
      };
}

}  // namespace server::app
