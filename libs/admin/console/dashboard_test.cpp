/*
 * Checks the banner lookup and the gathered dashboard view against a fixture whose settings
 * folder, relay status and callbacks each test can change. The gather test runs twice on the same
 * context, first with good settings and then with a damaged file, which shows that nothing is kept
 * between calls.
 */
#include "admin/console/dashboard.hpp"

#include <gtest/gtest.h>

#include "admin/testing/console_fixture.hpp"
#include "base/temp_dir.hpp"

namespace admin::console {
namespace {

TEST(MessageText, MatchesKeysExactly) {
  EXPECT_EQ(message_text("saved"), "Settings saved. The room display updates within a second.");
  EXPECT_EQ(message_text("bgremoved"), "Background image removed.");
  EXPECT_EQ(message_text("Saved"), std::nullopt);
  EXPECT_EQ(message_text("x"), std::nullopt);
  EXPECT_EQ(message_text(""), std::nullopt);
}

class Gather : public ::testing::Test, protected testing::ConsoleFixture {};

TEST_F(Gather, ReadsEverySourceAfresh) {
  config::Config c;
  // The blank room name must give way to the fixture's host name as title, and the padded address
  // below must come out trimmed.
  c.room_name = "   ";
  c.hostname = " 192.0.2.10 ";
  ASSERT_TRUE(c.save(dir.path()));
  base::testing::write_text(dir / "background.jpg", "x");
  relay::Status st;
  st.phase = relay::phase::Connecting{};
  relay.set_status(st);
  ctx.video = [] { return VideoView{{config::VideoCodec::Vp8}, {}, "Bo", {}}; };
  auto v = gather(ctx, csrf, std::nullopt, "oops");
  EXPECT_EQ(v.title, "lab-pc");
  EXPECT_EQ(v.addresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_TRUE(v.own_background && v.background_shown && !v.managed_background);
  EXPECT_EQ(v.relay.phase, relay::Phase{relay::phase::Connecting{}});
  EXPECT_EQ(v.video.presenter, "Bo");
  EXPECT_EQ(v.err, "oops");
  EXPECT_FALSE(v.warning);

  // A lone brace is incomplete JSON. The saved hostname is lost with it, so the address falls back
  // to the fixture's LAN address.
  base::testing::write_text(dir / "config.json", "{");
  auto damaged = gather(ctx, csrf, std::nullopt, std::nullopt);
  ASSERT_TRUE(damaged.warning);
  EXPECT_EQ(damaged.addresses, std::vector<std::string>{"192.0.2.7"});
  // The file is still damaged: the warning must reach the page body, and the status must be the
  // caller's.
  auto r = dashboard(ctx, csrf, std::nullopt, std::nullopt, 500);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("The settings file has errors, so the defaults are in use: "),
            std::string::npos);
}

}  // namespace
}  // namespace admin::console
