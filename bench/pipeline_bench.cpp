// The display's video path per frame against the stock open decoders, on one
// 1080p60 H.264 stream (x264 zero-latency, constrained baseline, 6 Mbit/s).
//
// BM_LoopbackWebRtc is the side-by-side run: one GStreamer sender plays the
// stream out at 60 frames a second over loopback WebRTC to our receiver and
// media pipeline and to a stock GStreamer receiver (webrtcbin with
// jitterbuffer latency 0 -> rtph264depay -> avdec_h264 max-threads=1 ->
// videoconvert to BGRx) at once, both receivers on the same two cores and
// the sender on a third. Latency runs from the instant a frame's last packet
// went to the receiver's socket to its picture being ready (ours: released
// into Latest, after a pacing hold that is 0 here because the sender stamps
// no capture times, and is reported on its own from the statistics line;
// theirs: the appsink's sample); a frame ours never showed counts as ready
// when a newer one was. CPU per frame is each receiver's process CPU time
// (CLOCK_PROCESS_CPUTIME_ID) over frames 300 to 1740, the measuring code's
// own share taken out. A second run with our receiver alone is set against
// `ffmpeg -threads 1 -filter_threads 1 -pix_fmt bgra` on the same cores.
// Method and numbers: README.md.
//
// Goals: our p99 at most 0.75x and our CPU per frame at most 0.6x the stock
// receiver's, and CPU per frame at most 1.3x the bare ffmpeg decode.
//
// The other benchmarks read the stream from a file: ours = decode, convert to
// BGRA, schedule, queue and release into Latest; "ffmpeg" = libavcodec with one
// thread and conversion to BGRA; "gstreamer" = avdec_h264 with one thread and
// videoconvert to BGRx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "codec/decoders.hpp"
#include "convert/picture.hpp"
#include "display_side_by_side.hpp"
#include "server/media/latest.hpp"
#include "server/playout/playout.hpp"
#include "server/playout/schedule.hpp"
#include "side_by_side.hpp"
#include "transport/socket.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kStream =
    std::filesystem::temp_directory_path() / "mv-pipeline-bench-1080p60-numbered.h264";
constexpr int kFrames = 1800;
// The frames the side-by-side run measures: the first five seconds warm up.
constexpr int kFirst = 300;
constexpr int kLast = 1740;

struct Run {
  bool ok = false;
  double cpu_s = 0;
};

// Runs a program to its end; its CPU time (user + system) from the kernel.
Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    return {};
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// The stream, made once; access units split at their delimiters.
const std::vector<std::vector<std::uint8_t>>& stream() {
  static const auto units = [] {
    std::vector<std::vector<std::uint8_t>> out;
    if (!std::filesystem::exists(kStream)) {
      run({"ffmpeg",
           "-y",
           "-f",
           "lavfi",
           "-i",
           "testsrc2=size=1920x1080:rate=60",
           "-filter_complex",
           bench::strip_filter(),
           "-map",
           "[v]",
           "-frames:v",
           std::to_string(kFrames),
           "-c:v",
           "libx264",
           "-preset",
           "veryfast",
           "-tune",
           "zerolatency",
           "-profile:v",
           "baseline",
           "-b:v",
           "6M",
           "-maxrate",
           "6M",
           "-bufsize",
           "200k",
           "-g",
           "600",
           "-x264-params",
           "aud=1",
           "-f",
           "h264",
           kStream.string()});
    }
    std::ifstream in(kStream, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::size_t start = 0;
    for (std::size_t i = 4; i + 4 < bytes.size(); ++i) {
      // 00 00 00 01 09: an access unit delimiter starts the next unit.
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 &&
          (bytes[i + 4] & 0x1F) == 9) {
        out.emplace_back(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(i));
        start = i;
      }
    }
    out.emplace_back(bytes.begin() + std::ptrdiff_t(start), bytes.end());
    return out;
  }();
  return units;
}

double thread_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::size_t(double(v.size() - 1) * p)];
}

// One iteration: the whole stream through our path. Reports the time from a
// frame's arrival to its picture being ready in Latest, with the pacing hold
// taken out (reported as its own median), and CPU per frame.
void BM_Ours(benchmark::State& state) {
  const auto& units = stream();
  std::vector<double> ready_ms;
  double hold_ms_total = 0;
  std::size_t frames = 0;
  const double cpu_before = thread_cpu_s();
  for (auto _ : state) {
    auto decoder = std::move(*codec::create_decoder(media_types::codec::VideoCodec::H264));
    server::playout::Schedule schedule;
    server::playout::State queues;
    server::media::Latest latest;
    std::vector<std::uint8_t> buffer;
    for (auto& unit : units) {
      const auto t0 = Clock::now();
      auto pic = decoder->decode(unit);
      if (!pic || !*pic) {
        continue;
      }
      buffer.resize(std::size_t((*pic)->width) * (*pic)->height * 4);
      (void)convert::picture_to_bgra(**pic, buffer);
      const auto wall = std::chrono::system_clock::now();
      const auto due = schedule.due(server::media::Track::Main, wall - 20ms, Clock::now(), wall);
      hold_ms_total += std::chrono::duration<double, std::milli>(due - Clock::now()).count();
      queues.push(server::media::Track::Main, buffer, Clock::now(), (*pic)->width, (*pic)->height);
      queues.release_due(Clock::now(), latest);
      ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++frames;
    }
  }
  state.counters["frames"] = double(frames);
  state.counters["ready_p50_ms"] = percentile(ready_ms, 0.5);
  state.counters["ready_p99_ms"] = percentile(ready_ms, 0.99);
  state.counters["hold_avg_ms"] = frames ? hold_ms_total / double(frames) : 0;
  state.counters["cpu_ms_per_frame"] =
      frames ? (thread_cpu_s() - cpu_before) * 1000.0 / double(frames) : 0;
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

// The media socket's receive call as our receiver makes it, one datagram at a
// time with the time left to its next deadline: 16 datagrams of 1,200 bytes
// are sent over loopback, then read back; the reading is timed.
void BM_ReceiveDatagrams(benchmark::State& state) {
  using transport::rtc::IpAddr;
  using transport::rtc::SocketAddr;
  auto sock = transport::media_socket(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
  const auto local = sock ? sock->local_addr() : std::unexpected(sock.error());
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!local || out < 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(local->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::uint8_t> packet(1200, 0x5A);
  std::vector<std::uint8_t> buf(2000);
  constexpr int kBurst = 16;
  std::int64_t got = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    const auto start = Clock::now();
    const auto deadline = start + 40ms;
    for (int i = 0; i < kBurst; ++i) {
      auto r = transport::recv_timeout(*sock, buf, deadline - Clock::now());
      got += r && *r ? 1 : 0;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(out);
  state.SetItemsProcessed(got);
  state.counters["per_datagram"] =
      benchmark::Counter(double(got), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiveDatagrams)->UseManualTime();

// A stock decoder as a process of its own: CPU per frame from the kernel.
void stock(benchmark::State& state, const std::vector<std::string>& argv) {
  stream();
  Run r;
  for (auto _ : state) {
    r = run(argv);
  }
  if (!r.ok) {
    state.SkipWithError(("can't run " + argv[0]).c_str());
    return;
  }
  state.counters["cpu_ms_per_frame"] = r.cpu_s * 1000.0 / kFrames;
}

void BM_FfmpegOneThread(benchmark::State& state) {
  stock(state, {"ffmpeg", "-threads", "1", "-filter_threads", "1", "-i", kStream.string(),
                "-pix_fmt", "bgra", "-f", "null", "-"});
}
BENCHMARK(BM_FfmpegOneThread)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GStreamerOneThread(benchmark::State& state) {
  stock(state, {"gst-launch-1.0", "-q", "filesrc", "location=" + kStream.string(), "!", "h264parse",
                "!", "avdec_h264", "max-threads=1", "!", "videoconvert", "!",
                "video/x-raw,format=BGRx", "!", "fakesink"});
}
BENCHMARK(BM_GStreamerOneThread)->Unit(benchmark::kMillisecond)->Iterations(1);

// Busy jiffies of each CPU so far, from /proc/stat.
std::map<int, long long> cpu_busy() {
  std::map<int, long long> out;
  std::ifstream in("/proc/stat");
  std::string name;
  while (in >> name && name.starts_with("cpu")) {
    long long v[8] = {};
    for (auto& x : v) {
      in >> x;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (name.size() > 3) {
      out[std::atoi(name.c_str() + 3)] = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
  }
  return out;
}

// The `n` allowed CPUs least busy over the next second.
std::vector<int> idlest_cpus(const cpu_set_t& allowed, std::size_t n) {
  const auto a = cpu_busy();
  std::this_thread::sleep_for(1s);
  const auto b = cpu_busy();
  std::vector<std::pair<long long, int>> load;
  for (auto& [cpu, busy] : b) {
    if (CPU_ISSET(cpu, &allowed) && a.contains(cpu)) {
      load.emplace_back(busy - a.at(cpu), cpu);
    }
  }
  std::sort(load.begin(), load.end());
  std::vector<int> out;
  for (std::size_t i = 0; i < load.size() && i < n; ++i) {
    out.push_back(load[i].second);
  }
  return out;
}

// Pins this thread, and so every thread and process it starts, to two cores
// for its life, and names a third for the sender, which stands for the
// network and must not take the receivers' cores: MV_BENCH_CPUS="a,b,s" or
// the three least busy over a second. On a busy machine the run also takes
// the highest nice level where it may, so that its latency is the
// pipelines' and not the wait for a core. MV_BENCH_SPLIT=1 gives each
// receiver one of the two cores to itself.
class TwoCores {
 public:
  TwoCores() {
    nice_before_ = getpriority(PRIO_PROCESS, 0);
    niced = setpriority(PRIO_PROCESS, 0, -20) == 0;
    sched_getaffinity(0, sizeof before_, &before_);
    std::vector<int> cpus;
    if (const char* env = std::getenv("MV_BENCH_CPUS")) {
      int a = -1, b = -1, c = -1;
      if (std::sscanf(env, "%d,%d,%d", &a, &b, &c) == 3) {
        cpus = {a, b, c};
      }
    }
    if (cpus.empty()) {
      cpus = idlest_cpus(before_, 3);
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (std::size_t i = 0; i < cpus.size() && i < 2; ++i) {
      CPU_SET(cpus[i], &two);
      if (i != 0) {
        names += ',';
      }
      names += std::to_string(cpus[i]);
    }
    if (cpus.size() == 3) {
      cores.sender = cpus[2];
    }
    const char* split = std::getenv("MV_BENCH_SPLIT");
    if (split && std::string_view(split) == "1" && cpus.size() >= 2) {
      CPU_CLR(cpus[1], &two);
      cores.stock = cpus[1];
      names = std::to_string(cpus[0]) + " (ours), " + std::to_string(cpus[1]) + " (GStreamer)";
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  ~TwoCores() {
    sched_setaffinity(0, sizeof before_, &before_);
    setpriority(PRIO_PROCESS, 0, nice_before_);
  }
  std::string names;
  bench::Cores cores;
  bool niced = false;

 private:
  cpu_set_t before_;
  int nice_before_ = 0;
};

// Our decoder and conversion alone over the first `count` units of the
// stream: thread CPU per frame. Back to back, or `paced` at 60 a second as a
// live stream comes, sleeping between frames.
double bare_ms_per_frame(std::size_t count = kFrames, bool paced = false) {
  const auto& units = stream();
  auto decoder = std::move(*codec::create_decoder(media_types::codec::VideoCodec::H264));
  std::vector<std::uint8_t> buffer;
  int frames = 0;
  const double before = thread_cpu_s();
  auto next = Clock::now();
  for (std::size_t i = 0; i < count && i < units.size(); ++i) {
    auto pic = decoder->decode(units[i]);
    if (pic && *pic) {
      buffer.resize(std::size_t((*pic)->width) * (*pic)->height * 4);
      (void)convert::picture_to_bgra(**pic, buffer);
      ++frames;
    }
    if (paced) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
  }
  return frames ? (thread_cpu_s() - before) * 1000.0 / frames : 0;
}

// Decoding and conversion cost more CPU when paced like a live stream than
// back to back: between frames the caches go cold (other work, an idle
// core). This is most of the distance between our receiver's CPU per frame
// and the bare ffmpeg decode, which runs back to back. 900 frames each.
void BM_DecodeConvert(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  double ms = 0;
  for (auto _ : state) {
    ms = bare_ms_per_frame(900, paced);
  }
  state.counters["cpu_ms_per_frame"] = ms;
}
BENCHMARK(BM_DecodeConvert)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The hold our pacing added, from the statistics line's "playout=…ms".
double hold_ms(const std::string& stats) {
  const auto at = stats.find(" playout=");
  return at == std::string::npos ? -1 : std::atof(stats.c_str() + at + 9);
}

// The bare single-threaded ffmpeg decode and conversion: the median of three.
double ffmpeg_ms_per_frame() {
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    const Run ff = run({"ffmpeg", "-threads", "1", "-filter_threads", "1", "-i", kStream.string(),
                        "-pix_fmt", "bgra", "-f", "null", "-"});
    if (ff.ok) {
      ms.push_back(ff.cpu_s * 1000.0 / kFrames);
    }
  }
  return percentile(ms, 0.5);
}

struct Bare {
  double ffmpeg_ms = 0;  // ffmpeg's process
  double ours_ms = 0;    // our decoder and conversion in-process, back to back
  double paced_ms = 0;   // the same paced at 60 frames a second
  double alone_ms = 0;   // our whole receiver with no stock one beside it
};

void report(const bench::SideBySide& r, const Bare& bare, const TwoCores& pinned,
            benchmark::State& state) {
  const auto& o = r.ours;
  const auto& g = r.gst;
  auto& c = state.counters;
  c["ours_p50_ms"] = percentile(o.latency_ms, 0.5);
  c["ours_p99_ms"] = percentile(o.latency_ms, 0.99);
  c["gst_p50_ms"] = percentile(g.latency_ms, 0.5);
  c["gst_p99_ms"] = percentile(g.latency_ms, 0.99);
  c["ours_cpu_ms"] = o.cpu_ms_per_frame;
  c["gst_cpu_ms"] = g.cpu_ms_per_frame;
  c["ours_alone_cpu_ms"] = bare.alone_ms;
  c["ffmpeg_cpu_ms"] = bare.ffmpeg_ms;
  c["bare_cpu_ms"] = bare.ours_ms;
  c["bare_paced_cpu_ms"] = bare.paced_ms;
  c["hold_ms"] = hold_ms(r.stats_line);
  std::printf(
      "loopback WebRTC, 1080p60 H.264, frames %d-%d, receivers on cores %s, sender on %d%s\n"
      "  last packet -> picture  ours p50 %.2f p99 %.2f ms   gstreamer p50 %.2f p99 %.2f ms"
      "   p99 ratio %.2f (goal <= 0.75)\n"
      "  CPU per frame side by side  ours %.2f ms   gstreamer %.2f ms   ratio %.2f (goal <= 0.6)\n"
      "  CPU per frame alone  ours %.2f ms   bare ffmpeg %.2f ms   ratio %.2f (goal <= 1.3)"
      "   (side by side %.2f; our decode+convert in-process %.2f ms, paced at 60/s %.2f ms)\n"
      "  pacing hold %.1f ms; frames never shown ours %d gstreamer %d\n  %s\n",
      kFirst, kLast, pinned.names.c_str(), pinned.cores.sender.value_or(-1),
      pinned.niced ? " at nice -20" : "", c["ours_p50_ms"].value, c["ours_p99_ms"].value,
      c["gst_p50_ms"].value, c["gst_p99_ms"].value, c["ours_p99_ms"].value / c["gst_p99_ms"].value,
      o.cpu_ms_per_frame, g.cpu_ms_per_frame, o.cpu_ms_per_frame / g.cpu_ms_per_frame,
      bare.alone_ms, bare.ffmpeg_ms, bare.alone_ms / bare.ffmpeg_ms,
      o.cpu_ms_per_frame / bare.ffmpeg_ms, bare.ours_ms, bare.paced_ms, c["hold_ms"].value,
      o.missing, g.missing, r.stats_line.c_str());
  std::printf("  our CPU per frame by thread:");
  for (auto& [name, ms] : r.ours_threads) {
    if (ms >= 0.005) {
      std::printf(" %s %.2f ms", name.c_str(), ms);
    }
  }
  std::printf("\n");
}

void BM_LoopbackWebRtc(benchmark::State& state) {
  stream();
  if (auto why = bench::gst_missing()) {
    base::log("pipeline_bench", "skipping the loopback run: " + *why);
    state.SkipWithError(why->c_str());
    return;
  }
  TwoCores pinned;
  std::optional<bench::SideBySide> r, alone;
  std::string error;
  for (auto _ : state) {
    r = bench::run_side_by_side(kStream, kFirst, kLast, true, pinned.cores, error);
  }
  if (r) {
    alone = bench::run_side_by_side(kStream, kFirst, kLast, false, pinned.cores, error);
  }
  if (!r || !alone) {
    base::log("pipeline_bench", "loopback run failed: " + error);
    state.SkipWithError(error.c_str());
    return;
  }
  report(*r,
         Bare{ffmpeg_ms_per_frame(), bare_ms_per_frame(), bare_ms_per_frame(900, true),
              alone->ours.cpu_ms_per_frame},
         pinned, state);
}
BENCHMARK(BM_LoopbackWebRtc)->Unit(benchmark::kSecond)->Iterations(1);

// The display benches' two cores: MV_BENCH_DISPLAY_CPUS="a,b", else the two
// least busy.
std::string display_cpus() {
  if (const char* env = std::getenv("MV_BENCH_DISPLAY_CPUS")) {
    return env;
  }
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  return fmt::format("{}", fmt::join(idlest_cpus(allowed, 2), ","));
}

// The display program against GStreamer's display pipeline, full screen on
// a virtual X server of each size, both on the same two cores
// (MV_BENCH_DISPLAY_CPUS="a,b", else the two least busy). Goals: ours shows
// at least 59 frames a second (55 at 3840x2160) at most 0.75x GStreamer's CPU
// per frame shown: both decode with the same libavcodec, and decoding plus the
// conversion alone take half to two thirds of GStreamer's whole frame.
void BM_DisplaySideBySide(benchmark::State& state) {
  stream();
  if (auto why = bench::gst_missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const std::string cpus = display_cpus();
  std::optional<bench::DisplayRun> r;
  std::string error;
  for (auto _ : state) {
    r = bench::run_display(kStream, width, height, cpus, error);
  }
  if (!r) {
    base::log("pipeline_bench", "display run failed: " + error);
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["ours_fps"] = r->ours.per_second;
  state.counters["gst_fps"] = r->gst.per_second;
  state.counters["ours_cpu_ms"] = r->ours.cpu_ms;
  state.counters["gst_cpu_ms"] = r->gst.cpu_ms;
  std::printf(
      "display %ux%u, 1080p60 H.264, cores %s\n"
      "  ours       %5.1f frames shown a second   %5.2f ms CPU a frame shown\n"
      "  gstreamer  %5.1f frames shown a second   %5.2f ms CPU a frame shown\n"
      "  CPU ratio %.2f (goal <= 0.75)\n%s  gstreamer: %s\n",
      width, height, cpus.c_str(), r->ours.per_second, r->ours.cpu_ms, r->gst.per_second,
      r->gst.cpu_ms, r->ours.cpu_ms / r->gst.cpu_ms, r->ours.detail.c_str(), r->gst.detail.c_str());
}
BENCHMARK(BM_DisplaySideBySide)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The lag from sender to screen with two tracks: the program full screen at
// 1280x720 shows the 1080p60 stream as its main track and again as the
// presenter's video region, for a minute after 10 s of warm-up, on two cores
// (MV_BENCH_DISPLAY_CPUS="a,b", else the two least busy; the sender is not
// pinned). Goals: lag under 200 ms throughout on both tracks, lost=0.
void BM_DisplayLag(benchmark::State& state) {
  stream();
  if (auto why = bench::gst_missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const std::string cpus = display_cpus();
  std::optional<bench::LagRun> r;
  std::string error;
  for (auto _ : state) {
    r = bench::run_display_lag(kStream, kFrames, 1280, 720, 10, 60, cpus, error);
  }
  if (!r) {
    base::log("pipeline_bench", "display lag run failed: " + error);
    state.SkipWithError(error.c_str());
    return;
  }
  double worst = 0;
  std::printf(
      "display lag 1280x720, two 1080p60 H.264 tracks, 60 s, cores %s\n"
      "  track    samples  unread  lag p50 ms  p99 ms  max ms  over 200 ms\n",
      cpus.c_str());
  for (const auto& [name, t] : {std::pair{"main", &r->main}, std::pair{"region", &r->region}}) {
    const double max = t->lag_ms.empty() ? NAN : *std::ranges::max_element(t->lag_ms);
    worst = std::max(worst, t->lag_ms.empty() ? INFINITY : max);
    std::printf("  %-7s  %7zu  %6d  %10.1f  %6.1f  %6.1f  %11zu\n", name, t->lag_ms.size(),
                t->unread, percentile(t->lag_ms, 0.5), percentile(t->lag_ms, 0.99), max,
                size_t(std::ranges::count_if(t->lag_ms, [](double ms) { return ms >= 200; })));
    state.counters[std::string(name) + "_p50_ms"] = percentile(t->lag_ms, 0.5);
    state.counters[std::string(name) + "_max_ms"] = max;
  }
  state.counters["lost"] = double(r->lost);
  std::printf(
      "  lost=%ld skipped=%ld keyframe-requests=%ld dropped=%ld redraws=%ld over %d periods "
      "of 10 s\n  goal: lag under 200 ms throughout (%s), lost=0 (%s)\n%s",
      r->lost, r->skipped, r->keyframe_requests, r->dropped, r->redraws, r->periods,
      worst < 200 ? "met" : "missed", r->lost == 0 ? "met" : "missed", r->detail.c_str());
  std::printf("  threads, %% of the minute running / waiting for a core:");
  for (const auto& t : r->threads) {
    std::printf(" %s %.0f/%.0f", t.name.c_str(), t.cpu, t.wait);
  }
  std::printf("\n");
  // MV_BENCH_LAG_SERIES=file: every sample, to see when the lag rose.
  if (const char* path = std::getenv("MV_BENCH_LAG_SERIES")) {
    std::ofstream out(path);
    out << "seconds main_ms region_ms\n";
    for (std::size_t i = 0; i < r->main.series.size() && i < r->region.series.size(); ++i) {
      out << fmt::format("{:.2f} {:.1f} {:.1f}\n", r->main.series[i].first,
                         r->main.series[i].second, r->region.series[i].second);
    }
  }
}
BENCHMARK(BM_DisplayLag)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
