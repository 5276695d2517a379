#include "server/media/thread.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "codec/testing/tone.hpp"
#include "server/audio/testing/no_thread.hpp"
#include "server/audio/testing/slow_open.hpp"
#include "server/media/testing/bounded.hpp"
#include "server/media/testing/fakes.hpp"
#include "server/playout/testing/probe.hpp"
#include "transport/rtc/dtls.hpp"
#include "transport/rtc/sdp.hpp"
#include "transport/rtc/stun.hpp"
#include "transport/sctp/association.hpp"

namespace server::media {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using transport::recv::RecvEvent;

const VideoCodec kVp8[] = {VideoCodec::Vp8};

// A media thread driven by hand: real receiver on loopback, fake decoders,
// fake clock, lines and redraws recorded. An audio output opens at once,
// within the packet that asks for it; `adjust` may change that and the rest.
struct Rig {
  base::FakeClock clock;
  base::testing::LogCapture log;
  int redraws = 0;
  testing::DecoderMaker decoders;
  std::shared_ptr<playout::State> state = std::make_shared<playout::State>();
  Shared shared{std::make_shared<Latest>(), std::make_shared<Notifier>([this] {
                  ++redraws;
                  return true;
                }),
                std::make_shared<audio::Volume>(100), std::make_shared<std::atomic<bool>>(false)};
  std::unique_ptr<Thread> thread;

  explicit Rig(std::optional<VideoCodec> failing = std::nullopt,
               const std::function<void(ThreadDeps&)>& adjust = {}) {
    decoders.failing = failing;
    auto r = transport::recv::Receiver::bind_on(
        transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(127, 0, 0, 1), 0}, clock);
    EXPECT_TRUE(r);
    log.clear();  // binding may warn of a small receive buffer: not the thread's line
    ThreadDeps deps;
    deps.clock = &clock;
    deps.create_decoder = decoders.factory();
    deps.convert = testing::fake_convert();
    deps.open_audio = testing::silent_output();
    deps.audio_thread = audio::testing::no_thread();
    if (adjust) {
      adjust(deps);
    }
    thread =
        std::make_unique<Thread>(std::move(*r), playout::Playout(state), shared, std::move(deps));
  }

  // Sends an offer; the reply as the control server would see it.
  std::optional<OfferReply> offer(const std::string& sdp,
                                  std::vector<VideoCodec> codecs = {VideoCodec::Vp8}) {
    auto [tx, rx] = async::oneshot<OfferReply>();
    thread->command(Cmd{Cmd::Offer{sdp, std::move(codecs), std::move(tx),
                                   boost::asio::ip::make_address("127.0.0.1")}});
    std::optional<OfferReply> out;
    rx.poll(out);
    return out;
  }

  void video(std::size_t track, std::vector<std::uint8_t> bytes,
             std::optional<base::WallTime> capture = std::nullopt) {
    thread->handle(RecvEvent{RecvEvent::Video{
        capture, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), track, true,
        0}});
  }

  void audio(const std::vector<std::uint8_t>& packet, std::uint64_t rtp_time,
             std::optional<base::WallTime> capture = std::nullopt) {
    thread->handle(RecvEvent{RecvEvent::Audio{
        std::make_shared<const std::vector<std::uint8_t>>(packet), rtp_time, capture}});
  }
};

TEST(MediaThread, AnswersAnOfferAndSaysWhatItReceives) {
  struct Case {
    int videos;
    bool audio;
    int decoders;
    std::string tail;
  } cases[] = {
      {1, false, 1, ""},
      {1, true, 1, " with audio"},
      {2, true, 2, " (main and video-region tracks) with audio"},
      {3, false, 2, " (main and video-region tracks)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.videos);
    Rig r;
    auto reply = r.offer(testing::offer(c.videos, c.audio));
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no reply");
    EXPECT_THAT(**reply, HasSubstr("a=fingerprint:"));
    EXPECT_EQ(*r.decoders.made, c.decoders);
    const auto port = r.thread->receiver().port();
    EXPECT_THAT(r.log.lines(),
                ElementsAre("media: receiving vp8 on 127.0.0.1:" + std::to_string(port) + c.tail));
    EXPECT_TRUE(r.thread->has_session());
    EXPECT_EQ(r.redraws, 0);
  }
}

TEST(MediaThread, RefusesAnOfferItCantTakeAndKeepsTheRunningSession) {
  Rig r;
  ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
  r.log.clear();
  auto reply = r.offer(testing::offer(1, false, "VP9"));
  ASSERT_TRUE(reply);
  const std::string text = "no video format in common: the sender offers vp9, the room accepts vp8";
  EXPECT_EQ(*reply, std::unexpected(control::Error{control::Error::Kind::MediaRefused, text}));
  EXPECT_THAT(r.log.lines(), ElementsAre("media: offer refused: " + text));
  EXPECT_TRUE(r.thread->has_session());
}

TEST(MediaThread, ADecoderThatCantBeMadeEndsTheNewSession) {
  Rig r(VideoCodec::Vp8);
  auto reply = r.offer(testing::offer(1, false));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().text(), "vp8 dec_init: out of memory");
  EXPECT_THAT(r.log.lines(), ElementsAre("media: offer refused: vp8 dec_init: out of memory"));
  EXPECT_FALSE(r.thread->has_session());
  EXPECT_EQ(r.redraws, 1);  // the new session ended through `end`
}

TEST(MediaThread, DecodesConvertsAndQueuesFramesForPlayout) {
  Rig r;
  ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
  r.log.clear();
  r.video(0, {4, 3}, r.clock.wall() - 20ms);
  r.video(0, {4, 3});
  r.video(0, {5, 3});  // new size: said once
  r.video(0, {5, 3});
  r.video(0, {0});       // no picture
  r.video(1, {4, 3});    // no decoder for track 1: dropped silently
  r.video(0, {254, 1});  // conversion fails
  r.video(0, {});        // decode error
  EXPECT_THAT(r.log.lines(),
              ElementsAre("media: frame size now 10x6", "media: frame size now 508x2",
                          "media: color conversion failed: too wide",
                          "media: decode error (track 0): vp8 decode: empty frame"));
  EXPECT_EQ(playout::testing::Probe::queued(*r.state, media::Track::Main), 4u);
  EXPECT_EQ(playout::testing::Probe::queued(*r.state, media::Track::Region), 0u);
  auto turn = r.state->release_due(r.clock.now() + 1s, *r.shared.latest);
  EXPECT_TRUE(turn.redraw);
  r.shared.latest->read([](const Pictures& p) {
    EXPECT_EQ(p.main.width, 10u);
    EXPECT_EQ(p.main.pixels.size(), 10u * 6 * 4);
    EXPECT_EQ(p.main.pixels[0], 10);
  });
}

// A window slower than the stream: one draw, held on a latch, lasts ten
// seconds of 60 fps video. Meanwhile the media thread takes every frame at the
// stream's rate and the playout releases each on time, dropping none; the next
// draw shows the newest due picture, not one still waiting for its instant.
TEST(MediaThread, ASlowWindowHoldsUpNeitherIntakeNorPlayout) {
  Rig r;
  ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
  Latest& latest = *r.shared.latest;
  const auto turn = [&] { return r.state->release_due(r.clock.now(), latest); };
  r.video(0, {4, 3});
  turn();
  r.clock.advance(10s);
  r.thread->maybe_print_stats();  // a fresh period from here
  r.log.clear();

  std::latch drawing(1);
  std::latch drawn(1);
  std::uint64_t stalled = 0;
  std::thread window([&] {
    latest.read([&](const Pictures& p) {
      stalled = p.main.serial;
      drawing.count_down();
      drawn.wait();
    });
  });
  drawing.wait();
  constexpr int kFrames = 600;
  const bool in_time = testing::ends_in_time(
      [&] {
        for (int i = 1; i <= kFrames; ++i) {
          r.clock.advance(std::chrono::nanoseconds(16'666'667));
          r.video(0, {std::uint8_t(i == kFrames ? 5 : 4), 3});
          EXPECT_TRUE(turn().redraw) << i;
        }
        r.thread->maybe_print_stats();
        r.video(0, {6, 3}, r.clock.wall());  // due 5 ms from now
        turn();
      },
      [&] { drawn.count_down(); });
  if (in_time) {
    drawn.count_down();
  }
  window.join();
  ASSERT_TRUE(in_time) << "the frames waited for the window's draw";
  const auto lines = r.log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("media stats: 10x6 fps=60.0 "));
  EXPECT_THAT(lines[1], HasSubstr(" dropped=0"));
  EXPECT_EQ(lines[2], "media: frame size now 12x6");
  EXPECT_EQ(stalled, 1u);

  latest.read([&](const Pictures& p) {
    EXPECT_EQ(p.main.serial, 1u + kFrames);
    EXPECT_EQ(p.main.width, 10u);
    EXPECT_EQ(p.main.pixels[0], 10);
  });
  r.clock.advance(5ms);
  turn();
  latest.read([&](const Pictures& p) { EXPECT_EQ(p.main.width, 12u); });
}

TEST(MediaThread, VideoRegionChangesAreSaidOnceAndRedrawn) {
  Rig r;
  r.thread->command(Cmd{Cmd::VideoRegion{Region{10, 20, 300, 200}}});
  r.thread->command(Cmd{Cmd::VideoRegion{Region{10, 20, 300, 200}}});
  r.thread->command(Cmd{Cmd::VideoRegion{std::nullopt}});
  r.thread->command(Cmd{Cmd::VideoRegion{std::nullopt}});
  EXPECT_THAT(r.log.lines(),
              ElementsAre("media: video region 300x200 at (10, 20)", "media: video region off"));
  EXPECT_EQ(r.redraws, 2);
}

TEST(MediaThread, AudioOffDropsPacketsUntilTurnedOnOrANewOffer) {
  Rig r;
  ASSERT_TRUE(r.offer(testing::offer(1, true)).value());
  auto packets = codec_opus::testing::tone_packets(960, 4);
  auto packet = [&](int i) {
    r.thread->handle(RecvEvent{
        RecvEvent::Audio{std::make_shared<const std::vector<std::uint8_t>>(packets[std::size_t(i)]),
                         std::uint64_t(960 * i), std::nullopt}});
  };
  r.thread->command(Cmd{Cmd::Audio{false}});
  packet(0);
  EXPECT_THAT(r.log.lines(), ::testing::Contains("media: presenter audio off"));
  EXPECT_THAT(r.log.lines(), ::testing::Not(::testing::Contains(HasSubstr("audio out on"))));
  r.thread->command(Cmd{Cmd::Audio{true}});
  packet(1);
  EXPECT_THAT(r.log.lines(), ::testing::Contains("media: audio out on Test (2 ch, 48000 Hz)"));
  r.thread->command(Cmd{Cmd::Audio{false}});
  EXPECT_FALSE(r.thread->audio_on());
  ASSERT_TRUE(r.offer(testing::offer(1, true)).value());
  EXPECT_TRUE(r.thread->audio_on());
}

TEST(MediaThread, StopEndsTheSessionEmptiesLatestAndRedraws) {
  Rig r;
  r.thread->command(Cmd{Cmd::Stop{}});  // no session: nothing to say or draw
  EXPECT_THAT(r.log.lines(), IsEmpty());
  EXPECT_EQ(r.redraws, 0);

  ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
  r.video(0, {4, 3});
  r.state->release_due(r.clock.now() + 1s, *r.shared.latest);
  r.video(0, {4, 3}, r.clock.wall());
  r.thread->command(Cmd{Cmd::VideoRegion{Region{1, 1, 1, 1}}});
  const int before = r.redraws;
  r.thread->command(Cmd{Cmd::Stop{}});
  EXPECT_FALSE(r.thread->has_session());
  EXPECT_EQ(r.redraws, before + 1);
  EXPECT_EQ(playout::testing::Probe::queued(*r.state, media::Track::Main), 0u);
  r.shared.latest->read([](const Pictures& p) {
    EXPECT_EQ(p.main.serial, 0u);
    EXPECT_TRUE(p.main.pixels.empty());
    EXPECT_FALSE(p.rect);
  });
}

// The thread's life ends at a stop request, whether it waits for a command
// or receives a session; a session ends as on Stop: its last period said,
// Latest emptied and a redraw asked for.
TEST(MediaThread, RunEndsAtAStopRequest) {
  for (const bool in_session : {false, true}) {
    SCOPED_TRACE(in_session);
    Rig r;
    auto [tx, rx] = async::channel<Cmd>();
    if (in_session) {
      ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
      r.video(0, {4, 3});
      r.clock.advance(4s);
    }
    const int redraws = r.redraws;
    std::stop_source stop;
    // A Stop command and the channel's close end a run deaf to the request,
    // so a fault fails here instead of hanging.
    const bool in_time = testing::ends_in_time(
        [&] {
          std::jthread asker([&] { stop.request_stop(); });
          r.thread->run(rx, stop.get_token());
        },
        [&] {
          tx.try_send(Cmd{Cmd::Stop{}});
          tx.reset();
        });
    EXPECT_TRUE(in_time) << "the media thread went on";
    EXPECT_FALSE(r.thread->has_session());
    if (in_session) {
      EXPECT_EQ(r.redraws, redraws + 1);
      r.shared.latest->read([](const Pictures& p) { EXPECT_EQ(p.main.serial, 0u); });
      EXPECT_THAT(r.log.lines(), Contains(StartsWith("media stats: 8x6 ")));
    } else {
      EXPECT_THAT(r.log.lines(), IsEmpty());
    }
  }
}

TEST(MediaThread, DataChannelEventsReachTheBrowserLink) {
  Rig r;
  auto [events_tx, events_rx] = async::channel<control::server::browser::ChannelEvent>();
  auto [out_tx, out_rx] = async::channel<std::string>();
  r.thread->handle(RecvEvent{RecvEvent::ChannelOpen{}});  // nobody to take it yet
  r.thread->command(Cmd{Cmd::DataChannel{{std::move(events_tx), std::move(out_rx)}}});
  r.thread->handle(RecvEvent{RecvEvent::ChannelOpen{}});
  r.thread->handle(RecvEvent{RecvEvent::ChannelText{"{\"type\":\"heartbeat\"}"}});
  r.thread->handle(RecvEvent{RecvEvent::ChannelClosed{}});
  using Kind = control::server::browser::ChannelKind;
  std::vector<std::pair<Kind, std::string>> got;
  while (auto e = events_rx.try_receive()) {
    got.emplace_back(e->kind, e->text);
  }
  EXPECT_THAT(got, ElementsAre(std::pair{Kind::Opened, std::string()},
                               std::pair{Kind::Text, std::string("{\"type\":\"heartbeat\"}")},
                               std::pair{Kind::Closed, std::string()}));
  r.thread->command(Cmd{Cmd::Stop{}});
  EXPECT_TRUE(events_rx.closed()) << "ending the media session releases the bridge";
}

// The far end of a data channel as a browser has it, on its own loopback
// socket: an ICE check, DTLS in the client role and SCTP inside it.
struct ChannelPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  transport::rtc::SocketAddr to;
  std::shared_ptr<const transport::rtc::Certificate> cert =
      *transport::rtc::Certificate::generate();
  std::unique_ptr<transport::rtc::DtlsServer> dtls;
  std::unique_ptr<transport::sctp::Association> sctp = *transport::sctp::Association::create(
      transport::sctp::kDefaultPort, transport::sctp::kDefaultPort, 0);
  bool open = false;
  std::vector<std::string> texts;  // what arrived on the channel

  explicit ChannelPeer(std::uint16_t port) : to{transport::rtc::IpAddr::v4(127, 0, 0, 1), port} {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 2000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ChannelPeer() { ::close(fd); }

  // One video section and the data channel's, under this peer's certificate.
  std::string offer() const {
    const std::string common =
        "c=IN IP4 127.0.0.1\r\na=ice-ufrag:theU\r\na=ice-pwd:thepasswordthepassword12\r\n"
        "a=fingerprint:sha-256 " +
        cert->fingerprint_sha256() + "\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
           common +
           "a=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
           "a=ssrc:1000 cname:x\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
           common + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  }

  // Checks in with the answer's credentials and starts the DTLS handshake.
  void start(const std::string& answer) {
    const auto attr = [&](const std::string& name) {
      const auto at = answer.find("a=" + name + ":") + name.size() + 3;
      return answer.substr(at, answer.find("\r\n", at) - at);
    };
    send(transport::rtc::stun::binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                               attr("ice-ufrag") + ":theU", attr("ice-pwd"), true));
    auto ours = transport::rtc::sdp::parse_offer(answer);
    ASSERT_TRUE(ours);
    dtls = std::move(*transport::rtc::DtlsServer::create(cert, ours->media[0].fingerprints, true));
  }

  void send(std::span<const std::uint8_t> b) const {
    sockaddr_storage ss;
    const auto len = to.to_sockaddr(ss);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  // Sends what DTLS and SCTP have for the room, then takes in what came.
  void exchange() {
    if (dtls->connected()) {
      while (auto p = sctp->poll_transmit()) {
        dtls->write(*p);
      }
    }
    while (auto d = dtls->poll_datagram()) {
      send(*d);
    }
    std::vector<std::uint8_t> b(2048);
    for (;;) {
      const auto n = ::recv(fd, b.data(), b.size(), 0);
      if (n < 0) {
        break;
      }
      if (n > 0 && b[0] >= 20 && b[0] <= 63) {  // DTLS; STUN answers are left aside
        dtls->handle_datagram(std::span(b.data(), std::size_t(n)));
      }
    }
    while (auto app = dtls->poll_app_data()) {
      sctp->handle_packet(*app);
    }
    while (auto ev = sctp->poll_event()) {
      if (std::holds_alternative<transport::sctp::ChannelOpen>(*ev)) {
        open = true;
      } else if (auto* d = std::get_if<transport::sctp::ChannelData>(&*ev)) {
        texts.emplace_back(d->data.begin(), d->data.end());
      }
    }
  }
};

// Texts the browser link handed over before the stop still go out on the
// channel: they are a browser presenter's last words (an Error, the Bye).
TEST(MediaThread, StopSendsTheTextsHandedOverBeforeIt) {
  Rig r;
  ChannelPeer peer(r.thread->receiver().port());
  auto reply = r.offer(peer.offer());
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no reply");
  auto [events_tx, events_rx] = async::channel<control::server::browser::ChannelEvent>();
  auto [out_tx, out_rx] = async::channel<std::string>();
  r.thread->command(Cmd{Cmd::DataChannel{{std::move(events_tx), std::move(out_rx)}}});
  peer.start(**reply);
  ASSERT_TRUE(peer.dtls);

  // Turns the room's side by hand, as its loop does, until `done`.
  std::vector<RecvEvent> events;
  const auto turn_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      peer.exchange();
      events.clear();
      if (!r.thread->has_session() || !r.thread->receiver().poll(2ms, events)) {
        continue;
      }
      for (auto& e : events) {
        r.thread->handle(std::move(e));
      }
    }
    return done();
  };
  ASSERT_TRUE(turn_until([&] { return peer.dtls->connected() && peer.sctp->established(); }));
  ASSERT_TRUE(peer.sctp->open_channel(0, "control"));
  std::optional<control::server::browser::ChannelEvent> opened;
  ASSERT_TRUE(turn_until([&] {
    if (!opened) {
      opened = events_rx.try_receive();
    }
    return peer.open && opened;
  }));
  EXPECT_EQ(opened->kind, control::server::browser::ChannelKind::Opened);

  (void)out_tx.try_send(
      R"({"type":"error","code":"other","message":"The offer failed its check."})");
  (void)out_tx.try_send(R"({"type":"bye"})");
  r.thread->command(Cmd{Cmd::Stop{}});
  EXPECT_FALSE(r.thread->has_session());
  EXPECT_TRUE(turn_until([&] { return peer.texts.size() == 2; }));
  EXPECT_THAT(
      peer.texts,
      ElementsAre(R"({"type":"error","code":"other","message":"The offer failed its check."})",
                  R"({"type":"bye"})"));
  EXPECT_TRUE(events_rx.closed()) << "the bridge goes with the session";
}

TEST(MediaThread, PrintsTheStatisticsLineEveryTenSeconds) {
  Rig r;
  ASSERT_TRUE(r.offer(testing::offer(1, false)).value());
  r.log.clear();
  r.video(0, {4, 3}, r.clock.wall() - 30ms);
  r.clock.advance(9s);
  r.thread->maybe_print_stats();
  EXPECT_THAT(r.log.lines(), IsEmpty());
  r.clock.advance(1s);
  r.thread->maybe_print_stats();
  ASSERT_EQ(r.log.lines().size(), 1u);
  EXPECT_EQ(r.log.lines()[0],
            "media stats: 8x6 fps=0.1 decode avg=0.0ms frames-in=0 lost=0 skipped=0 "
            "keyframe-requests=0 retransmits-in=0 capture->decode median=30ms max=30ms (includes "
            "clock offset across PCs) playout=5ms late=0 dropped=0");
  r.clock.advance(10s);
  r.thread->maybe_print_stats();
  const auto lines = r.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("media stats: 8x6 fps=0.0 "));
  EXPECT_THAT(lines[1], HasSubstr("median=NaNms max=NaNms"));
}

// A room without a sound device, where each try to open one takes its time
// and fails (SDL waits for a thread of its own as it gives up). Video at 30
// frames a second reaches the playout meanwhile, frame by frame and never
// more than 50 ms apart, all while the open still runs; a retry that falls
// due meanwhile starts no second open, and a later packet says how it went.
TEST(MediaThread, VideoNeverWaitsForTheAudioOutput) {
  audio::testing::SlowOpen slow;
  Rig r(std::nullopt, [&](ThreadDeps& d) {
    d.open_audio = slow.opener();
    d.audio_thread = {};  // a thread of its own, as in the program
  });
  ASSERT_TRUE(r.offer(testing::offer(1, true)).value());
  r.log.clear();
  const auto packets = codec_opus::testing::tone_packets(960, 1);
  std::uint64_t rtp = 0;
  r.audio(packets[0], rtp);
  ASSERT_TRUE(slow.wait_started());

  constexpr int kFrames = 90;  // 3 s
  int shown = 0;
  base::Instant next_audio = r.clock.now() + 20ms;
  base::Instant last_shown = r.clock.now();
  base::Duration longest_gap{};
  for (int i = 1; i <= kFrames; ++i) {
    r.clock.advance(std::chrono::nanoseconds(33'333'333));
    for (; next_audio <= r.clock.now(); next_audio += 20ms) {
      r.audio(packets[0], rtp += 960);
    }
    r.video(0, {4, 3});
    if (r.state->release_due(r.clock.now(), *r.shared.latest).redraw) {
      ++shown;
      longest_gap = std::max(longest_gap, r.clock.now() - last_shown);
      last_shown = r.clock.now();
    }
  }
  EXPECT_FALSE(slow.gave_up()) << "the media thread waited for the audio output to open";
  EXPECT_EQ(slow.started(), 1);
  EXPECT_EQ(shown, kFrames);
  EXPECT_LE(longest_gap, 50ms);
  EXPECT_EQ(r.state->take_dropped(), 0u);
  EXPECT_THAT(r.log.lines(), IsEmpty());

  slow.release();
  ASSERT_TRUE(audio::testing::eventually([&] {
    r.audio(packets[0], rtp += 960);
    return !r.log.lines().empty();
  }));
  EXPECT_THAT(r.log.lines(), ElementsAre("media: no audio output: no output device"));
}

// A session that ends between two statistics lines still has its last period
// said, once, with what it counted (the audio part too): at a stop, and when
// a new offer whose decoder can't be made ends it.
TEST(MediaThread, TheLastPeriodOfASessionIsPrintedWhenItEnds) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
  } cases[] = {
      {"stop", [](Rig& r) { r.thread->command(Cmd{Cmd::Stop{}}); }},
      {"offer without a decoder",
       [](Rig& r) {
         auto reply = r.offer(testing::offer(1, true, "H264"), {VideoCodec::H264});
         ASSERT_TRUE(reply);
         EXPECT_FALSE(*reply);
       }},
  };
  const auto packets = codec_opus::testing::tone_packets(960, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(VideoCodec::H264);
    const auto stats_lines = [&] {
      std::vector<std::string> out;
      for (const auto& l : r.log.lines()) {
        if (l.starts_with("media stats: ")) {
          out.push_back(l);
        }
      }
      return out;
    };
    ASSERT_TRUE(r.offer(testing::offer(1, true)).value());
    r.video(0, {4, 3});
    r.clock.advance(10s);
    r.thread->maybe_print_stats();
    ASSERT_EQ(stats_lines().size(), 1u);

    r.video(0, {4, 3}, r.clock.wall() - 20ms);
    r.video(0, {5, 3});
    for (std::uint64_t i = 0; i < 3; ++i) {
      r.audio(packets[i], 960 * i);
    }
    r.clock.advance(4s);
    c.end(r);
    EXPECT_FALSE(r.thread->has_session());
    r.clock.advance(10s);
    r.thread->maybe_print_stats();  // the period went with the session
    r.thread->command(Cmd{Cmd::Stop{}});
    const auto lines = stats_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "media stats: 10x6 fps=0.5 decode avg=0.0ms frames-in=0 lost=0 skipped=0 "
              "keyframe-requests=0 retransmits-in=0 capture->decode median=20ms max=20ms "
              "(includes clock offset across PCs) playout=5ms late=0 dropped=0; audio packets=3 "
              "concealed=0 recovered=0 trimmed=0 dropouts=0 buffer=60ms capture->play "
              "median=NaNms");
  }
}

}  // namespace
}  // namespace server::media
