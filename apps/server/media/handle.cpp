/*
 * Each request becomes one command put on the media thread's channel, so callers don't wait for
 * the work. An offer's answer comes back through the reply sender it carries.
 */
#include "server/media/handle.hpp"

namespace server::media {

MediaHandle::MediaHandle(std::shared_ptr<Latest> latest,
                         std::shared_ptr<const std::atomic<bool>> relayed,
                         async::Sender<Cmd> commands)
    : latest_(std::move(latest)), relayed_(std::move(relayed)), commands_(std::move(commands)) {}

// The lock lets one caller at a time use the shared sender. A command that can't be sent is
// dropped without a sign to the caller.
void MediaHandle::send(Cmd cmd) {
  std::lock_guard lock(mutex_);
  (void)commands_.try_send(cmd);
}

void MediaHandle::offer(std::string sdp, IpAddress room, std::vector<VideoCodec> codecs,
                        async::OneShotSender<OfferReply> reply) {
  send(Cmd{Cmd::Offer{std::move(sdp), std::move(codecs), std::move(reply), room}});
}

void MediaHandle::stop() { send(Cmd{Cmd::Stop{}}); }

void MediaHandle::video_region(std::optional<Region> region) {
  send(Cmd{Cmd::VideoRegion{region}});
}

void MediaHandle::audio(bool on) { send(Cmd{Cmd::Audio{on}}); }

void MediaHandle::data_channel(control::server::browser::DataChannel channel) {
  send(Cmd{Cmd::DataChannel{std::move(channel)}});
}

// Reads the shared flag directly, without a command.
bool MediaHandle::relayed() { return relayed_->load(); }

}  // namespace server::media
