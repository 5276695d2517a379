// The Asio driver of the presenter core over a link the test fills: it
// carries out what the core gives and returns how the presenter ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "base/testing/log_capture.hpp"
#include "control/testing/fixture.hpp"

namespace asio = boost::asio;
namespace cs = control::server;
using session::End;

namespace {

// Messages queued before the session starts; every send is kept.
class QueuedLink final : public cs::Link {
 public:
  std::optional<cs::Received> poll() override {
    if (inbox.empty()) {
      return std::nullopt;
    }
    auto r = std::move(inbox.front());
    inbox.pop_front();
    return r;
  }
  void listen(std::shared_ptr<async::WakeSignal> s) override {
    if (!inbox.empty()) {
      s->notify();
    }
  }
  async::Task<std::optional<End>> send(const protocol::Message& m) override {
    sent.emplace_back(protocol::type_name(m));
    co_return std::nullopt;
  }
  void paired(std::shared_ptr<cs::Media> media) override { paired_with_media = media != nullptr; }

  std::deque<cs::Received> inbox;
  std::vector<std::string> sent;
  bool paired_with_media = false;
};

const pairing::Key kKey{7};
const pairing::Key kToken{9};
const std::vector<std::uint8_t> kBinding(32, 3);

// Holds the room's seat for a presenter that left, for the link to resume.
void hold_seat(cs::Server& server) {
  ASSERT_TRUE(server.room().claim(server.room().number()));
  server.room().seat(cs::Seat{{kKey}, server.now(), 1, kToken, End::Disconnected});
}

// Starts one presenter task from 192.0.2.5 over `link` on `io`; the link's
// first message resumes the held seat. `outcome` is set when it ends.
void start_resumed(asio::io_context& io, cs::Server& server, const cs::Shared& shared,
                   QueuedLink& link, std::optional<cs::Outcome>& outcome) {
  link.inbox.emplace_front(cs::testing::resume_hello(kKey, kToken, kBinding));
  const auto ip = boost::asio::ip::make_address("192.0.2.5");
  asio::co_spawn(io,
                 server.presenter(link, kBinding, server.room().take_permit(ip),
                                  session::Session(shared.timeouts(), server.now()), ip,
                                  boost::asio::ip::make_address("192.0.2.1"), std::nullopt),
                 [&](std::exception_ptr e, cs::Outcome o) {
                   EXPECT_FALSE(e);
                   outcome = o;
                 });
}

// The same, run to its end.
std::optional<cs::Outcome> run_resumed(cs::Server& server, const cs::Shared& shared,
                                       QueuedLink& link) {
  asio::io_context io;
  std::optional<cs::Outcome> outcome;
  start_resumed(io, server, shared, link, outcome);
  io.run();
  return outcome;
}

// A resumed presenter takes its held seat over, and a failure inside its task
// (here the media side throws at its offer) ends it with everything it held:
// the room, the permit and the seat, so that no later session finds the seat
// and takes itself for superseded.
TEST(Driver, ATaskThatFailsFreesItsSeat) {
  auto shared = cs::testing::vp8_room();
  auto media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Throw);
  auto server = cs::Server::create(nullptr, shared, nullptr, media, {}, nullptr);
  base::testing::LogCapture log;  // the task's failure line stays out of the test's output
  hold_seat(*server);

  QueuedLink link;
  link.inbox.emplace_back(protocol::Offer{"v=0", std::nullopt});
  const auto outcome = run_resumed(*server, *shared, link);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, End::ProtocolError);
  EXPECT_EQ(link.sent.front(), "resume_ok");
  EXPECT_EQ(media->stops, 1);
  EXPECT_FALSE(server->room().busy());
  EXPECT_EQ(cs::testing::free_permits(server->room()), 8u);
  EXPECT_EQ(server->room().after(99, End::ClientLeft, server->now()).kind,
            cs::Room::AfterKind::None);
}

// A presenter comes back to its held seat, shares and leaves: the driver
// sends, tells the link, passes the media calls on, and a browser's end
// reads whether the media was relayed.
TEST(Driver, CarriesOutWhatTheCoreGives) {
  auto shared = cs::testing::vp8_room();
  auto media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
  cs::testing::EventRecorder events;
  base::testing::LogCapture log;
  auto server = cs::Server::create(nullptr, shared, events.sink(), media, {}, nullptr);
  hold_seat(*server);

  QueuedLink link;
  link.inbox.emplace_back(protocol::State{protocol::ShareState::Sharing});
  link.inbox.emplace_back(protocol::Audio{protocol::OnOff::On});
  link.inbox.emplace_back(protocol::Offer{"v=0", std::nullopt});
  link.inbox.emplace_back(protocol::Bye{});
  const auto outcome = run_resumed(*server, *shared, link);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, End::ClientLeft);
  EXPECT_FALSE(outcome->quiet);
  EXPECT_TRUE(link.paired_with_media);
  EXPECT_EQ(link.sent.front(), "resume_ok");
  EXPECT_EQ(std::count(link.sent.begin(), link.sent.end(), "answer"), 1);
  EXPECT_EQ(media->offers, std::vector<std::string>{"v=0"});
  EXPECT_EQ(media->audio_calls, std::vector<bool>{true});
  EXPECT_EQ(media->stops, 1);
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{R"({"event":"resumed"})",
                                      R"({"event":"state","state":"connected"})",
                                      R"({"event":"state","state":"presenting"})",
                                      R"({"event":"ended","reason":"client_left"})"}));
  EXPECT_FALSE(server->room().busy());
  EXPECT_EQ(cs::testing::free_permits(server->room()), 8u);
}

// The room's end-session pressed after a presenter dropped and before its
// hold listens (here: as the display hears that the seat is held) ends the
// seat at once; the hold doesn't wait its full time. Nothing here waits for
// a timer: the loop only runs what is ready.
TEST(Driver, AnEndSessionBeforeTheHoldListensEndsTheSeatAtOnce) {
  auto shared = cs::testing::vp8_room();
  auto media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
  std::vector<std::string> events;
  const auto sink = [&](cs::Event e) {
    if (std::holds_alternative<cs::Event::Held>(e.value)) {
      shared->end_session();
    }
    events.push_back(cs::testing::event_json(e));
  };
  base::testing::LogCapture log;
  auto server = cs::Server::create(nullptr, shared, sink, media, {}, nullptr);
  hold_seat(*server);

  QueuedLink link;
  link.inbox.emplace_back(std::unexpected(End::Disconnected));
  asio::io_context io;
  std::optional<cs::Outcome> outcome;
  start_resumed(io, *server, *shared, link, outcome);
  io.poll();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, End::Disconnected);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"resumed"})", R"({"event":"state","state":"connected"})",
                        R"({"event":"held"})", R"({"event":"ended","reason":"ended_by_room"})"}));
  EXPECT_EQ(log.lines().back(), "control: held session ended (ended by the room; not resumed)");
  EXPECT_EQ(media->stops, 1);
  EXPECT_FALSE(server->room().busy());
}

}  // namespace
