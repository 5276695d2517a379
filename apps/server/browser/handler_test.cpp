// The relay's browser handler: a lazy task that runs the control server's
// browser visit and reports its end in the relay's terms.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/log_capture.hpp"
#include "control/testing/doubles.hpp"
#include "server/browser/handler.hpp"

namespace server::browser {
namespace {

namespace cs = control::server;
namespace gw = protocol::gateway;

TEST(Handler, StartDoesNothingUntilTheTaskRunsThenReportsTheEnd) {
  auto shared = cs::testing::vp8_room();
  cs::Limits limits;
  limits.max_pairing = 0;  // every visit is refused at once
  auto server = cs::Server::create(nullptr, shared, nullptr, nullptr, limits, nullptr);
  base::testing::LogCapture log;
  Handler handler(server);

  auto [stx, srx] = async::channel<std::string>();
  auto [otx, orx] = async::channel<gw::SessionOut>();
  auto task =
      handler.start("s1", boost::asio::ip::make_address("203.0.113.9"),
                    boost::asio::ip::make_address("192.0.2.1"), std::move(srx), std::move(otx));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(orx.ready());

  boost::asio::io_context io;
  std::optional<relay::SessionEnd> end;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, relay::SessionEnd r) {
    EXPECT_FALSE(e);
    end = r;
  });
  io.run();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "busy");
  EXPECT_FALSE(end->relayed);
  auto busy = orx.try_receive();
  ASSERT_TRUE(busy);
  EXPECT_EQ(std::get<gw::session_out::Signal>(*busy).text, R"({"type":"busy"})");
  EXPECT_TRUE(orx.closed());  // the visit let the only sender go
}

}  // namespace
}  // namespace server::browser
