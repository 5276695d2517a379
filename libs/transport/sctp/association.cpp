/*
 * Runs an SCTP association on usrsctp, with no network socket or thread of its own, and maps data
 * channels onto its streams. Packets enter through handle_packet, which lets usrsctp process them
 * and then has drain turn what is readable into queued events. Outgoing packets come back through
 * conn_output and wait for poll_transmit. Timers move only through handle_timeout, which also
 * retries stream resets. The registry, usrsctp itself and the timer clock are shared by all
 * associations of the process, so tokens tell them apart and mutexes guard the registry, the clock
 * and each outbound queue.
 */
#include "transport/sctp/association.hpp"

#include <ostream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "transport/sctp/dcep.hpp"
#include "transport/sctp/packet.hpp"

namespace transport::sctp {
namespace {

using namespace std::chrono_literals;

// usrsctp's own timer thread ticks every 10 ms; we ask to be woken as often.
constexpr base::Duration kTick = 10ms;
// Stream count offered and accepted; usrsctp allocates per stream, and peers
// number their channels from 0 upwards.
constexpr std::uint16_t kStreams = 1024;
// Packets that fit a DTLS record inside a 1280-byte path.
constexpr std::uint32_t kPathMtu = 1200;
// 1 MiB in each direction. The receive side bounds what usrsctp holds while drain is paused.
constexpr int kSocketBuffer = 1 << 20;
// Inbound packets past this size are not SCTP over DTLS.
constexpr std::size_t kMaxPacket = 65536;
// Outbound packets nobody collects: beyond this they are dropped (SCTP resends).
constexpr std::size_t kMaxQueuedPackets = 1024;
constexpr std::size_t kMaxQueuedBytes = 4 << 20;
// Events not yet polled: past this, reading stops and the receive window
// pushes back on the peer.
constexpr std::size_t kMaxQueuedEvents = 64;
// Checked before a read, so one more message can take the total past it.
constexpr std::size_t kMaxQueuedEventBytes = 1 << 20;
// A larger message comes back in several reads, the last one flagged MSG_EOR.
constexpr std::size_t kReadBuffer = 65536;
constexpr std::size_t kMaxNotification = 1 << 18;
// A single jump of the clock never fires more than this at once.
constexpr std::uint32_t kMaxElapsedMs = 10000;

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

// State of one association. Only the outbound queue has a lock, so calls on the same association
// must not overlap.
struct Association::Impl {
  // Opening waits for the peer's ACK, Open carries data, and Closing waits for the peer to reset
  // its direction. A channel leaves the map on that reset or when the association ends.
  enum class State { Opening, Open, Closing };
  struct Channel {
    State state = State::Open;
    // Decides whether ChannelClosed is due, so that the two events pair up.
    bool announced = false;  // ChannelOpen was emitted
    bool unordered = false;
    dcep::Reliability reliability = dcep::Reliability::Reliable;
    std::uint32_t reliability_param = 0;
    std::string label;
  };

  // Key into the registry. 0 means not registered, and the destructor then has nothing to remove.
  std::uintptr_t token = 0;
  struct socket* sock = nullptr;
  // Limit for outgoing messages; 0 means none.
  std::size_t max_message_size = 0;
  bool established = false;
  std::optional<base::Instant> last_tick;

  // Filled by usrsctp's output callback, possibly from another association's
  // timer run: guarded.
  std::mutex out_mutex;
  std::deque<std::vector<std::uint8_t>> out;
  // Sum of the packet sizes in out, changed under the same lock.
  std::size_t out_bytes = 0;

  std::deque<ChannelEvent> events;
  // Counts payload only; opens and closes weigh in just by the number of events.
  std::size_t event_bytes = 0;
  std::map<std::uint16_t, Channel> channels;
  // Streams whose outgoing reset usrsctp has not accepted yet. As a set it names a stream once,
  // however often it is asked for.
  std::set<std::uint16_t> pending_resets;

  std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(kReadBuffer);
  // A message arriving in pieces.
  bool msg_active = false;
  // The rest of the current message is read and dropped until its end clears the flag.
  bool msg_oversize = false;
  std::uint16_t msg_sid = 0;
  std::uint32_t msg_ppid = 0;
  std::vector<std::uint8_t> msg_buf;
  std::vector<std::uint8_t> notif_buf;
  bool notif_oversize = false;

  ~Impl();
  void* addr() const { return reinterpret_cast<void*>(token); }
  void enqueue(const void* data, std::size_t len);
  std::optional<Error> open_socket(std::uint16_t local_port, std::uint16_t remote_port);
  void drain();
  void on_data_piece(const sctp_rcvinfo& info, bool has_info, std::size_t n, bool eor);
  void on_message(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void on_dcep(std::uint16_t sid, std::span<const std::uint8_t> data);
  void on_notification(std::span<const std::uint8_t> n);
  void on_incoming_reset(std::uint16_t sid);
  void association_down();
  bool send_raw(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data,
                const Channel* ch);
  void reset_outgoing(std::uint16_t sid);
  void retry_resets();
  void push_event(ChannelEvent ev);
  void reset_message() {
    msg_active = false;
    msg_oversize = false;
    msg_buf.clear();
  }
};

namespace {

// Tokens stand in for addresses inside usrsctp: a callback for an association
// that is gone finds nothing instead of freed memory.
struct Registry {
  // conn_output holds it for the whole enqueue, so an Impl cannot leave the table halfway through.
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Association::Impl*> live;
  // Starts at 1 because 0 marks an Impl without a token. It only counts up, so a late callback for
  // an old token does not reach a newer association.
  std::uintptr_t next = 1;
};

Registry& registry() {
  // Never destroyed: usrsctp may still call out while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// usrsctp calls this from within its input, send, connect, close and timer functions. None of them
// may be called with the registry mutex held, which is not recursive and would deadlock.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/,
                std::uint8_t /*set_df*/) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it != r.live.end()) {
    it->second->enqueue(buffer, length);
  }
  // An unknown token or a full queue also returns 0; to SCTP this looks like loss on the network.
  return 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0 means no UDP encapsulation. Without threads, timers run only when advance_timers
    // calls for them.
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    // Features data channels never use stay off: less for a peer to reach.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
  });
}

// usrsctp keeps one timer wheel for the whole process: it advances once per
// elapsed millisecond whichever association reports the time.
void advance_timers(base::Instant now) {
  static std::mutex mutex;
  static std::optional<base::Instant> last;
  std::uint32_t ms = 0;
  {
    std::lock_guard lock(mutex);
    if (!last || now < *last) {
      last = now;  // first call, or a clock of another origin: start over
    } else {
      const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
      // The excess is dropped, not made up later: a jump of 60 s fires 10 s of timers and moves
      // last to now.
      if (whole.count() > kMaxElapsedMs) {
        ms = kMaxElapsedMs;
        last = now;
      } else {
        // After 10.7 ms, 10 ms fire and 0.7 ms carries over. A second association reporting the
        // same instant then adds 0.
        ms = static_cast<std::uint32_t>(whole.count());
        *last += whole;  // keep the sub-millisecond rest for next time
      }
    }
  }
  if (ms > 0) {
    usrsctp_handle_timers(ms);
  }
}

// The length passed is sizeof(T), so the argument needs exactly the type the option expects: an
// int for a switch, not a bool.
template <typename T>
int set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof(T)));
}

// The port goes in network byte order. The address is only an identifier, which usrsctp hands back
// to conn_output.
sockaddr_conn conn_address(void* addr, std::uint16_t port) {
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(port);
  sconn.sconn_addr = addr;
  return sconn;
}

}  // namespace

// The socket closes first, while the token is still registered, and the registry lock is taken
// only afterwards, because the ABORT goes out through conn_output. This also cleans up when create
// fails halfway, hence the checks for null and 0.
Association::Impl::~Impl() {
  if (sock != nullptr) {
    usrsctp_close(sock);  // SO_LINGER {1,0}: an ABORT, no lingering state
  }
  if (token != 0) {
    usrsctp_deregister_address(addr());
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(token);
  }
}

void Association::Impl::enqueue(const void* data, std::size_t len) {
  std::lock_guard lock(out_mutex);
  // The new packet is the one dropped; those already waiting keep their order.
  if (out.size() >= kMaxQueuedPackets || out_bytes + len > kMaxQueuedBytes) {
    return;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The buffer belongs to usrsctp and is valid only during the callback, hence the copy.
  out.emplace_back(p, p + len);
  out_bytes += len;
}

// Configures the socket and starts the handshake. Stream counts and event subscriptions come
// before connect, since the INIT carries the counts and the first notifications would otherwise be
// missed. After an error the socket stays in sock for the destructor to close.
std::optional<Error> Association::Impl::open_socket(std::uint16_t local_port,
                                                    std::uint16_t remote_port) {
  usrsctp_register_address(addr());
  sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock == nullptr) {
    return Error{Error::Kind::Socket, fmt::format("SCTP socket: {}", errno_text(errno))};
  }
  // Reads errno, so it has to run directly after the call that failed.
  auto fail = [](const char* what) {
    return Error{Error::Kind::Socket, fmt::format("SCTP {}: {}", what, errno_text(errno))};
  };

  // drain reads until it gets an error; on a blocking socket its last read would hang.
  if (usrsctp_set_non_blocking(sock, 1) < 0) {
    return fail("non-blocking");
  }
  const linger abort_on_close{1, 0};
  if (set_option(sock, SOL_SOCKET, SO_LINGER, abort_on_close) < 0) {
    return fail("SO_LINGER");
  }
  if (set_option(sock, SOL_SOCKET, SO_SNDBUF, kSocketBuffer) < 0) {
    return fail("SO_SNDBUF");
  }
  if (set_option(sock, SOL_SOCKET, SO_RCVBUF, kSocketBuffer) < 0) {
    return fail("SO_RCVBUF");
  }
  const int on = 1;
  // Small messages leave at once instead of waiting to be bundled with later ones.
  if (set_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on) < 0) {
    return fail("SCTP_NODELAY");
  }
  // Without it recvv leaves stream id and PPID unset.
  if (set_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) < 0) {
    return fail("SCTP_RECVRCVINFO");
  }
  // Level 0 keeps a message delivered in pieces from mixing with others, which the single msg_buf
  // depends on.
  const int no_interleave = 0;
  if (set_option(sock, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, no_interleave) < 0) {
    return fail("SCTP_FRAGMENT_INTERLEAVE");
  }
  // Permits resets of single streams, which close channels. Resetting the whole association or
  // adding streams stays disabled.
  const sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (set_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) < 0) {
    return fail("SCTP_ENABLE_STREAM_RESET");
  }
  sctp_initmsg init{};
  // Usable ids end at 1023, or lower if the peer accepts fewer streams.
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (set_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init) < 0) {
    return fail("SCTP_INITMSG");
  }
  // on_notification handles these three. Without SCTP_ASSOC_CHANGE, established would never become
  // true.
  for (std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (set_option(sock, IPPROTO_SCTP, SCTP_EVENT, ev) < 0) {
      return fail("SCTP_EVENT");
    }
  }

  // usrsctp_conninput uses one address as source and destination, so both
  // ends of this association are our own token.
  sockaddr_conn local = conn_address(addr(), local_port);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return fail("bind");
  }
  sockaddr_conn remote = conn_address(addr(), remote_port);
  // A non-blocking connect normally ends in EINPROGRESS; the outcome arrives later as
  // SCTP_ASSOC_CHANGE.
  if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
      errno != EINPROGRESS) {
    return fail("connect");
  }

  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  // With discovery off, the path MTU stays at the value given here.
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  if (set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) < 0) {
    return fail("SCTP_PEER_ADDR_PARAMS");
  }
  return std::nullopt;
}

// Data sizes are added here and taken off in poll_event. An event queued any other way would skew
// event_bytes.
void Association::Impl::push_event(ChannelEvent ev) {
  if (auto* d = std::get_if<ChannelData>(&ev)) {
    event_bytes += d->data.size();
  }
  events.push_back(std::move(ev));
}

// Reads until usrsctp has nothing more or an event limit is reached. What is left stays in
// usrsctp's receive buffer for a later call.
void Association::Impl::drain() {
  while (sock != nullptr && events.size() < kMaxQueuedEvents &&
         event_bytes < kMaxQueuedEventBytes) {
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        usrsctp_recvv(sock, read_buf.data(), read_buf.size(), reinterpret_cast<sockaddr*>(&from),
                      &from_len, &info, &info_len, &info_type, &flags);
    if (n < 0) {
      break;  // nothing more (EWOULDBLOCK), or the association is gone
    }
    const bool eor = (flags & MSG_EOR) != 0;
    if (flags & MSG_NOTIFICATION) {
      if (!notif_oversize) {
        // A notification past the limit is skipped to its end, so its tail is not parsed as a new
        // one.
        if (notif_buf.size() + static_cast<std::size_t>(n) > kMaxNotification) {
          notif_oversize = true;
          notif_buf.clear();
        } else {
          notif_buf.insert(notif_buf.end(), read_buf.begin(), read_buf.begin() + n);
        }
      }
      // Like messages, notifications can span reads and are parsed only once complete.
      if (eor) {
        if (!notif_oversize) {
          std::vector<std::uint8_t> note;
          note.swap(notif_buf);
          on_notification(note);
        }
        notif_buf.clear();
        notif_oversize = false;
      }
      continue;
    }
    if (n == 0) {
      break;  // the peer shut the association down
    }
    on_data_piece(info, info_type == SCTP_RECVV_RCVINFO && info_len >= sizeof info,
                  static_cast<std::size_t>(n), eor);
  }
}

// Puts messages together from reads of up to 64 KiB. One that fits a single read goes straight to
// on_message from read_buf; a longer one is gathered in msg_buf until MSG_EOR.
void Association::Impl::on_data_piece(const sctp_rcvinfo& info, bool has_info, std::size_t n,
                                      bool eor) {
  const std::uint16_t sid = info.rcv_sid;
  // usrsctp passes the PPID through untouched, so its byte order is converted here and in
  // send_raw.
  const std::uint32_t ppid = ntohl(info.rcv_ppid);
  const std::span<const std::uint8_t> piece(read_buf.data(), n);
  if (msg_active && (!has_info || sid != msg_sid || ppid != msg_ppid)) {
    reset_message();  // pieces never interleave
  }
  if (!msg_active && eor) {
    if (has_info) {
      on_message(sid, ppid, piece);
    }
    return;
  }
  if (!msg_active) {
    msg_active = true;
    msg_sid = sid;
    msg_ppid = ppid;
    if (!has_info) {
      msg_oversize = true;  // nothing to deliver it on: skip to its end
    }
  }
  if (!msg_oversize) {
    if (msg_buf.size() + n > kMaxInboundMessage) {
      msg_oversize = true;
      // Swapping with an empty vector releases the memory, which clear() would keep.
      std::vector<std::uint8_t>().swap(msg_buf);
    } else {
      msg_buf.insert(msg_buf.end(), piece.begin(), piece.end());
    }
  }
  if (eor) {
    if (!msg_oversize) {
      std::vector<std::uint8_t> whole;
      whole.swap(msg_buf);
      on_message(msg_sid, msg_ppid, whole);
    }
    reset_message();
  }
}

void Association::Impl::on_message(std::uint16_t sid, std::uint32_t ppid,
                                   std::span<const std::uint8_t> data) {
  // A message that came in one read has not passed the limit in on_data_piece.
  if (data.size() > kMaxInboundMessage) {
    return;
  }
  if (ppid == dcep::kPpidControl) {
    on_dcep(sid, data);
    return;
  }
  bool binary = false;
  bool empty = false;
  switch (ppid) {
    case dcep::kPpidText:
      break;
    case dcep::kPpidBinary:
      binary = true;
      break;
    case dcep::kPpidTextEmpty:
      empty = true;
      break;
    case dcep::kPpidBinaryEmpty:
      binary = empty = true;
      break;
    default:
      return;  // deprecated partial PPIDs and anything unknown
  }
  auto it = channels.find(sid);
  // Data is dropped for unknown streams and for channels still Opening or already Closing.
  if (it == channels.end() || it->second.state != State::Open) {
    return;
  }
  ChannelData ev{sid, binary, {}};
  // The PPIDs for empty messages come with a filler byte, which must not reach the application.
  if (!empty) {
    ev.data.assign(data.begin(), data.end());
  }
  push_event(std::move(ev));
}

void Association::Impl::on_dcep(std::uint16_t sid, std::span<const std::uint8_t> data) {
  if (dcep::is_ack(data)) {
    auto it = channels.find(sid);
    // Only a channel in Opening reacts, so a repeated ACK emits no second ChannelOpen.
    if (it != channels.end() && it->second.state == State::Opening) {
      it->second.state = State::Open;
      it->second.announced = true;
      push_event(ChannelOpen{sid, it->second.label});
    }
    return;
  }
  auto open = dcep::parse_open(data);
  // An id in use keeps its channel, even in Closing, and the new OPEN gets no answer.
  if (!open || channels.contains(sid)) {
    return;
  }
  Channel ch;
  ch.unordered = open->unordered;
  ch.reliability = open->reliability;
  ch.reliability_param = open->reliability_param;
  ch.label = open->label;
  // The ACK goes out ordered and reliable whatever the channel's kind.
  const std::uint8_t ack[] = {dcep::kMessageAck};
  // The channel is recorded only after its ACK was accepted for sending; otherwise there is no
  // entry and no event.
  if (!send_raw(sid, dcep::kPpidControl, ack, nullptr)) {
    return;
  }
  ch.announced = true;
  channels.emplace(sid, std::move(ch));
  push_event(ChannelOpen{sid, std::move(open->label)});
}

// Each structure is copied out with memcpy after a size check, because the byte buffer need not be
// aligned for it.
void Association::Impl::on_notification(std::span<const std::uint8_t> n) {
  sctp_notification head{};
  if (n.size() < sizeof head.sn_header) {
    return;
  }
  std::memcpy(&head.sn_header, n.data(), sizeof head.sn_header);
  // The smaller of the bytes received and the length claimed bounds the reads below.
  const std::size_t len = std::min<std::size_t>(n.size(), head.sn_header.sn_length);
  switch (head.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change{};
      if (len < sizeof change) {
        return;
      }
      std::memcpy(&change, n.data(), sizeof change);
      switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
          established = true;
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          association_down();
          break;
        default:
          break;
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event reset{};
      if (len < sizeof reset) {
        return;
      }
      std::memcpy(&reset, n.data(), sizeof reset);
      if (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
        return;
      }
      // Completion of our own outgoing reset is ignored: a channel ends when the peer's direction
      // is reset.
      if (!(reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
        return;
      }
      // Ids follow the fixed part, two bytes each, so 6 extra bytes name three streams.
      const std::size_t count = (len - sizeof reset) / sizeof(std::uint16_t);
      if (count == 0) {  // every stream
        // Ids are collected first, because on_incoming_reset erases from channels and would
        // invalidate the iterator of a loop over it.
        std::vector<std::uint16_t> all;
        for (const auto& [sid, ch] : channels) {
          all.push_back(sid);
        }
        for (auto sid : all) {
          on_incoming_reset(sid);
        }
        return;
      }
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid = 0;
        std::memcpy(&sid, n.data() + sizeof reset + i * sizeof sid, sizeof sid);
        on_incoming_reset(sid);
      }
      return;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      sctp_pdapi_event pd{};
      if (len < sizeof pd) {
        return;
      }
      std::memcpy(&pd, n.data(), sizeof pd);
      // The rest of this message will not come, so the pieces held are discarded.
      if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        reset_message();
      }
      return;
    }
    default:
      return;
  }
}

// Finishes a close begun by either side. If close_channel started it, our reset was requested
// then; if the peer did, it is requested here. Ids no longer in the map are ignored, which ends
// the exchange.
void Association::Impl::on_incoming_reset(std::uint16_t sid) {
  auto it = channels.find(sid);
  if (it == channels.end()) {
    return;
  }
  // Both values are copied before erase invalidates the iterator.
  const bool we_closed = it->second.state == State::Closing;
  const bool announced = it->second.announced;
  channels.erase(it);
  // The peer closed its direction: close ours too so the stream can be reused.
  if (!we_closed) {
    reset_outgoing(sid);
  }
  if (announced) {
    push_event(ChannelClosed{sid});
  }
}

// Announced channels get a ChannelClosed; one still in Opening disappears without an event.
// Pending resets go too, since their streams no longer exist.
void Association::Impl::association_down() {
  established = false;
  for (const auto& [sid, ch] : channels) {
    if (ch.announced) {
      push_event(ChannelClosed{sid});
    }
  }
  channels.clear();
  pending_resets.clear();
  reset_message();
}

// Hands one whole message to usrsctp. ch supplies order and reliability; nullptr selects ordered
// and reliable, as used for DCEP messages.
bool Association::Impl::send_raw(std::uint16_t sid, std::uint32_t ppid,
                                 std::span<const std::uint8_t> data, const Channel* ch) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  if (ch != nullptr) {
    if (ch->unordered) {
      spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    }
    if (ch->reliability != dcep::Reliability::Reliable) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy =
          ch->reliability == dcep::Reliability::Rexmit ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      // A number of retransmissions under the RTX policy, a lifetime in milliseconds under the TTL
      // policy.
      spa.sendv_prinfo.pr_value = ch->reliability_param;
    }
  }
  const ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa,
                                  static_cast<socklen_t>(sizeof spa), SCTP_SENDV_SPA, 0);
  // The socket does not block, so a full send buffer shows up as a negative result and false.
  return n >= 0 && static_cast<std::size_t>(n) == data.size();
}

void Association::Impl::reset_outgoing(std::uint16_t sid) {
  // Recorded before the attempt, so that a refused request is still there on the next tick.
  pending_resets.insert(sid);
  retry_resets();
}

void Association::Impl::retry_resets() {
  if (pending_resets.empty() || !established) {
    return;
  }
  // sctp_reset_streams ends in a list of variable length, so header and ids are packed into one
  // buffer; two streams add 4 bytes.
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) +
                                pending_resets.size() * sizeof(std::uint16_t));
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = static_cast<std::uint16_t>(pending_resets.size());
  std::memcpy(buf.data(), &head, sizeof head);
  std::size_t at = sizeof head;
  for (std::uint16_t sid : pending_resets) {
    std::memcpy(buf.data() + at, &sid, sizeof sid);
    at += sizeof sid;
  }
  // Fails while another reset is outstanding; tried again on the next tick.
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) == 0) {
    // One request carried the whole set, so nothing is left to retry.
    pending_resets.clear();
  }
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.detail; }

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because Impl is a complete type only in this file.
Association::~Association() = default;

std::expected<std::unique_ptr<Association>, Error> Association::create(
    std::uint16_t local_port, std::uint16_t remote_port, std::size_t max_message_size) {
  if (local_port == 0 || remote_port == 0) {
    return std::unexpected(Error{Error::Kind::Port, "SCTP port 0"});
  }
  init_once();
  auto impl = std::make_unique<Impl>();
  impl->max_message_size = max_message_size;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Registration comes before open_socket: connect already sends the INIT through conn_output,
    // which would drop it for an unknown token.
    impl->token = r.next++;
    r.live.emplace(impl->token, impl.get());
  }
  if (auto err = impl->open_socket(local_port, remote_port)) {
    // impl is destroyed on return, which closes the socket and removes the token.
    return std::unexpected(std::move(*err));
  }
  return std::unique_ptr<Association>(new Association(std::move(impl)));
}

void Association::handle_packet(std::span<const std::uint8_t> sctp_packet) {
  if (sctp_packet.size() > kMaxPacket || !well_formed(sctp_packet)) {
    return;
  }
  // usrsctp handles the packet within this call, so replies may already wait for poll_transmit
  // when it returns.
  usrsctp_conninput(impl_->addr(), sctp_packet.data(), sctp_packet.size(), 0);
  impl_->drain();
}

std::optional<std::vector<std::uint8_t>> Association::poll_transmit() {
  std::lock_guard lock(impl_->out_mutex);
  if (impl_->out.empty()) {
    return std::nullopt;
  }
  auto packet = std::move(impl_->out.front());
  impl_->out.pop_front();
  impl_->out_bytes -= packet.size();
  return packet;
}

std::optional<ChannelEvent> Association::poll_event() {
  if (impl_->events.empty()) {
    // Reading resumes here after drain stopped at a limit, once the events queued before have been
    // taken.
    impl_->drain();
  }
  if (impl_->events.empty()) {
    return std::nullopt;
  }
  auto ev = std::move(impl_->events.front());
  impl_->events.pop_front();
  if (auto* d = std::get_if<ChannelData>(&ev)) {
    impl_->event_bytes -= d->data.size();
  }
  return ev;
}

bool Association::established() const { return impl_->established; }

bool Association::is_open(std::uint16_t id) const {
  if (!impl_->established) {
    return false;
  }
  auto it = impl_->channels.find(id);
  return it != impl_->channels.end() && it->second.state == Impl::State::Open;
}

// False means the channel is not open, the message exceeds max_message_size, or usrsctp did not
// take it whole.
bool Association::send(std::uint16_t id, std::span<const std::uint8_t> bytes, bool binary) {
  if (!is_open(id)) {
    return false;
  }
  if (impl_->max_message_size != 0 && bytes.size() > impl_->max_message_size) {
    return false;
  }
  const auto& ch = impl_->channels.at(id);
  if (bytes.empty()) {
    // SCTP has no empty messages: one byte stands in, the PPID says it is empty.
    const std::uint8_t filler[] = {0};
    return impl_->send_raw(id, binary ? dcep::kPpidBinaryEmpty : dcep::kPpidTextEmpty, filler, &ch);
  }
  return impl_->send_raw(id, binary ? dcep::kPpidBinary : dcep::kPpidText, bytes, &ch);
}

// Timers run first because they can send packets and raise notifications, which the closing drain
// picks up.
void Association::handle_timeout(base::Instant now) {
  advance_timers(now);
  impl_->last_tick = now;
  impl_->retry_resets();
  impl_->drain();
}

// Asks for a call every 10 ms, even when the association is idle.
base::Instant Association::next_timeout() const {
  if (!impl_->last_tick) {
    return base::Instant{};  // not ticked yet: at once
  }
  return *impl_->last_tick + kTick;
}

bool Association::open_channel(std::uint16_t id, std::string_view label) {
  // The DCEP label length field has 16 bits.
  if (!impl_->established || impl_->channels.contains(id) || label.size() > 0xffff) {
    return false;
  }
  dcep::Open open;
  open.label = std::string(label);
  // If the OPEN is not accepted, no entry is made and the id can be tried again.
  if (!impl_->send_raw(id, dcep::kPpidControl, dcep::build_open(open), nullptr)) {
    return false;
  }
  Impl::Channel ch;
  // Until the ACK arrives, send refuses this channel and on_message drops data for it.
  ch.state = Impl::State::Opening;
  ch.label = std::string(label);
  impl_->channels.emplace(id, std::move(ch));
  return true;
}

// The channel turns Closing before the reset, so on_incoming_reset does not request a second one.
// The id stays taken until the peer resets its side or the association ends, and ChannelClosed is
// emitted then.
bool Association::close_channel(std::uint16_t id) {
  if (!is_open(id)) {
    return false;
  }
  impl_->channels.at(id).state = Impl::State::Closing;
  impl_->reset_outgoing(id);
  return true;
}

}  // namespace transport::sctp
