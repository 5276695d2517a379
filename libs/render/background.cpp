/*
 * Turns a picture file into pixels no larger than the screen needs. The bytes are read under a
 * size limit, decoded, put into blue, green, red, alpha order and scaled down when the picture is
 * bigger than the target calls for. Failures come back as values, and a missing file is an empty
 * result, not an error.
 */
#include "render/background.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "render/resample.hpp"

namespace render::background {
namespace {

Error read_error(const std::error_code& ec) { return Error{Error::Kind::Read, ec.message()}; }

}  // namespace

Size shrunk_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                 std::uint32_t target_height) {
  // A target side of 0 counts as 1, so the factor never becomes 0.
  const double tw = std::max(target_width, 1u);
  const double th = std::max(target_height, 1u);
  // The larger ratio makes both sides cover the target: 5000 x 3000 for 1920 x 1080 gives
  // max(0.384, 0.36), so 1920 x 1152. The smaller one would leave the height at 1080 but the width
  // at 1800.
  const double f = std::max(tw / width, th / height);
  if (f >= 1.0) {
    return {width, height};
  }
  // std::round rounds halves away from zero.
  auto side = [f](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(std::round(v * f), 1.0));
  };
  return {side(width), side(height)};
}

std::expected<std::optional<Background>, Error> Background::load(const std::filesystem::path& path,
                                                                 std::uint32_t target_width,
                                                                 std::uint32_t target_height) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return std::optional<Background>{};
    }
    return std::unexpected(read_error(ec));
  }
  // A file of exactly the limit passes.
  if (size > kMaxBackgroundBytes) {
    return std::unexpected(Error{Error::Kind::TooLarge, {}, size});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(read_error(std::error_code(errno, std::generic_category())));
  }
  // Never more than the limit, even when the file grew since its size was read.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  char chunk[65536];
  // The last read usually comes up short and fails, but gcount() still tells what arrived: 150000
  // bytes come as 65536, 65536 and 18928.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > kMaxBackgroundBytes) {
      return std::unexpected(Error{Error::Kind::TooLarge, {}, bytes.size()});
    }
  }
  // Reaching the end sets only the eof and fail bits; bad() is a real read error.
  if (in.bad()) {
    return std::unexpected(read_error(std::error_code(errno, std::generic_category())));
  }
  auto decoded = decode(bytes, target_width, target_height);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return std::optional<Background>(std::move(*decoded));
}

std::expected<Background, Error> Background::decode(std::span<const std::uint8_t> bytes,
                                                    std::uint32_t target_width,
                                                    std::uint32_t target_height) {
  auto decoded = image::decode(bytes);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  // Done before the size check, so both ways out return the same byte order.
  image::swap_red_blue(*decoded);
  const Size size = shrunk_size(decoded->width, decoded->height, target_width, target_height);
  if (size == Size{decoded->width, decoded->height}) {
    return Background{std::move(*decoded), std::nullopt};
  }
  image::Image small{size.width, size.height, {}};
  // Four bytes a pixel; the product starts as size_t so that it isn't worked out in 32 bits.
  small.pixels.resize(std::size_t{size.width} * size.height * 4);
  resample::Resampler resampler;
  const resample::Source source{decoded->pixels, decoded->width, decoded->height};
  const resample::Options options{resample::Filter::Lanczos3, true, std::nullopt};
  auto scaled = resampler.resize(source, size.width, size.height, small.pixels, options);
  if (!scaled) {
    return std::unexpected(std::move(scaled.error()));
  }
  return Background{std::move(small), std::nullopt};
}

}  // namespace render::background
