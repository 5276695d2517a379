/*
 * Runs the managed settings code against real files in a temporary directory, checking both the
 * returned values and what is left on disk. One test follows a background through its whole path:
 * named by apply, stored by apply_background, then claimed by reported until the settings name
 * another. The rest cover clearing, the order of the image checks, and the cases where the
 * enrollment code must stay.
 */
#include "relay/managed.hpp"

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/text.hpp"
#include "config/managed.hpp"
#include "config/policy.hpp"

namespace relay::managed {
namespace {

using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;
namespace gw = protocol::gateway;

std::string hex_of(std::string_view bytes) {
  return base::hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string sha_of(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(RelayManaged, ApplyStoresWhatIsValidAndNamesTheBackgroundToFetch) {
  TempDir dir;
  gw::ManagedSettings s;
  s.room_name = " Lab ";
  // The G isn't a hex digit, so this colour must be dropped while the valid one below is kept.
  s.text_color = "#12G456";
  s.background_color = "#102030";
  // One unknown name and one duplicate in different case: the first is skipped, the second kept.
  s.video_codecs = std::vector<std::string>{"H264", "av1", "vp8", "h264"};
  const gw::BackgroundRef ref{sha_of("img"), "png"};
  auto r = apply(dir.path(), 7, "grp", s, ref);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, ref.sha256);
  const auto m = config::managed::Managed::read(dir.path());
  EXPECT_EQ(m.revision, 7u);
  EXPECT_EQ(m.room_name, " Lab ");
  EXPECT_FALSE(m.text_color);
  EXPECT_TRUE(m.background_color);
  using media_types::codec::VideoCodec;
  EXPECT_EQ(m.video_codecs,
            (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264}));
  EXPECT_EQ(m.background, ref.sha256);

  // The image arrives, is stored, and the same reference then needs nothing.
  ASSERT_TRUE(apply_background(dir.path(), ref.sha256, "png", hex_of("img")));
  EXPECT_EQ(on_disk(dir.path()), ref.sha256);
  // Only the revision moved from 7 to 8, so there is nothing to fetch.
  EXPECT_EQ(apply(dir.path(), 8, "grp", s, ref).value(), std::nullopt);
  EXPECT_EQ(reported(dir.path()), (Reported{8, ref.sha256}));

  // Another digest: fetch it, and the health no longer claims the old one.
  EXPECT_EQ(apply(dir.path(), 9, "grp", s, gw::BackgroundRef{sha_of("other"), "jpg"}).value(),
            sha_of("other"));
  // The image for "img" no longer matches the digest that revision 9 names.
  EXPECT_EQ(reported(dir.path()), (Reported{9, std::nullopt}));
}

TEST(RelayManaged, ApplyWithNothingSetClearsEverything) {
  TempDir dir;
  gw::ManagedSettings s;
  // A blank name and an unknown codec are both dropped, so this push amounts to nothing set
  // although it has a revision and a group.
  s.room_name = "   ";
  s.video_codecs = std::vector<std::string>{"av1"};
  // Stores a real setting first, so that the later call has a file to remove.
  ASSERT_TRUE(apply(dir.path(), 1, "g", gw::ManagedSettings{.audio_volume = 5}, std::nullopt));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "managed.json"));
  ASSERT_TRUE(apply(dir.path(), 2, "g", s, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "managed.json"));
}

TEST(RelayManaged, BackgroundChecksRunInOrder) {
  TempDir dir;
  // One byte over the limit and exactly at it: 6291457 must be refused, 6291456 stored.
  const std::string big(kMaxBackground + 1, 'x');
  const std::string exact(kMaxBackground, 'y');
  struct Case {
    std::string stored;  // the digest managed.json names
    std::string sha;
    std::string ext;
    std::string data;
    std::string want;  // empty: stored
  };
  // Each refused case passes the checks before the one it names. The first has matching data and
  // digest and fails only on the stored name; "AB" equals the stored text, so it gets as far as
  // the checksum.
  const std::vector<Case> cases = {
      {sha_of("a"), sha_of("b"), "png", hex_of("b"),
       "not the background this display's group sets"},
      {sha_of("a"), sha_of("a"), "PNG", hex_of("a"), "background type \"PNG\""},
      {sha_of("a"), sha_of("a"), "png", "abc", "background isn't hex"},
      {sha_of(big), sha_of(big), "png", hex_of(big), "background is 6291457 bytes"},
      {"AB", "AB", "png", hex_of("a"), "background doesn't match its checksum"},
      {sha_of("a"), sha_of("a"), "jpg", hex_of("a"), ""},
      {sha_of(exact), sha_of(exact), "png", hex_of(exact), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config::managed::Managed m;
    m.background = c.stored;
    // Saved anew for each case, because the first check reads the digest from managed.json.
    ASSERT_TRUE(m.save(dir.path()));
    auto r = apply_background(dir.path(), c.sha, c.ext, c.data);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
  }
  // The last case stored a png after the jpg of the case before it, and only the newer file may
  // remain.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "managed-background.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "managed-background.jpg"));
}

TEST(RelayClearCode, LeavesForcedCodesAndDamagedFilesAlone) {
  TempDir dir;
  config::Config c;
  c.relay.enroll_code = "1234";
  // A second field, to show that clearing the code rewrites the file without losing other
  // settings.
  c.room_name = "Kept";
  ASSERT_TRUE(c.save(dir.path()));
  Settings forced;
  forced.policy.gateway_enroll_code = "1234";
  // The code is forced here, so the equal one in config.json must survive.
  clear_code(dir.path(), forced);
  EXPECT_EQ(config::Config::load(dir.path())->config.relay.enroll_code, "1234");
  clear_code(dir.path(), Settings{});
  const auto after = config::Config::load(dir.path())->config;
  EXPECT_EQ(after.relay.enroll_code, "");
  EXPECT_EQ(after.room_name, "Kept");

  write_text(dir.path() / "config.json", "{broken");
  clear_code(dir.path(), Settings{});
  // Compared as raw text: the damaged file must not be rewritten at all.
  EXPECT_EQ(read_text(dir.path() / "config.json"), "{broken");
}

}  // namespace
}  // namespace relay::managed
