/*
 * Checks that filtering keeps the caller's list intact when all of it is decodable, and that real
 * decoders can be created for each table entry and report that entry's codec.
 */
#include "codec/decoders.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "codec/vp8.hpp"

namespace codec {
namespace {

using media_types::codec::VideoCodec;

TEST(Decodable, KeepsOrderAndRepeats) {
  const std::vector<VideoCodec> none;
  const std::vector<VideoCodec> mixed = {VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264};
  EXPECT_EQ(decodable(mixed), mixed);
  EXPECT_EQ(decodable(none), none);
  EXPECT_EQ(decoders::DECODERS[0], VideoCodec::Vp8);
  EXPECT_EQ(decoders::DECODERS[1], VideoCodec::H264);
}

TEST(CreateDecoder, OnePerCodec) {
  for (const VideoCodec c : decoders::DECODERS) {
    SCOPED_TRACE(c.name());
    auto d = create_decoder(c);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ((*d)->codec(), c);
  }
  auto vp8 = create_decoder(VideoCodec::Vp8);
  ASSERT_TRUE(vp8.has_value());
  // The cast reaches threads() on the concrete class and fails the test if another class was made.
  const auto* decoder = dynamic_cast<const codec_vp8::Decoder*>(vp8->get());
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->threads(), 1u);
  // A new decoder has no SPS and still waits for a keyframe.
  EXPECT_EQ(create_decoder(VideoCodec::H264).value()->debug(),
            "Decoder { sps: None, want_keyframe: true }");
}

}  // namespace
}  // namespace codec
