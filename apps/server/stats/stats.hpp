#pragma once
// The optional statistics line: this process's CPU and memory, and the
// frames drawn since the last line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace server::stats {

// The component the line is logged under: "server stats: ...".
inline constexpr std::string_view kComponent = "server stats";

struct Usage {
  double cpu_ms = 0;            // CPU time of the whole process so far
  std::uint64_t rss_bytes = 0;  // resident memory now
};

// This process's usage; none when it can't be read.
std::optional<Usage> read_self();

class Stats {
 public:
  using Reader = std::function<std::optional<Usage>()>;

  Stats(base::Instant now, Reader reader = read_self);

  // One presented frame and how long it took to draw.
  void frame(double draw_ms);
  // The line's text after its component, for the time since the last line;
  // starts the next period.
  std::string report(base::Instant now);

 private:
  Reader reader_;
  base::Instant last_;
  double last_cpu_ms_ = 0;
  std::uint32_t redraws_ = 0;
  double draw_ms_ = 0;
};

}  // namespace server::stats
