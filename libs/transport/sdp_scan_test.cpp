/*
 * Checks the offer readers in both forms: codec names and relay candidates from raw text, mids and
 * relay candidates from descriptions built in memory. The text inputs mix usable lines with ones
 * that must be skipped, and the comparisons also fix the order of the results. No socket or SDP
 * parser is involved, so a failure points at the scan itself or at the address and text helpers it
 * calls.
 */
#include "transport/sdp_scan.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

using rtc::IpAddr;
using rtc::SocketAddr;
using Names = std::vector<std::string>;

// Each row holds one rule. In the repeats row H264 comes before h264, so the first spelling must
// survive, and VP8 after them shows that the scan goes on past a skipped name.
TEST(VideoCodecsIn, ReadsOnlyTheFirstActiveVideoSection) {
  struct Case {
    const char* what;
    std::string sdp;
    Names names;
  } cases[] = {
      {"no video", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", {}},
      {"names as written, no rtx, no repeats",
       "v=0\nm=video 9 X 1 2 3 4\na=rtpmap:1 H264/90000\na=rtpmap:2 rtx/90000\na=rtpmap:3 "
       "h264/90000\n"
       "a=rtpmap:4 VP8/90000\n",
       {"H264", "VP8"}},
      {"rejected section skipped",
       "v=0\r\nm=video 0 X 1\r\na=rtpmap:1 VP9/90000\r\nm=video 9 X 2\r\na=rtpmap:2 VP8/90000\r\n",
       {"VP8"}},
      {"second active section not read",
       "v=0\nm=video 9 X 1\na=rtpmap:1 VP8/90000\nm=video 9 X 2\na=rtpmap:2 AV1/90000\n",
       {"VP8"}},
      {"bundle-only section with port 0 is active",
       "v=0\nm=audio 9 X 1\nm=video 0 X 2\na=bundle-only\na=rtpmap:2 H264/90000\n",
       {"H264"}},
      {"odd lines skipped",
       "v=0\nm=video 9 X 1\na=rtpmap:1\na=rtpmap:1 /90000\na=rtpmap:1 RTX\na=rtpmap:2 VP8\n",
       {"VP8"}},
      {"audio names ignored", "v=0\nm=audio 9 X 1\na=rtpmap:1 VP8/90000\n", {}},
  };
  for (auto& c : cases) {
    // The row's description is printed on failure, since the loop gives all rows the same source
    // line.
    EXPECT_EQ(video_codecs_in(c.sdp), c.names) << c.what;
  }
}

TEST(ParsedOffer, MidsOfEveryActiveVideoSectionAndTheAudioMid) {
  using rtc::sdp::Kind;
  // Sets just the fields the mid functions depend on; port 0 means rejected unless bundle_only is
  // set.
  auto section = [](Kind kind, std::uint16_t port, std::string mid, bool bundle_only = false) {
    rtc::sdp::Media m;
    m.kind = kind;
    m.port = port;
    m.mid = std::move(mid);
    m.bundle_only = bundle_only;
    return m;
  };
  rtc::sdp::SessionDescription sd;
  sd.media = {section(Kind::Video, 9, "0"), section(Kind::Audio, 9, "1"),
              section(Kind::Video, 0, "2"), section(Kind::Video, 0, "3", true),
              section(Kind::Audio, 9, "4"), section(Kind::Video, 9, "")};
  // "2" has port 0 without bundle-only and the last video section has an empty mid, so both are
  // left out; "3" also has port 0 but is kept as bundle-only.
  EXPECT_EQ(video_mids(sd), (Names{"0", "3"}));
  // "4" is active too, but the first match wins.
  EXPECT_EQ(audio_mid(sd), "1");
  rtc::sdp::SessionDescription rejected;
  rejected.media = {section(Kind::Audio, 0, "9")};
  EXPECT_EQ(audio_mid(rejected), std::nullopt);
}

TEST(ParsedOffer, RelayCandidatesOfEverySection) {
  rtc::sdp::SessionDescription sd;
  sd.media.resize(2);
  sd.media[0].candidates = {{"udp", "198.51.100.7", 40000, "relay"},
                            {"udp", "127.0.0.1", 4000, "host"},
                            {"udp", "relay.example", 4000, "relay"}};
  sd.media[1].candidates = {{"udp", "2001:db8::7", 3478, "relay"}};
  auto got = recv::relay_candidates(sd);
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (SocketAddr{IpAddr::v4(198, 51, 100, 7), 40000}));
  EXPECT_EQ(got[1], (SocketAddr{*IpAddr::parse("2001:db8::7"), 3478}));
}

TEST(RelayCandidates, TakesWellFormedRelayLinesOnly) {
  const std::string sdp =
      "a=candidate:1 1 udp 5 198.51.100.7 40000 typ relay raddr 0.0.0.0 rport 0\r\n"
      "  a=candidate:2 1 udp 5 2001:db8::7 +3478 typ relay\t\n"
      "a=candidate:3 1 udp 5 127.0.0.1 4000 typ host\n"
      "a=candidate:4 1 udp 5 10.0.0.1 70000 typ relay\n"
      "a=candidate:5 1 udp 5 relay.example 4000 typ relay\n"
      "a=candidate:6 1 udp 5 10.0.0.2 4000 typ\n"
      "A=candidate:7 1 udp 5 10.0.0.3 4000 typ relay\n"
      "a=candidate:8 1 udp 5 10.0.0.4 -4 typ relay\n"
      // Any white space separates fields, as any is trimmed.
      "a=candidate:9\v1 udp 5 192.0.2.9\f5000 typ\u00a0relay\u3000\n";
  auto got = recv::relay_candidates(sdp);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (SocketAddr{IpAddr::v4(198, 51, 100, 7), 40000}));
  // Came through leading blanks, a plus sign on the port and a trailing tab.
  EXPECT_EQ(got[1], (SocketAddr{*IpAddr::parse("2001:db8::7"), 3478}));
  // Its fields are split by a vertical tab, a form feed and a no-break space, and an ideographic
  // space is trimmed from the end.
  EXPECT_EQ(got[2], (SocketAddr{IpAddr::v4(192, 0, 2, 9), 5000}));
}

}  // namespace
}  // namespace transport
