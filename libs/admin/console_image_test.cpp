/*
 * Tests the steps an uploaded picture goes through: choosing the target size, checking and
 * re-encoding the bytes, and placing the result in a folder. Input pictures are made in memory
 * with libpng and TurboJPEG, and output headers are read back with the same libraries, so no image
 * files are needed. The storage tests pass short plain strings instead, since store_background
 * writes the bytes it is given whether or not they form a picture.
 */
#include "admin/console_image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <filesystem>

#include "base/temp_dir.hpp"

namespace admin::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A PNG through libpng's simplified writer: `format` as PNG_FORMAT_*.
Bytes make_png(std::uint32_t w, std::uint32_t h, std::uint32_t format, std::uint8_t alpha = 255) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  const auto channels = PNG_IMAGE_PIXEL_CHANNELS(format);
  const auto component = PNG_IMAGE_PIXEL_COMPONENT_SIZE(format);
  // Widening w first keeps the product from overflowing 32 bits. A 16 x 16 RGB picture takes 16 *
  // 16 * 3 * 1 = 768 bytes.
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * channels * component, 0x80);
  if (format & PNG_FORMAT_FLAG_ALPHA) {
    // Alpha is the last channel of a pixel: for 8-bit RGBA the loop starts at byte 3 and moves on
    // by 4.
    for (std::size_t i = (channels - 1) * component; i < pixels.size(); i += channels * component) {
      pixels[i] = alpha;
    }
  }
  // libpng is called twice: with a null buffer it only reports the size needed, and the second
  // call writes the data and sets the size really used.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// With a null buf and size 0, TurboJPEG allocates the output itself, so the bytes are copied out
// before tjFree releases them.
Bytes make_jpeg(int w, int h, int pixel_format = TJPF_RGB) {
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * tjPixelSize[pixel_format], 0x60);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int sampling = pixel_format == TJPF_GRAY   ? TJSAMP_GRAY
                       : pixel_format == TJPF_CMYK ? TJSAMP_444
                                                   : TJSAMP_420;
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, pixel_format, &buf, &size, sampling, 80, 0), 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The last two start at -1 because 0 is a real value for both: TJSAMP_444 and TJCS_RGB are 0.
struct JpegInfo {
  int width = 0, height = 0, sampling = -1, colorspace = -1;
};

JpegInfo jpeg_info(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  JpegInfo i;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      &i.width, &i.height, &i.sampling, &i.colorspace);
  tjDestroy(tj);
  return i;
}

png_image png_info(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  // Only the header was read, so the reader's state has to be released here. Width, height and
  // format are plain values and stay valid in the returned copy.
  png_image_free(&image);
  return image;
}

TEST(ShrinkSize, CoversTheBoxAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // The larger of 3840 / w and 2160 / h is the scale, and a scale of 1 or more means no change.
  // For 6000 x 4000 that is 0.64, giving 3840 x 2560; for 4000 x 1000 it is 2.16, so nothing is
  // shrunk.
  const Case cases[] = {
      {6000, 4000, {{3840, 2560}}}, {7680, 4320, {{3840, 2160}}}, {3841, 2161, {{3840, 2160}}},
      {5000, 3000, {{3840, 2304}}}, {4032, 3024, {{3840, 2880}}}, {16384, 2200, {{16086, 2160}}},
      {3840, 2160, std::nullopt},   {1920, 1080, std::nullopt},   {4000, 1000, std::nullopt},
      {3024, 4032, std::nullopt},   {8000, 2000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(shrink_size(c.w, c.h), c.want);
  }
}

TEST(Reencode, RefusesWhatIsNotPngOrJpegByItsLeadingBytes) {
  // The two-byte and four-byte entries are true beginnings of JPEG and PNG, but too short to be
  // recognised.
  const std::vector<Bytes> others = {
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
      {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},
      {'B', 'M', 0, 0},
      {'h', 'e', 'l', 'l', 'o'},
      {0xFF, 0xD8},
      {0x89, 'P', 'N', 'G'},
      {},
  };
  for (const auto& b : others) {
    auto r = reencode(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Only PNG and JPEG images are accepted.");
  }
}

TEST(Reencode, ReportsDecoderProblems) {
  auto png = make_png(16, 16, PNG_FORMAT_RGB);
  // These get past the check of the leading bytes and fail later, in decoding. A side of 16385 is
  // one over the limit in kImageLimits.
  const std::vector<Bytes> broken = {
      {0xFF, 0xD8, 0xFF},
      Bytes(png.begin(), png.begin() + png.size() / 2),
      make_png(16385, 1, PNG_FORMAT_GRAY),
      make_png(1, 16385, PNG_FORMAT_GRAY),
  };
  for (const auto& b : broken) {
    auto r = reencode(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("The image couldn't be read: ")) << r.error().text();
  }
}

TEST(Reencode, KeepsTheFormatAndAlpha) {
  auto rgba = reencode(make_png(40, 30, PNG_FORMAT_RGBA, 100)).value();
  EXPECT_EQ(rgba.name, "background.png");
  auto info = png_info(rgba.bytes);
  EXPECT_EQ(info.width, 40u);
  EXPECT_TRUE(info.format & PNG_FORMAT_FLAG_ALPHA);

  auto opaque = reencode(make_png(40, 30, PNG_FORMAT_GRAY)).value();
  EXPECT_FALSE(png_info(opaque.bytes).format & PNG_FORMAT_FLAG_ALPHA);

  // A grey JPEG comes out as a colour one, unlike PNG, where the lack of alpha is kept.
  auto grey = reencode(make_jpeg(64, 48, TJPF_GRAY)).value();
  EXPECT_EQ(grey.name, "background.jpg");
  auto j = jpeg_info(grey.bytes);
  EXPECT_EQ(j.sampling, TJSAMP_444);  // three components at full resolution
  EXPECT_EQ(j.colorspace, TJCS_YCbCr);
}

TEST(Reencode, ReadsCmykJpegsAsColour) {
  auto cmyk = make_jpeg(32, 16, TJPF_CMYK);
  // Makes sure the input really is stored as four-component YCCK, or the test would prove nothing
  // about CMYK.
  ASSERT_EQ(jpeg_info(std::string(cmyk.begin(), cmyk.end())).colorspace, TJCS_YCCK);
  auto out = reencode(cmyk);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto j = jpeg_info(out->bytes);
  EXPECT_EQ(j.colorspace, TJCS_YCbCr);
  EXPECT_EQ(j.width, 32);
  // Inverted samples of 0x60 with K 0x60: each colour about 0x60 * 0x60 / 255.
  auto back =
      render::image::decode(
          std::span(reinterpret_cast<const std::uint8_t*>(out->bytes.data()), out->bytes.size()))
          .value();
  // 96 * 96 / 255 is about 36; the margin of 6 allows for lossy JPEG coding.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(back.pixels[c], 36, 6) << c;
  }
}

TEST(Reencode, ShrinksALargeJpegToCoverTheBox) {
  auto out = reencode(make_jpeg(4000, 2200)).value();
  EXPECT_EQ(out.name, "background.jpg");
  auto j = jpeg_info(out.bytes);
  // Height decides here: 2160 / 2200 is larger than 3840 / 4000, and 4000 * 2160 / 2200 is 3927.3,
  // rounded to 3927.
  EXPECT_EQ(j.width, 3927);
  EXPECT_EQ(j.height, 2160);
}

TEST(StoreBackground, ReplacesTheOtherFormat) {
  base::testing::TempDir dir;
  base::testing::write_text(dir / "background.png", "old");
  ASSERT_TRUE(store_background(dir.path(), {"jpeg bytes", "background.jpg"}));
  EXPECT_EQ(base::testing::read_text(dir / "background.jpg"), "jpeg bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "background.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "background.jpg.tmp"));
  ASSERT_TRUE(remove_background(dir.path()));
  ASSERT_TRUE(remove_background(dir.path()));  // nothing left is fine
  EXPECT_FALSE(std::filesystem::exists(dir / "background.jpg"));
}

TEST(StoreBackground, AFailedStepIsAFailure) {
  base::testing::TempDir dir;
  // The other format's name is a non-empty folder: it can't be deleted.
  std::filesystem::create_directories(dir / "background.png" / "x");
  auto stored = store_background(dir.path(), {"j", "background.jpg"});
  ASSERT_FALSE(stored.has_value());
  // The error starts with the name of the file whose step failed, here the old format's and not
  // the new image's.
  EXPECT_TRUE(stored.error().text().starts_with("background.png: "));
  // The same folder makes removal fail too. background.jpg must no longer be a file after this,
  // because create_directories below throws when part of its path is a regular file.
  EXPECT_FALSE(remove_background(dir.path()).has_value());
  // A folder where the file goes: the rename fails and is reported.
  std::filesystem::create_directories(dir / "background.jpg" / "y");
  EXPECT_FALSE(store_background(dir.path(), {"j", "background.jpg"}).has_value());
}

}  // namespace
}  // namespace admin::console
