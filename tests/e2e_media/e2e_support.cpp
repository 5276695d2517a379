/*
 * Runs one sender process against a receiver in this process and collects what both report in a
 * Session. run_scenario binds the receiver, trades offer for answer over the peer's JSON lines,
 * then calls pump for each phase: first media, keyframe request, final stats. pump appends events,
 * lines and counters to the same Session throughout, so later phases look past a saved index or
 * count to see what is new. Failures are recorded as test failures rather than thrown, and an
 * early one returns the session as far as it got.
 */
#include "e2e_support.hpp"

#include <cstdio>

#include "base/testing/ports.hpp"

namespace e2e {

std::vector<std::string> Session::texts() const {
  std::vector<std::string> out;
  for (auto& e : events) {
    if (auto* t = std::get_if<RecvEvent::ChannelText>(&e.value)) {
      out.push_back(t->text);
    }
  }
  return out;
}

// The pointers lead into events, so a later pump that appends to it can leave them dangling; fetch
// them again after each pump.
std::vector<const RecvEvent::Video*> Session::video(std::size_t track) const {
  std::vector<const RecvEvent::Video*> out;
  for (auto& e : events) {
    if (auto* v = std::get_if<RecvEvent::Video>(&e.value); v && v->track == track) {
      out.push_back(v);
    }
  }
  return out;
}

bool Session::peer_said(const std::string& key, const std::string& value) const {
  for (auto& l : lines) {
    // The key must be known to exist first, as operator[] on a const json does not insert a
    // missing one.
    if (l.contains(key) && l[key].is_string() && l[key] == value) {
      return true;
    }
  }
  return false;
}

void add(Counters& t, const Counters& c) {
  t.frames_in += c.frames_in;
  t.lost += c.lost;
  t.skipped += c.skipped;
  t.keyframe_requests += c.keyframe_requests;
  t.retransmits_in += c.retransmits_in;
  t.audio_packets += c.audio_packets;
  for (std::size_t i = 0; i < t.dropped.size(); ++i) {
    t.dropped[i] += c.dropped[i];
  }
}

// Running out of time is no failure here: callers check the session afterwards. Without a done
// callback it runs for the whole limit.
void pump(Receiver& r, PeerProcess& peer, Session& run, std::chrono::milliseconds limit,
          const std::function<bool(const Session&)>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop get back to the peer's output and the deadline even when no
    // media arrives.
    auto p = r.poll(std::chrono::milliseconds(5), run.events);
    if (!p) {
      ADD_FAILURE() << "poll: " << p.error().text();
      return;
    }
    add(run.totals, r.take_counters());
    while (auto line = peer.read(std::chrono::milliseconds(0))) {
      if (line->contains("stats")) {
        // Copied out before the line is moved into lines below; a later stats line replaces an
        // earlier one.
        run.stats = (*line)["stats"];
      }
      run.lines.push_back(std::move(*line));
    }
    if (done && done(run)) {
      return;
    }
  }
}

bool have_chromium() {
  return have_program("node") && have_program("/usr/bin/chromium") &&
         have_program(source_dir() + "/tests/peers/node_modules/.bin/playwright-core");
}

std::string source_dir() { return MV_SOURCE_DIR; }
std::string log_path(const std::string& name) {
  return std::string(MV_BINARY_DIR) + "/e2e_media_" + name + ".log";
}

}  // namespace e2e

namespace e2e {

using namespace std::chrono_literals;

Session run_scenario(const Scenario& c) {
  Session run;
  // The answer tells the sender this port.
  const auto port = base::testing::reserve_port();
  auto receiver = Receiver::bind_on(
      transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(0, 0, 0, 0), port.number()});
  if (!receiver) {
    ADD_FAILURE() << receiver.error().text();
    return run;
  }
  PeerProcess peer(c.argv, log_path(c.name));
  auto offer = peer.read(30s);
  if (!offer || !offer->contains("offer")) {
    ADD_FAILURE() << "no offer; see " << log_path(c.name);
    return run;
  }
  auto started = receiver->start((*offer)["offer"].get<std::string>(),
                                 transport::rtc::IpAddr::v4(127, 0, 0, 1), c.accepted);
  if (!started) {
    ADD_FAILURE() << started.error().text();
    return run;
  }
  EXPECT_EQ(started->second, c.codec);
  EXPECT_EQ(receiver->video_tracks(), std::size_t(c.videos));
  peer.write({{"answer", started->first}});

  // With two videos, tracks 0 and 1 must each reach 20 frames; 20 on one and 19 on the other keeps
  // waiting.
  pump(*receiver, peer, run, 10s, [&](const Session& r) {
    bool frames = true;
    for (int t = 0; t < c.videos; ++t) {
      frames = frames && r.video(std::size_t(t)).size() >= 20;
    }
    return frames && !r.texts().empty() && r.count<RecvEvent::ChannelOpen>() > 0;
  });
  EXPECT_EQ(run.count<RecvEvent::Connected>(), 1u);
  EXPECT_EQ(run.count<RecvEvent::ChannelOpen>(), 1u);
  // Compares the whole list, so a repeated or extra text fails as well as a missing one.
  EXPECT_EQ(run.texts(), std::vector<std::string>{c.hello});
  for (int t = 0; t < c.videos; ++t) {
    auto frames = run.video(std::size_t(t));
    EXPECT_GE(frames.size(), 20u) << "track " << t;
    if (frames.empty()) {
      continue;
    }
    EXPECT_TRUE(frames.front()->keyframe) << "track " << t;
    EXPECT_FALSE(frames.front()->data->empty());
  }
  if (c.audio) {
    EXPECT_GT(run.count<RecvEvent::Audio>(), 10u);
  }
  // The peer's echo of this text may arrive during either pump below, so it is looked for only at
  // the end.
  EXPECT_TRUE(receiver->channel_send("pong from the room"));

  // A decoding error on track 0: its frames wait for a keyframe, which we ask
  // for. A keyframe the sender sends unasked (under load, a new resolution)
  // can meet the need before the request goes out; then the need is raised
  // again, until a request has gone and a sender that answers them has sent a
  // keyframe since.
  std::size_t mark = run.events.size();
  // mark is captured by reference: moving it forward below also moves where this search starts.
  auto keyframe_after_mark = [&](const Session& r) {
    for (std::size_t i = mark; i < r.events.size(); ++i) {
      if (auto* v = std::get_if<RecvEvent::Video>(&r.events[i].value);
          v && v->track == 0 && v->keyframe) {
        return true;
      }
    }
    return false;
  };
  const auto requests_before = run.totals.keyframe_requests;
  receiver->need_keyframe(0);
  pump(*receiver, peer, run, 10s, [&](const Session& r) {
    const bool asked = r.totals.keyframe_requests > requests_before;
    // Say mark is 100 and an unasked keyframe lands at index 104 of 106 events: mark becomes 106,
    // so that keyframe no longer counts and the need is raised afresh.
    if (!asked && keyframe_after_mark(r)) {
      mark = r.events.size();
      receiver->need_keyframe(0);
      return false;
    }
    // A sender that ignores the request is done as soon as one has gone out.
    return asked && (!c.keyframe_on_pli || keyframe_after_mark(r));
  });
  EXPECT_GT(run.totals.keyframe_requests, requests_before);
  if (c.keyframe_on_pli) {
    EXPECT_TRUE(keyframe_after_mark(run)) << "no keyframe after the request";
  }

  pump(*receiver, peer, run, 20s, [](const Session& r) { return r.stats.has_value(); });
  EXPECT_TRUE(run.stats) << "the sender printed no stats";
  if (run.stats) {
    std::printf("%s sender stats: %s\n", c.name.c_str(), run.stats->dump().c_str());
  }
  if (run.stats) {
    // The request must also show up in the sender's own count, not just in the receiver's.
    EXPECT_GE((*run.stats)["pli"].get<int>(), 1);
  }
  EXPECT_TRUE(run.peer_said("dc", "pong from the room"));
  peer.finish(5s);
  return run;
}

}  // namespace e2e
