// Decoding and converting 1080p30 H.264 and VP8 streams, per frame, next to
// the ffmpeg command line decoding the same file on one thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "codec/h264.hpp"
#include "codec/testing/streams.hpp"
#include "codec/vp8.hpp"
#include "convert/picture.hpp"

namespace {

using codec::testing::Bytes;

// 10 s of video at 30 frames a second; also the divisor that gives ffmpeg's cost per frame.
constexpr int kFrames = 300;

struct Stream {
  std::filesystem::path path;
  std::filesystem::path tiny;  // one small frame of the same codec
  std::vector<Bytes> units;
};

// Screen-like content at a screen-sharing bitrate, keyframes every 2 s.
std::optional<Stream> make_stream(const base::testing::TempDir& dir, bool h264) {
  const std::string ext = h264 ? ".h264" : ".ivf";
  // Without B-frames (-bf 0) pictures come out in decoding order, so no unit has to wait for a
  // later one. The decode loop treats a unit without a picture as an error.
  const std::string codec = h264 ? "-c:v libx264 -profile:v high -preset veryfast -bf 0 -f h264"
                                 : "-c:v libvpx -deadline realtime -cpu-used 8 -f ivf";
  Stream s{dir / ("s" + ext), dir / ("tiny" + ext), {}};
  if (!codec::testing::ffmpeg(fmt::format(
          "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v {} -g 60 -b:v 6M {} {}", kFrames,
          codec, s.path.string())) ||
      !codec::testing::ffmpeg(fmt::format(
          "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 {} {}", codec, s.tiny.string()))) {
    return std::nullopt;
  }
  // Reading and splitting happen here, ahead of the timed loop, so only decoding and converting
  // are measured.
  const Bytes file = codec::testing::read_file(s.path);
  s.units = h264 ? codec::testing::h264_access_units(file) : codec::testing::ivf_frames(file);
  return s;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so the difference of
// two readings counts an ffmpeg run only once it has been reaped.
double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ffmpeg's CPU per frame, less what a run on one tiny frame costs (start-up,
// probing), best of three.
// `decoder` empty: ffmpeg's default for the codec.
double ffmpeg_ms_per_frame(const Stream& s, const std::string& decoder = "") {
  const auto run = [&](const std::filesystem::path& path) {
    const double before = children_cpu_seconds();
    codec::testing::ffmpeg(fmt::format("-threads 1 {} -i {} -f null -",
                                       decoder.empty() ? "" : "-c:v " + decoder, path.string()));
    return children_cpu_seconds() - before;
  };
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    // With 3.2 s for the stream and 0.2 s for the tiny file this gives 3.0 * 1000 / 300 = 10 ms a
    // frame. The lowest result is the one least disturbed by other load.
    best = std::min(best, (run(s.path) - run(s.tiny)) * 1000 / kFrames);
  }
  return best;
}

// Each iteration sends the whole stream through one decoder, which lives across iterations; the
// stream opens with a keyframe, so a new pass needs nothing from the last. The directory stays in
// scope until the closing ffmpeg runs, which read the same files.
void decode_and_convert(benchmark::State& state, bool h264) {
  if (const auto why = codec::testing::ffmpeg_missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const base::testing::TempDir dir("mv-codec-bench");
  const auto stream = make_stream(dir, h264);
  if (!stream) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  std::unique_ptr<media_types::VideoDecoder> decoder;
  if (h264) {
    decoder = std::move(codec_h264::Decoder::create().value());
  } else {
    decoder = std::move(codec_vp8::Decoder::create(1).value());
  }
  std::vector<std::uint8_t> bgra(1920 * 1080 * 4);
  std::int64_t pictures = 0;
  const double start = process_cpu_seconds();
  for (auto _ : state) {
    for (const Bytes& unit : stream->units) {
      const auto picture = decoder->decode(unit);
      // An error, a missing picture and a failed conversion all end the run, so the average never
      // covers skipped frames.
      if (!picture || !*picture || !convert::picture_to_bgra(**picture, bgra)) {
        state.SkipWithError("a frame failed to decode or convert");
        return;
      }
      ++pictures;
    }
  }
  const double ours = (process_cpu_seconds() - start) * 1000 / static_cast<double>(pictures);
  const double theirs = ffmpeg_ms_per_frame(*stream);
  state.SetItemsProcessed(pictures);
  state.counters["ms_per_frame"] = ours;
  state.counters["ffmpeg_ms_per_frame"] = theirs;
  // Above 1 means more CPU than ffmpeg; ours includes the BGRA conversion, which the ffmpeg
  // command does not ask for.
  state.counters["ratio"] = ours / theirs;
  if (!h264) {
    // ffmpeg's own VP8 decoder is not libvpx; this is the same library through ffmpeg.
    state.counters["ffmpeg_libvpx_ms_per_frame"] = ffmpeg_ms_per_frame(*stream, "libvpx");
  }
}

void BM_H264_1080p(benchmark::State& state) { decode_and_convert(state, true); }
void BM_Vp8_1080p(benchmark::State& state) { decode_and_convert(state, false); }

// The reported time is for one iteration, all 300 frames; the per-frame figures are in the
// counters. Process CPU time also counts any threads a decoder starts.
BENCHMARK(BM_H264_1080p)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Vp8_1080p)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
