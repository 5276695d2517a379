#pragma once
// The control server: the record shared with the display, the events it gets,
// the media side as the server sees it, the presenter link interface, and the
// pairing, session and resume logic written once over that interface.
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/permit.hpp"
#include "async/wake.hpp"
#include "async/watch.hpp"
#include "audit/audit.hpp"
#include "base/clock.hpp"
#include "json/json.hpp"
#include "media_types/codec.hpp"
#include "pairing/code.hpp"
#include "pairing/common.hpp"
#include "pairing/limit.hpp"
#include "protocol/message.hpp"
#include "session/session.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace control::server {

using IpAddress = boost::asio::ip::address;
using media_types::codec::VideoCodec;
using Key = pairing::Key;

// The shared TLS server configuration of the control port.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

struct Limits {
  std::size_t max_pairing = 8;
  base::Duration failure_window = std::chrono::seconds(60);
  base::Duration lockout = std::chrono::seconds(60);
  std::uint64_t max_failures = 5;
  std::uint32_t code_failures = 20;
  base::Duration resume_hold = std::chrono::seconds(60);  // zero: no resume
};

// Fixed limits of the control side.
inline constexpr base::Duration kWriteLimit = std::chrono::seconds(5);
inline constexpr base::Duration kOfferWait = std::chrono::seconds(5);
inline constexpr base::Duration kCloseLimit = std::chrono::seconds(1);
inline constexpr base::Duration kTick = std::chrono::seconds(2);
inline constexpr std::size_t kLinkQueue = 8;
inline constexpr std::size_t kNameCap = 128;

struct Event {
  struct Paired {
    std::string name;
    std::string os;
    IpAddress ip;
    VideoCodec codec;
    protocol::ClientKind kind;
  };
  struct StateChanged {
    session::State state;
  };
  struct Held {};
  struct Resumed {};
  struct Ended {
    session::End end;
  };
  struct CodeReplaced {};
  std::variant<Paired, StateChanged, Held, Resumed, Ended, CodeReplaced> value;
};
using EventSink = std::function<void(Event)>;

namespace browser {
enum class ChannelKind { Opened, Text, Closed };
struct ChannelEvent {
  ChannelKind kind = ChannelKind::Opened;
  std::string text;  // Text only
};
struct DataChannel {
  async::Sender<ChannelEvent> events;
  async::Receiver<std::string> outgoing;
};
}  // namespace browser

struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// The media side's answer to an offer: the answer SDP, or an error text.
using OfferReply = std::expected<std::string, std::string>;

// The media side. Every call hands work to the media thread and returns at
// once; none reports an error.
class Media {
 public:
  virtual ~Media() = default;
  virtual void offer(std::string sdp, IpAddress room, std::vector<VideoCodec> codecs,
                     async::OneShotSender<OfferReply> reply) = 0;
  virtual void stop() = 0;
  virtual void video_region(std::optional<Region> region) = 0;
  virtual void audio(bool on) = 0;
  virtual void data_channel(browser::DataChannel channel) = 0;
  virtual bool relayed() = 0;
};

// What the display and the sessions share.
class Shared {
 public:
  using View = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

  Shared(pairing::code::CodeRotator rotator, session::Timeouts timeouts,
         std::vector<VideoCodec> codecs);

  // Wakes the sessions only when the size differs from the stored one.
  void set_view(std::uint32_t width, std::uint32_t height);
  // Ends the running session (and a held seat) as ended by the room.
  void end_session();

  async::Watch<View> view;
  async::Watch<std::uint64_t> ends{0};

  std::mutex rotator_mutex;
  pairing::code::CodeRotator rotator;
  std::mutex timeouts_mutex;
  session::Timeouts timeouts;
  std::mutex codecs_mutex;
  std::vector<VideoCodec> codecs;
  std::mutex undecodable_mutex;
  std::vector<std::pair<VideoCodec, std::string>> undecodable;
  std::atomic<std::uint32_t> video_tracks{1};
  std::atomic<bool> audio{false};

  session::Timeouts copy_timeouts();
  std::vector<VideoCodec> copy_codecs();
};

// One pairing attempt's audit material.
struct Attempt {
  std::optional<std::uint64_t> locked_out_secs;
  std::optional<json::Value> extra;  // client fields learned from the Hello
  std::optional<std::string_view> reason;

  // "conn", "ip", then the client fields.
  json::Value fields(std::uint64_t conn, const IpAddress& ip) const;
};

// What a successful pairing or resume established.
struct Paired {
  std::string name;
  std::string os;
  protocol::ClientKind kind = protocol::ClientKind::Desktop;
  VideoCodec codec;
  Key token{};
  Key key{};
  bool resumed = false;
  bool resumes = false;
};

// The one resume seat of the presenter that holds the room.
struct Seat {
  std::vector<Key> keys;
  base::Instant started;
  std::uint64_t id = 0;
  Key token{};
  std::optional<session::End> held;
};

using Received = std::expected<protocol::Message, session::End>;

// The presenter link. recv() may be abandoned at any time without losing a
// message: arrivals wait in the link and are taken only by poll().
class Control {
 public:
  virtual ~Control() = default;
  // The next message or end without waiting; none when nothing is there yet.
  // Once an end was returned, every later call returns an end.
  virtual std::optional<Received> poll() = 0;
  // From now on every arrival rings `signal`.
  virtual void listen(std::shared_ptr<async::WakeSignal> signal) = 0;
  // Whole message handed to the connection, or the end under which to stop.
  virtual async::Task<std::optional<session::End>> send(const protocol::Message& m) = 0;
  virtual void paired(std::shared_ptr<Media> media) = 0;

  async::Task<Received> recv();
};

// The next message, or PairingTimeout when the deadline passes first.
async::Task<Received> recv_until(base::Instant deadline, Control& link);
// Sends Error with the code and text; ProtocolError whatever the send did.
async::Task<session::End> refuse(Control& link, protocol::ErrorCode code, std::string_view text);
// The first 128 scalar values.
std::string capped(std::string_view text);
// ::ffff:a.b.c.d as a.b.c.d.
IpAddress plain(const IpAddress& ip);

// Where a browser session binds its SDP: the pairing key and the gateway
// session identifier.
struct SdpBinding {
  Key key{};
  std::vector<std::uint8_t> context;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Diagnostic = std::function<void(std::string_view line)>;

  static std::shared_ptr<Server> create(TlsConfig tls, std::shared_ptr<Shared> shared,
                                        EventSink events, std::shared_ptr<Media> media,
                                        const Limits& limits,
                                        std::shared_ptr<audit::AuditLog> audit);

  // Fills the media slot once; false when it was already filled.
  bool set_media(std::shared_ptr<Media> media);
  std::shared_ptr<Media> media() const;

  // Diagnostic lines ("control: ..." with a line feed) go here; stderr by default.
  void set_diagnostic(Diagnostic d) { diagnostic_ = std::move(d); }
  void log(std::string_view line) const;

  // Replaces the room code when the rotator still has `generation`.
  bool rotate_if(std::uint64_t generation, base::Instant now);

  async::Task<std::expected<Paired, session::End>> pair(Control& link, base::Instant deadline,
                                                        std::vector<std::uint8_t> binding,
                                                        std::uint64_t conn, IpAddress ip,
                                                        bool may_resume, Attempt& attempt);

  async::Task<std::expected<Paired, session::End>> resume(
      Control& link, const protocol::Resume& request, std::vector<std::uint8_t> binding,
      std::uint64_t conn, IpAddress ip, VideoCodec codec, const protocol::Hello& hello,
      Attempt& attempt);

  async::Task<session::End> run(Control& link, session::Session& session, std::uint64_t conn,
                                IpAddress ip, IpAddress room, std::optional<SdpBinding> binding);

  // The reply to an offer that passed its binding check: Answer, or Error
  // when the media side is missing, failed or was too slow.
  async::Task<protocol::Message> answer(const protocol::Offer& offer, IpAddress ip, IpAddress room,
                                        const std::optional<SdpBinding>& binding);

  // Superseded also when a resume took this connection over and its seat has
  // ended since: the room is no longer this connection's to end.
  enum class AfterKind { None, Superseded, Held, Taken };
  struct After {
    AfterKind kind = AfterKind::None;
    base::Instant started{};  // Taken only
  };
  After after(std::uint64_t conn, session::End end);

  // Starts the expiry task of a held seat on the caller's executor.
  void expire_later(const boost::asio::any_io_executor& ex, std::uint64_t conn);

  async::Task<session::End> presenter(Control& link, std::vector<std::uint8_t> binding,
                                      std::optional<async::Permit> permit, session::Session session,
                                      IpAddress ip, IpAddress room,
                                      std::optional<std::vector<std::uint8_t>> browser);

  const TlsConfig tls;
  const std::shared_ptr<Shared> shared;
  const EventSink events;
  const std::shared_ptr<audit::AuditLog> audit;
  const std::shared_ptr<async::PermitPool> permits;
  const base::Duration hold;

  std::mutex limiter_mutex;
  pairing::limit::Limiter limiter;
  std::mutex current_mutex;
  std::optional<std::uint64_t> current;
  std::mutex seat_mutex;
  std::optional<Seat> seat;
  // Rung with the number of a connection that a resume took over.
  async::Watch<std::uint64_t> supersede{0};
  std::atomic<std::uint64_t> next_conn{1};

  // Connections whose session a resume took over; exact per connection.
  bool superseded(std::uint64_t conn);
  // Ends the session loop of `conn` (however many resumes follow).
  void mark_superseded(std::uint64_t conn);
  // Connections whose session loop runs now.
  bool live(std::uint64_t conn);

  Server(TlsConfig tls, std::shared_ptr<Shared> shared, EventSink events,
         std::shared_ptr<Media> media, const Limits& limits,
         std::shared_ptr<audit::AuditLog> audit);

 private:
  static async::Task<void> expiry(std::shared_ptr<Server> self, std::uint64_t conn);
  async::Task<std::optional<session::End>> handle(Control& link, session::Session& session,
                                                  protocol::Message message, std::uint64_t conn,
                                                  IpAddress ip, IpAddress room,
                                                  const std::optional<SdpBinding>& binding);
  void emit(Event e) const;
  void record(std::string_view event, json::Value fields) const;

  mutable std::mutex media_mutex_;
  std::shared_ptr<Media> media_;
  std::mutex conns_mutex_;
  std::set<std::uint64_t> live_;
  std::set<std::uint64_t> superseded_;
  Diagnostic diagnostic_;
};

// Builds the TLS 1.3 server configuration from PEM texts; the error is the
// text to show ("control certificate: ...", "control key: ...").
std::expected<TlsConfig, std::string> tls_config(std::string_view cert_pem,
                                                 std::string_view key_pem);

// Binds the listener and starts the thread "control"; the bound port or the
// error text.
std::expected<std::uint16_t, std::string> start(const IpAddress& address, std::uint16_t port,
                                                std::shared_ptr<Server> server);

// Called with each new channel binding; only the test program sets it, to
// print a digest of the value for an outside check.
void set_binding_observer(std::function<void(const Key&)> observer);

}  // namespace control::server
