#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/image_jpeg.hpp"
#include "render/image_png.hpp"

namespace render::image::detail {
namespace {

struct Closer {
  void operator()(void* handle) const { tjDestroy(handle); }
};

Error failure(tjhandle handle) { return Error{Error::Kind::Decode, tjGetErrorStr2(handle)}; }

// In place; the samples are stored inverted, as Adobe's files (and
// TurboJPEG's own) have them, so each colour is its value times K.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const unsigned k = pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * k + 127) / 255);
    }
    pixels[i + 3] = 255;
  }
}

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
  // libjpeg converts CMYK and YCCK files to nothing but CMYK; the colour is
  // worked out here.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  if (tjDecompress2(handle.get(), bytes.data(), size, image.pixels.data(), width, width * 4, height,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0) {
    return std::unexpected(failure(handle.get()));
  }
  if (cmyk) {
    cmyk_to_rgba(image.pixels);
  }
  return image;
}

}  // namespace render::image::detail
