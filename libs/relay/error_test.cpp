/*
 * Pins the exact wording of the relay's error texts with one table, a row for each kind, that a
 * single loop runs through. Each row builds an error by hand and compares its whole text, so
 * rewording a message means changing its row too. No connection is opened.
 */
#include "relay/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
namespace {

using K = Error::Kind;

// The example address and our protocol version are written out in the expected texts instead of
// being taken from the constants, so changing either constant fails here as well.
TEST(RelayError, EachKindGivesTheTextTheConsoleShows) {
  struct Case {
    Error error;
    std::string text;
  };
  // The loop sees only what is listed: a new kind needs its own row, as nothing here counts the
  // enumerators. Rows with an empty detail are the kinds whose text leaves it out; the others give
  // a sample that must show up in the text.
  const std::vector<Case> cases = {
      {{K::AddressScheme, ""},
       "The relay server must be an https:// address, like https://gateway.example.org."},
      {{K::AddressForm, ""},
       "Enter just the relay server's address, like https://gateway.example.org."},
      {{K::NotHttp, ""}, "not an http(s) address"},
      {{K::Connect, "Connection refused"}, "Connection refused"},
      {{K::ConnectTimeout, ""}, "timed out connecting"},
      {{K::Tls, "no such file"}, "no such file"},
      {{K::ServerName, ""}, "invalid dns name"},
      {{K::TlsHandshake, "certificate verify failed"},
       "certificate or TLS error: certificate verify failed"},
      {{K::TlsTimeout, ""}, "timed out in the TLS handshake"},
      {{K::WebSocket, "bad status"}, "opening the WebSocket: bad status"},
      {{K::WebSocketTimeout, ""}, "timed out opening the WebSocket"},
      {{K::Connection, "Broken pipe"}, "Broken pipe"},
      {{K::Closed, ""}, "the connection is closed"},
      {{K::Stalled, ""}, "the gateway stopped reading"},
      {{K::Ended, "the connection ended without a close frame"},
       "the connection ended without a close frame"},
      {{K::Silence, "90 s"}, "nothing heard from the gateway for over 90 s"},
      {{K::UnaskedAuth, ""}, "an authentication answer that nothing asked for"},
      {{K::ReportsGone, ""}, "the room's presence and health are no longer published"},
      {{K::Message, "missing type"}, "bad message: missing type"},
      {{K::Version, "2"}, "protocol version 2 (this side speaks 1)"},
      {{K::NoChallenge, ""}, "no challenge"},
      {{K::NotChallenge, "Ping"}, "expected a challenge, got Ping"},
      {{K::BadChallenge, ""}, "bad challenge"},
      {{K::GatewayClosed, ""}, "the gateway closed the connection"},
      {{K::UnexpectedAnswer, "Ping"}, "unexpected answer Ping"},
      {{K::NoAnswer, ""}, "no answer to the authentication"},
      {{K::NoRoomId, ""}, "approved without a room ID"},
      {{K::OutOfTurn, "the key"}, "internal error: the key came out of turn"},
      {{K::Key, "Keychain: locked"}, "the display's key: Keychain: locked"},
      {{K::Signing, "no key"}, "signing: no key"},
      {{K::Job, "bad_alloc"}, "bad_alloc"},
      {{K::IdentityFile, "/d/relay.json: Permission denied"}, "/d/relay.json: Permission denied"},
      {{K::ManagedClear, "Read-only file system"},
       "clearing managed settings: Read-only file system"},
      {{K::ManagedSave, "Read-only file system"}, "saving managed settings: Read-only file system"},
      {{K::Background, "background isn't hex"}, "background isn't hex"},
      {{K::BackgroundSave, "No space left on device"},
       "saving the background: No space left on device"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong text. The trace
  // lasts for one pass and names the row by its expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace relay
