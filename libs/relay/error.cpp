/*
 * Turns a relay failure into the line of text a person reads. The kind picks the case: some texts
 * are fixed and leave `detail` out, some put a lead-in before it, and the last group hands it back
 * as it is. The text is built afresh from the two fields on each call.
 */
#include "relay/error.hpp"

#include "protocol/gateway.hpp"
#include "relay/connection.hpp"

namespace relay {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a new
// Kind that was given no text here.
std::string Error::text() const {
  switch (kind) {
    case Kind::AddressScheme:
      return "The relay server must be an https:// address, like " + std::string(kExampleServer) +
             ".";
    case Kind::AddressForm:
      return "Enter just the relay server's address, like " + std::string(kExampleServer) + ".";
    case Kind::NotHttp:
      return "not an http(s) address";
    case Kind::ConnectTimeout:
      return "timed out connecting";
    case Kind::ServerName:
      return "invalid dns name";
    case Kind::TlsHandshake:
      return "certificate or TLS error: " + detail;
    case Kind::TlsTimeout:
      return "timed out in the TLS handshake";
    case Kind::WebSocket:
      return "opening the WebSocket: " + detail;
    case Kind::WebSocketTimeout:
      return "timed out opening the WebSocket";
    case Kind::Closed:
      return "the connection is closed";
    case Kind::Stalled:
      return "the gateway stopped reading";
    // `detail` has to bring its own unit: "90 s" ends the line as "for over 90 s".
    case Kind::Silence:
      return "nothing heard from the gateway for over " + detail;
    case Kind::UnaskedAuth:
      return "an authentication answer that nothing asked for";
    case Kind::ReportsGone:
      return "the room's presence and health are no longer published";
    case Kind::Message:
      return "bad message: " + detail;
    case Kind::Version:
      // `detail` is the other side's version, already text, while ours is a number: "2" against 1
      // reads "protocol version 2 (this side speaks 1)".
      return "protocol version " + detail + " (this side speaks " +
             std::to_string(protocol::gateway::VERSION) + ")";
    case Kind::NoChallenge:
      return "no challenge";
    case Kind::NotChallenge:
      return "expected a challenge, got " + detail;
    case Kind::BadChallenge:
      return "bad challenge";
    case Kind::GatewayClosed:
      return "the gateway closed the connection";
    case Kind::NoAnswer:
      return "no answer to the authentication";
    case Kind::UnexpectedAnswer:
      return "unexpected answer " + detail;
    case Kind::NoRoomId:
      return "approved without a room ID";
    case Kind::OutOfTurn:
      return "internal error: " + detail + " came out of turn";
    case Kind::Key:
      return "the display's key: " + detail;
    case Kind::Signing:
      return "signing: " + detail;
    case Kind::ManagedClear:
      return "clearing managed settings: " + detail;
    case Kind::ManagedSave:
      return "saving managed settings: " + detail;
    case Kind::BackgroundSave:
      return "saving the background: " + detail;
    // These have no lead-in, so an empty `detail` gives an empty text.
    case Kind::Connect:
    case Kind::Tls:
    case Kind::Connection:
    case Kind::Ended:
    case Kind::Job:
    case Kind::IdentityFile:
    case Kind::Background:
      return detail;
  }
  // Reached only if `kind` holds a value outside the enumerators, such as one cast from an
  // integer; without it the function would run off its end, which is undefined.
  return detail;
}

}  // namespace relay
