#pragma once
// One gateway session after the connection opened, sans-IO: the challenge,
// the signed enrollment or authentication, the wait for the gateway's answer
// and the connected loop. Received texts, results of the work it asks for,
// wake-ups, presence and health, and the current instant go in; messages to
// send, phases, log lines, browser-session starts and stops, the session's
// result and the next deadline come out.
//
// Driving it: every input goes through handle_input(); after each, drain
// poll_output() until it is empty. An output that awaits its result (Send,
// LoadKey, Sign, SaveIdentity, ApplyManaged, StoreBackground, StartBrowser,
// ReadReports, ReadSettings) is the last one until that result is fed back;
// nothing else is fed meanwhile, and anything else ends the session with
// OutOfTurn. Otherwise wait for a received text, a wake-up (while
// takes_wakeups()), a presence or health change or a browser session's
// message (while connected()) or next_timeout(), and feed one of them as news.
// Done is the last output; nothing is fed after it.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/connection.hpp"
#include "relay/core.hpp"
#include "relay/managed.hpp"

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

// What the room reports in every status: its presence and view, its health,
// and what the stored group settings put into a health.
enum class Report { Presence, Health };
struct Reports {
  PresenceView presence{protocol::gateway::Presence::Idle, std::nullopt};
  std::optional<protocol::gateway::Health> health;
  managed::Reported managed;
};
// What a wake-up checks: the relay settings as they are now and whether this
// server's identity is still stored.
struct SettingsNow {
  Settings settings;
  bool enrolled = false;
};

namespace out {
struct Send {  // then in::Sent
  protocol::gateway::ToGateway message;
};
struct LoadKey {};  // the display's key; then in::KeyLoaded with its public half
struct Sign {       // with the display's key; then in::Signed
  std::vector<std::uint8_t> message;
};
struct SaveIdentity {  // store it and clear the enrollment code; then in::IdentitySaved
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
struct ApplyManaged {  // then in::ManagedApplied
  std::uint64_t revision = 0;
  std::string group;
  protocol::gateway::ManagedSettings settings;
  std::optional<protocol::gateway::BackgroundRef> background;
};
struct StoreBackground {  // then in::BackgroundStored
  std::string sha256;
  std::string ext;
  std::string data;
};
struct StartBrowser {  // look for a browser handler; then in::HandlerFound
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
// Read the current presence and health, marking the named ones as seen, and
// what the stored group settings report; then in::ReportsRead. Every status is
// built from these values as they are then.
struct ReadReports {
  bool mark_presence = false;
  bool mark_health = false;
};
// Read the relay settings and the stored identity after a wake-up; then
// in::SettingsRead.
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

namespace in {
// News, which comes only while no result is awaited.
struct Received {  // one reader result; `wall` dates a rate limit's retry time
  Connection::Item item;
  base::WallTime wall{};
};
struct Wake {};         // the settings may have changed
struct ReportChanged {  // since it was last marked seen
  Report which = Report::Presence;
};
struct ReportsGone {};  // the presence or health writer is gone
struct Queued {         // a message a browser session's forwarder queued
  protocol::gateway::ToGateway message;
};
struct Timeout {};
// Results, each the answer to the output named beside it.
struct Sent {  // Send
  std::optional<Error> failed;
};
struct KeyLoaded {  // LoadKey: the public half
  std::expected<std::vector<std::uint8_t>, Error> public_key;
};
struct Signed {  // Sign
  std::expected<std::string, Error> signature;
};
struct IdentitySaved {  // SaveIdentity
  std::expected<void, Error> saved;
};
struct ManagedApplied {  // ApplyManaged: a background still to fetch
  std::expected<std::optional<std::string>, Error> applied;
};
struct BackgroundStored {  // StoreBackground
  std::expected<void, Error> stored;
};
struct HandlerFound {  // StartBrowser
  bool present = false;
};
struct SettingsRead {  // ReadSettings, or why they could not be read
  std::expected<SettingsNow, Error> current;
};
struct ReportsRead {  // ReadReports, or why they could not be read
  std::expected<Reports, Error> current;
};
}  // namespace in

using Input = std::variant<in::Received, in::Wake, in::ReportChanged, in::ReportsGone, in::Queued,
                           in::Timeout, in::Sent, in::KeyLoaded, in::Signed, in::IdentitySaved,
                           in::ManagedApplied, in::BackgroundStored, in::HandlerFound,
                           in::SettingsRead, in::ReportsRead>;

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

  // The one entry. An input that does not come in turn (a result other than
  // the one awaited, news while a result is awaited) ends the session with
  // OutOfTurn; once Done, every input is ignored.
  void handle_input(Input input, base::Instant now);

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
  // The one result awaited now; Nothing while news may come.
  enum class Awaited {
    Nothing,
    Sent,
    KeyLoaded,
    Signed,
    IdentitySaved,
    ManagedApplied,
    BackgroundStored,
    HandlerFound,
    SettingsRead,
    ReportsRead,
  };
  // The result an input is (Nothing for news), and how an error names it.
  struct Turn {
    Awaited answers;
    std::string_view name;
  };
  static Turn turn_of(const Input& input);
  // A session start waiting for the handler.
  struct Starting {
    std::string session_id;
    boost::asio::ip::address client;
  };

  void on_received(in::Received r, base::Instant now);
  void on_answer(const protocol::gateway::ToRoom& m, base::WallTime wall);
  void on_enroll_answer(const protocol::gateway::to_room::EnrollResult& r, base::WallTime wall);
  void on_message(const protocol::gateway::ToRoom& m);
  void on_sent(std::optional<Error> failed, base::Instant now);
  void on_key(std::expected<std::vector<std::uint8_t>, Error> public_key);
  void on_signed(std::expected<std::string, Error> signature);
  void on_saved(std::expected<void, Error> saved);
  void on_wake();
  void on_settings(std::expected<SettingsNow, Error> current);
  void on_timeout(base::Instant now);
  void on_reports(std::expected<Reports, Error> current);
  void on_handler(bool present);
  void on_managed(std::expected<std::optional<std::string>, Error> applied);
  void on_background(std::expected<void, Error> stored);
  void on_queued(protocol::gateway::ToGateway message);

  void enter_connected(bool sharing);
  void status(bool mark_presence = false, bool mark_health = false);
  void send(protocol::gateway::ToGateway m, AfterSend then);
  Outcome stop_for(protocol::gateway::AuthState state);
  void finish(SessionResult result);
  void lose(Error why) { finish(outcome::Lost{std::move(why)}); }
  void close_and_again();
  void push(Output o) { outputs_.push_back(std::move(o)); }

  const Timing& timing_;
  Start start_;
  Stage stage_ = Stage::Challenge;
  Awaited awaited_ = Awaited::Nothing;
  AfterSend after_send_ = AfterSend::Next;  // while a send is awaited
  Starting starting_;                       // while the handler is awaited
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
