#pragma once
// Driving our receiver against a real sender process.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_process.hpp"
#include "transport/receiver.hpp"

namespace e2e {

using transport::recv::Counters;
using transport::recv::Receiver;
using transport::recv::RecvEvent;

struct Session {
  std::vector<RecvEvent> events;
  std::vector<nlohmann::json> lines;  // from the peer
  Counters totals;
  std::size_t keyframe_events_at_mark = 0;
  std::optional<nlohmann::json> stats;

  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (auto& e : events) {
      n += std::holds_alternative<T>(e.value);
    }
    return n;
  }
  std::vector<std::string> texts() const;
  std::vector<const RecvEvent::Video*> video(std::size_t track) const;
  bool peer_said(const std::string& key, const std::string& value) const;
};

void add(Counters& total, const Counters& c);

// Polls the receiver and reads the peer until `done` says so or `limit` passes.
void pump(Receiver& r, PeerProcess& peer, Session& run, std::chrono::milliseconds limit,
          const std::function<bool(const Session&)>& done = nullptr);

// Node, Debian's Chromium and playwright-core are all there.
bool have_chromium();

std::string source_dir();
std::string log_path(const std::string& name);

}  // namespace e2e

namespace e2e {

// One real sender through the whole path: offer, answer, connection, frames on
// every track, Opus, the "control" text both ways, and a keyframe request
// after a (simulated) decoding error.
struct Scenario {
  std::string name;
  std::vector<std::string> argv;
  media_types::codec::VideoCodec codec;
  std::vector<media_types::codec::VideoCodec> accepted;
  int videos = 1;
  bool audio = true;
  std::string hello;
  bool keyframe_on_pli = true;
};

// Runs it; returns the session for extra checks (stats are in `stats`).
Session run_scenario(const Scenario& sc);

}  // namespace e2e
