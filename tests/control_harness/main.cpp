// Runs the real control server over a data directory with a media double.
// Prints each event as one JSON line on stdout, writes the current pairing
// code to the file given with --code-file whenever it changes, and takes
// commands on stdin: "end" (the room's end-session button), "view W H", "quit".
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/testing/ports.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "control/start.hpp"
#include "control/testing/doubles.hpp"
#include "control/testing/test_cert.hpp"

namespace cs = control::server;
namespace fs = std::filesystem;

namespace {

// Runs a control server as a separate process that an outside test can steer and observe. The main
// thread reads options, builds the room, server and listener, then polls the code rotator until
// told to quit, while a second thread turns stdin lines into calls on the same shared room.
// Events, the binding digest and the harness's own notices leave as lines on stdout, printed under
// this mutex because they can come from different threads. A reader should wait for the
// "listening" line before it connects.
std::mutex out_mutex;

// The lock keeps a line and its newline together. The flush matters when stdout is a pipe, where
// the line would otherwise sit in the buffer.
void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_code(const fs::path& file, const std::string& code) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in one step. A reader polling the file sees the old code or the new one,
  // not a half-written one.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << code << '\n';
  }
  // The block above has closed the stream by now, so the text is written out before the file takes
  // its final name.
  fs::rename(tmp, file);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: control_harness --data-dir DIR --code-file FILE [--media "
               "answer|error|drop|never|none] [--hold-secs N] [--lockout-secs N] "
               "[--window-secs N] [--max-failures N] [--code-failures N] [--max-pairing N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Options come in pairs: "--hold-secs 5" becomes opt["hold-secs"] = "5". A name without a value
  // ends in usage, and a repeated name keeps its last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
      usage();
    }
    opt[a.substr(2)] = argv[++i];
  }
  if (!opt.contains("data-dir") || !opt.contains("code-file")) {
    usage();
  }
  auto num = [&](const char* k, std::uint64_t def) {
    return opt.contains(k) ? std::stoull(opt[k]) : def;
  };
  const fs::path dir = opt["data-dir"];
  const fs::path code_file = opt["code-file"];
  fs::create_directories(dir);

  auto loaded = config::Config::load(dir);
  if (!loaded) {
    base::log("harness", "config: " + loaded.error().message());
    return 1;
  }
  const config::Config& cfg = loaded->config;
  const auto start_at = std::chrono::steady_clock::now();
  pairing::code::CodeRotator rotator({cfg.code_length, cfg.code_rotation_secs, cfg.code_grace_secs},
                                     start_at);
  auto shared = std::make_shared<cs::Shared>(
      std::move(rotator),
      session::Timeouts::from_secs(cfg.timeouts.pairing_secs, cfg.timeouts.heartbeat_secs,
                                   cfg.timeouts.not_sharing_secs),
      cfg.video_codecs);

  // Stays null for "none", and the server is then created without media.
  std::shared_ptr<cs::Media> media;
  const std::string mode = opt.contains("media") ? opt["media"] : "answer";
  if (mode == "answer") {
    media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
  } else if (mode == "error") {
    media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Error);
  } else if (mode == "drop") {
    media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Drop);
  } else if (mode == "never") {
    media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Never);
  } else if (mode != "none") {
    usage();
  }

  // Options left out fall back to the numbers here, independent of the config file. That lets a
  // test shorten one limit, such as a lockout of 2 seconds, and leave the others as they are.
  cs::Limits limits;
  limits.max_pairing = num("max-pairing", 8);
  limits.failure_window = std::chrono::seconds(num("window-secs", 60));
  limits.lockout = std::chrono::seconds(num("lockout-secs", 60));
  limits.max_failures = num("max-failures", 5);
  limits.code_failures = static_cast<std::uint32_t>(num("code-failures", 20));
  limits.resume_hold = std::chrono::seconds(num("hold-secs", 60));

  const auto [cert, key] = control::testing::self_signed();
  auto tls = cs::tls_config(cert, key);
  if (!tls) {
    base::log("harness", tls.error().text());
    return 1;
  }
  auto audit_log = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir));
  auto server = cs::Server::create(
      *tls, shared, [](cs::Event e) { print_line(cs::testing::event_json(e)); }, media, limits,
      audit_log);
  // Only a digest of the binding leaves the process, for the outside check.
  cs::set_binding_observer_for_testing([](const cs::Key& b) {
    // SHA-256 gives 32 bytes, printed as 64 hex digits. The doubled braces in the format below are
    // literal ones.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), b.size(), digest);
    print_line(fmt::format(R"({{"event":"binding","sha256":"{}"}})", base::hex(digest)));
  });
  // The presenter is told the port, so it is one held outside the kernel's
  // ephemeral range for as long as the harness runs.
  auto reserved = base::testing::try_reserve_port();
  if (!reserved) {
    base::log("harness", reserved.error().text());
    return 1;
  }
  // The binding observer is in place before the port opens, so the first connection is observed
  // too.
  auto control = cs::start(boost::asio::ip::make_address("127.0.0.1"), reserved->number(), server);
  if (!control) {
    base::log("harness", control.error().text());
    return 1;
  }
  print_line(fmt::format(R"({{"event":"listening","port":{}}})", control->port()));

  std::atomic<bool> quit{false};
  // getline blocks, so input has its own thread and the code keeps rotating while no command
  // comes.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "end") {
        shared->end_session();
      } else if (line.rfind("view ", 0) == 0) {
        unsigned w = 0, h = 0;
        // Skips the five characters of "view ". "view 1280 720" sets 1280 by 720; a line with
        // fewer than two numbers is ignored.
        if (std::sscanf(line.c_str() + 5, "%u %u", &w, &h) == 2) {
          shared->set_view(w, h);
        }
      } else if (line == "quit") {
        break;
      }
    }
    // Reached by "quit" and by the end of stdin alike, so the harness also stops when its parent
    // closes the pipe.
    quit = true;
  });
  // Starts empty, so the first pass through the loop writes the current code.
  std::string written;
  while (!quit) {
    const std::string code = shared->with_rotator([](pairing::code::CodeRotator& r) {
      // Ticking and reading in one call gives the code that holds after any rotation now due.
      r.tick(std::chrono::steady_clock::now());
      return r.code();
    });
    if (code != written) {
      // The file comes before the event, so a reader that acts on the "code" line finds the new
      // code there. The line itself doesn't carry the code.
      write_code(code_file, code);
      written = code;
      print_line(fmt::format(R"({{"event":"code"}})"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // `quit` is set as the thread's last act, so this join is short. A std::thread destroyed
  // unjoined would end the process.
  input.join();
  control->stop();
  return 0;
}
