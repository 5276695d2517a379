#pragma once
// The control server: the record shared with the display, the events it gets,
// the media side as the server sees it, the presenter link interface, and the
// server that runs each presenter over that interface (its logic is the
// presenter core in presenter.hpp; what presenters share is the Room).
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/wake.hpp"
#include "async/watch.hpp"
#include "audit/audit.hpp"
#include "base/clock.hpp"
#include "base/system.hpp"
#include "control/error.hpp"
#include "control/room.hpp"
#include "json/json.hpp"
#include "media_types/codec.hpp"
#include "pairing/code.hpp"
#include "protocol/gateway.hpp"
#include "protocol/message.hpp"
#include "session/session.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace control::server {

using media_types::codec::VideoCodec;

// The shared TLS server configuration of the control port.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// Fixed limits of the control side.
inline constexpr base::Duration kWriteLimit = std::chrono::seconds(5);
inline constexpr base::Duration kOfferWait = std::chrono::seconds(5);
inline constexpr base::Duration kCloseLimit = std::chrono::seconds(1);
inline constexpr base::Duration kTick = std::chrono::seconds(2);
// A direct connection's Hello must arrive this soon after its accept, TLS
// handshake included; the pairing limit bounds the rest of the handshake.
inline constexpr base::Duration kHelloLimit = std::chrono::seconds(5);
inline constexpr std::size_t kLinkQueue = 8;
inline constexpr std::size_t kNameCap = 128;

struct Event {
  // A fresh pairing as the display hears of it; the handshake's own result is
  // server::Paired (presenter.hpp).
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

// The media side's answer to an offer: the answer SDP, or why there is none.
using OfferReply = std::expected<std::string, Error>;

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

// What the display and the sessions share. Every member is reached through
// these operations, each under its own short lock.
class Shared {
 public:
  using View = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

  Shared(pairing::code::CodeRotator rotator, session::Timeouts timeouts,
         std::vector<VideoCodec> codecs);

  // Wakes the sessions only when the size differs from the stored one.
  void set_view(std::uint32_t width, std::uint32_t height);
  // Ends the running session (and a held seat) as ended by the room.
  void end_session();
  // `seen`: whether the current value counts as seen already.
  async::Watch<View>::Receiver view_signal(bool seen) const { return view_.subscribe(seen); }
  async::Watch<std::uint64_t>::Receiver ends_signal() const { return ends_.subscribe(true); }
  // How often the room has ended a session so far.
  std::uint64_t ends() const { return ends_.get(); }

  // Runs `f(CodeRotator&)` under the rotator's lock and returns its result.
  template <class F>
  auto with_rotator(F&& f) {
    std::lock_guard lock(rotator_mutex_);
    return f(rotator_);
  }
  // Replaces the code when the rotator still has `generation`, with no grace
  // for the old one. True when it did.
  bool rotate_if(std::uint64_t generation, base::Instant now);

  session::Timeouts timeouts() const;
  void set_timeouts(const session::Timeouts& t);
  std::vector<VideoCodec> codecs() const;
  void set_codecs(std::vector<VideoCodec> codecs);
  std::vector<std::pair<VideoCodec, std::string>> undecodable() const;
  void set_undecodable(std::vector<std::pair<VideoCodec, std::string>> list);
  std::uint32_t video_tracks() const { return video_tracks_.load(); }
  void set_video_tracks(std::uint32_t n) { video_tracks_.store(n); }
  bool audio() const { return audio_.load(); }
  void set_audio(bool on) { audio_.store(on); }

 private:
  async::Watch<View> view_;
  async::Watch<std::uint64_t> ends_{0};
  std::mutex rotator_mutex_;
  pairing::code::CodeRotator rotator_;
  mutable std::mutex mutex_;  // timeouts, codecs, undecodable
  session::Timeouts timeouts_;
  std::vector<VideoCodec> codecs_;
  std::vector<std::pair<VideoCodec, std::string>> undecodable_;
  std::atomic<std::uint32_t> video_tracks_{1};
  std::atomic<bool> audio_{false};
};

// One pairing attempt's audit material.
struct Attempt {
  std::optional<std::uint64_t> locked_out_secs;
  std::optional<json::Value> extra;  // client fields learned from the Hello
  std::optional<std::string_view> reason;

  // "conn", "ip", then the client fields.
  json::Value fields(std::uint64_t conn, const IpAddress& ip) const;
};

using Received = std::expected<protocol::Message, session::End>;

// The presenter link. recv() may be abandoned at any time without losing a
// message: arrivals wait in the link and are taken only by poll().
class Link {
 public:
  virtual ~Link() = default;
  // The next message or end without waiting; none when nothing is there yet.
  // Once an end was returned, every later call returns Disconnected.
  virtual std::optional<Received> poll() = 0;
  // From now on every arrival rings `signal`.
  virtual void listen(std::shared_ptr<async::WakeSignal> signal) = 0;
  // Whole message handed to the connection, or the end under which to stop.
  virtual async::Task<std::optional<session::End>> send(const protocol::Message& m) = 0;
  virtual void paired(std::shared_ptr<Media> media) = 0;

  async::Task<Received> recv();
};

// The next message, or PairingTimeout when the deadline passes first; a
// message that is there already is returned even after the deadline.
async::Task<Received> recv_until(base::Instant deadline, Link& link);
// The first kNameCap scalar values, without a mark where it was cut.
std::string cut_to_name_cap(std::string_view text);
// ::ffff:a.b.c.d as a.b.c.d.
IpAddress plain(const IpAddress& ip);

// Where a browser session binds its SDP: the pairing key and the gateway
// session identifier.
struct SdpBinding {
  Key key{};
  std::vector<std::uint8_t> context;
};

// What the server takes from its surroundings besides its records: the clock
// for every limit and the random source for tokens and fair wake-ups.
struct Runtime {
  const base::Clock* clock = &base::SystemClock::instance();
  base::RandomFill random = base::os_random;
};

// How a presenter's connection ended.
struct Outcome {
  session::End end = session::End::ProtocolError;
  bool relayed = false;        // the media went through a relay candidate
  bool quiet = false;          // a refusal already reported for this address: log nothing more
  std::uint64_t left_out = 0;  // like refusals left out before this one
};

// How a browser presenter's visit ended, as the relay reports it: the end
// reason's name and whether the media went through a relay candidate.
struct BrowserEnd {
  std::string reason;
  bool relayed = false;
};

// Starts a task that nobody awaits: a seat's hold, which outlives the
// connection that started it. The control thread's spawner counts it among
// the tasks it stops.
using Spawn = std::function<void(async::Task<void>)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create(TlsConfig tls, std::shared_ptr<Shared> shared,
                                        EventSink events, std::shared_ptr<Media> media,
                                        const Limits& limits,
                                        std::shared_ptr<audit::AuditLog> audit,
                                        Runtime runtime = {});

  // Fills the media slot once; false when it was already filled.
  bool set_media(std::shared_ptr<Media> media);
  std::shared_ptr<Media> media() const;

  void record(std::string_view event, json::Value fields) const;
  void emit(Event e) const;

  const TlsConfig& tls() const { return tls_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  Room& room() const { return *room_; }
  base::Instant now() const { return runtime_.clock->now(); }
  const base::RandomFill& random() const { return runtime_.random; }

  // One presenter from its first message to its end, over any link: the
  // connection task of an app and the browser session both run it. `permit`
  // goes back once pairing has ended; `browser` is the gateway session id of
  // a browser presenter (no resume, bound offers). A hold it leaves starts
  // through `spawn`, or on the caller's executor when that is empty. When the
  // task is cancelled, the presenter goes without a word (no Bye, no record,
  // no event) and the cancellation goes on to the caller.
  async::Task<Outcome> presenter(Link& link, std::vector<std::uint8_t> binding,
                                 std::optional<Room::Permit> permit, session::Session session,
                                 IpAddress ip, IpAddress room,
                                 std::optional<std::vector<std::uint8_t>> browser,
                                 Spawn spawn = {});

  // One browser presenter's visit through the gateway, from its session start
  // to its end: the pairing permit, the handshake bound to the gateway
  // session, the session loop over gateway signals and the data channel.
  // Never fails; the output channel is closed when it returns.
  static async::Task<BrowserEnd> browser(std::shared_ptr<Server> server, std::string session_id,
                                         IpAddress client_ip, IpAddress local_ip,
                                         async::Receiver<std::string> signals,
                                         async::Sender<protocol::gateway::SessionOut> output);

  // Starts the hold of `conn`'s seat through `spawn`: the seat ends when the
  // hold runs out at `until` or the room's end-session count is no longer
  // `ends_base`, the count its session counted from.
  void expire_later(const Spawn& spawn, std::uint64_t conn, base::Instant until,
                    std::uint64_t ends_base);

  Server(TlsConfig tls, std::shared_ptr<Shared> shared, EventSink events,
         std::shared_ptr<Media> media, const Limits& limits, std::shared_ptr<audit::AuditLog> audit,
         Runtime runtime);

 private:
  const TlsConfig tls_;
  const std::shared_ptr<Shared> shared_;
  const EventSink events_;
  const std::shared_ptr<audit::AuditLog> audit_;
  const std::shared_ptr<Room> room_;
  const base::Duration hold_;
  const Runtime runtime_;
  mutable std::mutex media_mutex_;
  std::shared_ptr<Media> media_;
};

// Builds the TLS 1.3 server configuration from PEM texts.
std::expected<TlsConfig, Error> tls_config(std::string_view cert_pem, std::string_view key_pem);

// Called with each new channel binding; only the test program sets it, to
// print a digest of the value for an outside check.
void set_binding_observer_for_testing(std::function<void(const Key&)> observer);

}  // namespace control::server
