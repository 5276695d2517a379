#pragma once
// One SCTP association carrying WebRTC data channels, sans-IO: the owner feeds
// it the plaintext SCTP packets that came out of DTLS and its timeouts, and
// polls it for packets to send and for channel events. usrsctp runs without
// threads of its own; several associations may live in one process at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "transport/sctp/error.hpp"

namespace transport::sctp {

// The SCTP port both ends use unless the SDP says otherwise.
inline constexpr std::uint16_t kDefaultPort = 5000;
// Largest message taken in; bigger ones are dropped. Advertise it as the
// answer's max-message-size.
inline constexpr std::size_t kMaxInboundMessage = 262144;

struct ChannelOpen {
  std::uint16_t id;
  std::string label;
  bool operator==(const ChannelOpen&) const = default;
};
struct ChannelData {
  std::uint16_t id;
  bool binary;
  std::vector<std::uint8_t> data;
  bool operator==(const ChannelData&) const = default;
};
struct ChannelClosed {
  std::uint16_t id;
  bool operator==(const ChannelClosed&) const = default;
};
using ChannelEvent = std::variant<ChannelOpen, ChannelData, ChannelClosed>;

class Association {
 public:
  // `max_message_size` is the peer's limit from its SDP (0: no limit of its
  // own); larger sends are refused. Sends the INIT at once (it waits in
  // poll_transmit); an INIT from the peer is accepted as well.
  static std::expected<std::unique_ptr<Association>, Error> create(std::uint16_t local_port,
                                                                   std::uint16_t remote_port,
                                                                   std::size_t max_message_size);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  void handle_packet(std::span<const std::uint8_t> sctp_packet);  // plaintext from DTLS
  std::optional<std::vector<std::uint8_t>> poll_transmit();       // SCTP packets to write into DTLS
  std::optional<ChannelEvent> poll_event();
  bool established() const;
  bool is_open(std::uint16_t id) const;
  // Text or binary message on an open channel; false when it was not queued.
  bool send(std::uint16_t id, std::span<const std::uint8_t> bytes, bool binary);
  void handle_timeout(base::Instant now);
  base::Instant next_timeout() const;

  // The opening side of a channel (reliable, ordered), for the far end in
  // tests and tools: ChannelOpen follows the peer's ACK.
  bool open_channel(std::uint16_t id, std::string_view label);
  // Resets the outgoing stream; ChannelClosed follows once the peer has reset
  // its own.
  bool close_channel(std::uint16_t id);

  struct Impl;

 private:
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport::sctp
