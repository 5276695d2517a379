/*
 * Starts a child program with pipes on its stdin and stdout and exchanges JSON with it, one value
 * per line. Output gathers in buf_ until read() can cut a whole line from it. A pid_ above zero
 * marks a child not yet reaped: finish() waits for it to exit by itself, and the destructor kills
 * what is left.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace e2e {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lose close-on-exec, so 0 and 1 survive the exec while the original
    // pipe ends close.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, 2);
    }
    // In a group of its own, the child's descendants are also reached by the destructor's
    // kill(-pid_).
    setpgid(0, 0);
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, read() could never see end of file.
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) {
    close(in_);
  }
  if (out_ >= 0) {
    close(out_);
  }
}

std::optional<nlohmann::json> PeerProcess::read(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // A line that isn't JSON comes back as discarded instead of throwing, and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) {
        return j;
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0 || out_ < 0) {
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buf_.append(chunk, std::size_t(n));
  }
}

void PeerProcess::write(const nlohmann::json& j) {
  std::string line = j.dump() + "\n";
  if (in_ >= 0) {
    (void)!::write(in_, line.data(), line.size());
  }
}

void PeerProcess::finish(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    // Reaping clears pid_, so the destructor won't signal an id that may be reused; after a
    // timeout it stays set.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool have_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find(':', i);
    // For "/usr/bin:/bin", i=0 and j=8 give "/usr/bin", then i=9 gives "/bin".
    std::string dir = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    if (j == std::string::npos) {
      break;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace e2e
