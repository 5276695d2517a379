#include "transport/sctp/association.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using transport::sctp::Association;
using transport::sctp::ChannelClosed;
using transport::sctp::ChannelData;
using transport::sctp::ChannelEvent;
using transport::sctp::ChannelOpen;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One clock for the whole program: usrsctp's timers are process-wide.
base::Instant& now() {
  static base::Instant t = std::chrono::steady_clock::now();
  return t;
}

std::unique_ptr<Association> make(std::size_t max_message_size = 65536) {
  auto a = Association::create(transport::sctp::kDefaultPort, transport::sctp::kDefaultPort,
                               max_message_size);
  EXPECT_TRUE(a.has_value()) << a.error();
  return a ? std::move(*a) : nullptr;
}

// Our end ("ours", as the receiver uses it) and a far end ("peer", standing in
// for a browser), wired back to back through in-memory queues.
struct Pair {
  std::unique_ptr<Association> ours = make();
  std::unique_ptr<Association> peer = make(0);
  std::vector<ChannelEvent> ours_events, peer_events;
  // Return true to lose a packet; `to_ours` tells its direction.
  std::function<bool(bool to_ours, const Bytes&)> drop;
  int ticks = 0;

  // Moves packets both ways until both queues are empty.
  void exchange() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      if (ours) {
        while (auto p = ours->poll_transmit()) {
          moved = true;
          if (peer && !(drop && drop(false, *p))) {
            peer->handle_packet(*p);
          }
        }
      }
      if (peer) {
        while (auto p = peer->poll_transmit()) {
          moved = true;
          if (ours && !(drop && drop(true, *p))) {
            ours->handle_packet(*p);
          }
        }
      }
      if (!moved) {
        return;
      }
    }
    FAIL() << "packets never stopped";
  }

  void collect() {
    if (ours) {
      while (auto ev = ours->poll_event()) {
        ours_events.push_back(std::move(*ev));
      }
    }
    if (peer) {
      while (auto ev = peer->poll_event()) {
        peer_events.push_back(std::move(*ev));
      }
    }
  }

  bool real_time = false;  // usrsctp resends only what was sent an RTT ago by the system clock

  void tick(base::Duration d) {
    if (real_time) {
      std::this_thread::sleep_for(2ms);
    }
    now() += d;
    ++ticks;
    if (ours) {
      ours->handle_timeout(now());
    }
    if (peer) {
      peer->handle_timeout(now());
    }
  }

  // Exchanges, collects and lets time pass in `step`s until `done` holds.
  bool run_until(const std::function<bool()>& done, base::Duration limit = 30s,
                 base::Duration step = 10ms) {
    for (base::Duration spent{}; spent <= limit; spent += step) {
      exchange();
      collect();
      if (done()) {
        return true;
      }
      tick(step);
    }
    return false;
  }

  bool establish() {
    return run_until([&] { return ours->established() && peer->established(); });
  }

  // The peer opens a channel the way a browser does; both ends see it open.
  bool open(std::uint16_t id, std::string_view label) {
    if (!peer->open_channel(id, label)) {
      return false;
    }
    const auto want = ChannelEvent{ChannelOpen{id, std::string(label)}};
    return run_until([&] { return has(ours_events, want) && has(peer_events, want); });
  }

  static bool has(const std::vector<ChannelEvent>& evs, const ChannelEvent& ev) {
    return std::find(evs.begin(), evs.end(), ev) != evs.end();
  }
};

std::vector<ChannelData> data_of(const std::vector<ChannelEvent>& evs) {
  std::vector<ChannelData> out;
  for (const auto& ev : evs) {
    if (auto* d = std::get_if<ChannelData>(&ev)) {
      out.push_back(*d);
    }
  }
  return out;
}

TEST(Association, OpensAChannelTheWayABrowserDoes) {
  Pair p;
  EXPECT_FALSE(p.ours->established());
  EXPECT_FALSE(p.ours->is_open(0));
  ASSERT_TRUE(p.establish());
  EXPECT_FALSE(p.ours->is_open(0));
  ASSERT_TRUE(p.open(0, "control"));
  EXPECT_TRUE(p.ours->is_open(0));
  EXPECT_TRUE(p.peer->is_open(0));
  EXPECT_FALSE(p.ours->is_open(2));
  ASSERT_TRUE(p.open(2, "other"));
  EXPECT_EQ(p.ours_events,
            (std::vector<ChannelEvent>{ChannelOpen{0, "control"}, ChannelOpen{2, "other"}}));
}

TEST(Association, AcceptsThePeersInitWhenItsOwnIsLost) {
  // Our INIT goes out before DTLS is up and may be lost, and some peers ignore
  // it anyway; theirs alone must bring the association up, without any timer.
  Pair p;
  bool first = true;
  p.drop = [&](bool to_ours, const Bytes&) {
    const bool lose = !to_ours && first;
    if (!to_ours) {
      first = false;
    }
    return lose;
  };
  p.exchange();
  EXPECT_TRUE(p.ours->established());
  EXPECT_TRUE(p.peer->established());
}

TEST(Association, CarriesTextAndBinaryBothWays) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  const ChannelData cases[] = {
      {0, false, bytes("{\"type\":\"heartbeat\"}")},
      {0, true, Bytes{0x00, 0xff, 0x10}},
      {0, false, {}},  // empty text and empty binary have PPIDs of their own
      {0, true, {}},
      {0, false, bytes("h\xc3\xa9")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(p.peer->send(0, c.data, c.binary));
    ASSERT_TRUE(p.ours->send(0, c.data, c.binary));
  }
  ASSERT_TRUE(p.run_until([&] {
    return data_of(p.ours_events).size() == std::size(cases) &&
           data_of(p.peer_events).size() == std::size(cases);
  }));
  const std::vector<ChannelData> want(std::begin(cases), std::end(cases));
  EXPECT_EQ(data_of(p.ours_events), want);
  EXPECT_EQ(data_of(p.peer_events), want);
}

TEST(Association, RefusesSendsItCannotMake) {
  Pair p;
  p.ours = make(1000);
  EXPECT_FALSE(p.ours->send(0, bytes("early"), false));  // not established
  ASSERT_TRUE(p.establish());
  EXPECT_FALSE(p.ours->send(0, bytes("no channel"), false));
  ASSERT_TRUE(p.open(0, "control"));
  EXPECT_TRUE(p.ours->send(0, Bytes(1000, 'a'), false));
  EXPECT_FALSE(p.ours->send(0, Bytes(1001, 'a'), false));  // past the peer's max-message-size
  EXPECT_FALSE(p.ours->send(1, bytes("x"), false));
}

TEST(Association, PeerClosingAChannelClosesBothDirections) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  ASSERT_TRUE(p.open(2, "other"));
  ASSERT_TRUE(p.peer->close_channel(0));
  const ChannelEvent closed = ChannelClosed{0};
  // Our side resets its stream in turn, which is what closes it at the peer.
  ASSERT_TRUE(p.run_until(
      [&] { return Pair::has(p.ours_events, closed) && Pair::has(p.peer_events, closed); }));
  EXPECT_FALSE(p.ours->is_open(0));
  EXPECT_FALSE(p.ours->send(0, bytes("late"), false));
  EXPECT_TRUE(p.ours->is_open(2));  // the other channel lives on
  // The stream can carry a new channel afterwards.
  p.ours_events.clear();
  ASSERT_TRUE(p.open(0, "control"));
  ASSERT_TRUE(p.ours->send(0, bytes("again"), false));
  ASSERT_TRUE(p.run_until([&] { return !data_of(p.peer_events).empty(); }));
  EXPECT_EQ(data_of(p.peer_events).back().data, bytes("again"));
}

TEST(Association, ReassemblesMessagesInPiecesAndDropsOversizedOnes) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  Bytes big(200 * 1024);
  std::mt19937 rng(7);
  for (auto& b : big) {
    b = static_cast<std::uint8_t>(rng());
  }
  const Bytes too_big(transport::sctp::kMaxInboundMessage + 1, 'x');
  ASSERT_TRUE(p.peer->send(0, big, true));
  ASSERT_TRUE(p.peer->send(0, too_big, true));
  ASSERT_TRUE(p.peer->send(0, bytes("after"), false));
  ASSERT_TRUE(p.run_until([&] { return data_of(p.ours_events).size() == 2; }));
  p.run_until([] { return false; }, 200ms);  // nothing else turns up
  const auto got = data_of(p.ours_events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ChannelData{0, true, big}));
  EXPECT_EQ(got[1], (ChannelData{0, false, bytes("after")}));
}

TEST(Association, KeepsEveryMessageWhenEventsAreNotPolledForAWhile) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  constexpr int kCount = 150;
  for (int i = 0; i < kCount; ++i) {
    Bytes msg(4096, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(p.peer->send(0, msg, true)) << i;
  }
  p.exchange();  // everything arrives while nobody polls
  ASSERT_TRUE(p.run_until([&] { return data_of(p.ours_events).size() == kCount; }));
  const auto got = data_of(p.ours_events);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].data, Bytes(4096, static_cast<std::uint8_t>(i))) << i;
  }
}

TEST(Association, TimersResendALostMessage) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  bool lost = false;
  p.drop = [&](bool to_ours, const Bytes&) {
    if (!to_ours || lost) {
      return false;
    }
    lost = true;
    return true;
  };
  ASSERT_TRUE(p.peer->send(0, bytes("resent"), false));
  p.real_time = true;
  const int before = p.ticks;
  ASSERT_TRUE(p.run_until([&] { return !data_of(p.ours_events).empty(); }, 10s));
  EXPECT_TRUE(lost);
  EXPECT_GT(p.ticks, before);  // only a timer could have brought it
  EXPECT_EQ(data_of(p.ours_events).back().data, bytes("resent"));
  EXPECT_LE(p.ours->next_timeout(), now() + 10ms);
  EXPECT_GT(p.ours->next_timeout(), now());
}

TEST(Association, APeerAbortClosesItsChannels) {
  Pair p;
  Bytes seen;
  p.drop = [&](bool to_ours, const Bytes& b) {
    if (to_ours) {
      seen = b;
    }
    return false;
  };
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  ASSERT_TRUE(p.open(2, "other"));
  // What a browser sends when its tab goes away: an ABORT under our tag.
  Bytes abort(seen.begin(), seen.begin() + 8);
  abort.insert(abort.end(), {0, 0, 0, 0, 0x06, 0x00, 0x00, 0x04});
  const std::uint32_t crc = usrsctp_crc32c(abort.data(), abort.size());
  std::memcpy(abort.data() + 8, &crc, 4);
  p.ours_events.clear();
  p.ours->handle_packet(abort);
  p.collect();
  EXPECT_FALSE(p.ours->established());
  EXPECT_EQ(p.ours_events, (std::vector<ChannelEvent>{ChannelClosed{0}, ChannelClosed{2}}));
  EXPECT_FALSE(p.ours->is_open(0));
  EXPECT_FALSE(p.ours->send(0, bytes("x"), false));
}

TEST(Association, OthersLiveOnWhenOneIsDestroyed) {
  Pair first;
  ASSERT_TRUE(first.establish());
  ASSERT_TRUE(first.open(0, "control"));
  {
    Pair second;
    ASSERT_TRUE(second.establish());
    ASSERT_TRUE(second.open(0, "control"));
    // Leave data in flight and timers running, then drop our end only.
    ASSERT_TRUE(second.ours->send(0, Bytes(50000, 'z'), true));
    second.ours.reset();
    second.run_until([] { return false; }, 2s,
                     100ms);  // the orphaned peer keeps resending into nothing
    first.run_until([] { return false; }, 2s, 100ms);
  }
  // A session replaced by the next: the new one comes up beside the old one.
  Pair third;
  ASSERT_TRUE(third.establish());
  first.ours.reset();
  ASSERT_TRUE(third.open(0, "control"));
  ASSERT_TRUE(third.ours->send(0, bytes("still here"), false));
  ASSERT_TRUE(third.run_until([&] { return !data_of(third.peer_events).empty(); }));
  EXPECT_EQ(data_of(third.peer_events).back().data, bytes("still here"));
}

// Packets nobody of this association could have sent: they never disturb it.
TEST(Association, IgnoresJunkPackets) {
  Pair p;
  ASSERT_TRUE(p.establish());
  ASSERT_TRUE(p.open(0, "control"));
  auto with_crc = [](Bytes b) {
    std::memset(b.data() + 8, 0, 4);
    const std::uint32_t crc = usrsctp_crc32c(b.data(), b.size());
    std::memcpy(b.data() + 8, &crc, 4);
    return b;
  };
  std::mt19937 rng(1);
  Bytes random(300);
  for (auto& b : random) {
    b = static_cast<std::uint8_t>(rng());
  }
  const Bytes header{0x13, 0x88, 0x13, 0x88, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  auto chunk = [&](Bytes body) {
    Bytes b = header;
    b.insert(b.end(), body.begin(), body.end());
    return with_crc(b);
  };
  const Bytes cases[] = {
      {},
      {0x13},
      Bytes(11, 0),
      Bytes(12, 0),
      random,
      with_crc(random),
      Bytes(70000, 0xff),
      chunk({}),
      chunk({0x06, 0x00, 0x00, 0x04}),  // ABORT under a wrong tag
      chunk(
          {0x00, 0x03, 0xff, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}),  // DATA whose length lies
      chunk({0x0a, 0x00, 0x00, 0x08, 1, 2, 3, 4}),  // COOKIE ECHO with a forged cookie
      chunk({0x82, 0x00, 0x00, 0x02}),              // chunk shorter than its header
      chunk({0x03, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
             9}),  // SACK with gap blocks missing
      // An INIT (tag 0) whose last parameter header crosses the chunk's end:
      // usrsctp 0.9.5 spins on it once the association is up.
      with_crc({0x13, 0x88, 0x13, 0x88, 0,    0,    0,    0,    0,    0,    0,
                0,    0x01, 0x00, 0x00, 0x1e, 0x2d, 0x67, 0x04, 0xf4, 0x00, 0x10,
                0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x76, 0x61, 0xb6, 0x86, 0xc0,
                0x00, 0x00, 0x04, 0x80, 0x08, 0x00, 0x04, 0x5b, 0x82, 0x00, 0x00}),
  };
  for (const auto& c : cases) {
    p.ours->handle_packet(c);
    p.exchange();
    p.collect();
  }
  EXPECT_TRUE(p.ours->established());
  ASSERT_TRUE(p.ours->send(0, bytes("fine"), false));
  ASSERT_TRUE(p.run_until([&] { return !data_of(p.peer_events).empty(); }));
  EXPECT_EQ(data_of(p.peer_events).back().data, bytes("fine"));
}

// Real packets mangled but with a valid checksum may end the association;
// they must never crash it or leave it unusable for calls.
TEST(Association, SurvivesMangledRealPackets) {
  std::mt19937 rng(2);
  for (int run = 0; run < 40; ++run) {
    Pair p;
    std::vector<Bytes> seen;
    p.drop = [&](bool to_ours, const Bytes& b) {
      if (to_ours) {
        seen.push_back(b);
      }
      return false;
    };
    ASSERT_TRUE(p.establish());
    ASSERT_TRUE(p.open(0, "control"));
    ASSERT_TRUE(p.peer->send(0, Bytes(3000, 'm'), true));
    p.exchange();
    for (auto b : seen) {
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        b[12 + rng() % (b.size() - 12)] = static_cast<std::uint8_t>(rng());
      }
      if (rng() % 3 == 0) {
        b.resize(12 + rng() % (b.size() - 11));
      }
      std::memset(b.data() + 8, 0, 4);
      const std::uint32_t crc = usrsctp_crc32c(b.data(), b.size());
      std::memcpy(b.data() + 8, &crc, 4);
      p.ours->handle_packet(b);
      p.exchange();
      p.collect();
    }
    p.tick(1s);
    p.exchange();
    p.collect();
    (void)p.ours->send(0, bytes("after"), false);
    (void)p.ours->is_open(0);
  }
}

}  // namespace
