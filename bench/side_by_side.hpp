#pragma once
// Our media pipeline and a stock GStreamer receiver fed the same H.264 stream
// over loopback WebRTC at once, by one GStreamer sender (bench/peers).
//
// Each picture carries its frame number as a strip of 16 blocks of 64x64
// pixels along its top edge: 12 bits of number, lowest first, then the bits
// 0, 1, 0, 1. The sender notes when each frame's last packet went to each
// receiver's socket; each receiver notes when that frame's picture was ready
// (ours: released into Latest; theirs: handed to the appsink), both on
// CLOCK_MONOTONIC. CPU time is each receiver's own process over a window of
// frames, the measuring code's share taken out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The frame number in a BGRA or BGRx picture's strip, if it holds one.
std::optional<int> frame_number(std::span<const std::uint8_t> pixels, std::uint32_t width);

// The ffmpeg filter that draws the strip over input [0] as output [v].
std::string strip_filter();

struct Side {
  // Per frame of the window. A frame never shown counts as ready when a newer
  // one was; as infinitely late when none was.
  std::vector<double> latency_ms;
  double cpu_ms_per_frame = 0;  // NaN when the window was not seen whole
  int missing = 0;              // frames of the window never shown
};

struct SideBySide {
  Side ours, gst;
  std::string stats_line;  // our media thread's last statistics line
  // Our CPU per frame by thread name ("media", "playout", ...).
  std::vector<std::pair<std::string, double>> ours_threads;
};

// Why the stock side can't run here, or nothing.
std::optional<std::string> gst_missing();

// Streams `stream_path` (Annex B with access unit delimiters) at 60 frames a
// second to our receiver and, `with_stock`, to GStreamer's at the same time;
// frames [first, last] are measured. The sender and the stock receiver run
// on the cores given, if any. The error is one line.
struct Cores {
  std::optional<int> sender, stock;
};
std::optional<SideBySide> run_side_by_side(const std::filesystem::path& stream_path, int first,
                                           int last, bool with_stock, Cores cores,
                                           std::string& error);

}  // namespace bench
