#pragma once
// A sender process driven over JSON lines on its stdin/stdout.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

class PeerProcess {
 public:
  // argv[0] is looked up in PATH; stderr goes to `log_path`.
  PeerProcess(const std::vector<std::string>& argv, const std::string& log_path);
  ~PeerProcess();
  bool running() const { return pid_ > 0; }
  // The next JSON line, waiting at most `wait`.
  std::optional<nlohmann::json> read(std::chrono::milliseconds wait);
  void write(const nlohmann::json& j);
  // Waits for the process to end (then kills it).
  void finish(std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// Whether an executable exists (absolute path or in PATH).
bool have_program(const std::string& name);

}  // namespace e2e
