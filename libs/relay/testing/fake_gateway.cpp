/*
 * Runs a Node child process with pipes on its standard input and output and lets a test talk to
 * it. Commands go out as lines of JSON; a reader thread parses the lines that come back into a
 * queue guarded by a mutex. The waiting calls share one search, which takes the first match out
 * and leaves the other events for later calls. The constructor returns early when a step fails, so
 * ready() has to be checked before use.
 */
#include "relay/testing/fake_gateway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace relay::testing {

namespace {

// What gateway.mjs listens as.
constexpr const char* kListeners[] = {"tls",   "wrongname", "untrusted", "tls12",   "tls6",
                                      "plain", "stall_tcp", "stall_tls", "http404", "closed"};

}  // namespace

// A missing field, or one that is neither string nor number, reads as empty, so a predicate can
// test any event without checking its shape first.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && (f->is_string() || f->is_number()) ? f->text() : std::string();
}

long num(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_number() ? std::stol(f->text()) : -1;
}

FakeGateway::FakeGateway() {
  std::string ports = "{";
  for (const char* name : kListeners) {
    auto port = base::testing::try_reserve_port();
    if (!port) {
      base::log("gateway", port.error().text());
      return;
    }
    // The size is 1 only while the text is just the brace, so the first entry gets no comma:
    // {"tls":4001,"wrongname":4002}.
    ports += (ports.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + port->text();
    ports_.emplace(name, std::move(*port));
  }
  ports += "}";
  int in[2];
  int out[2];
  // The dup2 copies in the child lose the close-on-exec flag, so node keeps its two standard
  // streams but not the write end of its own input, which would stop it from ever seeing that
  // input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  // Built before the fork, so the child allocates nothing before exec; another thread could have
  // held the allocator's lock at the fork.
  const std::string script = std::string(MV_SOURCE_DIR) + "/tests/relay/gateway.mjs";
  const std::string folder = dir_.path().string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execlp("node", "node", script.c_str(), folder.c_str(), ports.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_node_ = in[1];
  // The thread owns the read end and closes it when the loop ends.
  reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
  auto ready = next([](const json::Value& e) { return str(e, "ev") == "ready"; });
  if (!ready) {
    return;
  }
  ca_pem_ = base::testing::read_text(str(*ready, "ca"));
  ready_ = true;
}

FakeGateway::~FakeGateway() {
  // The order matters: the child's exit closes the far end of the output pipe, which ends the read
  // in read_loop(), so the join comes last.
  if (to_node_ >= 0) {
    ::close(to_node_);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

void FakeGateway::read_loop(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several lines or stop inside one; an unfinished line stays in the buffer
    // until its newline comes.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      auto event = json::parse(std::string_view(buffer).substr(0, nl));
      buffer.erase(0, nl + 1);
      if (event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*event));
        cv_.notify_all();
      }
    }
  }
  ::close(fd);
  // Set under the mutex, so a waiter can't miss it between its check and its sleep; from then on
  // next() no longer waits out its limit.
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

void FakeGateway::command(const std::string& cmd, int id, const std::string& extra) {
  std::string line = R"({"cmd":")" + cmd + R"(","id":)" + std::to_string(id);
  if (!extra.empty()) {
    line += "," + extra;
  }
  line += "}\n";
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < line.size()) {
    const ssize_t n = ::write(to_node_, line.data() + done, line.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void FakeGateway::send(int id, const std::string& text) {
  std::string quoted;
  json::append_string(quoted, text);
  command("send", id, R"("text":)" + quoted);
}

std::optional<json::Value> FakeGateway::next(const std::function<bool(const json::Value&)>& pred,
                                             std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<json::Value> found;
  // Runs `pred` with the mutex held, so `pred` must not call back into the queue. Each wake
  // searches from the oldest event, and eof_ counts only after that, so events that came before
  // the end are still found.
  cv_.wait_for(lock, limit, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (pred(*it)) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

int FakeGateway::accept() {
  auto e = next([](const json::Value& v) { return str(v, "ev") == "conn"; });
  return e ? static_cast<int>(num(*e, "id")) : -1;
}

std::optional<json::Value> FakeGateway::text(int id) {
  return next([id](const json::Value& v) { return str(v, "ev") == "text" && num(v, "id") == id; });
}

std::optional<json::Value> FakeGateway::text_of_type(int id, const std::string& type) {
  return next([&](const json::Value& v) {
    if (str(v, "ev") != "text" || num(v, "id") != id) {
      return false;
    }
    // The frame's text is JSON inside JSON and is parsed a second time. Frames passed over stay
    // queued for a later text().
    auto m = json::parse(str(v, "text"));
    return m && str(*m, "type") == type;
  });
}

std::optional<int> FakeGateway::closed(int id) {
  auto e =
      next([id](const json::Value& v) { return str(v, "ev") == "close" && num(v, "id") == id; });
  if (!e) {
    return std::nullopt;
  }
  return static_cast<int>(num(*e, "code"));
}

void FakeGateway::barrier() {
  // Node's output is read in order, so once the answer to this command is here, whatever was
  // written before it is in the queue too.
  command("trust", 0, R"("room_id":"","public_key":"")");
  (void)next(
      [](const json::Value& v) { return str(v, "ev") == "done" && str(v, "cmd") == "trust"; });
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace relay::testing
