#pragma once
// ICE-lite answerer side: answers authenticated binding requests, remembers
// which remote addresses proved they know our password, takes nomination, and
// watches consent. Never sends a request of its own. A sender may stop
// checking after nomination, so authenticated media from the selected address
// counts as a sign of life as much as a check does.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "transport/rtc/addr.hpp"
#include "transport/rtc/stun.hpp"

namespace transport::rtc {

enum class IceState { New, Checking, Connected, Disconnected };

class IceLite {
 public:
  // Consent lapses after this long without a valid binding request or other
  // authenticated traffic from the selected address.
  static constexpr std::chrono::seconds kConsentTimeout{30};
  static constexpr std::size_t kMaxValidated = 8;

  IceLite(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag);

  // Returns the response to send back to `source`, or nothing when the request
  // is not ours, not a binding request, or not authenticated.
  std::optional<std::vector<std::uint8_t>> handle(const stun::Message& m, const SocketAddr& source,
                                                  base::Instant now);

  // SRTP, SRTCP or a DTLS record from `source` that passed authentication.
  void heard_from(const SocketAddr& source, base::Instant now);

  void handle_timeout(base::Instant now);
  std::optional<base::Instant> next_timeout() const;

  IceState state() const { return state_; }
  // State changes since the last call, in order.
  std::vector<IceState> take_changes();

  // An address that sent an authenticated request.
  bool validated(const SocketAddr& addr) const;
  // Where to send: the nominated address, else the latest validated one.
  std::optional<SocketAddr> destination() const;

 private:
  void set_state(IceState s);

  std::string local_ufrag_, local_pwd_, expected_username_;
  IceState state_ = IceState::New;
  std::vector<IceState> changes_;
  std::vector<SocketAddr> validated_;  // newest last
  std::optional<SocketAddr> nominated_;
  std::optional<base::Instant> last_heard_;
};

}  // namespace transport::rtc
