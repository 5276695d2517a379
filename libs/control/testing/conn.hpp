#pragma once
// Runs one presenter core the way the Asio driver does, on a fake clock and
// without a socket, and keeps everything it gave out for the test to check.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/system.hpp"
#include "control/presenter.hpp"

namespace control::server::testing {

enum class MediaMode { Answer, Error, Drop, Never, None };

struct ConnOptions {
  IpAddress ip = boost::asio::ip::make_address("192.0.2.5");
  std::vector<std::uint8_t> binding = std::vector<std::uint8_t>(32, 5);
  std::optional<std::vector<std::uint8_t>> browser;  // gateway session id
  std::optional<Room::Permit> permit;
  std::optional<base::Instant> hello_by;  // a direct connection's Hello deadline
  base::Duration hold = std::chrono::seconds(60);
  base::RandomFill random = base::os_random;
};

class Conn {
 public:
  Conn(Room& room, Shared& shared, base::FakeClock& clock, ConnOptions options = {});

  // Inputs at the clock's current instant; outputs are carried out at once.
  void feed(Input input);
  void message(protocol::Message m);
  void link_end(session::End e);
  void room_ended();
  void superseded();
  void view(Shared::View v);
  // Moves the clock by `d`, feeding every deadline that comes due on the way.
  void advance(base::Duration d);
  // Completes a send held back by `parked`.
  void release_send(std::optional<session::End> failed = std::nullopt);

  std::vector<std::string> sent_types() const;
  // Audit records of one event name, fields as compact JSON.
  std::vector<std::string> audits_of(std::string_view event) const;

  Presenter core;
  MediaMode media = MediaMode::Answer;
  std::set<std::string, std::less<>> failing;  // message types whose send fails
  std::optional<std::string> parked;           // a send of this type waits
  bool park_media_end = false;                 // the media's end is never fed back
  bool relayed = false;

  std::vector<protocol::Message> sent;
  std::vector<std::string> logs;  // as the driver writes them: "control: ..."
  std::vector<std::pair<std::string, std::string>> audits;  // event, fields
  std::vector<std::string> events;                          // as event_json
  std::vector<std::string> media_calls;                     // "offer v=0", "stop", ...
  // connection, until, the end-session count it counts from
  std::vector<std::tuple<std::uint64_t, base::Instant, std::uint64_t>> holds;
  int link_paired = 0;
  std::optional<out::Done> done;

 private:
  void drain();
  // True when the send is held back by `parked`.
  bool send(protocol::Message m);
  void answer(const out::Offer& offer);
  base::FakeClock& clock_;
  bool send_parked_ = false;
  bool media_end_parked_ = false;
  bool offer_pending_ = false;
};

}  // namespace control::server::testing
