#include <turbojpeg.h>

#include <memory>
#include <string>

#include "render/image_jpeg.hpp"
#include "render/image_png.hpp"

namespace render::image::detail {
namespace {

struct Closer {
  void operator()(void* handle) const { tjDestroy(handle); }
};

Error failure(tjhandle handle) { return Error{Error::Kind::Decode, tjGetErrorStr2(handle)}; }

}  // namespace

std::expected<Image, Error> decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits) {
  std::unique_ptr<void, Closer> handle(tjInitDecompress());
  if (!handle) {
    return std::unexpected(Error{Error::Kind::Decode, tjGetErrorStr2(nullptr)});
  }
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), size, &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected(failure(handle.get()));
  }
  if (width <= 0 || height <= 0) {
    return std::unexpected(Error{Error::Kind::Decode, "JPEG has no pixels"});
  }
  Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  if (auto err = check_size(image.width, image.height, limits)) {
    return std::unexpected(*err);
  }
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  // A truncated or damaged file is an error rather than a half-grey picture,
  // and progressive files with absurd scan counts are cut off.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle.get(), bytes.data(), size, image.pixels.data(), width, width * 4, height,
                    TJPF_RGBA, flags) != 0) {
    return std::unexpected(failure(handle.get()));
  }
  return image;
}

}  // namespace render::image::detail
