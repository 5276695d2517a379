/*
 * Lets a test state typed forced values directly while ValueSource's conversions still run on
 * them; a key that isn't in the map is not forced.
 */
#pragma once
// Forced preferences held in memory, for tests.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/policy.hpp"

namespace config::testing {

class MapSource final : public policy::ValueSource {
 public:
  MapSource() = default;
  explicit MapSource(std::map<std::string, policy::Forced, std::less<>> values)
      : values_(std::move(values)) {}
  void set(std::string key, policy::Forced value) { values_[std::move(key)] = std::move(value); }
  std::optional<policy::Forced> forced(std::string_view key) const override;

 private:
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, policy::Forced, std::less<>> values_;
};

}  // namespace config::testing
