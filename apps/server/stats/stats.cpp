/*
 * Turns two readings of this process's CPU time and memory into one line of text. Drawing times
 * add up between reports; each report reads the usage, divides the CPU difference by the elapsed
 * time, then makes this reading the baseline and clears the sums.
 */
#include "server/stats/stats.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace server::stats {

std::optional<Usage> read_self() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
    return std::nullopt;
  }
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) {
    return std::nullopt;
  }
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) {
    return std::nullopt;
  }
  // statm counts in pages, so the resident figure is scaled to bytes.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return Usage{static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6,
               resident * page};
}

Stats::Stats(base::Instant now, Reader reader) : reader_(std::move(reader)), last_(now) {}

void Stats::frame(double draw_ms) {
  ++redraws_;
  draw_ms_ += draw_ms;
}

std::string Stats::report(base::Instant now) {
  const auto usage = reader_();
  const double rss = usage ? static_cast<double>(usage->rss_bytes) / 1048576.0 : 0.0;
  // After a failed read the previous CPU total stands in, so the line shows 0% and the baseline
  // stays valid for the next good read.
  const double cpu_ms = usage ? usage->cpu_ms : last_cpu_ms_;
  double elapsed = 1e-9;
  if (now >= last_) {
    elapsed = std::max(std::chrono::duration<double, std::milli>(now - last_).count(), 1e-9);
  }
  const double cpu = std::max(cpu_ms - last_cpu_ms_, 0.0) / elapsed * 100.0;
  const double average = redraws_ == 0 ? 0.0 : draw_ms_ / redraws_;
  std::string line =
      fmt::format("cpu={:.2f}% of one core rss={:.1f} MB redraws={} draw avg={:.2f} ms", cpu, rss,
                  redraws_, average);
  last_cpu_ms_ = cpu_ms;
  last_ = now;
  redraws_ = 0;
  draw_ms_ = 0;
  return line;
}

}  // namespace server::stats
