/*
 * Measures how long video frames take from being sent until they are ready in our media pipeline,
 * optionally beside a stock GStreamer receiver fed by the same sender process. Frames are
 * recognised by a number drawn into the picture as black and white blocks, which strip_filter()
 * describes and frame_number() reads back. run_side_by_side() starts our pipeline in this process
 * and the peers as child processes, passes the offers and answers between them, then waits for the
 * reports and subtracts send times from ready times. OursSeen is shared with the pipeline's
 * callback, which fills it under a mutex while the run is going on.
 */
#include "side_by_side.hpp"

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/testing/ports.hpp"
#include "peer_process.hpp"
#include "server/media/start.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Twelve bits number 4,096 frames, about 68 seconds at 60 a second, before the count starts again
// at 0. strip_filter() has this 12 and the mark's 10 written out as literals, so they must change
// together.
constexpr int kBits = 12;
constexpr unsigned kMark = 0b1010;
const std::string kPython = "/usr/bin/python3";

std::string peers_dir() { return std::string(MV_SOURCE_DIR) + "/bench/peers/"; }

// On Linux the steady clock is shared by the whole system, so a difference between times taken in
// two processes is meaningful if both use it.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// CPU time of this process's threads so far by thread name, from the
// scheduler's nanosecond counts.
std::map<std::string, std::int64_t> threads_cpu_ns() {
  // Threads with the same name are added together, and threads that have already ended don't
  // appear.
  std::map<std::string, std::int64_t> out;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream sched(task.path() / "schedstat");
    std::string name;
    std::int64_t ns = 0;
    // The first number in schedstat is the time spent on the CPU. A thread that exits between the
    // listing and the reads fails one of them and is skipped.
    if (std::getline(comm, name) && (sched >> ns)) {
      out[name] += ns;
    }
  }
  return out;
}

// What our side saw, written by the playout thread's redraw notice.
class OursSeen {
 public:
  OursSeen(int first, int last) : first_(first), last_(last) {}
  void latest(std::shared_ptr<server::media::Latest> l) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(l);
  }
  // A picture was released into Latest.
  void released() {
    // Taken before the lock and the pixel reading, so neither counts towards the frame's latency.
    const std::int64_t now = mono_ns();
    std::lock_guard lock(mutex_);
    // The pipeline is started before its Latest can be asked for, so the callback may run before
    // there is anything to read.
    if (!latest_) {
      return;
    }
    auto n = latest_->read(
        [](const server::media::Pictures& p) { return frame_number(p.main.pixels, p.main.width); });
    // The first release of a number counts; showing the same picture again must not move its time.
    // Pictures without a readable number are ignored.
    if (!n || ready_.contains(*n)) {
      return;
    }
    ready_[*n] = now;
    // CPU use is sampled at the two ends of the window alone. If either frame is never released,
    // there is no window to subtract over.
    if (*n == first_ || *n == last_) {
      cpu_[*n] = process_cpu_ns();
      threads_[*n] = threads_cpu_ns();
    }
  }
  std::map<int, std::int64_t> ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  // CPU time per thread name over the window.
  std::map<std::string, std::int64_t> threads_ns() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::int64_t> out;
    if (threads_.contains(first_) && threads_.contains(last_)) {
      for (auto& [name, ns] : threads_.at(last_)) {
        // A thread that appeared inside the window has no starting value and counts from 0; one
        // that ended before the last frame is left out.
        out[name] = ns - (threads_.at(first_).contains(name) ? threads_.at(first_).at(name) : 0);
      }
    }
    return out;
  }
  // Returns 0 when an end of the window is missing, which run_side_by_side() turns into NaN.
  std::int64_t cpu_ns() const {
    std::lock_guard lock(mutex_);
    return cpu_.contains(first_) && cpu_.contains(last_) ? cpu_.at(last_) - cpu_.at(first_) : 0;
  }

 private:
  mutable std::mutex mutex_;
  int first_, last_;
  std::shared_ptr<server::media::Latest> latest_;
  std::map<int, std::int64_t> ready_;
  std::map<int, std::int64_t> cpu_;
  std::map<int, std::map<std::string, std::int64_t>> threads_;
};

// Our media thread's last statistics line, taken off the log sink while the
// run lasts; every other line goes to standard error, as without a sink.
class StatsLine {
 public:
  // The sink holds a pointer to this object, which is why copying is deleted and the destructor
  // puts the previous sink back before the members go.
  StatsLine() : previous_(base::set_log_sink([this](std::string_view line) { take(line); })) {}
  ~StatsLine() { base::set_log_sink(std::move(previous_)); }
  StatsLine(const StatsLine&) = delete;
  StatsLine& operator=(const StatsLine&) = delete;

  std::string last() const {
    std::lock_guard lock(mutex_);
    return line_;
  }

 private:
  // Runs under the sink's lock, so it mustn't log.
  void take(std::string_view line) {
    if (line.starts_with("media stats: ")) {
      std::lock_guard lock(mutex_);
      line_ = line;
    } else {
      // A string_view need not end in a null byte, so the length is passed explicitly.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

  mutable std::mutex mutex_;
  std::string line_;
  // Must stay the last member: initialising it installs the sink, which can be called at once and
  // uses the mutex and the line above.
  base::LogSink previous_;
};

// Turns the asynchronous reply into a blocking call by running a private io_context until the
// receiving coroutine has finished.
std::optional<std::string> offer_ours(server::media::MediaHandle& handle, const std::string& sdp) {
  auto [tx, rx] = async::oneshot<control::server::OfferReply>();
  handle.offer(sdp, boost::asio::ip::make_address("127.0.0.1"),
               {media_types::codec::VideoCodec::H264}, std::move(tx));
  boost::asio::io_context io;
  std::optional<control::server::OfferReply> reply;
  boost::asio::co_spawn(io, rx.receive(),
                        [&](std::exception_ptr, auto r) { reply = std::move(r); });
  io.run();
  // Two failures end up the same here: no reply arrived, or the reply holds no answer.
  if (!reply || !*reply) {
    return std::nullopt;
  }
  return **reply;
}

// Latency of each frame in [first, last]. A frame never shown (ours shows
// only the newest of two pictures due at once) counts as ready when a newer
// one was, or as infinitely late when none was.
Side side(const std::vector<std::int64_t>& sent, const std::map<int, std::int64_t>& ready,
          int first, int last) {
  Side s;
  for (int n = first; n <= last; ++n) {
    // Finds frame n or the next newer one shown. With 10 and 12 ready, frame 11 gets the time of
    // 12 and still counts as missing below.
    auto r = ready.lower_bound(n);
    if (std::size_t(n) >= sent.size() || r == ready.end()) {
      ++s.missing;
      // Infinity keeps one entry for each frame in the window, so lost frames weigh on the
      // percentiles instead of vanishing from them.
      s.latency_ms.push_back(std::numeric_limits<double>::infinity());
      continue;
    }
    s.missing += r->first != n;
    s.latency_ms.push_back(double(r->second - sent[std::size_t(n)]) / 1e6);
  }
  return s;
}

// Members are destroyed in reverse order: our pipeline first, then the sender, then the stock
// receiver.
struct Run {
  std::unique_ptr<e2e::PeerProcess> gst, sender;
  std::unique_ptr<server::media::Pipeline> ours;
};

// Both offers answered: ours by the handle, the stock one by its receiver.
bool negotiate(Run& r, int peers, std::string& error) {
  // Offers are taken in whatever order the sender makes them; the peer name in the message decides
  // who answers, and it goes back with the answer so that the sender can match the two.
  for (int i = 0; i < peers; ++i) {
    auto offer = r.sender->read(30s);
    if (!offer || !offer->contains("offer")) {
      error = "the sender made no offer (see its log)";
      return false;
    }
    const std::string peer = (*offer)["peer"];
    std::optional<std::string> answer;
    if (peer == "ours") {
      answer = offer_ours(*r.ours->handle(), (*offer)["offer"]);
    } else {
      r.gst->write({{"offer", (*offer)["offer"]}});
      auto a = r.gst->read(30s);
      if (a && a->contains("answer")) {
        answer = (*a)["answer"].get<std::string>();
      }
    }
    if (!answer) {
      error = fmt::format("{} gave no answer", peer);
      return false;
    }
    r.sender->write({{"answer", *answer}, {"peer", peer}});
  }
  return true;
}

}  // namespace

// Returns nothing for a picture that is too small or doesn't carry the mark, such as a plain black
// one.
std::optional<int> frame_number(std::span<const std::uint8_t> pixels, std::uint32_t width) {
  // Byte offset of row 32, the middle of the 64-row strip, at four bytes a pixel.
  const std::size_t row = std::size_t(32) * width * 4;
  if (width < 64 * (kBits + 4) || pixels.size() < row + std::size_t(width) * 4) {
    return std::nullopt;
  }
  unsigned code = 0;
  for (int i = 0; i < kBits + 4; ++i) {
    // Samples the centre of block i, at x = 64 * i + 32, away from the edges that video
    // compression blurs. Block 0 is the lowest bit.
    if (pixels[row + std::size_t(64 * i + 32) * 4 + 1] > 128) {
      code |= 1u << i;
    }
  }
  // Frame 5 reads as 0xA005: the top four bits are the mark 1010 and the low twelve give 5.
  if (code >> kBits != kMark) {
    return std::nullopt;
  }
  return int(code & ((1u << kBits) - 1));
}

// For frame 5, blocks 0 and 2 are white for the number and blocks 13 and 15 for the mark. The
// colour source never ends by itself, so shortest=1 stops the overlay with the video.
std::string strip_filter() {
  // Block i of the top 64 rows is white when bit i of the code is set.
  return "color=c=black:size=1024x64:rate=60,format=gray,"
         "geq=lum='if(lt(X/64\\,12)\\,255*mod(floor(N/pow(2\\,floor(X/64)))\\,2)\\,"
         "255*mod(floor(10/pow(2\\,floor(X/64)-12))\\,2))'[s];[0][s]overlay=0:0:shortest=1,"
         "format=yuv420p[v]";
}

// A returned text means something is missing, and nullopt means the check passed. The check runs
// in a child process, so a missing Python also shows up as a non-zero status.
std::optional<std::string> gst_missing() {
  const std::string check =
      kPython +
      " -c \"import gi; [gi.require_version(m, '1.0') for m in ('Gst', 'GstSdp', 'GstWebRTC')];"
      " gi.require_version('Nice', '0.1'); from gi.repository import Gst, GstWebRTC, Nice;"
      " Gst.init(None); names = ('webrtcbin', 'nicesrc', 'rtph264pay', 'avdec_h264');"
      " exit(0 if all(Gst.ElementFactory.find(n) for n in names) else 1)\" >/dev/null 2>&1";
  if (std::system(check.c_str()) != 0) {
    return "no GStreamer 1.22 with webrtcbin, nice, libav and Python gi (scripts/bootstrap)";
  }
  return std::nullopt;
}

namespace {

// Our side, started with the real receiver and threads on 127.0.0.1.
std::unique_ptr<server::media::Pipeline> start_ours(const std::shared_ptr<OursSeen>& seen,
                                                    std::string& error) {
  server::media::StartDeps deps;
  // The callback holds its own shared reference, so the record lives as long as the pipeline may
  // call it.
  deps.post_frame = [seen] {
    seen->released();
    return true;
  };
  deps.volume = std::make_shared<server::audio::Volume>(100);
  deps.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
  // The answer tells the senders this port; once bound it needs no lock.
  auto pipeline = server::media::start(base::testing::reserve_port().number(), deps);
  if (!pipeline) {
    error = pipeline.error().text();
    return nullptr;
  }
  // From here on released() records frames; earlier calls return without effect.
  seen->latest((*pipeline)->handle()->latest());
  return std::move(*pipeline);
}

// The vector is indexed by frame number. An absent peer gives an empty one, for which side()
// reports all frames missing.
std::vector<std::int64_t> sent_to(const json& sent, const char* peer) {
  return sent["sent"].contains(peer) ? sent["sent"][peer].get<std::vector<std::int64_t>>()
                                     : std::vector<std::int64_t>{};
}

// Per frame: sent to ours, ready in ours, sent to theirs, ready in theirs.
void dump(const char* path, const std::vector<std::int64_t>& ours_sent,
          const std::map<int, std::int64_t>& ours_ready, const std::vector<std::int64_t>& gst_sent,
          const std::map<int, std::int64_t>& gst_ready) {
  std::ofstream f(path);
  // A 0 in the output means the frame was never ready, or never sent for the third number.
  const auto at = [](const std::map<int, std::int64_t>& m, int n) {
    auto i = m.find(n);
    return i == m.end() ? 0 : i->second;
  };
  for (std::size_t n = 0; n < ours_sent.size(); ++n) {
    f << n << ' ' << ours_sent[n] << ' ' << at(ours_ready, int(n)) << ' '
      << (n < gst_sent.size() ? gst_sent[n] : 0) << ' ' << at(gst_ready, int(n)) << '\n';
  }
}

}  // namespace

std::optional<SideBySide> run_side_by_side(const std::filesystem::path& stream_path, int first,
                                           int last, bool with_stock, Cores cores,
                                           std::string& error) {
  auto seen = std::make_shared<OursSeen>(first, last);
  // Before the run, whose media thread logs until the run ends.
  StatsLine stats;
  Run r;
  r.ours = start_ours(seen, error);
  if (!r.ours) {
    return std::nullopt;
  }
  const auto logs = std::filesystem::temp_directory_path();
  std::vector<std::string> sender{
      kPython, peers_dir() + "gst_sender.py", "--stream", stream_path.string(), "--peer", "ours"};
  if (with_stock) {
    sender.insert(sender.end(), {"--peer", "gst"});
    std::vector<std::string> stock{kPython, peers_dir() + "gst_receiver.py", "--window",
                                   std::to_string(first), std::to_string(last)};
    if (cores.stock) {
      // Putting taskset in front pins the whole child process to the chosen core.
      stock.insert(stock.begin(), {"taskset", "-c", std::to_string(*cores.stock)});
    }
    r.gst =
        std::make_unique<e2e::PeerProcess>(stock, (logs / "mv-bench-gst-receiver.log").string());
  }
  if (cores.sender) {
    sender.insert(sender.begin(), {"taskset", "-c", std::to_string(*cores.sender)});
  }
  r.sender = std::make_unique<e2e::PeerProcess>(sender, (logs / "mv-bench-sender.log").string());
  if (!negotiate(r, with_stock ? 2 : 1, error)) {
    r.ours->handle()->stop();
    return std::nullopt;
  }
  // The report comes after the whole stream, so the wait grows with it: at 60 frames a second,
  // last = 1800 allows 30 + 60 seconds.
  auto sent = r.sender->read(std::chrono::seconds(last / 60 + 60));
  // Without the stock receiver this empty report takes its place, so the code below needs no
  // second path; its CPU figure becomes NaN.
  std::optional<json> theirs = json{{"ready", json::array()}, {"cpu_ns", 0}, {"probe_ns", 0}};
  if (with_stock) {
    r.gst->write({{"finish", true}});
    theirs = r.gst->read(30s);
  }
  // Stopped before the reports are checked, so the error return below leaves no running pipeline
  // behind.
  r.ours->handle()->stop();
  if (!sent || !sent->contains("sent") || !theirs || !theirs->contains("ready")) {
    error = "no report from the sender or the stock receiver (see their logs in /tmp)";
    return std::nullopt;
  }
  std::map<int, std::int64_t> gst_ready;
  for (auto& pair : (*theirs)["ready"]) {
    gst_ready.emplace(pair[0].get<int>(), pair[1].get<std::int64_t>());
  }
  const auto ours_sent = sent_to(*sent, "ours");
  const auto gst_sent = sent_to(*sent, "gst");
  if (const char* path = std::getenv("MV_BENCH_DUMP")) {
    // The suffix keeps a run without the stock receiver from overwriting the dump of one with it.
    dump((std::string(path) + (with_stock ? "" : ".alone")).c_str(), ours_sent, seen->ready(),
         gst_sent, gst_ready);
  }
  SideBySide out;
  // CPU time is sampled when the first and the last frame are released, so it covers last - first
  // frames, one fewer than the latencies.
  const double frames = double(last - first);
  out.ours = side(ours_sent, seen->ready(), first, last);
  out.ours.cpu_ms_per_frame = seen->cpu_ns() == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                  : double(seen->cpu_ns()) / 1e6 / frames;
  for (auto& [name, ns] : seen->threads_ns()) {
    out.ours_threads.emplace_back(name, double(ns) / 1e6 / frames);
  }
  out.gst = side(gst_sent, gst_ready, first, last);
  const auto gst_cpu = (*theirs)["cpu_ns"].get<std::int64_t>();
  // The receiver reports the cost of its own probe separately, and it is taken off so that
  // measuring isn't charged to the stock pipeline.
  out.gst.cpu_ms_per_frame =
      gst_cpu == 0 ? std::numeric_limits<double>::quiet_NaN()
                   : double(gst_cpu - (*theirs)["probe_ns"].get<std::int64_t>()) / 1e6 / frames;
  out.stats_line = stats.last();
  return out;
}

}  // namespace bench
