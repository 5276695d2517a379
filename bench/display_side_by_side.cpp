#include "display_side_by_side.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "display_fixture.hpp"
#include "screen_reader.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using base::testing::write_text;
using Clock = std::chrono::steady_clock;

// A process's CPU time so far (user + system, all threads), from /proc.
double cpu_s(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string s{std::istreambuf_iterator<char>(in), {}};
  const auto paren = s.rfind(')');
  if (paren == std::string::npos) {
    return NAN;
  }
  // After the name: state is field 3, utime 14, stime 15.
  std::istringstream rest(s.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) {
    rest >> skip;
  }
  long user = 0, system = 0;
  rest >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// The number after `key` in the newest line holding it.
std::optional<double> newest(const std::vector<std::string>& lines, const std::string& key) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const auto at = line->find(key);
    if (at != std::string::npos) {
      return std::strtod(line->c_str() + at + key.size(), nullptr);
    }
  }
  return std::nullopt;
}

std::vector<std::string> stats_lines(e2e::Program& program) {
  std::vector<std::string> out;
  for (auto& line : program.lines()) {
    if (line.starts_with("server stats: ")) {
      out.push_back(line);
    }
  }
  return out;
}

void pin(pid_t pid, const std::string& cpus) {
  e2e::run({"taskset", "-a", "-p", "-c", cpus, std::to_string(pid)}, {});
}

}  // namespace

std::optional<DisplayRun> run_display(const std::filesystem::path& stream, std::uint32_t width,
                                      std::uint32_t height, const std::string& cpus,
                                      std::string& error) {
  TempDir home{"mv-display-bench"};
  // Xvfb of the size asked, with openbox so that full screen is granted.
  auto xvfb = e2e::Program::command({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                     fmt::format("{}x{}x24", width, height), "-nolisten", "tcp"},
                                    {}, home / "xvfb.log");
  const auto number = xvfb->wait_line("", 20s);
  if (!number) {
    error = "Xvfb did not start";
    return std::nullopt;
  }
  const std::string display = ":" + *number;
  auto wm = e2e::Program::command({"openbox"}, {{"DISPLAY", display}}, home / "openbox.log");

  const std::uint16_t control = e2e::free_port();
  const std::uint16_t admin = e2e::free_port();
  const std::uint16_t http = e2e::free_port();
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  write_text(data / "config.json",
             fmt::format(R"({{"room_name": "Bench", "hostname": "display.test",
                 "start_fullscreen": true, "ports": {{"control": {}, "admin": {},
                 "media": {}, "http": {}, "https": {}}}}})",
                         control, admin, e2e::free_port(), http, e2e::free_port()));
  e2e::Program program({"--data-dir", data.string(), "--stats"},
                       {{"DISPLAY", display},
                        {"WAYLAND_DISPLAY", ""},
                        {"SDL_VIDEODRIVER", ""},
                        {"XDG_DATA_HOME", (home / "xdg").string()}});
  if (!program.wait_line("server: presenters connect on port")) {
    error = "the program did not start";
    return std::nullopt;
  }
  auto window = e2e::DisplayWindow::find(display, "Mirravane: Bench");
  if (!window) {
    error = "the program's window did not appear";
    return std::nullopt;
  }
  if (!e2e::eventually([&] { return window->size() == std::pair{width, height}; })) {
    const auto [w, h] = window->size();
    error = fmt::format("the window stayed {}x{}, not full screen at {}x{}", w, h, width, height);
    return std::nullopt;
  }
  render::IdleContent idle;
  idle.room = "Bench";
  idle.host = "display.test";
  idle.show_port = true;
  idle.control_port = control;
  idle.text_color = {255, 255, 255};
  idle.background_color = {27, 38, 51};
  idle.hint = 1;
  idle.download_port = http;
  const std::vector<std::string> notices = {
      fmt::format("Set up admin here: https://localhost:{}/admin/", admin)};
  idle.notices = notices;
  std::optional<std::string> code;
  if (!e2e::eventually(
          [&] { return (code = e2e::read_code(window->grab(), idle, 6)).has_value(); })) {
    error = "the pairing code could not be read off the screen";
    return std::nullopt;
  }
  pin(program.pid(), cpus);

  auto presenter = e2e::Program::command(
      {"node", std::string(MV_SOURCE_DIR) + "/tests/e2e_program/presenter_session.mjs", "--port",
       std::to_string(control), "--code", *code, "--sender", "gst", "--stream", stream.string(),
       "--secs", "45"},
      {}, home / "presenter.log");
  if (!presenter->wait_line(R"("event":"answered")", 60s)) {
    error = "the presenter did not get to share (see presenter_session.mjs)";
    return std::nullopt;
  }
  const auto answered = Clock::now();
  // GStreamer's display pipeline on the same file, started with the play-out.
  auto gst = e2e::Program::command({"gst-launch-1.0",
                                    "-v",
                                    "filesrc",
                                    "location=" + stream.string(),
                                    "!",
                                    "video/x-h264,framerate=60/1",
                                    "!",
                                    "h264parse",
                                    "!",
                                    "avdec_h264",
                                    "max-threads=1",
                                    "!",
                                    "videoconvert",
                                    "!",
                                    "videoscale",
                                    "!",
                                    fmt::format("video/x-raw,width={},height={}", width, height),
                                    "!",
                                    "fpsdisplaysink",
                                    "video-sink=ximagesink",
                                    "text-overlay=false",
                                    "sync=true"},
                                   {{"DISPLAY", display}}, home / "gst.log");
  pin(gst->pid(), cpus);

  // The stream plays for 30 s. Our statistics lines cover 10 s each: those
  // ending between 11.5 and 30.5 s after the answer lie within the play-out.
  std::this_thread::sleep_until(answered + 11500ms);
  const std::size_t ours_before = stats_lines(program).size();
  const double gst_cpu0 = cpu_s(gst->pid());
  const auto gst_n0 = newest(gst->lines(), "rendered: ");
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(answered + 30500ms);
  const auto lines = stats_lines(program);
  const double gst_cpu1 = cpu_s(gst->pid());
  const auto gst_n1 = newest(gst->lines(), "rendered: ");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  DisplayRun run;
  double redraws = 0, cpu_share = 0;
  int counted = 0;
  for (std::size_t i = ours_before; i < lines.size(); ++i) {
    redraws += newest({lines[i]}, "redraws=").value_or(0);
    cpu_share += newest({lines[i]}, "cpu=").value_or(NAN) / 100.0;
    ++counted;
    run.ours.detail += lines[i] + "\n";
  }
  if (counted == 0 || !gst_n0 || !gst_n1) {
    error = "no statistics line or no GStreamer frame count within the play-out";
    return std::nullopt;
  }
  run.ours.per_second = redraws / (10.0 * counted);
  run.ours.cpu_ms = cpu_share * 10.0 * 1000.0 / redraws;
  const double shown = *gst_n1 - *gst_n0;
  run.gst.per_second = shown / secs;
  run.gst.cpu_ms = (gst_cpu1 - gst_cpu0) * 1000.0 / shown;
  run.gst.detail = fmt::format("{} frames rendered in {:.1f} s", shown, secs);
  return run;
}

}  // namespace bench
