#pragma once
// A virtual X server with a window manager, and the display program run on
// it: its stderr lines, its window's pixels and input through xdotool.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// How long a wait for the program, its window or the window manager may take.
// Starting the sanitized program takes about 1.5 s on an idle machine and over
// 20 s on two cores shared with a build and a browser; a wait that succeeds
// returns at once, so the bound only delays a real failure.
constexpr std::chrono::milliseconds kStartBound = 60s;

// Xvfb (1920 x 1080) on a free display number, with openbox unless asked
// not to (room PCs often run X with the display program alone), stopped at
// the end.
class VirtualDisplay {
 public:
  // None (with the reason in `why`) when this machine can't run one.
  static std::unique_ptr<VirtualDisplay> start(std::string& why, bool window_manager = true);
  ~VirtualDisplay();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

// Weston (kiosk shell: every window fills the output) with a 1280 x 720
// output on a virtual X server, so its pixels can be read there; or on its
// headless back end, which has no input seat and no pixels. The program sees
// only WAYLAND_DISPLAY.
class WestonDisplay {
 public:
  // None (with the reason in `why`) when weston or its parts are missing.
  static std::unique_ptr<WestonDisplay> start(std::string& why, bool headless = false);
  ~WestonDisplay();
  // What the program needs in its environment.
  std::map<std::string, std::string> env() const;
  // The compositor's output window on the X server (not headless).
  const std::string& x_display() const { return x_->name(); }
  unsigned long output() const { return output_; }

 private:
  std::unique_ptr<VirtualDisplay> x_;
  std::filesystem::path runtime_;
  std::string socket_;
  unsigned long output_ = 0;
  pid_t weston_ = -1;
};

// Runs a command and returns its stdout (trimmed) and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env);

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> px;  // 0x00RRGGBB
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return px[std::size_t{y} * width + x];
  }
};

class Program {
 public:
  // Starts the display program with these arguments and environment changes
  // (an empty value removes the variable).
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Any command, its stdout read as lines (stderr goes to `log`).
  static std::unique_ptr<Program> command(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env,
                                          const std::filesystem::path& log);
  ~Program();

  // Waits (bounded) for a stderr line containing `text`; the line or none.
  // On none, prints what the program said so far.
  std::optional<std::string> wait_line(const std::string& text,
                                       std::chrono::milliseconds bound = kStartBound);
  std::vector<std::string> lines();
  // Waits for the process to end; its exit status, or none after the bound.
  // The default covers a start too: a program that stops at once may still
  // take many seconds to get there on a loaded machine.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = kStartBound);
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  Program() = default;
  void read_lines();

  pid_t pid_ = -1;
  int err_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The program's window on the display.
class DisplayWindow {
 public:
  DisplayWindow(std::string display, unsigned long id) : display_(std::move(display)), id_(id) {}
  // Finds the window by its exact title, waiting (bounded) for it.
  static std::optional<DisplayWindow> find(const std::string& display, const std::string& title);

  std::pair<std::uint32_t, std::uint32_t> size() const;
  Pixels grab() const;
  void xdotool(const std::vector<std::string>& args) const;
  unsigned long id() const { return id_; }

 private:
  std::string display_;
  unsigned long id_;
};

// Polls `check` until it holds or the bound passes.
template <class F>
bool eventually(F check, std::chrono::milliseconds bound = kStartBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

}  // namespace e2e
