/*
 * Looks a key up in the map, returning a copy or, when absent, none.
 */
#include "config/testing/map_source.hpp"

namespace config::testing {

std::optional<policy::Forced> MapSource::forced(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace config::testing
