#pragma once
// The settings' one error type for values: which kind of problem, and the
// text a user sees. File steps report std::error_code (errno or config::Errc).
#include <cstdint>
#include <string>

namespace config {

struct Error {
  enum class Kind : std::uint8_t {
    NotAColour,       // text that isn't "#RRGGBB"
    NotANumber,       // forced text that isn't a whole number up to 4294967295
    NotAWholeNumber,  // a forced value of another type, or out of range
    NotABoolean,      // a forced value that is neither a flag nor a whole number
    UntrustedPolicy,  // the forced-settings file can't be read or trusted
  };
  Kind kind = Kind::NotANumber;
  std::string detail;

  // The message: for every kind, the detail as it was built.
  const std::string& text() const { return detail; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace config
