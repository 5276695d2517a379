#pragma once
// One presenter's pairing, session and end, sans-IO: messages, send results,
// media replies, room signals and the current instant go in; messages to
// send, log lines, audit records, events, media calls and the next deadline
// come out. The same core serves apps on the control thread and browsers on
// the admin thread; the room they share is a Room.
//
// Driving it: every input goes in through handle_input(); after each, drain
// poll_output() until it is empty. An output that awaits its result (Send,
// Offer, EndMedia) is the last one until that result is fed back (in::Sent,
// in::Offered, in::MediaEnded); nothing else is fed meanwhile but, while an
// offer waits for the media side, the timeout at next_timeout(). An input fed
// out of turn is the driver's fault: it ends the session as a protocol error,
// with a log line that says so. Otherwise wait for the next message, for
// next_timeout(), or while in_session() for a room signal, and feed one of
// them (when several are ready, pick one at random). Done is the last output;
// anything fed after it is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/system.hpp"
#include "control/room.hpp"
#include "control/server.hpp"
#include "pairing/pake.hpp"

namespace control::server {

// What a successful pairing or resume established; not Event::Paired, the
// display's narrower news of a fresh pairing.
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

namespace out {
struct Send {  // then in::Sent
  protocol::Message message;
};
struct Log {  // one diagnostic line, without the component prefix
  std::string text;
};
struct Audit {
  std::string event;
  json::Value fields;
};
struct Emit {
  Event event;
};
struct Offer {  // hand it to the media side; then in::Offered
  std::string sdp;
  std::vector<VideoCodec> codecs;
};
struct EndMedia {};   // read relayed, then stop; then in::MediaEnded
struct StopMedia {};  // stop, nothing to report
struct Audio {
  bool on = false;
};
struct VideoRegion {
  std::optional<Region> region;
};
struct LinkPaired {};  // tell the link that pairing succeeded
struct StartHold {     // run the hold of a connection's seat until it runs out
  std::uint64_t conn = 0;
  base::Instant until{};
  // The room's end-session count the session counted from: the hold starts
  // listening later, and a count that moved meanwhile ends the seat at once.
  std::uint64_t ends_base = 0;
};
struct Done {
  session::End end;
  bool quiet = false;          // a refusal already reported for this address: no closing line
  std::uint64_t left_out = 0;  // like refusals left out before this one, for the closing line
};
}  // namespace out

using Output = std::variant<out::Send, out::Log, out::Audit, out::Emit, out::Offer, out::EndMedia,
                            out::StopMedia, out::Audio, out::VideoRegion, out::LinkPaired,
                            out::StartHold, out::Done>;

namespace in {
struct Message {  // from the link: the next message, or the link's end
  Received received;
};
struct Sent {  // the awaited send went out, or the end under which it failed
  std::optional<session::End> failed;
};
struct Offered {                    // what became of the awaited offer
  std::optional<OfferReply> reply;  // none: the reply channel closed unanswered
  bool no_media = false;            // the media slot was empty
};
struct MediaEnded {  // the awaited media end: whether the media went through a relay
  bool relayed = false;
};
struct Timeout {};
// Room signals, while in_session().
struct RoomEnded {};
struct Superseded {};
struct View {
  Shared::View view;
};
}  // namespace in

using Input = std::variant<in::Message, in::Sent, in::Offered, in::MediaEnded, in::Timeout,
                           in::RoomEnded, in::Superseded, in::View>;

// Everything one connection starts with.
struct Context {
  Room& room;
  Shared& shared;
  IpAddress ip;       // the presenter, IPv4-mapped addresses as IPv4
  IpAddress room_ip;  // the room's own address on this connection
  std::vector<std::uint8_t> binding;
  std::optional<std::vector<std::uint8_t>> browser;  // gateway session id
  std::optional<Room::Permit> permit;
  // A direct connection: its Hello is due by then (accept plus kHelloLimit).
  std::optional<base::Instant> hello_by;
  base::Duration hold{};
  base::RandomFill random = base::os_random;
};

class Presenter {
 public:
  // Takes the connection number; `session` was made at accept, still pairing.
  Presenter(Context context, session::Session session);
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  std::uint64_t conn() const { return conn_; }

  // The one way in: the awaited result, or news while nothing is awaited.
  void handle_input(Input input, base::Instant now);

  std::optional<Output> poll_output();
  base::Instant next_timeout() const;
  bool in_session() const { return phase_ == Phase::Session; }
  // The room's end-session count the running session counts changes from.
  std::uint64_t ends_base() const { return ends_base_; }

 private:
  enum class Phase { Hello, Replies, Session, Closing, Done };
  // The one result awaited now; news comes in only while it is Nothing.
  enum class Awaited { Nothing, Sent, Offered, MediaEnded };
  // What follows the send now awaited.
  enum class Then {
    End,            // end with `then_end_` whatever the send did
    EndUnlessLost,  // end with `then_end_`, or the link's end when the send failed
    Replies,        // the candidates went out: wait for the replies
    ResumeOk,
    PakeOk,
    Next,       // the session goes on
    Heartbeat,  // the session goes on; the next tick is due a period after this one
    Bye,
    EndMedia,  // a browser's Bye went first: now stop the media
  };

  // inputs
  // The result an input brings; Nothing for news.
  static Awaited brings(const Input& input);
  void out_of_turn(const Input& input, base::Instant now);
  void on_received(Received received, base::Instant now);
  void on_sent(std::optional<session::End> failed, base::Instant now);
  void on_timeout(base::Instant now);
  void on_room_ended(base::Instant now);
  void on_superseded(base::Instant now);
  void on_view(Shared::View view, base::Instant now);

  // pairing
  void on_hello(Received received, base::Instant now);
  void note_identity();
  bool version_refused();
  bool codec_refused(base::Instant now);
  void resume(base::Instant now);
  bool busy_refused();
  bool locked_out(base::Instant now);
  void send_candidates(base::Instant now);
  void on_replies(Received received, base::Instant now);
  void wrong_code(base::Instant now);
  void pair_up(const pairing::pake::Match& match, base::Instant now);
  void resume_sent(std::optional<session::End> failed, base::Instant now);
  void give_back_seat(base::Instant now);
  void resume_lost_to_room(base::Instant now);
  bool written(std::string_view reason, base::Instant now);
  void refuse(protocol::ErrorCode code, std::string text);
  void send(protocol::Message m, Then then, session::End end = session::End::ProtocolError);

  // the session
  void paired(base::Instant now);
  bool turn_ends(base::Instant now);
  void on_message(protocol::Message m, base::Instant now);
  void on_offer(const protocol::Offer& offer, base::Instant now);
  void on_state(protocol::ShareState state, base::Instant now);
  void answer(in::Offered outcome);

  // the end
  void end(session::End e, base::Instant now);
  void end_pairing(session::End e, base::Instant now);
  void end_session(session::End e, base::Instant now);
  void end_media();
  void ended_for_good(bool relayed, base::Instant now);
  void farewell();
  void finish();

  void log(std::string line);
  void audit(std::string event, json::Value fields);
  void emit(Event e);
  json::Value conn_ip() const;

  Context ctx_;
  session::Session session_;
  std::uint64_t conn_ = 0;
  Phase phase_ = Phase::Hello;
  Awaited awaited_ = Awaited::Nothing;
  Then then_ = Then::Next;
  session::End then_end_ = session::End::ProtocolError;
  session::End end_ = session::End::ProtocolError;
  bool quiet_ = false;
  bool bye_sent_ = false;
  bool gated_ = false;                 // the gate was asked about this attempt's refusal
  std::optional<std::uint64_t> pass_;  // its answer: none, left out
  std::uint64_t ends_base_ = 0;
  std::vector<Output> outputs_;
  std::size_t next_output_ = 0;

  Attempt attempt_;
  std::optional<protocol::Hello> hello_;
  std::vector<VideoCodec> room_codecs_;
  std::optional<VideoCodec> codec_;
  std::optional<Room::Guess> guess_;
  std::optional<pairing::pake::ServerPake> pake_;
  std::uint64_t generation_ = 0;
  std::optional<Room::Resumed> resumed_;
  Paired paired_;

  base::Instant paired_at_{};
  base::Instant next_tick_{};
  base::Instant offer_deadline_{};
  std::optional<SdpBinding> sdp_binding_;
  std::optional<base::Instant> started_;  // of the seat, when it was taken at the end
};

// What a seat's hold gives: the end of a seat nobody resumed.
using HoldOutput = std::variant<out::Log, out::StopMedia, out::Audit, out::Emit>;

// What a seat that ends for good without its presenter leaves behind: the
// line, the media stop, "session_ended" and the display's Ended. `O` is
// Output or HoldOutput.
template <class O>
void seat_ended(std::vector<O>& out, std::uint64_t conn, session::End e, base::Instant started,
                base::Instant now);

// The hold of a dropped presenter's seat, sans-IO: it ends when the hold runs
// out or the room ends the session, unless the presenter came back first.
// Driving it: feed the room's end-session count once it listens for changes,
// then at every change, and the timeout at next_timeout(); drain
// poll_output() once done().
class Hold {
 public:
  Hold(Room& room, const out::StartHold& start)
      : room_(room), conn_(start.conn), until_(start.until), ends_base_(start.ends_base) {}
  base::Instant next_timeout() const { return until_; }
  void handle_timeout(base::Instant now);
  // The room's end-session count now: any other than the session's ends the seat.
  void handle_room_ends(std::uint64_t ends, base::Instant now);
  std::optional<HoldOutput> poll_output();
  bool done() const { return done_; }

 private:
  void expire(bool by_room, base::Instant now);
  Room& room_;
  std::uint64_t conn_;
  base::Instant until_;
  std::uint64_t ends_base_;
  bool done_ = false;
  std::vector<HoldOutput> outputs_;
  std::size_t next_output_ = 0;
};

}  // namespace control::server
