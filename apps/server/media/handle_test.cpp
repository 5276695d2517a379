/*
 * Drives a MediaHandle while the test itself holds the receiving end of the command channel, so
 * each call is checked by what arrives there. The relayed flag is shared with the handle and
 * changed directly, and a oneshot pair shows what becomes of an offer's reply.
 */
#include "server/media/handle.hpp"

#include <gtest/gtest.h>

namespace server::media {
namespace {

struct Rig {
  std::shared_ptr<std::atomic<bool>> relayed = std::make_shared<std::atomic<bool>>(false);
  std::pair<async::Sender<Cmd>, async::Receiver<Cmd>> channel = async::channel<Cmd>();
  // Must stay declared after `relayed` and `channel`: members are initialised in declaration
  // order, and this one reads both.
  MediaHandle handle{std::make_shared<Latest>(), relayed, channel.first};
  Rig() { channel.first.reset(); }  // the handle holds the only sender
};

TEST(MediaHandle, TurnsEachOperationIntoOneCommandInOrder) {
  Rig r;
  auto [tx, rx] = async::oneshot<OfferReply>();
  r.handle.offer("v=0", boost::asio::ip::make_address("192.0.2.7"), {VideoCodec::H264},
                 std::move(tx));
  r.handle.video_region(Region{1, 2, 3, 4});
  r.handle.audio(false);
  r.handle.data_channel({});
  r.handle.stop();
  std::vector<std::size_t> kinds;
  while (auto c = r.channel.second.try_receive()) {
    kinds.push_back(c->value.index());
    if (auto* o = std::get_if<Cmd::Offer>(&c->value)) {
      EXPECT_EQ(o->sdp, "v=0");
      EXPECT_EQ(o->local_ip.to_string(), "192.0.2.7");
      EXPECT_EQ(o->codecs, std::vector<VideoCodec>{VideoCodec::H264});
    }
    if (auto* a = std::get_if<Cmd::Audio>(&c->value)) {
      EXPECT_FALSE(a->on);
    }
  }
  // The variant index tells the kind of each command, so this one list proves the order of the
  // calls and that none of them sent two commands or none.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(MediaHandle, RelayedReadsTheFlagWithoutACommand) {
  Rig r;
  EXPECT_FALSE(r.handle.relayed());
  r.relayed->store(true);
  EXPECT_TRUE(r.handle.relayed());
  EXPECT_FALSE(r.channel.second.try_receive());
}

TEST(MediaHandle, AnOfferAfterTheMediaThreadEndedClosesTheReply) {
  Rig r;
  r.channel.second.close();  // the media thread is gone
  auto [tx, rx] = async::oneshot<OfferReply>();
  r.handle.offer("v=0", boost::asio::ip::make_address("127.0.0.1"), {}, std::move(tx));
  std::optional<OfferReply> out;
  // The command that couldn't be sent took the reply sender with it, so the receiver learns at
  // once that no answer will come.
  EXPECT_EQ(rx.poll(out), async::OneShotStatus::Dropped);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace server::media
