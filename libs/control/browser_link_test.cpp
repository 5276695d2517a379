// The browser link: gateway signals until the data channel opens, the data
// channel afterwards, and every way either side can go away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "base/system.hpp"
#include "control/browser_link.hpp"
#include "control/testing/doubles.hpp"

namespace cs = control::server;
namespace gw = protocol::gateway;
using cs::browser::BrowserLink;
using cs::browser::ChannelEvent;
using cs::browser::ChannelKind;
using session::End;

namespace {

// One link with both ends of its channels in the test's hands.
struct Linked {
  explicit Linked(base::RandomFill random = base::os_random) {
    auto [stx, srx] = async::channel<std::string>();
    auto [otx, orx] = async::channel<gw::SessionOut>();
    signals = std::move(stx);
    out = std::move(orx);
    link.emplace(std::move(srx), std::move(otx), std::move(random));
  }

  void gateway(std::string text) { ASSERT_EQ(signals.try_send(text), async::SendResult::Sent); }
  void channel(ChannelKind kind, std::string text = {}) {
    ASSERT_EQ(media->channel->events.try_send(ChannelEvent{kind, std::move(text)}),
              async::SendResult::Sent);
  }
  // What went out through the gateway: texts, and "paired" for the news.
  std::vector<std::string> to_gateway() {
    std::vector<std::string> got;
    while (auto item = out.try_receive()) {
      const auto* s = std::get_if<gw::session_out::Signal>(&*item);
      got.push_back(s ? s->text : "paired");
    }
    return got;
  }
  std::vector<std::string> on_channel() {
    std::vector<std::string> got;
    while (auto t = media->channel->outgoing.try_receive()) {
      got.push_back(*t);
    }
    return got;
  }
  // The link's next result, its end, or "" when nothing is there.
  std::string next() {
    auto r = link->poll();
    if (!r) {
      return "";
    }
    if (!*r) {
      return std::string(session::name(r->error()));
    }
    return std::string(protocol::type_name(**r));
  }
  std::optional<End> sent(const protocol::Message& m) {
    std::optional<End> result;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, link->send(m),
                          [&](std::exception_ptr, std::optional<End> r) { result = r; });
    io.run();
    return result;
  }

  async::Sender<std::string> signals;
  async::Receiver<gw::SessionOut> out;
  std::optional<BrowserLink> link;
  std::shared_ptr<cs::testing::MediaDouble> media =
      std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
};

const std::string kHeartbeat = R"({"type":"heartbeat"})";

TEST(BrowserLink, WithoutMediaEverythingStaysOnTheGateway) {
  Linked l;
  l.gateway(kHeartbeat);
  EXPECT_EQ(l.next(), "heartbeat");
  EXPECT_EQ(l.next(), "");
  l.link->paired(nullptr);
  EXPECT_FALSE(l.sent(protocol::Bye{}));
  EXPECT_EQ(l.to_gateway(), (std::vector<std::string>{"paired", R"({"type":"bye"})"}));
  l.gateway(kHeartbeat);
  EXPECT_EQ(l.next(), "heartbeat");
}

// Texts on the channel before it reports open are dropped; from the open on,
// the room speaks on the channel while the browser may still use either.
TEST(BrowserLink, TheOpenDataChannelTakesOverTheRoomsSends) {
  Linked l;
  l.link->paired(l.media);
  ASSERT_TRUE(l.media->channel);
  EXPECT_EQ(l.to_gateway(), std::vector<std::string>{"paired"});
  l.channel(ChannelKind::Text, R"({"type":"bye"})");
  EXPECT_EQ(l.next(), "");
  EXPECT_FALSE(l.sent(protocol::Heartbeat{}));  // not open yet: through the gateway
  EXPECT_EQ(l.to_gateway(), std::vector<std::string>{kHeartbeat});
  l.channel(ChannelKind::Opened);
  l.channel(ChannelKind::Text, kHeartbeat);
  EXPECT_EQ(l.next(), "heartbeat");
  EXPECT_FALSE(l.sent(protocol::Heartbeat{}));
  EXPECT_EQ(l.on_channel(), std::vector<std::string>{kHeartbeat});
  EXPECT_TRUE(l.to_gateway().empty());
  l.gateway(R"({"type":"bye"})");
  EXPECT_EQ(l.next(), "bye");
  // The relay stops forwarding: the channel carries on alone.
  l.signals.reset();
  EXPECT_EQ(l.next(), "");
  l.channel(ChannelKind::Text, kHeartbeat);
  EXPECT_EQ(l.next(), "heartbeat");
}

// How each way of going away ends the link, and that the end sticks.
TEST(BrowserLink, EachWayOfGoingAwayGivesItsEnd) {
  struct Case {
    const char* name;
    std::function<void(Linked&)> act;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"signals closed before the channel opened", [](Linked& l) { l.signals.reset(); },
       "disconnected"},
      {"channel closed",
       [](Linked& l) {
         l.link->paired(l.media);
         l.channel(ChannelKind::Opened);
         l.channel(ChannelKind::Closed);
       },
       "disconnected"},
      {"media side let the bridge go",
       [](Linked& l) {
         l.link->paired(l.media);
         l.media->channel.reset();
       },
       "disconnected"},
      {"heartbeat then a letter", [](Linked& l) { l.gateway(kHeartbeat + "\nx"); },
       "protocol_error"},
      {"two objects", [](Linked& l) { l.gateway(kHeartbeat + kHeartbeat); }, "protocol_error"},
      {"not json on the channel",
       [](Linked& l) {
         l.link->paired(l.media);
         l.channel(ChannelKind::Opened);
         l.channel(ChannelKind::Text, "hello?");
       },
       "protocol_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l;
    c.act(l);
    std::string first;
    for (int i = 0; i < 4 && first.empty(); ++i) {
      first = l.next();
    }
    EXPECT_EQ(first, c.end);
    EXPECT_EQ(l.next(), "disconnected");  // nothing comes after an end
    EXPECT_EQ(l.next(), "disconnected");
  }
}

TEST(BrowserLink, BlanksAfterTheObjectAreAllowed) {
  Linked l;
  l.gateway(kHeartbeat + " \t\r\n");
  EXPECT_EQ(l.next(), "heartbeat");
}

TEST(BrowserLink, ASendToAClosedWayFailsAsDisconnected) {
  Linked l;
  l.out = {};
  EXPECT_EQ(l.sent(protocol::Heartbeat{}), End::Disconnected);
  l.link->paired(nullptr);  // a closed output is no failure here

  Linked open;
  open.link->paired(open.media);
  open.channel(ChannelKind::Opened);
  EXPECT_EQ(open.next(), "");
  open.media->channel->outgoing = {};
  EXPECT_EQ(open.sent(protocol::Heartbeat{}), End::Disconnected);
}

// A new arrival wakes whoever listens, on the data channel too once it exists.
TEST(BrowserLink, ArrivalsRingTheListener) {
  Linked l;
  auto sig = async::WakeSignal::create();
  l.link->listen(sig);
  EXPECT_FALSE(sig->take());
  l.gateway(kHeartbeat);
  EXPECT_TRUE(sig->take());
  EXPECT_EQ(l.next(), "heartbeat");
  l.link->paired(l.media);
  (void)sig->take();
  l.channel(ChannelKind::Opened);
  EXPECT_TRUE(sig->take());
}

TEST(BrowserLink, CloseEndsTheOutputForTheRelay) {
  Linked l;
  EXPECT_FALSE(l.out.closed());
  l.link->close();
  EXPECT_TRUE(l.out.closed());
}

}  // namespace
