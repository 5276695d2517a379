/*
 * Turns a connection phase into the one line of text that the log records, by visiting the variant
 * with one overload for each alternative. A phase added to the variant without an overload here
 * doesn't compile.
 */
#include "relay/phase.hpp"

namespace relay {

std::string describe(const Phase& p) {
  struct Text {
    std::string operator()(const phase::NotConfigured&) const { return "not configured"; }
    std::string operator()(const phase::TurnedOff&) const { return "turned off"; }
    std::string operator()(const phase::Connecting&) const { return "connecting"; }
    std::string operator()(const phase::Unreachable& u) const {
      return "can't reach the relay server: " + u.error;
    }
    std::string operator()(const phase::NeedsCode&) const { return "needs the enrollment code"; }
    // The retry time isn't part of the text, so a phase that differs only in retry_at counts as a
    // change and logs this same line again.
    std::string operator()(const phase::WrongCode&) const { return "wrong enrollment code"; }
    std::string operator()(const phase::AwaitingApproval&) const { return "waiting for approval"; }
    std::string operator()(const phase::Connected& c) const {
      // The flag is spelled out because a switch of sharing alone is a logged change.
      return c.sharing ? "connected (browser sharing on)" : "connected (browser sharing off)";
    }
    std::string operator()(const phase::Rejected&) const {
      return "rejected by the gateway's administrator";
    }
    std::string operator()(const phase::CodeChanged&) const {
      return "the gateway's enrollment code changed";
    }
    std::string operator()(const phase::Removed&) const {
      return "removed by the gateway's administrator";
    }
  };
  return std::visit(Text{}, p);
}

}  // namespace relay
