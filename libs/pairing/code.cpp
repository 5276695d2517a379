/*
 * Keeps a numeric code that changes on a fixed time grid, with the previous code accepted for a
 * grace period. tick() changes the code when rotated_at_ + period_ has come, and valid_codes()
 * ticks first, so an overdue code isn't reported as current. rotate() is the one place that
 * replaces a code after construction and counts the generation. Time comes in through the
 * arguments, and the members carry no lock.
 */
#include "pairing/code.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.hpp"

namespace pairing::code {

namespace {

constexpr std::uint64_t kMinLength = 4;
constexpr std::uint64_t kMaxLength = 10;
constexpr std::uint64_t kMinPeriodSecs = 10;
constexpr std::size_t kBatch = 16;

}  // namespace

CodeRotator::CodeRotator(const Settings& settings, base::Instant now, base::RandomFill random)
    : rotated_at_(now), random_(std::move(random)) {
  // Must come before the draw, which needs the bounded length.
  apply(settings);
  code_ = draw(length_);
}

void CodeRotator::apply(const Settings& settings) {
  length_ = std::clamp(settings.length, kMinLength, kMaxLength);
  period_ = base::seconds(std::max(settings.period_secs, kMinPeriodSecs));
  // Grace never exceeds the period, so on schedule an old code has run out by the next change and
  // one previous code is enough.
  grace_ = std::min(base::seconds(settings.grace_secs), period_);
}

std::string CodeRotator::draw(std::size_t length) const {
  std::string digits;
  digits.reserve(length);
  std::array<std::uint8_t, kBatch> batch;
  while (digits.size() < length) {
    // A failing source stops here, before its bytes could become a code.
    base::check(random_(batch), "pairing", "OS random number generator failed");
    for (std::uint8_t byte : batch) {
      if (digits.size() == length) {
        break;
      }
      // 250 is the largest multiple of 10 that fits a byte: keeps digits uniform.
      if (byte >= 250) {
        continue;
      }
      digits.push_back(static_cast<char>('0' + byte % 10));
    }
  }
  return digits;
}

bool CodeRotator::tick(base::Instant now) {
  const base::Instant due = next_change();
  if (now < due) {
    return false;
  }
  // With period 60 and a change due at 60, a tick at 210 is 150 late: two whole periods, so the
  // anchor is 180 and the next change 240.
  const base::Duration late = now - due;
  const auto periods = std::min<std::uint64_t>(static_cast<std::uint64_t>(late / period_),
                                               std::numeric_limits<std::uint32_t>::max());
  // Stay on the grid of the first anchor; missed changes are not made up.
  const base::Instant anchor = due + period_ * static_cast<base::Duration::rep>(periods);
  // Grace runs from the due instant, not from this call. A whole period late, the old code would
  // be outdated anyway, so its end is set to the due instant, already past.
  const base::Instant old_until = late < period_ ? base::saturating_add(due, grace_) : due;
  rotate(anchor, old_until);
  return true;
}

std::vector<std::string> CodeRotator::valid_codes(base::Instant now) {
  tick(now);
  std::vector<std::string> codes{code_};
  if (previous_ && now < previous_->until) {
    codes.push_back(previous_->code);
  }
  return codes;
}

void CodeRotator::rotate(base::Instant at, std::optional<base::Instant> keep_previous_until) {
  std::string fresh = draw(length_);
  // A draw may repeat the current digits, which would be no change at all.
  while (fresh == code_) {
    fresh = draw(length_);
  }
  if (keep_previous_until) {
    previous_ = Previous{std::move(code_), *keep_previous_until};
  } else {
    previous_.reset();
  }
  code_ = std::move(fresh);
  rotated_at_ = at;
  ++generation_;
}

void CodeRotator::reconfigure(const Settings& settings, base::Instant now) {
  const std::uint64_t old_length = length_;
  apply(settings);
  // next_change() already uses the new period with the old anchor, so a shortened period can be
  // overdue at once. Otherwise the current code stays, and so does the end of an earlier code's
  // grace.
  if (length_ != old_length || now >= next_change()) {
    rotate(now, base::saturating_add(now, grace_));
  }
}

base::Instant CodeRotator::next_change() const {
  return base::saturating_add(rotated_at_, period_);
}

}  // namespace pairing::code
