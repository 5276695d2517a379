#pragma once
// The relay's connection phase, as the console shows it and the log records it.
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"

namespace relay {

namespace phase {
struct NotConfigured {
  friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
};
struct TurnedOff {
  friend bool operator==(const TurnedOff&, const TurnedOff&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Unreachable {
  std::string error;
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
struct NeedsCode {
  friend bool operator==(const NeedsCode&, const NeedsCode&) = default;
};
struct WrongCode {
  std::optional<base::WallTime> retry_at;  // when the gateway allows the next attempt
  friend bool operator==(const WrongCode&, const WrongCode&) = default;
};
struct AwaitingApproval {
  friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};
struct Connected {
  bool sharing = false;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Rejected {
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct CodeChanged {
  friend bool operator==(const CodeChanged&, const CodeChanged&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
}  // namespace phase

using Phase =
    std::variant<phase::NotConfigured, phase::TurnedOff, phase::Connecting, phase::Unreachable,
                 phase::NeedsCode, phase::WrongCode, phase::AwaitingApproval, phase::Connected,
                 phase::Rejected, phase::CodeChanged, phase::Removed>;

// "not configured", "can't reach the relay server: {error}", ...
std::string describe(const Phase& p);

}  // namespace relay
