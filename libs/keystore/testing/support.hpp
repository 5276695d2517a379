#pragma once
// Helpers of the key store's tests: temporary folders, files, hex, and running
// the outside tools (node, openssl) that check our output independently.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "base/text.hpp"
#include "keystore/bytes.hpp"

namespace keystore::testing {

using base::testing::TempDir;

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, ByteView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

using base::hex;

inline int mode_of(const std::filesystem::path& p) {
  return static_cast<int>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline Run run(const std::string& command) {
  Run r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return r;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
    r.out.append(buf.data(), n);
  }
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have(const std::string& program) {
  return run(fmt::format("command -v {} >/dev/null 2>&1", program)).status == 0;
}

// Runs the Node checker over the jobs, one answer per job.
inline std::vector<std::string> node_check(const std::vector<std::string>& jobs) {
  TempDir dir;
  std::ofstream(dir / "jobs") << fmt::format("{}\n", fmt::join(jobs, "\n"));
  const Run r = run(fmt::format("node '{}/tests/peers/keystore_check.mjs' '{}'", MV_SOURCE_DIR,
                                (dir / "jobs").string()));
  std::vector<std::string> lines;
  if (r.status != 0) {
    return lines;
  }
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace keystore::testing
