/*
 * Runs two offer files, and edited copies of them, through parse_offer and answer, then checks
 * both the answer's text and the Answer fields that report the same outcome to the session. The
 * local side comes from room() and params(). Variants are made by replacing text in a fixture, so
 * the tests depend on its exact wording and, for syntax errors, on its line numbers.
 */
#include "transport/rtc/sdp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace transport::rtc::sdp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string fixture(const char* name) {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/libs/transport/rtc/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Payload types follow from the position in the list: the first codec gets 96 with rtx 97, the
// second 98 with rtx 99.
LocalConfig room(std::vector<std::string> codecs) {
  LocalConfig c;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    VideoFormat v{codecs[i],
                  std::uint8_t(96 + 2 * i),
                  std::uint8_t(97 + 2 * i),
                  "",
                  {"transport-cc", "ccm fir", "nack", "nack pli", "goog-remb"}};
    // The same parameters as the Chromium offer's 42e01f entry but in another order, so comparing
    // the raw strings would find no match.
    if (codecs[i] == "H264") {
      v.fmtp = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
    }
    c.video.push_back(v);
  }
  // Some ids mean something else in the Chromium offer: 13 is abs-capture-time there and
  // video-orientation here, 4 is transport-wide-cc there and sdes:mid here. Matching therefore has
  // to go by URI.
  c.extensions = {{1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"},
                  {2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
                  {3, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
                  {4, "urn:ietf:params:rtp-hdrext:sdes:mid"},
                  {5, "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"},
                  {10, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
                  {11, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
                  {13, "urn:3gpp:video-orientation"}};
  return c;
}

// The ufrag and password meet ICE's minimum lengths of 4 and 22 characters; one test feeds the
// finished answer back to parse_offer, so these values must be well formed.
LocalParams params() {
  LocalParams p;
  p.ice_ufrag = "ourU";
  p.ice_pwd = "ourpasswordourpassword12";
  p.fingerprint_sha256 = "AA:BB";
  p.candidate.ip = IpAddr::v4(127, 0, 0, 1);
  p.candidate.port = 40000;
  p.session_id = 7;
  return p;
}

TEST(SdpOffer, ChromiumOfferIsReadPerSection) {
  auto sd = parse_offer(fixture("chromium_offer.sdp"));
  ASSERT_TRUE(sd) << sd.error().detail;
  ASSERT_EQ(sd->media.size(), 4u);
  EXPECT_EQ(sd->bundle_groups.at(0), (std::vector<std::string>{"0", "1", "2", "3"}));
  const Media& v = sd->media[0];
  EXPECT_EQ(v.kind, Kind::Video);
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, Direction::SendOnly);
  ASSERT_EQ(v.payloads.size(), 8u);
  EXPECT_EQ(v.payloads[2].name, "H264");
  EXPECT_EQ(v.payloads[2].fmtp,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(v.payloads[0].rtcp_fb,
            (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  EXPECT_EQ(v.fid,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3695220631u, 2978958561u}}));
  EXPECT_EQ(v.ssrcs, (std::vector<std::uint32_t>{3695220631u, 2978958561u}));
  ASSERT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.candidates[0].address, "127.0.0.1");
  EXPECT_EQ(v.candidates[1].transport, "tcp");
  ASSERT_EQ(v.fingerprints.size(), 1u);
  EXPECT_EQ(v.fingerprints[0].value.size(), 32u);
  // Port 0 otherwise means a refused section; rejected() excepts bundle-only ones, and the answer
  // test below counts this section among the accepted.
  EXPECT_TRUE(sd->media[1].bundle_only);
  EXPECT_FALSE(sd->media[1].rejected());
  EXPECT_EQ(sd->media[2].sctp_port, 5000);
  EXPECT_FALSE(sd->media[2].sctp_legacy);
  EXPECT_EQ(sd->media[2].max_message_size, 262144u);
}

// Follows H264 from room()'s 98 and 99 to the offer's 108 and 109 in the first section and 102 and
// 103 in the fourth, since payload types are mapped per section.
TEST(SdpAnswer, ChromiumGetsOurNumberingMappedOntoItsPayloadTypes) {
  auto sd = parse_offer(fixture("chromium_offer.sdp"));
  ASSERT_TRUE(sd);
  auto a = answer(*sd, room({"VP8", "H264"}), params());
  ASSERT_TRUE(a) << a.error();
  const std::string& t = a->text;
  EXPECT_THAT(t, HasSubstr("a=ice-lite\r\n"));
  EXPECT_THAT(t, HasSubstr("a=group:BUNDLE 0 1 2 3\r\n"));
  EXPECT_THAT(t, HasSubstr("a=setup:passive\r\n"));
  EXPECT_THAT(t, HasSubstr("a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"));
  // VP8 first (room order), then the H.264 entry that best fits ours (42e01f, mode 1).
  EXPECT_THAT(t, HasSubstr("m=video 40000 UDP/TLS/RTP/SAVPF 96 97 108 109\r\n"));
  EXPECT_THAT(t, HasSubstr("a=fmtp:109 apt=108\r\n"));
  // Only feedback both sides have.
  EXPECT_THAT(t, HasSubstr("a=rtcp-fb:108 nack\r\n"));
  // room() lists nack pli for H264 too, so its absence shows that the offer's list for 108 limits
  // the answer. The check above needs its line end, as "nack" also begins "nack pli".
  EXPECT_THAT(t, Not(HasSubstr("a=rtcp-fb:108 nack pli")));
  // Offered ids are kept; toffset is not ours.
  EXPECT_THAT(
      t,
      HasSubstr("a=extmap:13 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n"));
  EXPECT_THAT(t, Not(HasSubstr("toffset")));
  EXPECT_THAT(t, HasSubstr("m=audio 40000 UDP/TLS/RTP/SAVPF 111\r\n"));
  EXPECT_THAT(t, HasSubstr("m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\nc="));
  EXPECT_THAT(t, HasSubstr("a=sctp-port:5000\r\n"));
  EXPECT_THAT(t, HasSubstr("m=video 40000 UDP/TLS/RTP/SAVPF 96 97 102 103\r\n"));
  EXPECT_THAT(t, HasSubstr("a=recvonly\r\n"));

  ASSERT_EQ(a->accepted.size(), 4u);
  EXPECT_EQ(a->accepted[0].video.size(), 2u);
  EXPECT_EQ(a->accepted[0].video[1].pt, 108);
  EXPECT_EQ(a->accepted[0].video[1].rtx_pt, 109);
  EXPECT_TRUE(a->accepted[0].transport_cc);
  EXPECT_EQ(a->accepted[1].opus_pt, 111);
  EXPECT_FALSE(a->accepted[3].transport_cc);
  EXPECT_EQ(a->remote_ufrag, "72R6");
  EXPECT_EQ(a->remote_sctp_port, 5000);
  EXPECT_EQ(a->max_message_size, 262144u);

  // Our answer is itself a description our reader takes.
  auto back = parse_offer(a->text);
  // Parsing the answer catches malformed lines that the substring checks above would pass over.
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(back->media.size(), 4u);
  EXPECT_TRUE(back->ice_lite);
}

// Senders differ in what they offer; the answer names only what both agreed,
// and the session is told the same.
TEST(SdpAnswer, NamesOnlyFeedbackAndParametersBothSidesAgreed) {
  const std::string chromium = fixture("chromium_offer.sdp");
  // Works on a copy and applies the changes in order, each to the first match only. Listing the
  // same change twice therefore removes the first two occurrences.
  auto edit = [&](std::vector<std::pair<std::string, std::string>> changes) {
    std::string o = chromium;
    for (auto& [from, to] : changes) {
      auto at = o.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      o.replace(at, from.size(), to);
    }
    return o;
  };
  const std::string tcc_ext =
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n";
  struct Case {
    const char* name;
    std::string offer;
    std::vector<std::string> present, absent;
    bool nack, pli, transport_cc;
  };
  // In the first case nack pli alone must give pli without generic NACK. The other two each take
  // away one half of transport-wide feedback, and the answer must then drop the remaining half: no
  // transport-cc line without the extension, no extmap 4 without the feedback.
  const std::vector<Case> cases = {
      {"only nack pli offered",
       edit({{"a=rtcp-fb:96 nack\na=rtcp-fb:96 nack pli", "a=rtcp-fb:96 nack pli"}}),
       {"a=rtcp-fb:96 nack pli\r\n"},
       {"a=rtcp-fb:96 nack\r\n"},
       false,
       true,
       true},
      {"transport-cc feedback without its extension",
       edit({{tcc_ext, ""}, {tcc_ext, ""}}),
       {"a=rtcp-fb:96 nack\r\n"},
       {"transport-cc", "transport-wide-cc"},
       true,
       true,
       false},
      {"the extension without the feedback",
       edit({{"a=rtcp-fb:96 transport-cc\n", ""}}),
       {},
       {"a=rtcp-fb:96 transport-cc", "a=extmap:4 "},
       true,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = parse_offer(c.offer);
    ASSERT_TRUE(sd) << sd.error().detail;
    auto a = answer(*sd, room({"VP8"}), params());
    ASSERT_TRUE(a) << a.error();
    // Cut before the audio section, because later sections can have lines of their own, such as
    // feedback for their payload 96, that would satisfy or break these checks.
    const std::string video = a->text.substr(0, a->text.find("m=audio"));
    for (auto& p : c.present) {
      EXPECT_THAT(video, HasSubstr(p));
    }
    for (auto& p : c.absent) {
      EXPECT_THAT(video, Not(HasSubstr(p)));
    }
    ASSERT_EQ(a->accepted[0].video.size(), 1u);
    EXPECT_EQ(a->accepted[0].video[0].nack, c.nack);
    EXPECT_EQ(a->accepted[0].video[0].pli, c.pli);
    EXPECT_EQ(a->accepted[0].transport_cc, c.transport_cc);
  }

  // H.264: the sender's parameter sets are its own; the answer keeps mode and
  // profile only.
  auto sd = parse_offer(
      edit({{"a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
             "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;"
             "sprop-parameter-sets=Z0LAH9kAUAW7ARAAAAMAEAAAAwPA8UKSQA==,aMuDyyA="}}));
  ASSERT_TRUE(sd) << sd.error().detail;
  auto a = answer(*sd, room({"H264"}), params());
  ASSERT_TRUE(a) << a.error();
  EXPECT_THAT(a->text, Not(HasSubstr("sprop-parameter-sets")));
  EXPECT_THAT(a->text, HasSubstr("a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;"
                                 "profile-level-id=42e01f\r\n"));
}

// Credentials differ by section in this offer. With BUNDLE, the section of the first mid in the
// group is the tagged one, and its ufrag and password are the pair used for the shared transport.
TEST(SdpAnswer, AiortcOldDataChannelFormAndPerSectionCredentials) {
  auto sd = parse_offer(fixture("aiortc_offer.sdp"));
  ASSERT_TRUE(sd) << sd.error().detail;
  EXPECT_TRUE(sd->media[2].sctp_legacy);
  EXPECT_EQ(sd->media[2].sctp_port, 5000);
  auto a = answer(*sd, room({"H264"}), params());
  ASSERT_TRUE(a) << a.error();
  // Credentials of the BUNDLE-tagged section, not of the others.
  EXPECT_EQ(a->remote_ufrag, "9t4K");
  EXPECT_EQ(a->remote_pwd, "QWERTYUIOPASDFGHJKLZXCVB");
  EXPECT_THAT(a->text, HasSubstr("m=video 40000 UDP/TLS/RTP/SAVPF 101 102\r\n"));
  // The answer mirrors the form offered: the SCTP port stands in the m= line and again in
  // a=sctpmap, where 1024 is the stream count.
  EXPECT_THAT(a->text, HasSubstr("m=application 40000 DTLS/SCTP 5000\r\n"));
  EXPECT_THAT(a->text, HasSubstr("a=sctpmap:5000 webrtc-datachannel 1024\r\n"));
  EXPECT_EQ(a->max_message_size, 65536u);
  // The same id means different things per section.
  ASSERT_EQ(a->accepted.size(), 3u);
  // at(1) is a position in the list, not an id; the last check shows that the two entries share
  // one id although their URIs differ.
  EXPECT_EQ(a->accepted[0].extensions.at(1).uri,
            "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
  EXPECT_EQ(a->accepted[1].extensions.at(1).uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  EXPECT_EQ(a->accepted[0].extensions.at(1).id, a->accepted[1].extensions.at(1).id);
}

TEST(SdpAnswer, SectionsWeCannotTakeGetPortZero) {
  std::string offer = fixture("chromium_offer.sdp");
  // Second video section offers only VP9; the room takes VP8 only.
  auto at = offer.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103");
  // 41 is the length of the m= line searched for, so all of it is replaced. Attributes of the old
  // payloads stay behind, and the parser has to accept them although the m= line no longer lists
  // those payloads.
  offer.replace(at, 41, "m=video 9 UDP/TLS/RTP/SAVPF 98");
  auto sd = parse_offer(offer);
  ASSERT_TRUE(sd) << sd.error().detail;
  auto a = answer(*sd, room({"VP8"}), params());
  ASSERT_TRUE(a) << a.error();
  // Mid 3 leaves the group, yet its section keeps an m= line with port 0, since an answer must
  // have as many m= lines as the offer, in the same order.
  EXPECT_THAT(a->text, HasSubstr("a=group:BUNDLE 0 1 2\r\n"));
  EXPECT_THAT(a->text, HasSubstr("m=video 0 UDP/TLS/RTP/SAVPF 98\r\n"));
  // Refused sections are left out of accepted, so its positions need not match those in media;
  // AcceptedMedia::index makes the link.
  EXPECT_EQ(a->accepted.size(), 3u);
}

TEST(SdpOffer, ErrorsSayWhatIsWrong) {
  const std::string ok = fixture("aiortc_offer.sdp");
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = ok;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // Port 99999 is above 65535, payload type 200 is above 127, extmap id 0 is reserved and 2B:B has
  // a lone hex digit. The inconsistent cases are well formed line by line and fail only as a
  // whole, so their messages carry no line number.
  struct Case {
    std::string text;
    bool inconsistent;
    std::string message;
  } cases[] = {
      {"", false, "line 1: empty description"},
      {"x", false, "line 1: not of the form <type>=<value>"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", false, "line 1: a description starts with v=0"},
      {with("m=video 37223", "m=video 99999"), false, "line 7: bad port in m="},
      {with("a=rtpmap:97 VP8/90000", "a=rtpmap:200 VP8/90000"), false,
       "line 19: bad a=rtpmap: payload type"},
      {with("a=rtpmap:97 VP8/90000", "a=rtpmap:97 VP8"), false,
       "line 19: bad a=rtpmap: expected <name>/<clock>"},
      {with("a=extmap:1 urn", "a=extmap:0 urn"), false, "line 10: bad a=extmap: id"},
      {with("a=fingerprint:sha-256 2B:BC", "a=fingerprint:sha-256 2B:B"), false,
       "line 41: bad a=fingerprint: expected <hash> <hex:hex:...>"},
      {with("a=ice-ufrag:9t4K", "a=ice-ufrag:9t 4K"), false,
       "line 39: bad a=ice-ufrag: not an ICE credential"},
      {with("a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 7"), true,
       "BUNDLE names mid 7 that no section has"},
      {with("a=mid:1", "a=mid:0"), true, "mid 0 used by two sections"},
      {with("a=ice-pwd:QWERTYUIOPASDFGHJKLZXCVB\n", ""), true, "no ICE credentials"},
      {"v=0\r\ns=-\r\n", true, "no media sections"},
  };
  for (auto& c : cases) {
    auto r = parse_offer(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind == Error::Kind::SdpInconsistent, c.inconsistent) << c.message;
    EXPECT_EQ(r.error().detail, c.message);
  }
  // Without any fingerprint at all.
  std::string nofp;
  // with() would drop only the first fingerprint, so this loop filters them all. rfind with
  // position 0 is a starts-with test, and getline strips the newline that is added back.
  std::istringstream in(ok);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=fingerprint", 0) != 0) {
      nofp += line + "\n";
    }
  }
  auto r = parse_offer(nofp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "no DTLS fingerprint");
}

TEST(SdpAnswer, RefusesWhatCannotBeAnswered) {
  // The offer still parses, as passive is a valid value; answer() is what refuses it. We answer as
  // the passive side, and with both ends waiting nobody would start the DTLS handshake.
  auto passive = parse_offer([] {
    std::string s = fixture("aiortc_offer.sdp");
    s.replace(s.find("a=setup:actpass"), 15, "a=setup:passive");
    return s;
  }());
  ASSERT_TRUE(passive);
  auto a = answer(*passive, room({"VP8"}), params());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, Error::Kind::Unanswerable);
  EXPECT_EQ(a.error().text(),
            "DTLS role passive in the offer: only active or actpass can be answered");

  auto sd = parse_offer(fixture("aiortc_offer.sdp"));
  LocalConfig none = room({});
  none.opus = false;
  std::string text = fixture("aiortc_offer.sdp");
  // A data channel would still be accepted with all codecs off, so its section is cut away. Mid 2
  // must then leave the group too, or parse_offer would fail first on an unknown BUNDLE mid.
  text = text.substr(0, text.find("m=application"));
  text.replace(text.find("BUNDLE 0 1 2"), 12, "BUNDLE 0 1");
  auto only_media = parse_offer(text);
  ASSERT_TRUE(only_media);
  auto b = answer(*only_media, none, params());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "no media section of the offer can be received");
}

}  // namespace
}  // namespace transport::rtc::sdp
