#include "server/app/media_link.hpp"

#include "server/media/start.hpp"

namespace server::app {

namespace {

Picture picture(const media::Frame& f) { return {f.pixels, f.serial, f.width, f.height}; }

class MediaLink final : public MediaSide {
 public:
  explicit MediaLink(std::shared_ptr<media::MediaHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<control::server::Media> control() override { return handle_; }
  void with_latest(const std::function<void(const LatestView&)>& draw) override {
    handle_->latest()->read([&](const media::Pictures& p) {
      draw(LatestView{picture(p.main), picture(p.region), p.rect});
    });
  }

 private:
  std::shared_ptr<media::MediaHandle> handle_;
};

}  // namespace

std::shared_ptr<MediaSide> media_link(std::shared_ptr<media::MediaHandle> handle) {
  return std::make_shared<MediaLink>(std::move(handle));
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
        auto handle = media::start(port, deps);
        if (!handle) {
          return std::unexpected(Error{Error::Kind::Media, handle.error().text()});
        }
        return media_link(std::move(*handle));
      };
}

}  // namespace server::app
