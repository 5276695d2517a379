#pragma once
// The display program and GStreamer's display pipeline showing the same
// 1080p60 H.264 stream at once, full screen on one virtual X server of the
// size asked: ours receives it over loopback WebRTC from a paired presenter
// (bench/peers/gst_sender.py behind tests/e2e_program/presenter_session.mjs),
// GStreamer reads the file (filesrc, h264parse, avdec_h264 with one thread,
// videoconvert, videoscale to the screen's size, ximagesink). Both run on the
// same two cores.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The lag from sender to screen with two video tracks: the program full
// screen on a virtual X server shows the stream as its main track and the
// same stream again as the presenter's video region over the main picture's
// bottom-right quarter. A few times a second the bench reads the frame
// number in each track's picture off the screen (at the scaled place the
// view's fit rule gives) and sets the instant it read it against the instant
// the frame's last packet left the sender for that track (CLOCK_MONOTONIC on
// both sides).
struct TrackLag {
  std::vector<double> lag_ms;  // one per screen sample whose number was read
  int unread = 0;              // samples whose number could not be read or matched
  // Every sample: seconds into the minute, lag in ms (NaN when unread).
  std::vector<std::pair<double, double>> series;
};

struct LagRun {
  TrackLag main, region;
  // Summed over the statistics lines of the measured minute.
  long lost = 0, skipped = 0, keyframe_requests = 0, dropped = 0, redraws = 0;
  int periods = 0;
  std::string detail;  // those statistics lines
  // The program's threads over the minute by name: CPU, and time runnable
  // but waiting for a core, each in % of the minute.
  struct Thread {
    std::string name;
    double cpu = 0, wait = 0;
  };
  std::vector<Thread> threads;
};

// Plays `frames` frames of the stream (`file_frames` long, looped) as two
// tracks into a width x height screen; measures `measure_s` seconds after
// `warm_s` seconds.
std::optional<LagRun> run_display_lag(const std::filesystem::path& stream, int file_frames,
                                      std::uint32_t width, std::uint32_t height, double warm_s,
                                      double measure_s, const std::string& cpus,
                                      std::string& error);

}  // namespace bench
