#pragma once
// One command from the media handle to the media thread.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/oneshot.hpp"
#include "control/server.hpp"
#include "server/media/latest.hpp"

namespace server::media {

using control::server::IpAddress;
using control::server::OfferReply;
using control::server::VideoCodec;

struct Cmd {
  struct Offer {
    std::string sdp;
    std::vector<VideoCodec> codecs;  // the room's, in its order
    async::OneShotSender<OfferReply> reply;
    IpAddress local_ip;  // becomes the host candidate
  };
  struct VideoRegion {
    std::optional<Region> region;  // none: the region is off
  };
  struct Audio {
    bool on = false;
  };
  struct DataChannel {
    control::server::browser::DataChannel channel;
  };
  struct Stop {};
  std::variant<Offer, VideoRegion, Audio, DataChannel, Stop> value;
};

}  // namespace server::media
