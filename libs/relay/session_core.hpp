#pragma once
// One gateway session after the connection opened, sans-IO: the challenge,
// the signed enrollment or authentication, the wait for the gateway's answer
// and the connected loop. Received texts, results of the work it asks for,
// wake-ups, presence and health, and the current instant go in; messages to
// send, phases, log lines, browser-session starts and stops, the session's
// result and the next deadline come out.
//
// Driving it: after every input, drain poll_output() until it is empty. An
// output that awaits its result (Send, LoadKey, Sign, SaveIdentity,
// ApplyManaged, StoreBackground, StartBrowser, ReadReports, ReadSettings) is
// the last one until that result is fed back; nothing else is fed meanwhile,
// and anything else ends the session with an error. Otherwise wait for a
// received text, a wake-up (while takes_wakeups()), a presence or health
// change or a browser session's message (while connected()) or
// next_timeout(), and feed one of them. Done is the last output; nothing is
// fed after it.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/connection.hpp"
#include "relay/core.hpp"

namespace relay {

using PresenceView = std::pair<protocol::gateway::Presence, std::optional<protocol::gateway::View>>;

namespace core {

// The labels that open the signed enrollment and authentication messages: 27
// and 25 ASCII characters, each ended by a zero byte. The gateway checks the
// signatures with the same bytes. Distinct labels keep a signature made for one
// purpose from passing as the other.
inline constexpr std::string_view kEnrollLabel{"mirravane-gateway-enroll-v1\0", 28};
inline constexpr std::string_view kAuthLabel{"mirravane-gateway-auth-v1\0", 26};
static_assert(kEnrollLabel.size() == 28 && kAuthLabel.size() == 26);

// What the room reports in every status: its presence and view, and its health.
enum class Report { Presence, Health };
struct Reports {
  PresenceView presence{protocol::gateway::Presence::Idle, std::nullopt};
  std::optional<protocol::gateway::Health> health;
};
// What a wake-up checks: the relay settings as they are now and whether this
// server's identity is still stored.
struct SettingsNow {
  Settings settings;
  bool enrolled = false;
};

namespace out {
struct Send {  // then handle_sent
  protocol::gateway::ToGateway message;
};
struct LoadKey {};  // the display's key; then handle_key with its public half
struct Sign {       // with the display's key; then handle_signed
  std::vector<std::uint8_t> message;
};
struct SaveIdentity {  // store it and clear the enrollment code; then handle_saved
  Identity identity;
};
struct DropIdentity {};
struct ShowPhase {
  Phase phase;
};
struct Sharing {  // the gateway's report that browser sharing is on or off
  bool on = false;
};
struct Log {  // one diagnostic line, without the component prefix
  std::string line;
};
struct ApplyManaged {  // then handle_managed
  std::uint64_t revision = 0;
  std::string group;
  protocol::gateway::ManagedSettings settings;
  std::optional<protocol::gateway::BackgroundRef> background;
};
struct StoreBackground {  // then handle_background
  std::string sha256;
  std::string ext;
  std::string data;
};
struct StartBrowser {  // look for a browser handler; then handle_handler
  std::string session_id;
};
struct RunBrowser {  // start the session with the handler and forward what it emits
  std::string session_id;
  boost::asio::ip::address client;
  boost::asio::ip::address media;
};
struct SignalBrowser {  // to the session's signals, when it is running
  std::string session_id;
  std::string payload;
};
struct DropBrowser {  // close the session's signals
  std::string session_id;
  // Only when the session already let its signals go: a successor under the
  // same id keeps its own.
  bool only_if_ended = false;
};
// Read the current presence and health, marking the named ones as seen; then
// handle_reports. Every status is built from both values as they are then.
struct ReadReports {
  bool mark_presence = false;
  bool mark_health = false;
};
// Read the relay settings and the stored identity after a wake-up; then
// handle_settings.
struct ReadSettings {};
struct Close {};  // a close frame, not waiting for the answer
struct Done {
  SessionResult result;
};
}  // namespace out

using Output =
    std::variant<out::Send, out::LoadKey, out::Sign, out::SaveIdentity, out::DropIdentity,
                 out::ShowPhase, out::Sharing, out::Log, out::ApplyManaged, out::StoreBackground,
                 out::StartBrowser, out::RunBrowser, out::SignalBrowser, out::DropBrowser,
                 out::ReadReports, out::ReadSettings, out::Close, out::Done>;

// What a session starts with.
struct Start {
  std::string server;
  // Authenticate as this room; none: enroll with `enroll` (key and signature
  // are filled in here).
  std::optional<Identity> identity;
  protocol::gateway::to_gateway::Enroll enroll;
  boost::asio::ip::address local_ip;                 // the room's end of the connection
  std::optional<boost::asio::ip::address> media_ip;  // where a browser's media can reach it
};

class Session {
 public:
  // The connection has just opened: the challenge is due within its limit.
  Session(const Timing& timing, Start start, base::Instant now);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One reader result: a text, the end of the connection (none) or its error.
  // `wall` dates a rate limit's retry time.
  void handle_received(Connection::Item item, base::Instant now, base::WallTime wall);
  void handle_sent(std::optional<Error> failed, base::Instant now);
  void handle_key(std::expected<std::vector<std::uint8_t>, Error> public_key, base::Instant now);
  void handle_signed(std::expected<std::string, Error> signature, base::Instant now);
  void handle_saved(std::expected<void, Error> saved, base::Instant now);
  void handle_managed(std::expected<std::optional<std::string>, Error> applied, base::Instant now);
  void handle_background(std::expected<void, Error> stored, base::Instant now);
  void handle_handler(bool present, base::Instant now);
  // A wake-up: the settings may have changed.
  void handle_wake(base::Instant now);
  // The settings read for a wake-up, or why they could not be read.
  void handle_settings(std::expected<SettingsNow, Error> current, base::Instant now);
  // A change of the presence or of the health since it was last marked seen.
  void handle_report_changed(Report changed, base::Instant now);
  void handle_reports(Reports current, base::Instant now);
  // The presence or health writer is gone: nothing will report the room again.
  void handle_reports_gone(base::Instant now);
  // A message a browser session's forwarder queued for the gateway.
  void handle_queued(protocol::gateway::ToGateway message, base::Instant now);
  void handle_timeout(base::Instant now);

  std::optional<Output> poll_output();
  base::Instant next_timeout() const;
  // Wake-ups are taken while waiting for the gateway's answer and connected.
  bool takes_wakeups() const;
  bool connected() const { return stage_ == Stage::Connected; }

 private:
  // Greeting: connected, the first status on its way; the keep-alive starts
  // once it is sent.
  enum class Stage { Challenge, Proving, Answer, Enrolling, Greeting, Connected, Done };
  // What follows a send.
  enum class AfterSend {
    Proof,        // the enrollment or authentication went out: wait for the answer
    FirstStatus,  // the connected loop's first status: the keep-alive starts
    Ping,         // a keep-alive ping
    NeedStatus,   // a background request: a status follows
    Next,         // goes on
  };
  // The one result awaited now, with what the core keeps for it.
  struct NoWait {};
  struct WaitSent {
    AfterSend then;
  };
  struct WaitKey {};
  struct WaitSigned {};
  struct WaitSaved {};
  struct WaitManaged {};
  struct WaitBackground {};
  struct WaitHandler {  // a session start
    std::string session_id;
    boost::asio::ip::address client;
  };
  struct WaitReports {};
  struct WaitSettings {};
  using Awaited = std::variant<NoWait, WaitSent, WaitKey, WaitSigned, WaitSaved, WaitManaged,
                               WaitBackground, WaitHandler, WaitReports, WaitSettings>;

  // The awaited `W` when `input` brings it (NoWait for news, which comes only
  // while nothing is awaited). Anything else is the driver's fault: it ends
  // the session with an error and gives none, as it does once Done.
  template <class W>
  std::optional<W> take(std::string_view input);
  void await(Awaited a) { awaited_ = std::move(a); }

  void on_answer(const protocol::gateway::ToRoom& m, base::Instant now, base::WallTime wall);
  void on_enroll_answer(const protocol::gateway::to_room::EnrollResult& r, base::WallTime wall);
  void on_message(const protocol::gateway::ToRoom& m, base::Instant now);
  void enter_connected(bool sharing);
  void status(bool mark_presence = false, bool mark_health = false);
  void send(protocol::gateway::ToGateway m, AfterSend then);
  Outcome stop_for(protocol::gateway::AuthState state);
  void finish(SessionResult result);
  void close_and_again();
  void push(Output o) { outputs_.push_back(std::move(o)); }

  const Timing& timing_;
  Start start_;
  Stage stage_ = Stage::Challenge;
  Awaited awaited_;
  base::Instant deadline_;
  std::vector<std::uint8_t> nonce_;
  std::vector<std::uint8_t> public_key_;
  bool sharing_ = false;
  std::optional<KeepAlive> keep_alive_;  // from the end of the greeting on
  std::vector<Output> outputs_;
  std::size_t next_output_ = 0;
};

}  // namespace core
}  // namespace relay
