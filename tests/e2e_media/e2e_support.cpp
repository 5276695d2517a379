#include "e2e_support.hpp"

namespace e2e {

std::vector<std::string> Session::texts() const {
  std::vector<std::string> out;
  for (auto& e : events)
    if (auto* t = std::get_if<RecvEvent::ChannelText>(&e.value)) out.push_back(t->text);
  return out;
}

std::vector<const RecvEvent::Video*> Session::video(std::size_t track) const {
  std::vector<const RecvEvent::Video*> out;
  for (auto& e : events)
    if (auto* v = std::get_if<RecvEvent::Video>(&e.value); v && v->track == track) out.push_back(v);
  return out;
}

bool Session::peer_said(const std::string& key, const std::string& value) const {
  for (auto& l : lines)
    if (l.contains(key) && l[key].is_string() && l[key] == value) return true;
  return false;
}

void add(Counters& t, const Counters& c) {
  t.frames_in += c.frames_in;
  t.lost += c.lost;
  t.skipped += c.skipped;
  t.keyframe_requests += c.keyframe_requests;
  t.retransmits_in += c.retransmits_in;
  t.audio_packets += c.audio_packets;
}

void pump(Receiver& r, PeerProcess& peer, Session& run, std::chrono::milliseconds limit,
          const std::function<bool(const Session&)>& done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto p = r.poll(std::chrono::milliseconds(5), run.events);
    if (!p) {
      ADD_FAILURE() << "poll: " << p.error().to_string();
      return;
    }
    add(run.totals, r.take_counters());
    while (auto line = peer.read(std::chrono::milliseconds(0))) {
      if (line->contains("stats")) run.stats = (*line)["stats"];
      run.lines.push_back(std::move(*line));
    }
    if (done && done(run)) return;
  }
}

std::string source_dir() { return MV_SOURCE_DIR; }
std::string log_path(const std::string& name) { return std::string(MV_BINARY_DIR) + "/e2e_media_" + name + ".log"; }

}  // namespace e2e
