/*
 * Checks the decoding, shrinking and loading of the background picture on files that libpng and
 * TurboJPEG build in memory, so no sample pictures are needed. The helpers make small valid files,
 * and the tests cut, patch or pad their bytes to get damaged, oversized and borderline ones.
 * Helpers take colours as red, green, blue, while expected pixels are blue, green, red, alpha.
 * Only the load test touches the disk, in a temporary folder.
 */
#include "render/background.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/temp_dir.hpp"

namespace render::background {
namespace {

// libpng hands over its output piece by piece; the io pointer is the vector given to
// png_set_write_fn().
void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG of any colour type; `samples` holds the rows as the type stores them.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, int color_type, int depth,
                              const std::vector<std::uint8_t>& samples) {
  std::vector<std::uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, on_write, nullptr);
  png_set_IHDR(p, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // The row length follows from the samples, so they must fill h equal rows: one 16-bit RGB pixel
  // makes a row of 6 bytes.
  const std::size_t row = samples.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(p, const_cast<std::uint8_t*>(samples.data() + y * row));
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// One opaque colour with three different values: swapped channels show up, and shrinking should
// leave it as it is.
std::vector<std::uint8_t> rgba_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> s(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    s[i] = 200, s[i + 1] = 100, s[i + 2] = 50, s[i + 3] = 255;
  }
  return png(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, s);
}

std::vector<std::uint8_t> jpeg(int w, int h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 0);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 250, rgb[i + 1] = 10, rgb[i + 2] = 10;
  }
  tjhandle t = tjInitCompress();
  // A null buffer lets TurboJPEG allocate one, which has to go back through tjFree() once it is
  // copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Quality 95 without chroma subsampling keeps the colours close enough for the narrow tolerance
  // in the test.
  EXPECT_EQ(tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, 95, 0), 0);
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// caller goes on to resize or load it.
void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(Background, DecodesByContentIntoBgra) {
  // A PNG under any name is a PNG; the bytes come out blue, green, red, alpha.
  const auto from_png = Background::decode(rgba_png(3, 2), 1920, 1080);
  ASSERT_TRUE(from_png.has_value()) << from_png.error().text();
  EXPECT_EQ(from_png->image.width, 3u);
  // Red 200, green 100 and blue 50 went in, so blue has to come first.
  EXPECT_EQ((std::vector<std::uint8_t>(from_png->image.pixels.begin(),
                                       from_png->image.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{50, 100, 200, 255}));
  EXPECT_FALSE(from_png->composed.has_value());
  const auto from_jpeg = Background::decode(jpeg(16, 8), 1920, 1080);
  ASSERT_TRUE(from_jpeg.has_value()) << from_jpeg.error().text();
  const auto& p = from_jpeg->image.pixels;
  // JPEG loses a little, hence the tolerance. It has no alpha, so the 255 is filled in by the
  // decoder and must be exact.
  EXPECT_NEAR(p[2], 250, 3);  // red
  EXPECT_NEAR(p[0], 10, 3);   // blue
  EXPECT_EQ(p[3], 255);
}

TEST(Background, GreyAndSixteenBitPngsBecomeEightBitOpaque) {
  const auto grey = Background::decode(png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 200}), 10, 10);
  ASSERT_TRUE(grey.has_value()) << grey.error().text();
  // Each grey sample is repeated for all three colours: 7 becomes 7, 7, 7 with alpha 255.
  EXPECT_EQ(grey->image.pixels, (std::vector<std::uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
  // 16-bit RGB 0x1234, 0xFFFF, 0x0000 reduced to 8 bits.
  const auto deep =
      Background::decode(png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0xFF, 0xFF, 0, 0}), 10, 10);
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  // Red 0x1234 comes down to 0x12 and lands third, after blue 0 and green 255.
  EXPECT_EQ(deep->image.pixels, (std::vector<std::uint8_t>{0, 255, 0x12, 255}));
}

TEST(Background, OtherFormatsAndDamagedFilesAreDecodeErrors) {
  auto truncated_png = rgba_png(40, 40);
  // Half a file still starts with its format's signature, so it is recognised and has to fail on
  // what is missing.
  truncated_png.resize(truncated_png.size() / 2);
  auto truncated_jpeg = jpeg(64, 64);
  truncated_jpeg.resize(truncated_jpeg.size() / 2);
  auto wrong_crc = rgba_png(4, 4);
  // The header's checksum is at bytes 29 to 32, after 8 bytes of signature, 8 of chunk length and
  // type and 13 of header data; flipping byte 30 breaks it.
  wrong_crc[30] ^= 0xFF;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"bmp", {'B', 'M', 0x3A, 0, 0, 0}},
      {"webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}},
      {"empty", {}},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"truncated png", truncated_png},
      {"truncated jpeg", truncated_jpeg},
      {"png with a damaged header", wrong_crc},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto result = Background::decode(bytes, 100, 100);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::Decode);
    EXPECT_TRUE(result.error().text().starts_with("decoding background: "))
        << result.error().text();
  }
}

TEST(Background, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  // 20000 x 20000 pixels of one colour compress to a small file; the header
  // alone must get it refused.
  auto bomb = png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3});
  const std::uint8_t ihdr_w[] = {0, 0, 0x4E, 0x20};  // 20000
  // Width starts at byte 16, after the signature and the chunk's length and type; height follows
  // at byte 20. Both are big-endian, and 0x4E20 is 20000.
  std::copy(std::begin(ihdr_w), std::end(ihdr_w), bomb.begin() + 16);
  std::copy(std::begin(ihdr_w), std::end(ihdr_w), bomb.begin() + 20);
  const auto result = image::decode(bomb);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Decode);
  // Over the total even with both sides in range.
  const auto total = image::decode(rgba_png(300, 300), image::Limits{16384, 300 * 299});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().text(),
            "decoding background: image is 300 x 300 pixels; the limit is 16384 per side and "
            "89700 in all");
}

TEST(Background, ShrinksToCoverTheTargetAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h, tw, th;
    Size want;
  };
  // 4000 x 1000 stays, because its height is already under 1080 and shrinking would uncover more.
  // Targets of 0 count as 1: 800 x 600 is scaled by 1/600, and its width of 1.33 rounds to 1; 3 x
  // 2000 is scaled by 1/3, and 666.7 rounds to 667.
  const Case cases[] = {
      {3840, 2160, 1920, 1080, {1920, 1080}},
      {5000, 3000, 1920, 1080, {1920, 1152}},
      {4000, 1000, 1920, 1080, {4000, 1000}},
      {800, 600, 1920, 1080, {800, 600}},
      {800, 600, 0, 0, {1, 1}},
      {3, 2000, 0, 0, {1, 667}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " for " << c.tw << "x" << c.th);
    EXPECT_EQ(shrunk_size(c.w, c.h, c.tw, c.th), c.want);
  }
  // The ratios are 0.5 and 0.33; the larger gives 200 x 150, which covers the height of 100 with
  // some to spare.
  const auto big = Background::decode(rgba_png(400, 300), 200, 100);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->image.width, 200u);
  EXPECT_EQ(big->image.height, 150u);
  EXPECT_EQ(big->image.pixels.size(), 200u * 150 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(big->image.pixels.begin(), big->image.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{50, 100, 200, 255}));
}

TEST(Background, LoadHonoursTheFileAndItsSizeLimit) {
  base::testing::TempDir dir;
  const auto missing = Background::load(dir.path() / "background.png", 100, 100);
  // Two layers: the outer one says that there was no error, the inner one that there is no
  // picture.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A PNG named .jpg, padded to exactly the limit: read and decoded.
  const auto at_limit = dir.path() / "background.jpg";
  write(at_limit, rgba_png(4, 4));
  // 41943040 is 40 x 1024 x 1024. Here truncate() lengthens the file with zero bytes after the
  // PNG's end, which the decoder has to accept.
  ASSERT_EQ(::truncate(at_limit.c_str(), 41943040), 0);
  const auto loaded = Background::load(at_limit, 100, 100);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->image.width, 4u);

  // One byte more has to be refused, with the size in the message.
  ASSERT_EQ(::truncate(at_limit.c_str(), 41943041), 0);
  const auto over = Background::load(at_limit, 100, 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "background is 41943041 bytes; the limit is 41943040");

  // A folder exists, so it must not pass for a missing file; it has to end as a read error.
  const auto folder = Background::load(dir.path(), 100, 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().text().starts_with("reading background: "));
}

}  // namespace
}  // namespace render::background
