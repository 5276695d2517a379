/*
 * Feeds generated PNG and JPEG pictures through the re-encoder and reads the results back with
 * independent header readers and the renderer's decoder. One PNG helper uses libpng's simplified
 * writer for common formats; the other writes exact file layouts, such as palette, 16-bit or tRNS
 * pictures. Pictures have one uniform colour, so a resize should leave the sample values unchanged
 * and checking the first pixel is enough. The storage tests work on real temporary folders and
 * need no valid image, since storing does not look at the bytes.
 */
#include "admin/console/image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <filesystem>

#include "base/temp_dir.hpp"
#include "render/image.hpp"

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
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * channels * component, 0x80);
  if (format & PNG_FORMAT_FLAG_ALPHA) {
    // Starts at the first pixel's alpha byte and steps one pixel at a time: 3, 7, 11 for 8-bit
    // RGBA. One byte is set per pixel, so this fits formats with 8-bit components.
    for (std::size_t i = (channels - 1) * component; i < pixels.size(); i += channels * component) {
      pixels[i] = alpha;
    }
  }
  png_alloc_size_t size = 0;
  // Called without a buffer, the writer just reports the size it needs; the second call fills a
  // buffer of that size.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes make_jpeg(int w, int h, int pixel_format = TJPF_RGB) {
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * tjPixelSize[pixel_format], 0x60);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Colour input is written with subsampled chroma, so 4:4:4 in a stored file would come from the
  // encoder under test and not from the source picture.
  const int sampling = pixel_format == TJPF_GRAY   ? TJSAMP_GRAY
                       : pixel_format == TJPF_CMYK ? TJSAMP_444
                                                   : TJSAMP_420;
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, pixel_format, &buf, &size, sampling, 80, 0), 0);
  // The buffer belongs to TurboJPEG, so the bytes are copied before it is freed.
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

struct JpegInfo {
  // The -1 values match no TurboJPEG constant, so an unreadable header fails the comparisons.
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

// A w x h PNG written as it is laid out in the file: every pixel has the
// samples `pixel` (one per channel, alpha last). Palette and 1-bit grey
// pictures are all index or level 0; `transparent_zero` adds a tRNS chunk.
struct Layout {
  int color_type;
  int depth;
  std::vector<std::uint16_t> pixel;
  // Applies to palette index 0 or grey level 0, depending on the colour type.
  bool transparent_zero = false;
};

bool write_layout_rows(png_structp png, png_infop info, const Layout& l, std::uint32_t w,
                       std::uint32_t h, png_bytep* rows) {
  // libpng's default error handler jumps back here. As in the encoder, no object with a destructor
  // is created in this frame.
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_IHDR(png, info, w, h, l.depth, l.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One entry is enough, since palette pictures here use index 0 throughout; the decoded colour is
  // therefore 10, 20, 30.
  png_color palette[1] = {{10, 20, 30}};
  if (l.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette, 1);
  }
  png_color_16 zero{};
  if (l.transparent_zero) {
    png_byte index_alpha[1] = {0};
    // The call passes both forms of transparency: the alpha list serves palette pictures, and the
    // zero colour serves grey ones.
    png_set_tRNS(png, info, index_alpha, 1, &zero);
  }
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

Bytes make_layout_png(const Layout& l, std::uint32_t w, std::uint32_t h) {
  const std::size_t channels = l.pixel.size();
  // Below 8 bits a pixel is one packed sample and the row is rounded up to whole bytes: 40 pixels
  // at 1 bit take 5 bytes. A 16-bit RGB row of 40 pixels takes 40 * 3 * 2 = 240.
  const std::size_t row_bytes =
      l.depth < 8 ? (std::size_t{w} * l.depth + 7) / 8 : std::size_t{w} * channels * (l.depth / 8);
  // The zero fill is already the right content for depths below 8, where each index or level is 0.
  std::vector<std::uint8_t> row(row_bytes, 0);
  if (l.depth >= 8) {
    for (std::size_t i = 0; i < std::size_t{w} * channels; ++i) {
      // The index wraps around the channels, so the same pixel repeats along the row.
      const std::uint16_t v = l.pixel[i % channels];
      if (l.depth == 16) {
        row[2 * i] = static_cast<std::uint8_t>(v >> 8);  // big-endian in the file
        row[2 * i + 1] = static_cast<std::uint8_t>(v);
      } else {
        row[i] = static_cast<std::uint8_t>(v);
      }
    }
  }
  // Each row pointer refers to the same buffer, which makes all rows equal without storing h
  // copies.
  std::vector<png_bytep> rows(h, row.data());
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_bytes, nullptr);
  EXPECT_TRUE(write_layout_rows(png, info, l, w, h, rows.data()));
  png_destroy_write_struct(&png, &info);
  return out;
}

// The IHDR of a stored PNG: size, bit depth and colour type.
struct Header {
  std::uint32_t width = 0, height = 0;
  int depth = 0, color_type = -1;
};

Header png_header(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // The cast to unsigned keeps bytes of 0x80 and above from being sign-extended into the
      // higher bits.
      v = v << 8 | static_cast<std::uint8_t>(png[at + i]);
    }
    return v;
  };
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13 and
  // checksum 4. The type therefore starts at 12, the width at 16 and the height at 20. Anything
  // else returns colour type -1, which fails the comparison.
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) {
    return {};
  }
  return {be32(16), be32(20), static_cast<std::uint8_t>(png[24]),
          static_cast<std::uint8_t>(png[25])};
}

png_image png_info(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  // Releases the reader's state; the size and format fields stay readable in the returned copy.
  png_image_free(&image);
  return image;
}

TEST(ShrinkSize, CoversTheBoxAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // In the shrunk cases both sides exceed the box. 16384 x 2200 is scaled by 2160 / 2200, giving
  // 16086 x 2160. The unshrunk ones have at least one side within it: 8000 x 2000 is wide enough
  // but not high enough, and enlarging is ruled out.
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
  // The last three are too short to identify: two bytes of a JPEG start, four of the eight PNG
  // signature bytes, and nothing at all.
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
  // These pass the sniffing and fail later, in the decoder: a bare JPEG start, a PNG cut in half,
  // and pictures one pixel over the default side limit of 16384, once in each direction.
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

  // A grey PNG without alpha must not gain an alpha channel on the way through.
  auto opaque = reencode(make_png(40, 30, PNG_FORMAT_GRAY)).value();
  EXPECT_FALSE(png_info(opaque.bytes).format & PNG_FORMAT_FLAG_ALPHA);

  // A grey JPEG is decoded to RGBA before encoding, so it comes back as a colour JPEG.
  auto grey = reencode(make_jpeg(64, 48, TJPF_GRAY)).value();
  EXPECT_EQ(grey.name, "background.jpg");
  auto j = jpeg_info(grey.bytes);
  EXPECT_EQ(j.sampling, TJSAMP_444);  // three components at full resolution
  EXPECT_EQ(j.colorspace, TJCS_YCbCr);
}

TEST(Reencode, KeepsEveryPngLayoutShrunkOrNot) {
  struct Case {
    const char* what;
    Layout in;
    int color_type;  // stored
    int depth;
    std::vector<std::uint16_t> first_pixel;  // stored samples, alpha last
    bool shrink = true;                      // false where the decoded layout repeats one above
  };
  // The opaque RGBA case shows that alpha is kept even when it is 255 throughout. Palette and
  // 1-bit pictures change layout, because the decoder expands them to 8-bit samples; the
  // transparent grey level becomes grey 0 with alpha 0.
  const Case cases[] = {
      {"8-bit grey", {PNG_COLOR_TYPE_GRAY, 8, {0x5A}}, PNG_COLOR_TYPE_GRAY, 8, {0x5A}},
      {"grey and alpha",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x5A, 0x80}},
       PNG_COLOR_TYPE_GRAY_ALPHA,
       8,
       {0x5A, 0x80}},
      {"16-bit grey", {PNG_COLOR_TYPE_GRAY, 16, {0x1234}}, PNG_COLOR_TYPE_GRAY, 16, {0x1234}},
      {"16-bit RGB",
       {PNG_COLOR_TYPE_RGB, 16, {0x1234, 0xABCD, 0x0102}},
       PNG_COLOR_TYPE_RGB,
       16,
       {0x1234, 0xABCD, 0x0102}},
      {"16-bit RGBA",
       {PNG_COLOR_TYPE_RGB_ALPHA, 16, {0x1234, 0xABCD, 0x0102, 0x8001}},
       PNG_COLOR_TYPE_RGB_ALPHA,
       16,
       {0x1234, 0xABCD, 0x0102, 0x8001}},
      {"opaque RGBA",
       {PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 255}},
       PNG_COLOR_TYPE_RGB_ALPHA,
       8,
       {1, 2, 3, 255}},
      {"palette", {PNG_COLOR_TYPE_PALETTE, 8, {0}}, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30}, false},
      {"1-bit grey with tRNS",
       {PNG_COLOR_TYPE_GRAY, 1, {0}, true},
       PNG_COLOR_TYPE_GRAY_ALPHA,
       8,
       {0, 0},
       false},
  };
  const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
      {{40, 30}, {40, 30}},          // small: kept as it is
      {{3841, 2161}, {3840, 2160}},  // shrunk to cover the box
  };
  for (const auto& c : cases) {
    for (const auto& [in, out] : sizes) {
      // Skips just the large size; the small one is still checked for these layouts.
      if (!c.shrink && in.first > 3840) {
        continue;
      }
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(in.first));
      auto stored = reencode(make_layout_png(c.in, in.first, in.second));
      ASSERT_TRUE(stored.has_value()) << stored.error().text();
      EXPECT_EQ(stored->name, "background.png");
      const Header h = png_header(stored->bytes);
      EXPECT_EQ(std::pair(h.width, h.height), out);
      EXPECT_EQ(h.color_type, c.color_type);
      EXPECT_EQ(h.depth, c.depth);
      auto back = render::image::decode_png_raster(std::span(
          reinterpret_cast<const std::uint8_t*>(stored->bytes.data()), stored->bytes.size()));
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(back->channels, c.first_pixel.size());
      for (std::size_t k = 0; k < c.first_pixel.size(); ++k) {
        std::uint16_t v = back->samples[k];
        // 16-bit samples take two bytes each in native order, so they are copied out as a pair. A
        // wrong byte order in the stored file would show here as 0x3412 in place of 0x1234.
        if (back->depth == 16) {
          std::memcpy(&v, &back->samples[2 * k], 2);
        }
        EXPECT_EQ(v, c.first_pixel[k]) << "sample " << k;
      }
    }
  }
}

TEST(Reencode, RefusesAPngOverTheDecodedSizeLimit) {
  // 64 x 64 RGBA at 16 bits is 32,768 decoded bytes; as 8-bit grey 4,096.
  const Layout rgba16{PNG_COLOR_TYPE_RGB_ALPHA, 16, {1, 2, 3, 4}};
  const Layout grey8{PNG_COLOR_TYPE_GRAY, 8, {1}};
  // One byte less than the 16-bit picture needs. The last check raises the limit to the exact
  // size, which must pass: the limit is inclusive.
  const ImageLimits limits{16384, 32'767};
  auto refused = reencode(make_layout_png(rgba16, 64, 64), limits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("The image couldn't be read: "));
  EXPECT_TRUE(reencode(make_layout_png(grey8, 64, 64), limits).has_value());
  EXPECT_TRUE(reencode(make_layout_png(rgba16, 64, 64), {16384, 32'768}).has_value());
}

TEST(Reencode, ReadsCmykJpegsAsColour) {
  auto cmyk = make_jpeg(32, 16, TJPF_CMYK);
  // Confirms that the helper really produced a four-component file; otherwise the test would pass
  // without covering that conversion.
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
  for (int c = 0; c < 3; ++c) {
    // 0x60 is 96, and 96 * 96 / 255 is about 36. The margin of 6 absorbs the loss of two JPEG
    // encodings.
    EXPECT_NEAR(back.pixels[c], 36, 6) << c;
  }
}

TEST(Reencode, ShrinksALargeJpegToCoverTheBox) {
  auto out = reencode(make_jpeg(4000, 2200)).value();
  EXPECT_EQ(out.name, "background.jpg");
  auto j = jpeg_info(out.bytes);
  // The ratios are 0.96 and about 0.982. The larger one applies, so 4000 becomes 3927.27, rounded
  // to 3927, and the height lands on 2160.
  EXPECT_EQ(j.width, 3927);
  EXPECT_EQ(j.height, 2160);
}

TEST(StoreBackground, ReplacesTheOtherFormat) {
  base::testing::TempDir dir;
  base::testing::write_text(dir / "background.png", "old");
  // Must leave one background behind: the new JPEG, with the old PNG and the temporary file gone.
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
  // The JPEG itself was written; the error names the file whose deletion failed.
  EXPECT_TRUE(stored.error().text().starts_with("background.png: "));
  // Fails on the PNG folder but still deletes the JPEG file, which frees that name for the folder
  // created next.
  EXPECT_FALSE(remove_background(dir.path()).has_value());
  // A folder where the file goes: the rename fails and is reported.
  std::filesystem::create_directories(dir / "background.jpg" / "y");
  // The error now comes from the replacement step, before the other format's file is touched.
  EXPECT_FALSE(store_background(dir.path(), {"j", "background.jpg"}).has_value());
}

}  // namespace
}  // namespace admin::console
