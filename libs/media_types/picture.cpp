/*
 * Gives colour descriptions their debug text; a matrix other than Bt709 reads as "Bt601".
 */
#include "media_types/picture.hpp"

#include <fmt/format.h>

namespace media_types {

std::string_view debug_name(Matrix m) { return m == Matrix::Bt709 ? "Bt709" : "Bt601"; }

std::string debug(const ColorSpace& c) {
  // Doubled braces print as single ones.
  return fmt::format("ColorSpace {{ matrix: {}, full_range: {} }}", debug_name(c.matrix),
                     c.full_range);
}

}  // namespace media_types
