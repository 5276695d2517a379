#pragma once
// The drawing component's one error type: loading, decoding and scaling images.
#include <cstdint>
#include <string>

namespace render {

struct Error {
  enum class Kind {
    TooLarge,  // the file is over the size limit; `size` holds its size
    Read,      // the file could not be read; `detail` is the system's text
    Decode,    // not a PNG or JPEG, damaged, or over the pixel limits
    Scale,     // the resampler refused its input
  };

  Kind kind = Kind::Decode;
  std::string detail;
  std::uint64_t size = 0;

  // The user-facing text, e.g. "decoding background: PNG signature missing".
  std::string text() const;
};

// Files larger than this are refused before a byte is read.
inline constexpr std::uint64_t kMaxBackgroundBytes = 40ull * 1024 * 1024;

}  // namespace render
