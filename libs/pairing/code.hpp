#pragma once
// The room's rotating numeric pairing code. The caller passes every instant;
// nothing here reads the clock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/system.hpp"
#include "pairing/common.hpp"

namespace pairing::code {

// As configured: digits and whole seconds, bounded on use.
struct Settings {
  std::uint64_t length = 0;
  std::uint64_t period_secs = 0;
  std::uint64_t grace_secs = 0;
};

class CodeRotator {
 public:
  // `random` draws the digits; a failing source ends the process.
  CodeRotator(const Settings& settings, base::Instant now,
              base::RandomFill random = base::os_random);

  // Makes the scheduled change when it is due; true when the code changed.
  bool tick(base::Instant now);

  // Ticks, then the current code and, while its grace lasts, the previous one.
  std::vector<std::string> valid_codes(base::Instant now);

  // A new code unlike the current one; the old one stays valid until
  // `keep_previous_until`, or is dropped at once when none is given.
  void rotate(base::Instant at, std::optional<base::Instant> keep_previous_until);

  void reconfigure(const Settings& settings, base::Instant now);

  // rotated_at + period (Instant::max() when past the clock's range).
  base::Instant next_change() const;

  const std::string& code() const { return code_; }
  std::uint64_t length() const { return length_; }
  base::Duration period() const { return period_; }
  base::Duration grace() const { return grace_; }
  std::uint64_t generation() const { return generation_; }

 private:
  struct Previous {
    std::string code;
    base::Instant until;  // exclusive
  };

  std::string draw(std::size_t length) const;
  void apply(const Settings& settings);

  std::string code_;
  std::optional<Previous> previous_;
  base::Instant rotated_at_;
  std::uint64_t length_ = 0;
  base::Duration period_{};
  base::Duration grace_{};
  std::uint64_t generation_ = 0;
  base::RandomFill random_;
};

}  // namespace pairing::code
