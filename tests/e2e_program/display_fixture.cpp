/*
 * Starts child processes for the end-to-end tests, collects what they print, and reads or drives
 * their X windows. Each child comes from spawn; run drains the child's pipe at once, while Program
 * leaves it to a reader thread that shares the lines with waiting callers under a mutex. Displays
 * start first, and their names reach the programs through environment maps, in which an empty
 * value removes a variable. Readiness is polled with eventually, and destructors stop the
 * children, a server after those that depend on it.
 */
#include "display_fixture.hpp"
#include "base/log.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {

namespace {

// Forks and runs argv, returning the child's pid to the parent. A negative out_fd or err_fd sends
// that stream to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd) {
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  // In a process group of its own, the child doesn't get a Ctrl-C typed in the terminal, which
  // goes to the foreground group.
  setpgid(0, 0);
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  // dup2 clears close-on-exec on the copy, so a pipe made with O_CLOEXEC survives the exec as
  // descriptor 1 or 2 and nowhere else.
  dup2(out_fd >= 0 ? out_fd : null, 1);
  dup2(err_fd >= 0 ? err_fd : null, 2);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
  // the parent; a shell also returns 127 for a command it can't find.
  _exit(127);
}

bool have(const std::string& name) {
  return run({"sh", "-c", "command -v " + name}, {}).second == 0;
}

// A window manager that follows the EWMH marks the root window so.
bool has_window_manager(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    return false;
  }
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int r = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType,
                                   &type, &format, &items, &after, &data);
  // An absent property also gives Success, but with no items.
  const bool found = r == Success && items > 0;
  if (data != nullptr) {
    XFree(data);
  }
  XCloseDisplay(d);
  return found;
}

void stop(pid_t pid) {
  // A child that was never started has pid -1, and kill(-1, ...) would signal every process the
  // user may signal.
  if (pid <= 0) {
    return;
  }
  kill(pid, SIGTERM);
  // 100 waits of 20 ms give the child about 2 s to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return;
    }
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::pair<std::string, int> run(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {"", -1};
  }
  const pid_t pid = spawn(argv, env, fds[1], -1);
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting: a child with more output than the pipe holds would block, and
  // waitpid with it.
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& why, bool window_manager) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool"}) {
    if (!have(tool)) {
      why = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  auto d = std::make_unique<VirtualDisplay>();
  // Xvfb picks a free display number itself and writes it to stdout, so
  // test programs started side by side never race for one. Without -noreset
  // the server resets whenever its last client leaves, and a window manager
  // connecting at that moment dies silently.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = "no pipe for Xvfb";
    return nullptr;
  }
  d->xvfb_ = spawn(
      {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
      {}, fds[1], -1);
  close(fds[1]);
  std::string number;
  char c;
  // Output of "99" and a newline gives the name ":99". A server that exits first closes the pipe,
  // so the loop ends with no digits and the start fails below.
  while (read(fds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) {
    d->name_ = ":" + number;
    if (!window_manager) {
      return d;
    }
    d->wm_ = spawn({"openbox"}, {{"DISPLAY", d->name_}}, -1, -1);
    // A missing window manager is only logged: the caller still gets the display.
    if (!eventually([&] { return has_window_manager(d->name_); })) {
      base::log("e2e", "no window manager came up on " + d->name_);
    }
    return d;
  }
  why = "no free X display number";
  return nullptr;
}

VirtualDisplay::~VirtualDisplay() {
  stop(wm_);
  stop(xvfb_);
}

std::unique_ptr<WestonDisplay> WestonDisplay::start(std::string& why, bool headless) {
  // Weston's headless back end has no input seat, and SDL 2.26's Wayland
  // driver crashes in SDL_Init without one; nested in Xvfb it has a seat.
  const std::filesystem::path modules = "/usr/lib/x86_64-linux-gnu";
  const std::string backend = headless ? "headless-backend.so" : "x11-backend.so";
  for (const auto& part : {modules / "libweston-10" / backend, modules / "weston/kiosk-shell.so"}) {
    if (!std::filesystem::exists(part)) {
      why = part.string() + " is missing (scripts/bootstrap installs weston)";
      return nullptr;
    }
  }
  if (!have("weston")) {
    why = "weston is not installed (scripts/bootstrap installs it)";
    return nullptr;
  }
  auto w = std::unique_ptr<WestonDisplay>(new WestonDisplay());
  if (!headless) {
    w->x_ = VirtualDisplay::start(why, false);
    if (!w->x_) {
      return nullptr;
    }
  }
  // Wayland sockets live in XDG_RUNTIME_DIR, which must be the user's own (0700).
  char dir[] = "/tmp/mv-weston-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    why = "no runtime directory for weston";
    return nullptr;
  }
  w->runtime_ = dir;
  w->socket_ = "wayland-mv";
  std::vector<std::string> argv{"weston",       "--backend=" + backend,   "--width=1280",
                                "--height=720", "--shell=kiosk-shell.so", "--idle-time=0",
                                "--no-config",  "--socket=" + w->socket_};
  if (!headless) {
    argv.emplace_back("--use-pixman");
  }
  w->weston_ = spawn(argv,
                     {{"DISPLAY", headless ? "" : w->x_->name()},
                      {"XDG_RUNTIME_DIR", w->runtime_.string()},
                      {"WAYLAND_DISPLAY", ""}},
                     -1, -1);
  const auto socket = w->runtime_ / w->socket_;
  if (headless) {
    // The socket file is the only sign of readiness here; with an X server, the output window's id
    // is needed as well.
    if (!eventually([&] { return std::filesystem::exists(socket); })) {
      why = "weston did not come up";
      return nullptr;
    }
    return w;
  }
  // Its output window carries the name only as _NET_WM_NAME, which xdotool
  // doesn't match; the class it does.
  const bool up = eventually([&] {
    if (!std::filesystem::exists(socket)) {
      return false;
    }
    auto [out, status] =
        run({"xdotool", "search", "--class", "Weston Compositor"}, {{"DISPLAY", w->x_->name()}});
    if (status != 0 || out.empty()) {
      return false;
    }
    w->output_ = std::stoul(out.substr(0, out.find('\n')));
    return true;
  });
  if (!up) {
    why = "weston did not come up";
    return nullptr;
  }
  return w;
}

// Weston stops before its directory is removed and before the X server it draws on, since x_ is
// destroyed only after this body.
WestonDisplay::~WestonDisplay() {
  stop(weston_);
  std::error_code ec;
  std::filesystem::remove_all(runtime_, ec);
}

std::map<std::string, std::string> WestonDisplay::env() const {
  return {{"DISPLAY", ""},
          {"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"SDL_VIDEODRIVER", ""}};
}

Program::Program(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  // MV_E2E_PROGRAM runs another build of the program (a release one, to measure it).
  const char* program = std::getenv("MV_E2E_PROGRAM");
  std::vector<std::string> argv{program != nullptr ? program : MV_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  auto full_env = env;
  // emplace keeps a value the caller has already set.
  full_env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  pid_ = spawn(argv, full_env, -1, fds[1]);
  close(fds[1]);
  err_ = fds[0];
  read_lines();
}

std::unique_ptr<Program> Program::command(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env,
                                          const std::filesystem::path& log) {
  std::unique_ptr<Program> p(new Program());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return p;
  }
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  p->pid_ = spawn(argv, env, fds[1], log_fd);
  close(fds[1]);
  close(log_fd);
  p->err_ = fds[0];
  p->read_lines();
  return p;
}

void Program::read_lines() {
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    ssize_t n;
    // read blocks outside the lock, so wait_line and lines can run while the program is silent.
    while ((n = read(err_, buf, sizeof buf)) > 0) {
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mutex_);
      // Only finished lines are stored: from a chunk "ab", newline, "cd", "ab" is stored and "cd"
      // waits for its own newline.
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters for good: once the output has ended, wait_line gives up early instead of using
    // up its bound.
    eof_ = true;
    cv_.notify_all();
  });
}

Program::~Program() {
  terminate();
  wait_exit(10s);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joined after the child is gone and before err_ is closed, so the thread never reads a closed
  // descriptor.
  if (reader_.joinable()) {
    reader_.join();
  }
  close(err_);
}

std::optional<std::string> Program::wait_line(const std::string& text,
                                              std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each call searches from the first line, so a line printed before the call counts, and repeated
  // calls find the same one.
  cv_.wait_for(lock, bound, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  if (!found) {
    std::string said;
    for (const auto& l : lines_) {
      said += "\n  " + l;
    }
    base::log("e2e", "no line with \"" + text + "\"; the program said:" + said);
  }
  return found;
}

std::vector<std::string> Program::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) {
    return std::nullopt;
  }
  int status = 0;
  // With a bound of 0 ms eventually checks exactly once, which makes this a test of whether the
  // program still runs.
  const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
  if (!ended) {
    return std::nullopt;
  }
  // The pid is reaped and may be reused, so it must not be signalled again; a second call returns
  // none. Joining the reader makes lines() complete.
  pid_ = -1;
  if (reader_.joinable()) {
    reader_.join();
  }
  // A signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Program::terminate() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
  }
}

std::optional<DisplayWindow> DisplayWindow::find(const std::string& display,
                                                 const std::string& title) {
  std::optional<DisplayWindow> w;
  eventually([&] {
    // The title becomes part of a regular expression, so special characters in it act as a
    // pattern.
    auto [out, status] =
        run({"xdotool", "search", "--name", "^" + title + "$"}, {{"DISPLAY", display}});
    if (status == 0 && !out.empty()) {
      w.emplace(display, std::stoul(out.substr(0, out.find('\n'))));
      return true;
    }
    return false;
  });
  return w;
}

std::pair<std::uint32_t, std::uint32_t> DisplayWindow::size() const {
  Display* d = XOpenDisplay(display_.c_str());
  XWindowAttributes a{};
  XGetWindowAttributes(d, id_, &a);
  XCloseDisplay(d);
  return {static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)};
}

Pixels DisplayWindow::grab() const {
  Pixels p;
  Display* d = XOpenDisplay(display_.c_str());
  XWindowAttributes a{};
  XGetWindowAttributes(d, id_, &a);
  // Without an image the result stays 0 x 0 with no pixels.
  XImage* img = XGetImage(d, id_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img != nullptr) {
    p.width = static_cast<std::uint32_t>(a.width);
    p.height = static_cast<std::uint32_t>(a.height);
    p.px.resize(std::size_t{p.width} * p.height);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      for (std::uint32_t x = 0; x < p.width; ++x) {
        // Rows follow each other: in a window 1280 wide, pixel (2, 1) is at index 1282. The mask
        // clears the top byte.
        p.px[std::size_t{y} * p.width + x] =
            static_cast<std::uint32_t>(XGetPixel(img, static_cast<int>(x), static_cast<int>(y))) &
            0xFFFFFF;
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return p;
}

void DisplayWindow::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  run(argv, {{"DISPLAY", display_}});
}

}  // namespace e2e
