#pragma once
// Line scans of offer and answer texts that the receiver makes before (and
// besides) the full SDP reader.
#include <string>
#include <string_view>
#include <vector>

#include "transport/rtc/addr.hpp"

namespace transport {

// Codec names of the first active video section, as written, without "rtx"
// and without repeats (ASCII case ignored).
std::vector<std::string> video_codecs_in(std::string_view sdp);

// a=mid values of every active video section, in order.
std::vector<std::string> video_mids_in(std::string_view sdp);

// a=mid of the first active audio section that has one.
std::optional<std::string> audio_mid_in(std::string_view sdp);

}  // namespace transport

namespace transport::recv {

// Addresses of the offer's relay candidates, in order.
std::vector<rtc::SocketAddr> relay_candidates(std::string_view sdp);

}  // namespace transport::recv
