#include "server/media/start.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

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

struct Rig {
  std::shared_ptr<cs::Shared> shared = std::make_shared<cs::Shared>(
      pairing::code::CodeRotator({6, 180, 30}, std::chrono::steady_clock::now()),
      session::Timeouts::from_secs(30, 10, 120), std::vector<VideoCodec>{VideoCodec::Vp8});
  std::shared_ptr<cs::Server> server = cs::Server::create(
      nullptr, shared, [](cs::Event) {}, nullptr, {}, nullptr);
  Starter starter{deps(), shared};

  static StartDeps deps() {
    StartDeps d;
    d.post_frame = [] { return true; };
    d.volume = std::make_shared<audio::Volume>(100);
    d.thread.open_audio = testing::silent_output();
    d.thread.log = [](std::string_view) {};
    d.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
    return d;
  }
};

TEST(MediaStart, ABusyPortIsRetriedUntilItIsFree) {
  Rig r;
  Squatter other;
  auto first = r.starter.start_media(other.port, r.server);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "media port " + std::to_string(other.port) + ": Address already in use");
  EXPECT_EQ(r.starter.failed_port(), other.port);
  EXPECT_FALSE(r.starter.handle());
  EXPECT_FALSE(r.server->media());
  EXPECT_EQ(r.shared->video_tracks(), 1u);
  EXPECT_FALSE(r.shared->audio());

  r.starter.retry(r.server);  // still busy: nothing changes
  EXPECT_EQ(r.starter.failed_port(), other.port);

  other.leave();
  r.starter.retry(r.server);
  ASSERT_TRUE(r.starter.handle());
  EXPECT_FALSE(r.starter.failed_port());
  EXPECT_EQ(r.server->media(), r.starter.handle());
  EXPECT_EQ(r.shared->video_tracks(), 2u);
  EXPECT_TRUE(r.shared->audio());
  EXPECT_FALSE(r.starter.handle()->relayed());
}

TEST(MediaStart, AFilledMediaSlotKeepsItsHandle) {
  Rig r;
  auto earlier = std::make_shared<MediaHandle>(
      std::make_shared<Latest>(), std::make_shared<std::atomic<bool>>(false), async::Sender<Cmd>());
  ASSERT_TRUE(r.server->set_media(earlier));
  ASSERT_TRUE(r.starter.start_media(0, r.server));
  EXPECT_EQ(r.server->media(), earlier);
  EXPECT_NE(r.starter.handle(), earlier);
}

TEST(MediaStart, TheMediaThreadAnswersAnOfferThroughTheHandle) {
  Rig r;
  ASSERT_TRUE(r.starter.start_media(0, nullptr));
  auto [tx, rx] = async::oneshot<cs::OfferReply>();
  r.starter.handle()->offer(testing::offer(1, true), boost::asio::ip::make_address("127.0.0.1"),
                            {VideoCodec::Vp8}, std::move(tx));
  boost::asio::io_context io;
  std::optional<cs::OfferReply> reply;
  boost::asio::co_spawn(
      io, rx.receive(),
      [&](std::exception_ptr, std::optional<cs::OfferReply> got) { reply = std::move(got); });
  io.run();
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE((*reply)->starts_with("v=0"));
  r.starter.handle()->stop();
}

}  // namespace
}  // namespace server::media
