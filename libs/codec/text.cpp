#include "codec/text.hpp"

#include "base/text.hpp"

namespace codec {

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::next_scalar(text, pos);
    // An invalid byte decodes as U+FFFD and advances one byte; a real U+FFFD takes three.
    if (c == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out += text.substr(start, pos - start);
    }
  }
  return out;
}

}  // namespace codec
