/*
 * Runs the receiver on real loopback sockets against a FakeSender that plays the browser's part:
 * it sends connectivity checks, speaks DTLS and sends SRTP packets. The usual path is to build an
 * offer, start the receiver with it, let the sender learn the credentials from the answer, send a
 * check and then let run pass datagrams both ways until a condition holds. The ufrag theU, the
 * mids 0 and 1 and SSRC 1000 are fixed in the offer, and the checks and packets have to match
 * them. The remaining tests cover refused offers, the random source and the socket's settings.
 */
#include "transport/receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/system.hpp"
#include "transport/rtc/dtls.hpp"
#include "transport/rtc/srtp.hpp"
#include "transport/rtc/stun.hpp"
#include "transport/rtp/testing/rtp.hpp"

namespace transport::recv {
namespace {

using namespace std::chrono_literals;
using rtc::IpAddr;
using rtc::SocketAddr;
using ::testing::HasSubstr;

const IpAddr kLoopback = IpAddr::v4(127, 0, 0, 1);

// The SHA-256 digest of the certificate, written as an SDP fingerprint. The offer carries it, and
// the receiver compares it with the certificate that the sender shows in DTLS.
std::string fingerprint_text(const rtc::Certificate& c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(c.x509(), EVP_sha256(), md, &len);
  return rtc::sdp::hex_fingerprint(std::vector<std::uint8_t>(md, md + len));
}

// An offer like a browser's: H.264 listed before VP8, two video sections.
std::string offer(const std::string& fingerprint, const std::string& relay = "",
                  bool second_rejected = false) {
  std::string s =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103 96 97\r\nc=IN IP4 127.0.0.1\r\n";
  if (!relay.empty()) {
    s += "a=candidate:9 1 udp 5 " + relay + " typ relay\r\n";
  }
  s += "a=ice-ufrag:theU\r\na=ice-pwd:thepasswordthepassword12\r\na=fingerprint:sha-256 " +
       fingerprint +
       "\r\na=setup:actpass\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
       "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
       "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
       "a=ssrc-group:FID 1000 1001\r\na=ssrc:1000 cname:x\r\na=ssrc:1001 cname:x\r\n";
  // Port 0 marks a media section as rejected in SDP, so the second section should then give no
  // track.
  s += second_rejected ? "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"
                       : "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n";
  s += "c=IN IP4 127.0.0.1\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=ssrc:2000 cname:x\r\n";
  return s;
}

// Returns the value up to the end of the line. The 3 stands for "a=" and the colon: for ice-ufrag
// the value begins 12 characters after the match. The attribute must be present, since the result
// of find is used unchecked.
std::string attr(const std::string& sdp, const std::string& name) {
  auto at = sdp.find("a=" + name + ":");
  auto end = sdp.find("\r\n", at);
  return sdp.substr(at + name.size() + 3, end - at - name.size() - 3);
}

// A one-packet VP8 keyframe (640x480) from the offer's first SSRC.
std::vector<std::uint8_t> vp8_keyframe(std::uint16_t seq, std::uint32_t ts) {
  // The first payload byte is the VP8 payload descriptor and the frame starts at 0x50, whose clear
  // bit 0 marks a keyframe. The size is stored low byte first: 0x80 0x02 is 640 and 0xe0 0x01 is
  // 480.
  return rtp::testing::build(
      {.seq = seq,
       .ts = ts,
       .ssrc = 1000,
       .marker = true,
       .payload = {0x10, 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01}});
}

// Port 0 lets the system pick a free port, so tests running side by side do not collide.
Receiver bound() {
  auto r = Receiver::bind_on(SocketAddr{IpAddr::v4(0, 0, 0, 0), 0});
  EXPECT_TRUE(r) << r.error().text();
  return std::move(*r);
}

const VideoCodec kVp8H264[] = {VideoCodec::Vp8, VideoCodec::H264};

// The offer puts H.264 first and the room VP8, so an answer of 96 97 before 102 103 shows that the
// room's order wins, while the numbers remain the offer's.
TEST(ReceiverStart, AnswersInTheRoomsOrderWithTheOffersNumbers) {
  auto cert = *rtc::Certificate::generate();
  auto r = bound();
  EXPECT_NE(r.port(), 0);
  EXPECT_FALSE(r.relayed());
  auto started = r.start(offer(fingerprint_text(*cert)), kLoopback, kVp8H264);
  ASSERT_TRUE(started) << started.error().text();
  const std::string& answer = started->first;
  EXPECT_EQ(started->second, VideoCodec::Vp8);
  EXPECT_THAT(answer, HasSubstr("m=video " + std::to_string(r.port()) +
                                " UDP/TLS/RTP/SAVPF 96 97 102 103\r\n"));
  EXPECT_THAT(answer, HasSubstr("a=candidate:1 1 udp 2130706431 127.0.0.1 " +
                                std::to_string(r.port()) + " typ host"));
  EXPECT_THAT(answer, HasSubstr("a=ice-lite\r\n"));
  EXPECT_EQ(r.video_tracks(), 2u);
  // 97 is the RTX type tied to VP8's 96; the H.264 session further down has 103, tied to 102.
  EXPECT_EQ(r.session()->rtx_pt, 97);
  EXPECT_EQ(r.session()->video[1].mid, "1");

  const VideoCodec h264_first[] = {VideoCodec::H264, VideoCodec::Vp8};
  // A second start on the same receiver replaces the session and keeps the port. With H.264 first
  // in the room's list, the same payloads now lead to the other codec.
  auto again = r.start(offer(fingerprint_text(*cert), "", true), kLoopback, h264_first);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->second, VideoCodec::H264);
  EXPECT_EQ(r.session()->rtx_pt, 103);
  EXPECT_EQ(r.video_tracks(), 1u) << "a rejected section makes no track";
}

// The first start succeeds, and its stack must still be in place after each refusal; comparing the
// pointer shows that it was not replaced.
TEST(ReceiverStart, RefusalsLeaveTheSessionAsItWas) {
  auto cert = *rtc::Certificate::generate();
  const std::string good = offer(fingerprint_text(*cert));
  auto r = bound();
  ASSERT_TRUE(r.start(good, kLoopback, kVp8H264));
  const rtc::Rtc* before = r.session()->rtc.get();
  // The cases fail at different steps of start. The bad addresses get as far as the local
  // candidate. The junk offer with VP9 is refused for its codec although it would not parse
  // either, and the same junk with VP8 passes that check and fails in the parser, which shows the
  // order of the two.
  struct Case {
    std::string offer;
    std::string ip;
    std::string text;
  } cases[] = {
      {good, "0.0.0.0", "WebRTC: ICE bad candidate: invalid ip 0.0.0.0"},
      {good, "255.255.255.255", "WebRTC: ICE bad candidate: invalid ip 255.255.255.255"},
      {good, "224.0.0.1", "WebRTC: ICE bad candidate: invalid ip 224.0.0.1"},
      {good, "169.254.1.1", "WebRTC: ICE bad candidate: invalid ip 169.254.1.1"},
      {good, "::", "WebRTC: ICE bad candidate: invalid ip ::"},
      {good, "ff02::1", "WebRTC: ICE bad candidate: invalid ip ff02::1"},
      {"junk\nm=video 9 X 1\na=rtpmap:1 VP9/90000\n", "127.0.0.1",
       "no video format in common: the sender offers vp9, the room accepts vp8, h264"},
      {"v=0\r\nm=audio 9 X 111\r\n", "127.0.0.1",
       "no video format in common: the sender offers none, the room accepts vp8, h264"},
      {"junk\nm=video 9 X 1\na=rtpmap:1 VP8/90000\n", "127.0.0.1",
       "SDP: SDP parse: line 1: not of the form <type>=<value>"},
      {"v=0\nm=video 9 X 1\na=rtpmap:1 VP8/90000\na=mid:0\n", "127.0.0.1",
       "SDP: SDP inconsistent: no ICE credentials"},
  };
  for (auto& c : cases) {
    auto res = r.start(c.offer, *IpAddr::parse(c.ip), kVp8H264);
    ASSERT_FALSE(res) << c.ip;
    EXPECT_EQ(res.error().text(), c.text);
    EXPECT_EQ(r.session()->rtc.get(), before);
  }
  // An IPv4-mapped address is its IPv4 address.
  auto mapped = r.start(good, *IpAddr::parse("::ffff:127.0.0.1"), kVp8H264);
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_THAT(mapped->first, HasSubstr(" 127.0.0.1 " + std::to_string(r.port()) + " typ host"));
}

Receiver bound_with(base::RandomFill random) {
  auto r = Receiver::bind_on(SocketAddr{IpAddr::v4(0, 0, 0, 0), 0}, base::SystemClock::instance(),
                             std::move(random));
  EXPECT_TRUE(r) << r.error().text();
  return std::move(*r);
}

// A test that fixes the receiver's source knows the credentials a sender
// must check with; only the low six bits of a byte pick the character.
TEST(ReceiverStart, TheInjectedSourceDrawsTheAnswersCredentials) {
  auto cert = *rtc::Certificate::generate();
  const std::string good = offer(fingerprint_text(*cert));
  // The low six bits choose one of 64 characters: 0x00 gives 0 and 'A', 0xC1 gives 1 and 'B', 0xFF
  // gives 63 and '/'. Since each drawn byte is the same, the ufrag is 8 and the password 24 copies
  // of that character.
  struct Case {
    std::uint8_t byte;
    char ice_char;
  } cases[] = {{0x00, 'A'}, {0xC1, 'B'}, {0xFF, '/'}};
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    auto r = bound_with([&](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), c.byte);
      return true;
    });
    auto started = r.start(good, kLoopback, kVp8H264);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(attr(started->first, "ice-ufrag"), std::string(8, c.ice_char));
    EXPECT_EQ(attr(started->first, "ice-pwd"), std::string(24, c.ice_char));
  }
}

// Whichever of the stack's draws fails, no session starts on guessable
// credentials, and the failure says why.
TEST(ReceiverStart, AFailingSourceStartsNoSession) {
  auto cert = *rtc::Certificate::generate();
  const std::string good = offer(fingerprint_text(*cert));
  // Each round lets one draw fail, from the first to the fifth, and the others succeed. start must
  // therefore make at least five draws: with fewer, a round would never meet its failure and the
  // session would start.
  for (int fails_at : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(fails_at);
    auto r = bound_with([calls = 0, fails_at](std::span<std::uint8_t> out) mutable {
      // The failing call returns false without filling the span, and the counter moves on, so
      // later draws would succeed again.
      return calls++ != fails_at && base::os_random(out);
    });
    auto started = r.start(good, kLoopback, kVp8H264);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text(), HasSubstr("no random numbers"));
    EXPECT_FALSE(r.session());
  }
}

// A sender on a plain UDP socket, using our own DTLS in the client role.
struct FakeSender {
  // The sender owns this descriptor and closes it in its destructor, so it must not be copied.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddr self;
  SocketAddr to;
  std::shared_ptr<const rtc::Certificate> cert = *rtc::Certificate::generate();
  std::string our_ufrag, our_pwd;

  explicit FakeSender(std::uint16_t receiver_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The socket was bound to port 0, so the port has to be read back. Tests need it to name this
    // sender as a relay and to compare it with the address that the receiver saw.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    self = SocketAddr{kLoopback, ntohs(a.sin_port)};
    to = SocketAddr{kLoopback, receiver_port};
    // Receiving gives up after 2 ms, so receive returns nothing on a quiet socket and the loops
    // that call it can go on.
    timeval tv{0, 2000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSender() { ::close(fd); }
  // Has to run before a check that should succeed, since the credentials come from the receiver's
  // answer.
  void learn(const std::string& answer) {
    our_ufrag = attr(answer, "ice-ufrag");
    our_pwd = attr(answer, "ice-pwd");
  }
  void send(std::span<const std::uint8_t> b) {
    sockaddr_storage ss;
    auto len = to.to_sockaddr(ss);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> b(2048);
    auto n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    // Cut to the length received. An empty datagram gives an empty vector, not nullopt, so callers
    // test for it before they read the first byte.
    b.resize(std::size_t(n));
    return b;
  }
  // The username is the receiver's ufrag, a colon and the sender's ufrag, and the key is the
  // receiver's password. Tests pass wrong values for either to see the check refused.
  void check(const std::string& username, const std::string& key) {
    send(rtc::stun::binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, username, key, true));
  }
};

// The two senders differ in their port alone, and only the port of relay is listed in the offer.
// Both use the same credentials, so the source address is what decides relayed.
TEST(ReceiverPoll, AnswersOnlyAuthenticatedChecksAndNotesRelayedSources) {
  auto cert = *rtc::Certificate::generate();
  auto r = bound();
  FakeSender relay(r.port()), direct(r.port());
  auto started =
      r.start(offer(fingerprint_text(*cert), "127.0.0.1 " + std::to_string(relay.self.port)),
              kLoopback, kVp8H264);
  ASSERT_TRUE(started);
  relay.learn(started->first);
  std::vector<RecvEvent> events;

  // The first check has a wrong password and the second a wrong ufrag for the sender. Each poll
  // takes in one datagram, so two polls follow. Neither may be answered, nor may either mark the
  // session as relayed although the address is the listed one.
  relay.check(relay.our_ufrag + ":theU", "wrong password");
  relay.check(relay.our_ufrag + ":other", relay.our_pwd);
  ASSERT_TRUE(r.poll(20ms, events));
  ASSERT_TRUE(r.poll(20ms, events));
  EXPECT_FALSE(relay.receive()) << "no answer without valid credentials";
  EXPECT_FALSE(r.relayed());

  relay.check(relay.our_ufrag + ":theU", relay.our_pwd);
  ASSERT_TRUE(r.poll(50ms, events));
  auto reply = relay.receive();
  ASSERT_TRUE(reply);
  auto msg = rtc::stun::parse(*reply);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(rtc::stun::integrity_ok(*msg, relay.our_pwd));
  EXPECT_EQ(rtc::stun::mapped_address(*msg), relay.self);
  EXPECT_TRUE(r.relayed());

  // An authenticated check from an address that is not listed turns relayed off again: the last
  // authenticated datagram decides.
  direct.check(relay.our_ufrag + ":theU", relay.our_pwd);
  ASSERT_TRUE(r.poll(50ms, events));
  EXPECT_FALSE(r.relayed());
  EXPECT_TRUE(events.empty());

  // What is not taken in is counted by why.
  const std::vector<std::uint8_t> junk(40, 0x50), early_rtp(40, 0x80);
  // The first byte sorts the datagrams: 0x50 belongs to no known kind, while 0x80 is in the range
  // of RTP, which cannot be decrypted before the DTLS handshake has given keys.
  direct.send(junk);
  direct.send(early_rtp);
  ASSERT_TRUE(r.poll(50ms, events));
  ASSERT_TRUE(r.poll(50ms, events));
  const auto c = r.take_counters();
  // The two refused checks from the beginning are still counted, as nothing has read the counters
  // since start.
  EXPECT_EQ(c.dropped[std::size_t(rtc::Drop::RefusedCheck)], 2u);
  EXPECT_EQ(c.dropped[std::size_t(rtc::Drop::UnknownKind)], 1u);
  EXPECT_EQ(c.dropped[std::size_t(rtc::Drop::NotReady)], 1u) << "RTP before any key";
  r.stop();
  EXPECT_FALSE(r.relayed());
  EXPECT_EQ(r.video_tracks(), 0u);
}

// Moves datagrams between the fake sender's DTLS and the receiver until `done`.
template <class Done>
std::expected<void, Error> run(Receiver& r, FakeSender& s, rtc::DtlsServer& dtls,
                               std::vector<RecvEvent>& events, Done done) {
  // At most 400 rounds, each with short waits, so a handshake that hangs ends the test and not the
  // whole run. Running out of rounds is no error here; callers check for themselves what they
  // waited for.
  for (int i = 0; i < 400 && !done(); ++i) {
    while (auto d = dtls.poll_datagram()) {
      s.send(*d);
    }
    if (auto p = r.poll(2ms, events); !p) {
      return p;
    }
    // The sender's socket is emptied before the next round, as one poll of the receiver may send
    // several datagrams.
    while (auto in = s.receive()) {
      // First bytes from 20 to 63 mark DTLS. Other datagrams, such as the replies to the
      // connectivity checks, are read and dropped.
      if (!in->empty() && (*in)[0] >= 20 && (*in)[0] <= 63) {
        dtls.handle_datagram(*in);
      }
    }
  }
  return {};
}

// The offer carries the fingerprint of another certificate than the one the sender uses in DTLS.
// The condition given to run never holds, so run goes on until poll reports the failure.
TEST(ReceiverPoll, CertificateNotMatchingTheOfferEndsTheSession) {
  auto r = bound();
  FakeSender s(r.port());
  auto other = *rtc::Certificate::generate();
  auto started = r.start(offer(fingerprint_text(*other)), kLoopback, kVp8H264);
  ASSERT_TRUE(started);
  s.learn(started->first);
  // The SDP reader for offers serves for the answer too; the sender needs its fingerprints to
  // verify the receiver's certificate.
  auto ours = rtc::sdp::parse_offer(started->first);
  ASSERT_TRUE(ours);
  auto dtls = *rtc::DtlsServer::create(s.cert, ours->media[0].fingerprints, true);
  s.check(s.our_ufrag + ":theU", s.our_pwd);
  std::vector<RecvEvent> events;
  auto res = run(r, s, *dtls, events, [] { return false; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "WebRTC: DTLS: the sender's certificate does not match the fingerprint of its offer");
  // The mismatch has to show before the session counts as connected, so that event must not have
  // come first.
  for (auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<RecvEvent::Connected>(e.value));
  }
}

TEST(ReceiverPoll, ConnectsAndDeliversAKeyframeOverSrtp) {
  auto r = bound();
  FakeSender s(r.port());
  auto started = r.start(offer(fingerprint_text(*s.cert)), kLoopback, kVp8H264);
  ASSERT_TRUE(started);
  s.learn(started->first);
  // The sender checks our fingerprint as a browser would.
  auto ours = rtc::sdp::parse_offer(started->first);
  ASSERT_TRUE(ours);
  auto dtls = *rtc::DtlsServer::create(s.cert, ours->media[0].fingerprints, true);
  s.check(s.our_ufrag + ":theU", s.our_pwd);
  std::vector<RecvEvent> events;
  ASSERT_TRUE(run(r, s, *dtls, events, [&] { return dtls->connected(); }));
  // The sender's side being connected does not mean that the receiver has reported it, so a second
  // run waits for the event.
  ASSERT_TRUE(run(r, s, *dtls, events, [&] { return !events.empty(); }));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<RecvEvent::Connected>(events[0].value));
  auto srtp = *rtc::Srtp::create(*dtls->take_keys(), false);

  // One-packet VP8 keyframe on mid 0 (SSRC from the offer), then an RTX packet.
  const auto keyframe = vp8_keyframe(1, 3000);
  s.send(*srtp->protect_rtp(keyframe));
  // The payload of an RTX packet starts with the original sequence number in two bytes, here 1,
  // and holds no media after it. It should count as a retransmission and not as a second frame.
  const auto rtx =
      rtp::testing::build({.pt = 97, .seq = 7, .ts = 3000, .ssrc = 1001, .payload = {0, 1}});
  s.send(*srtp->protect_rtp(rtx));
  events.clear();
  ASSERT_TRUE(run(r, s, *dtls, events, [&] { return !events.empty(); }));
  ASSERT_EQ(events.size(), 1u);
  auto& v = std::get<RecvEvent::Video>(events[0].value);
  EXPECT_EQ(v.track, 0u);
  EXPECT_TRUE(v.keyframe);
  // The 12 bytes of the RTP header and the one byte of the VP8 payload descriptor are gone, so the
  // frame starts at byte 13.
  EXPECT_EQ(*v.data, std::vector<std::uint8_t>(keyframe.begin() + 13, keyframe.end()));
  // run stopped at the first event, which came from the keyframe, so one more poll takes in the
  // RTX packet.
  ASSERT_TRUE(r.poll(5ms, events));
  auto c = r.take_counters();
  EXPECT_EQ(c.frames_in, 1u);
  EXPECT_EQ(c.retransmits_in, 1u);
  EXPECT_EQ(r.take_counters(), Counters{}) << "reading resets";
}

// Some senders check twice and then only send keep-alive indications: the
// media itself must keep the session connected, and its end must show.
TEST(ReceiverPoll, MediaKeepsASenderThatStoppedCheckingConnected) {
  // Time for the receiver moves just when the test advances this clock, so a minute of media
  // passes quickly. Waits on the sockets still use real time.
  base::FakeClock clock;
  auto r = Receiver::bind_on(SocketAddr{IpAddr::v4(0, 0, 0, 0), 0}, clock);
  ASSERT_TRUE(r);
  FakeSender s(r->port());
  auto started = r->start(offer(fingerprint_text(*s.cert)), kLoopback, kVp8H264);
  ASSERT_TRUE(started);
  s.learn(started->first);
  auto ours = rtc::sdp::parse_offer(started->first);
  ASSERT_TRUE(ours);
  auto dtls = *rtc::DtlsServer::create(s.cert, ours->media[0].fingerprints, true);
  s.check(s.our_ufrag + ":theU", s.our_pwd);
  std::vector<RecvEvent> events;
  ASSERT_TRUE(run(*r, s, *dtls, events, [&] { return dtls->connected(); }));
  ASSERT_TRUE(run(*r, s, *dtls, events, [&] { return !events.empty(); }));
  auto srtp = *rtc::Srtp::create(*dtls->take_keys(), false);
  auto disconnects = [&] {
    return std::count_if(events.begin(), events.end(), [](const RecvEvent& e) {
      return std::holds_alternative<RecvEvent::Disconnected>(e.value);
    });
  };

  // A minute of VP8 keyframes at 10 a second, and not one check.
  std::size_t frames = 0;
  // 600 steps of 100 ms make 60 s, twice the 30 s after which a silent sender counts as gone.
  for (std::uint16_t i = 1; i <= 600; ++i) {
    clock.advance(100ms);
    // The timestamp moves on, in its top byte.
    s.send(*srtp->protect_rtp(vp8_keyframe(i, (i & 0xffu) << 24 | 3000)));
    events.clear();
    // A poll may return without an event, for instance when its wait ends first, so it is repeated
    // up to 200 times until the frame is out.
    for (int polls = 0; polls < 200 && events.empty(); ++polls) {
      ASSERT_TRUE(r->poll(5ms, events));
    }
    frames += std::count_if(events.begin(), events.end(), [](const RecvEvent& e) {
      return std::holds_alternative<RecvEvent::Video>(e.value);
    });
    ASSERT_EQ(disconnects(), 0) << "after " << i / 10 << " s of media";
  }
  EXPECT_EQ(frames, 600u);

  // Media stops too: consent runs out 30 s after the last packet.
  events.clear();
  // The last packet came at the present clock value, so 29 s stay within the limit, and the
  // further second below reaches 30 s.
  clock.advance(29s);
  ASSERT_TRUE(r->poll(1ms, events));
  EXPECT_EQ(disconnects(), 0);
  clock.advance(1s);
  ASSERT_TRUE(r->poll(1ms, events));
  EXPECT_EQ(disconnects(), 1);
}

TEST(RecvTimeout, WaitsAtLeastOneMillisecondAndCutsLongDatagrams) {
  auto sock = media_socket(SocketAddr{kLoopback, 0});
  ASSERT_TRUE(sock);
  std::vector<std::uint8_t> buf(Receiver::kBufferSize);
  const auto t0 = std::chrono::steady_clock::now();
  // A receive timeout of zero on a socket means waiting without end, so a request for no wait has
  // to become a short one.
  auto none = recv_timeout(*sock, buf, base::Duration::zero());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1ms);

  FakeSender s(sock->local_addr()->port);
  std::vector<std::uint8_t> big(2500, 0xAB);
  s.send(big);
  auto got = recv_timeout(*sock, buf, 1s);
  ASSERT_TRUE(got && *got);
  // 2500 bytes were sent into a buffer of 2000. The length reported is what was stored, so it can
  // be used to slice the buffer.
  EXPECT_EQ((*got)->len, Receiver::kBufferSize);
  EXPECT_EQ((*got)->source, s.self);

  // The socket keeps its setting between calls; a shorter wait must replace it.
  const auto timeout = [&] {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(sock->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  EXPECT_EQ(timeout(), 1s);
  // After the wait of 1 s a shorter one must be set anew, or a poll close to its deadline would
  // sleep for up to a second.
  ASSERT_TRUE(recv_timeout(*sock, buf, base::Duration::zero()));
  EXPECT_GE(timeout(), 1ms);
  EXPECT_LE(timeout(), 10ms);  // a scheduler tick at most
}

TEST(MediaSocket, ReceiveBufferIsReadInTheBytesAskedFor) {
  // A plain socket under the system cap gets what it asks for.
  Socket plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int asked = 96 * 1024;
  ASSERT_EQ(::setsockopt(plain.fd(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
  // Linux doubles the size it is asked for and reports the doubled value, 196608 for these 98304
  // bytes, so receive_buffer has to undo that.
  EXPECT_EQ(receive_buffer(plain), asked);
  // The media socket never reads as more than the system allows it.
  auto sock = media_socket(SocketAddr{kLoopback, 0});
  ASSERT_TRUE(sock);
  auto got = receive_buffer(*sock);
  ASSERT_TRUE(got);
  // Just an upper bound is tested, because the system's cap may leave the socket with less than
  // was asked for.
  EXPECT_LE(*got, kSocketBuffer);
}

TEST(ReceiverBind, PortInUseIsAnIoError) {
  auto a = bound();
  // The first receiver stays alive and keeps its port, so binding to the same one must fail and
  // carry the system's own text.
  auto b = Receiver::bind_on(SocketAddr{IpAddr::v4(0, 0, 0, 0), a.port()});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, Error::Kind::Io);
  EXPECT_EQ(b.error().text(), "Address already in use");
}

}  // namespace
}  // namespace transport::recv
