#pragma once
// The display program and GStreamer's display pipeline showing the same
// 1080p60 H.264 stream at once, full screen on one virtual X server of the
// size asked: ours receives it over loopback WebRTC from a paired presenter
// (bench/peers/gst_sender.py behind tests/e2e_program/presenter_session.mjs),
// GStreamer reads the file (filesrc, h264parse, avdec_h264 with one thread,
// videoconvert, videoscale to the screen's size, ximagesink). Both run on the
// same two cores.
#include <filesystem>
#include <optional>
#include <string>

namespace bench {

struct Shown {
  double per_second = 0;  // frames shown a second
  double cpu_ms = 0;      // process CPU per frame shown
  std::string detail;     // where the figures came from
};

struct DisplayRun {
  Shown ours, gst;
};

// `cpus`: the two cores, e.g. "6,7". The error is one line.
std::optional<DisplayRun> run_display(const std::filesystem::path& stream, std::uint32_t width,
                                      std::uint32_t height, const std::string& cpus,
                                      std::string& error);

}  // namespace bench
