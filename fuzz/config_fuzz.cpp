// Arbitrary bytes as the content of config.json, managed.json and window.json:
// the readers must never crash, and whatever they accept must survive a save
// and a second reading unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "config/config.hpp"
#include "config/managed.hpp"
#include "config/window.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::valid_utf8(text)) {
    return 0;  // the loaders refuse such files before parsing
  }

  if (auto c = config::Config::parse(text)) {
    auto again = config::Config::parse(c->to_text());
    if (!again || !(*again == *c)) {
      std::abort();
    }
  }
  if (auto m = config::managed::Managed::parse(text)) {
    const auto clean = m->sanitised();
    auto again = config::managed::Managed::parse(clean.to_text());
    if (!again || !(again->sanitised() == clean)) {
      std::abort();
    }
  }
  if (auto w = config::WindowState::parse(text)) {
    auto again = config::WindowState::parse(w->to_text());
    if (!again || !(*again == *w)) {
      std::abort();
    }
  }
  return 0;
}
