#pragma once
// Texts from codec libraries made safe to carry in our errors.
#include <string>
#include <string_view>

namespace codec {

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace codec
