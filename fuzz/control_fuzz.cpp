// Arbitrary messages from a presenter into the presenter core: the first byte
// picks the pairing handshake or the session of a presenter that resumed its
// seat; the rest is split into payloads (a length byte each), decoded as
// messages, and fed with the clock moving a little between them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "control/presenter.hpp"
#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"
#include "protocol/wire.hpp"

namespace cs = control::server;

namespace {

// Answers what the core awaits; true once it is done.
bool drain(cs::Presenter& core, base::Instant now) {
  bool done = false;
  while (auto o = core.poll_output()) {
    if (std::holds_alternative<cs::out::Send>(*o)) {
      core.handle_input(cs::in::Sent{}, now);
    } else if (std::holds_alternative<cs::out::Offer>(*o)) {
      core.handle_input(cs::in::Offered{cs::OfferReply("v=0\r\n"), false}, now);
    } else if (std::holds_alternative<cs::out::EndMedia>(*o)) {
      core.handle_input(cs::in::MediaEnded{false}, now);
    } else if (std::holds_alternative<cs::out::Done>(*o)) {
      done = true;
    }
  }
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool resumed = data[0] & 1;
  const auto t = session::Timeouts::from_secs(30, 10, 120);
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  cs::Shared shared(pairing::code::CodeRotator({6, 180, 30}, now), t,
                    {media_types::codec::VideoCodec::Vp8});
  auto room = cs::Room::create({});
  const std::vector<std::uint8_t> binding(32, 1);
  const pairing::Key key{1}, token{2};
  room->seat(cs::Seat{{key}, now, 0, token, session::End::Disconnected});
  const auto ip = boost::asio::ip::make_address("192.0.2.1");
  cs::Presenter core(cs::Context{*room, shared, ip, ip, binding, std::nullopt, std::nullopt,
                                 std::nullopt, std::chrono::seconds(60)},
                     session::Session(t, now));
  bool done = false;
  if (resumed) {
    protocol::Hello h{protocol::VERSION, "os", "p"};
    const auto proof =
        pairing::detail::hmac32(key, {pairing::bytes_of(pairing::kPresenterResumeLabel), binding});
    h.resume = protocol::Resume{protocol::Hex{{token.begin(), token.end()}},
                                protocol::Hex{{proof.begin(), proof.end()}}};
    core.handle_input(cs::in::Message{h}, now);
    done = drain(core, now);
  }
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty() && !done) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto decoded = protocol::decode(rest.subspan(1, n));
    rest = rest.subspan(1 + n);
    now += std::chrono::milliseconds(700);
    if (decoded) {
      core.handle_input(cs::in::Message{*decoded}, now);
    } else {
      core.handle_input(cs::in::Message{std::unexpected(session::End::ProtocolError)}, now);
    }
    done = drain(core, now);
    if (!done) {
      core.handle_input(cs::in::Timeout{}, now);
      done = drain(core, now);
    }
  }
  return 0;
}
