#pragma once
// The media side as the control server and the window loop reach it: every
// operation but relayed() is one command to the media thread.
#include <atomic>
#include <memory>
#include <mutex>

#include "async/channel.hpp"
#include "control/server.hpp"
#include "server/media/cmd.hpp"
#include "server/media/latest.hpp"

namespace server::media {

class MediaHandle final : public control::server::Media {
 public:
  MediaHandle(std::shared_ptr<Latest> latest, std::shared_ptr<const std::atomic<bool>> relayed,
              async::Sender<Cmd> commands);

  void offer(std::string sdp, IpAddress room, std::vector<VideoCodec> codecs,
             async::OneShotSender<OfferReply> reply) override;
  void stop() override;
  void video_region(std::optional<Region> region) override;
  void audio(bool on) override;
  void data_channel(control::server::browser::DataChannel channel) override;
  bool relayed() override;

  // The newest pictures, for the window loop's redraw.
  const std::shared_ptr<Latest>& latest() const { return latest_; }

 private:
  // Never waits; once the media thread is gone the command is dropped, and
  // with it an offer's reply sender.
  void send(Cmd cmd);

  std::shared_ptr<Latest> latest_;
  std::shared_ptr<const std::atomic<bool>> relayed_;
  std::mutex mutex_;
  async::Sender<Cmd> commands_;
};

}  // namespace server::media
