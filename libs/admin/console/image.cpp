/*
 * Turns uploaded bytes into a fresh PNG or JPEG and keeps one background file in the data folder.
 * reencode sniffs the format, decodes under the limits, shrinks if needed and encodes again in the
 * same format; its result, bytes plus file name, is what store_background writes. Both codec
 * libraries are C, so their errors and buffers are converted here into Error values and owned
 * strings. PNG errors travel by longjmp, which dictates how the encoder is split into functions.
 */
#include "admin/console/image.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <bit>
#include <cmath>
#include <csetjmp>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/replace_file.hpp"
#include "render/image.hpp"
#include "render/raster.hpp"

namespace admin::console {

namespace {

constexpr double kCoverWidth = 3840;
constexpr double kCoverHeight = 2160;

Error refused(std::string text) { return Error{Error::Kind::Invalid, std::move(text)}; }

// Shared by the libpng callbacks as both io pointer and error pointer, so it must outlive the png
// struct. The default message stands when encoding fails without png_fail being called.
struct PngWrite {
  std::string out;
  char message[200] = "PNG encoder failed";
};

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  w->out.append(reinterpret_cast<const char*>(data), size);
}

void png_flush(png_structp) {}

// libpng requires that an error handler does not return. The text is copied first, cut to 199
// characters if longer, and the jump then lands at the setjmp in write_png_rows.
[[noreturn]] void png_fail(png_structp png, png_const_charp text) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", text);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

int color_type(const render::image::Raster& image) {
  // There is no palette case, because the raster holds decoded samples: a palette picture arrives
  // here as colour channels.
  switch (image.channels) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    default:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// No C++ object with a destructor lives in this frame: libpng leaves by longjmp.
bool write_png_rows(png_structp png, png_infop info, const render::image::Raster& image,
                    png_bytep* rows) {
  // The first pass returns 0 and goes on; a nonzero return means png_fail jumped back here. The
  // frame must still be active at that moment, so the libpng calls that write the picture are made
  // inside this function.
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_write_fn(png, png_get_io_ptr(png), png_append, png_flush);
  png_set_IHDR(png, info, image.width, image.height, image.depth, color_type(image),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is the fastest compression. Letting libpng pick a filter for each row wins back part
  // of the size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if (image.depth == 16 && std::endian::native == std::endian::little) {
    png_set_swap(png);  // PNG stores 16-bit samples big-endian
  }
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// In the picture's own layout: channels, alpha and depth as decoded.
std::expected<std::string, Error> encode_png(const render::image::Raster& image) {
  PngWrite w;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_ignore_warning);
  if (!png) {
    return std::unexpected(refused(w.message));
  }
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng asks for non-const rows but copies each row before transforming it, so the byte swap
    // does not alter the raster. Widening y first keeps the offset out of 32-bit arithmetic.
    rows[y] = const_cast<png_bytep>(image.samples.data() + std::size_t{y} * image.row_bytes());
  }
  png_set_write_fn(png, &w, png_append, png_flush);
  // A null info skips the writing and leaves the default message in place.
  const bool ok = info && write_png_rows(png, info, image, rows.data());
  // Runs on success and failure alike. The message lives in w, so it can still be read afterwards.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) {
    return std::unexpected(refused(w.message));
  }
  return std::move(w.out);
}

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// Baseline JFIF, quality 90, standard Huffman tables, no chroma subsampling.
std::expected<std::string, Error> encode_jpeg(const render::image::Raster& image) {
  std::unique_ptr<void, TjCloser> handle(tjInitCompress());
  if (!handle) {
    return std::unexpected(refused(tjGetErrorStr2(nullptr)));
  }
  // With a null buffer TurboJPEG allocates the output itself, so both paths below must release it
  // with tjFree.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The raster must be 8-bit with four channels, which decode provides for a JPEG. The 0 after the
  // width means packed rows of width * 4 bytes.
  if (tjCompress2(handle.get(), image.samples.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGBA, &buffer, &size, TJSAMP_444, 90,
                  0) != 0) {
    tjFree(buffer);
    return std::unexpected(refused(tjGetErrorStr2(handle.get())));
  }
  std::string out(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return out;
}

std::expected<void, Error> remove_if_present(const config::Path& path) {
  std::error_code ec;
  // A missing file leaves ec clear and counts as success. A non-empty folder of that name sets it.
  std::filesystem::remove(path, ec);
  if (ec) {
    return std::unexpected(io_error(path.filename().string() + ": " + ec.message()));
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> shrink_size(std::uint32_t width,
                                                                   std::uint32_t height) {
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  // The larger ratio wins, so neither side falls below the box. 6000 x 4000 gives 0.64 and 0.54,
  // hence 3840 x 2560. 4000 x 1000 gives 0.96 and 2.16, which is no reduction, so it is left
  // alone.
  const double s = std::max(kCoverWidth / width, kCoverHeight / height);
  if (s >= 1.0) {
    return std::nullopt;
  }
  auto side = [s](std::uint32_t n) {
    // Rounding matters on the side that fits exactly: truncation could turn a product just under
    // 3840 into 3839.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(n * s)));
  };
  return std::pair{side(width), side(height)};
}

namespace {

// A PNG in its own layout, a JPEG as 8-bit RGBA.
std::expected<render::image::Raster, Error> decode(std::span<const std::uint8_t> bytes,
                                                   render::image::Format format,
                                                   const ImageLimits& limits) {
  std::expected<render::image::Raster, render::Error> raster;
  if (format == render::image::Format::Png) {
    // A PNG is held to the byte limit in its own layout. A JPEG decodes to four bytes a pixel, so
    // its limit is divided by 4: the default allows 134,217,728 pixels.
    raster = render::image::decode_png_raster(bytes, {limits.max_side, limits.max_bytes});
  } else if (auto rgba = render::image::decode(bytes, {limits.max_side, limits.max_bytes / 4})) {
    raster = render::image::Raster{rgba->width, rgba->height, 4, 8, std::move(rgba->pixels)};
  } else {
    raster = std::unexpected(rgba.error());
  }
  if (!raster) {
    // Both decoders' errors get this kind, which sets a damaged picture apart from a refused one.
    return std::unexpected(Error{Error::Kind::UnreadableImage, raster.error().detail});
  }
  return std::move(*raster);
}

}  // namespace

std::expected<Encoded, Error> reencode(std::span<const std::uint8_t> bytes,
                                       const ImageLimits& limits) {
  // The leading bytes alone decide the format, which then fixes the decoder, the encoder and the
  // stored name.
  const auto format = render::image::sniff(bytes);
  if (!format) {
    return std::unexpected(refused("Only PNG and JPEG images are accepted."));
  }
  auto image = decode(bytes, *format, limits);
  if (!image) {
    return std::unexpected(image.error());
  }
  // Shrinking comes before encoding and works on the decoded layout, so a 16-bit PNG is resized at
  // 16 bits.
  if (auto size = shrink_size(image->width, image->height)) {
    auto shrunk = render::resample::resize_raster(*image, size->first, size->second,
                                                  render::resample::Filter::Lanczos3);
    if (!shrunk) {
      return std::unexpected(refused(shrunk.error().text()));
    }
    *image = std::move(*shrunk);
  }
  if (*format == render::image::Format::Png) {
    auto png = encode_png(*image);
    if (!png) {
      return std::unexpected(png.error());
    }
    return Encoded{std::move(*png), "background.png"};
  }
  auto jpeg = encode_jpeg(*image);
  if (!jpeg) {
    return std::unexpected(jpeg.error());
  }
  return Encoded{std::move(*jpeg), "background.jpg"};
}

std::expected<void, Error> store_background(const config::Path& dir, const Encoded& image) {
  const auto final_path = dir / image.name;
  // The temporary file sits in the same folder, so the rename does not cross file systems.
  const auto tmp = dir / (image.name + ".tmp");
  auto written = base::replace_file(final_path, tmp, image.bytes, base::FileMode::shared);
  if (!written) {
    const base::ReplaceError& e = written.error();
    return std::unexpected(io_error(e.path.filename().string() + ": " + e.code.message()));
  }
  // The other format's file would otherwise win over, or hide behind, this one.
  const char* other = image.name == "background.png" ? "background.jpg" : "background.png";
  // The new file is already in place by now. An error from this deletion therefore does not mean
  // that the old background was kept.
  return remove_if_present(dir / other);
}

std::expected<void, Error> remove_background(const config::Path& dir) {
  // Both deletions are tried before either result is looked at, so a stuck PNG does not keep the
  // JPEG. If both fail, the PNG's error is returned.
  auto png = remove_if_present(dir / "background.png");
  auto jpg = remove_if_present(dir / "background.jpg");
  return png ? jpg : png;
}

}  // namespace admin::console
