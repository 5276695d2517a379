#include "server/media/start.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "server/media/testing/fakes.hpp"

namespace server::media {
namespace {

namespace cs = control::server;

// A UDP port on loopback held by "another process".
struct Squatter {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  Squatter() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void leave() {
    ::close(fd);
    fd = -1;
  }
  ~Squatter() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// The media thread's lines stay out of the test's output; the capture outlives
// the pipelines made in a test.
struct MediaStart : ::testing::Test {
  base::testing::LogCapture quiet;
};

StartDeps deps() {
  StartDeps d;
  d.post_frame = [] { return true; };
  d.volume = std::make_shared<audio::Volume>(100);
  d.thread.open_audio = testing::silent_output();
  d.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
  return d;
}

TEST_F(MediaStart, ABusyPortIsAPortErrorAndFreedItBinds) {
  Squatter other;
  auto first = start(other.port, deps());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Error::Kind::Port);
  EXPECT_EQ(first.error().text(),
            "media port " + std::to_string(other.port) + ": Address already in use");

  other.leave();
  auto again = start(other.port, deps());
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->handle()->relayed());
}

// The reply to an offer sent through `handle`, as the control server sees it.
std::optional<cs::OfferReply> offer(MediaHandle& handle) {
  auto [tx, rx] = async::oneshot<cs::OfferReply>();
  handle.offer(testing::offer(1, true), boost::asio::ip::make_address("127.0.0.1"),
               {VideoCodec::Vp8}, std::move(tx));
  boost::asio::io_context io;
  std::optional<cs::OfferReply> reply;
  boost::asio::co_spawn(
      io, rx.receive(),
      [&](std::exception_ptr, std::optional<cs::OfferReply> got) { reply = std::move(got); });
  io.run();
  return reply;
}

TEST_F(MediaStart, TheMediaThreadAnswersAnOfferThroughTheHandle) {
  auto pipeline = start(0, deps());
  ASSERT_TRUE(pipeline);
  auto reply = offer(*(*pipeline)->handle());
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE((*reply)->starts_with("v=0"));
}

// Stopped during a session or while it waits for one, the media side ends
// both threads; an offer made later finds its reply channel closed.
TEST_F(MediaStart, StopJoinsTheThreadsAndLeavesTheHandleAnsweringNothing) {
  for (const bool in_session : {false, true}) {
    SCOPED_TRACE(in_session);
    auto pipeline = start(0, deps());
    ASSERT_TRUE(pipeline);
    const std::shared_ptr<MediaHandle> handle = (*pipeline)->handle();
    if (in_session) {
      ASSERT_TRUE(offer(*handle).value());
    }
    (*pipeline)->stop();
    EXPECT_FALSE(offer(*handle).has_value()) << "the media thread still runs";
  }
}

}  // namespace
}  // namespace server::media
