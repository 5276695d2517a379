#pragma once
// What the receiver reads from an offer: the codec names by a line scan made
// before the full SDP reader runs, the rest from the parsed offer.
#include <string>
#include <string_view>
#include <vector>

#include "transport/rtc/addr.hpp"
#include "transport/rtc/sdp.hpp"

namespace transport {

// Codec names of the first active video section, as written, without "rtx"
// and without repeats (ASCII case ignored).
std::vector<std::string> video_codecs_in(std::string_view sdp);

// Mids of every active video section of a parsed offer, in order.
std::vector<std::string> video_mids(const rtc::sdp::SessionDescription& offer);

// Mid of the first active audio section that has one.
std::optional<std::string> audio_mid(const rtc::sdp::SessionDescription& offer);

}  // namespace transport

namespace transport::recv {

// Addresses of the offer's relay candidates, in order.
std::vector<rtc::SocketAddr> relay_candidates(std::string_view sdp);
std::vector<rtc::SocketAddr> relay_candidates(const rtc::sdp::SessionDescription& offer);

}  // namespace transport::recv
