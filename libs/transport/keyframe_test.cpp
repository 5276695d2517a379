/*
 * Checks the receiver's decision functions and its event mapping without a socket or a running
 * stack: instants are passed in as plain values and stack events are built by hand. request_times
 * replays the asking rule over a stretch of time, counting each request as taken. Mapper carries
 * one session, its counters and the emitted events from feed to feed, so the order of the feeds
 * decides the outcome. The last test pins the wording of the error texts.
 */
#include <gtest/gtest.h>

#include "transport/receiver.hpp"

namespace transport::recv {
namespace {

using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;

// VP8 is judged by bit 0 of the first byte alone: 0x50 is even and so a keyframe, while 0x9d and
// 0x31 are odd. For H.264 the low five bits of the byte after a start code count: 0x65 gives 5, an
// IDR slice, but 0x41 gives 1, and 0x67 and 0x68 give 7 and 8, so the scan has to go on past them.
TEST(Keyframe, DetectionPerCodec) {
  struct Case {
    VideoCodec codec;
    Bytes8 frame;
    bool key;
  } cases[] = {
      {VideoCodec::Vp8,
       {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a},
       true},  // frame tag bit 0 clear (RFC 6386)
      {VideoCodec::Vp8, {0x9d, 0x01, 0x2a}, false},
      {VideoCodec::Vp8, {0x31, 0x00}, false},
      {VideoCodec::Vp8, {}, false},
      {VideoCodec::H264, {0, 0, 0, 1, 0x65, 0x88}, true},
      {VideoCodec::H264, {0, 0, 0, 1, 0x41, 0x9a}, false},
      {VideoCodec::H264, {0x65, 0x88}, true},  // bare IDR NAL
      {VideoCodec::H264, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65}, true},
      {VideoCodec::H264, {0, 0, 1, 0x41, 0, 0, 1}, false},  // start code at the very end
      {VideoCodec::H264, {0, 0, 1}, false},
      {VideoCodec::H264, {}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(is_keyframe(c.codec, c.frame), c.key) << c.codec.name() << " " << c.frame.size();
  }
}

// The intervals double from the second request on and stop at 2 s. The counts 40 and UINT32_MAX
// are there because they must meet the cap before they are used as a shift width.
TEST(Keyframe, RequestIntervalBacksOff) {
  struct Case {
    std::uint32_t requests;
    base::Duration interval;
  } cases[] = {{0, 300ms}, {1, 300ms}, {2, 600ms}, {3, 1200ms},
               {4, 2s},    {5, 2s},    {40, 2s},   {UINT32_MAX, 2s}};
  for (auto& c : cases) {
    EXPECT_EQ(request_interval(c.requests), c.interval) << c.requests;
  }
}

// The request pass as the receiver runs it, on a fake clock, with a stack
// that always takes the request.
std::vector<base::Duration> request_times(VideoTrack t, std::size_t index, base::Instant connected,
                                          base::Instant from, base::Duration span) {
  std::vector<base::Duration> out;
  // The step of 10 ms divides the 300, 600, 1200 and 2000 ms intervals evenly, so the expected
  // times can be compared exactly.
  for (auto now = from; now <= from + span; now += 10ms) {
    if (!wants_keyframe(t, index, connected, now)) {
      continue;
    }
    out.push_back(now - from);
    // The track came in by value, so this bookkeeping stays here and the caller's track is
    // unchanged.
    ++t.requests;
    t.last_request = now;
  }
  return out;
}

// Requests fall at 1, 1.3, 1.9, 3.1, 5.1 and 7.1 s, so a span of 8 s holds the six times that the
// five gaps need.
TEST(Keyframe, WaitingTrackZeroAsksOneSecondAfterConnectedThenBacksOff) {
  const base::Instant t0{};
  VideoTrack t{"0", KeyframeState::Waiting, {}, 0};
  EXPECT_FALSE(wants_keyframe(t, 0, std::nullopt, t0 + 5s)) << "not before connected";
  auto times = request_times(t, 0, t0, t0, 8s);
  ASSERT_GE(times.size(), 6u);
  EXPECT_EQ(times[0], 1s);
  std::vector<base::Duration> gaps;
  for (std::size_t i = 1; i < 6; ++i) {
    gaps.push_back(times[i] - times[i - 1]);
  }
  EXPECT_EQ(gaps, (std::vector<base::Duration>{300ms, 600ms, 1200ms, 2s, 2s}));
}

// A waiting track other than 0 stays silent however long it waits. One that needs a keyframe asks
// at 0, 300 and 900 ms; the next time would be 2100 ms, outside the span of 2 s.
TEST(Keyframe, OtherTracksAskOnlyOnceTheyNeedAKeyframe) {
  const base::Instant t0{};
  VideoTrack waiting{"1", KeyframeState::Waiting, {}, 0};
  EXPECT_TRUE(request_times(waiting, 1, t0, t0, 5s).empty());
  VideoTrack need{"1", KeyframeState::NeedKeyframe, {}, 0};
  auto times = request_times(need, 1, t0, t0 + 100ms, 2s);
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(times[0], 0ms) << "asks at once";
  EXPECT_EQ(times[1], 300ms);
  EXPECT_EQ(times[2], 900ms);
  VideoTrack flowing{"0", KeyframeState::Flowing, {}, 0};
  EXPECT_TRUE(request_times(flowing, 0, t0, t0, 5s).empty());
  // A clock that went backwards counts as no time passed.
  VideoTrack back{"0", KeyframeState::NeedKeyframe, t0 + 10s, 1};
  // The last request lies 5 s ahead of now, so the time passed is zero, which is less than the 300
  // ms due after one request.
  EXPECT_FALSE(wants_keyframe(back, 0, t0, t0 + 5s));
}

// --- event mapping -----------------------------------------------------------

rtc::Event media(std::string mid, Bytes8 bytes, bool contiguous = true) {
  rtc::MediaData m;
  m.mid = std::move(mid);
  m.contiguous = contiguous;
  m.rtp_time = 960;
  m.data = std::make_shared<const Bytes8>(std::move(bytes));
  return m;
}

// Session, counters and output live as long as the Mapper, so one feed sees the track states and
// the channel that earlier feeds left behind. Each event arrives at the same instant, 7 s.
struct Mapper {
  Session s;
  Counters c;
  std::vector<RecvEvent> out;
  Mapper() {
    s.codec = VideoCodec::Vp8;
    s.video = {{"v0", KeyframeState::Waiting, {}, 0}, {"v1", KeyframeState::Waiting, {}, 0}};
    s.audio_mid = "a";
  }
  void feed(rtc::Event e) { map_event(s, c, std::move(e), base::Instant{} + 7s, out); }
  std::vector<std::string> kinds() const {
    // Indexed by the position of the alternative in RecvEvent's variant, so this list must keep
    // the variant's order.
    static const char* names[] = {"Connected",   "Video",       "Audio",        "Disconnected",
                                  "ChannelOpen", "ChannelText", "ChannelClosed"};
    std::vector<std::string> k;
    for (auto& e : out) {
      k.push_back(names[e.value.index()]);
    }
    return k;
  }
};

TEST(EventMapping, VideoIsGatedOnKeyframes) {
  Mapper m;
  const Bytes8 delta = {0x31}, key = {0x50};
  m.feed(media("v0", delta));  // before any keyframe: skipped
  EXPECT_EQ(m.s.video[0].state, KeyframeState::NeedKeyframe);
  m.feed(media("v0", key));
  m.feed(media("v0", delta));
  EXPECT_EQ(m.s.video[0].state, KeyframeState::Flowing);
  // The gap is noticed before the frame is passed on, so this delta frame is itself skipped and
  // not delivered.
  m.feed(media("v0", delta, false));  // loss on a flowing track
  EXPECT_EQ(m.s.video[0].state, KeyframeState::NeedKeyframe);
  m.feed(media("v0", delta));
  // A gap before the first keyframe costs nothing, because this keyframe starts a new picture
  // chain on its own.
  m.feed(media("v1", key, false));  // not flowing yet: no loss counted
  m.feed(media("zz", key));
  m.feed(media("a", {1, 2}));
  EXPECT_EQ(m.kinds(), (std::vector<std::string>{"Video", "Video", "Video", "Audio"}));
  // Six frames belong to a known video track, the one for "zz" does not count. One gap was met
  // while flowing, three delta frames were skipped, and one audio packet came in.
  EXPECT_EQ(m.c, (Counters{6, 1, 3, 0, 0, 1}));
  auto& v = std::get<RecvEvent::Video>(m.out[2].value);
  EXPECT_EQ(v.track, 1u);
  EXPECT_TRUE(v.keyframe);
  EXPECT_EQ(std::get<RecvEvent::Audio>(m.out[3].value).rtp_time, 960u);
}

// Channel 1 is the first one labelled "control", so channels 3 and 5 and their texts leave no
// trace. Of the messages on channel 1, the binary one and the one that is not valid UTF-8 are
// dropped.
TEST(EventMapping, OnlyTheFirstControlChannelAndItsTextCount) {
  Mapper m;
  auto text = [](std::uint16_t id, std::string s, bool binary = false) {
    return rtc::Event(sctp::ChannelData{id, binary, Bytes8(s.begin(), s.end())});
  };
  m.feed(rtc::Connected{});
  EXPECT_EQ(m.s.connected_at, base::Instant{} + 7s);
  m.feed(sctp::ChannelOpen{3, "other"});
  m.feed(text(3, "ignored"));
  m.feed(sctp::ChannelOpen{1, "control"});
  m.feed(sctp::ChannelOpen{5, "control"});  // a second one is not taken
  m.feed(text(5, "ignored"));
  m.feed(text(1, "hello"));
  m.feed(text(1, "binary", true));
  m.feed(text(1, "\xff\xfe"));
  m.feed(rtc::IceStateChanged{rtc::IceState::Checking});
  m.feed(rtc::IceStateChanged{rtc::IceState::Disconnected});
  // Closing a channel that was not taken must neither emit an event nor forget channel 1.
  m.feed(sctp::ChannelClosed{3});
  m.feed(sctp::ChannelClosed{1});
  EXPECT_EQ(m.kinds(), (std::vector<std::string>{"Connected", "ChannelOpen", "ChannelText",
                                                 "Disconnected", "ChannelClosed"}));
  EXPECT_EQ(std::get<RecvEvent::ChannelText>(m.out[2].value).text, "hello");
  EXPECT_FALSE(m.s.channel);
}

// Offered names are stored as written and lowered when the text is made, so H264 reads as h264.
// Both lists say "none" when they are empty.
TEST(Errors, DisplayTexts) {
  struct Case {
    Error e;
    std::string text;
  } cases[] = {
      {Error::no_common_format({"H264", "VP9"}, {VideoCodec::Vp8}),
       "no video format in common: the sender offers h264, vp9, the room accepts vp8"},
      {Error::no_common_format({}, {}),
       "no video format in common: the sender offers none, the room accepts none"},
      {Error::sdp("SDP parse: line 1: empty description"),
       "SDP: SDP parse: line 1: empty description"},
      {Error::webrtc("ICE bad candidate: invalid ip 0.0.0.0"),
       "WebRTC: ICE bad candidate: invalid ip 0.0.0.0"},
      {Error::io(std::error_code(EADDRINUSE, std::system_category())), "Address already in use"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
  }
}

}  // namespace
}  // namespace transport::recv
