#pragma once
// The relay's one error type: the step of the gateway session that failed and
// its detail; the text is what the console's status and the log show.
#include <cstdint>
#include <string>

namespace relay {

struct Error {
  enum class Kind : std::uint8_t {
    // The server address.
    AddressScheme,  // "The relay server must be an https:// address, like {example}."
    AddressForm,    // "Enter just the relay server's address, like {example}."
    NotHttp,        // "not an http(s) address": what the connection was asked to open
    // Opening the connection.
    Connect,           // "{detail}": the system's text for resolving or connecting, or
                       // "could not resolve to any address"
    ConnectTimeout,    // "timed out connecting"
    Tls,               // "{detail}": the TLS library refused the trust store
    ServerName,        // "invalid dns name": the host can't be the TLS server name
    TlsHandshake,      // "certificate or TLS error: {detail}"
    TlsTimeout,        // "timed out in the TLS handshake"
    WebSocket,         // "opening the WebSocket: {detail}"
    WebSocketTimeout,  // "timed out opening the WebSocket"
    // The open connection.
    Connection,  // "{detail}": the WebSocket client's read or write error
    Closed,      // "the connection is closed": a write after a failed one or the close
    Stalled,     // "the gateway stopped reading": a write past the send limit
    // Why a connection counts as lost (the log line's reason).
    Ended,        // "{detail}": the gateway's close frame with its code and reason, or none
    Silence,      // "nothing heard from the gateway for over {detail}"
    UnaskedAuth,  // "an authentication answer that nothing asked for"
    ReportsGone,  // "the room's presence and health are no longer published"
    // Gateway messages.
    Message,           // "bad message: {detail}", detail capped
    Version,           // "protocol version {detail} (this side speaks {ours})"
    NoChallenge,       // "no challenge": nothing came within the challenge limit
    NotChallenge,      // "expected a challenge, got {detail}", detail capped
    BadChallenge,      // "bad challenge": the nonce isn't hex
    GatewayClosed,     // "the gateway closed the connection" before answering
    NoAnswer,          // "no answer to the authentication" within the answer limit
    UnexpectedAnswer,  // "unexpected answer {detail}", detail capped
    NoRoomId,          // "approved without a room ID"
    // The session core.
    OutOfTurn,  // "internal error: {detail} came out of turn": its driver fed what it didn't await
    // The display's key.
    Key,      // "the display's key: {detail}": opening or making it failed
    Signing,  // "signing: {detail}"
    // The blocking pool.
    Job,  // "{detail}": a key or file job gave no result (it threw, or the pool stopped)
    // Files.
    IdentityFile,    // "{path}: {os error}": writing "relay.json"
    ManagedClear,    // "clearing managed settings: {detail}"
    ManagedSave,     // "saving managed settings: {detail}"
    Background,      // "{detail}": a pushed background that is refused
    BackgroundSave,  // "saving the background: {detail}"
  };
  Kind kind = Kind::Connection;
  std::string detail;

  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace relay
