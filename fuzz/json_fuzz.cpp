// Differential check of our JSON reader against nlohmann-json, on documents
// without repeated keys (where the two readers are meant to agree), less a
// leading byte-order mark, which only the other reader skips.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "json/json.hpp"

namespace {

bool has_duplicates_or_too_deep(const json::Value& v, int depth) {
  if (depth > 100) {
    return true;
  }
  if (v.is_array()) {
    for (const auto& item : v.items()) {
      if (has_duplicates_or_too_deep(item, depth + 1)) {
        return true;
      }
    }
  } else if (v.is_object()) {
    std::set<std::string_view> keys;
    for (const auto& m : v.members()) {
      if (!keys.insert(m.key).second) {
        return true;
      }
      if (has_duplicates_or_too_deep(m.value, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The other reader takes a NUL byte for the end of input.
  if (text.find('\0') != std::string_view::npos) {
    return 0;
  }
  // The other reader skips a leading byte-order mark; JSON text has none, so
  // ours refuses it. Past that expected difference the two must agree again.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) {
    if (json::parse(text)) {
      std::abort();
    }
    text.remove_prefix(kByteOrderMark.size());
    if (text.starts_with(kByteOrderMark)) {
      return 0;  // the other reader skips only one mark
    }
  }
  auto ours = json::parse(text);
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  if (ours) {
    // What we accept, the other reader accepts too, with the same content.
    if (theirs.is_discarded()) {
      std::abort();
    }
    if (has_duplicates_or_too_deep(*ours, 0)) {
      return 0;
    }
    const auto again = nlohmann::json::parse(json::dump(*ours), nullptr, false);
    if (again != theirs) {
      std::abort();
    }
    // Our writer's output reads back to itself.
    auto back = json::parse(json::dump(*ours));
    if (!back || json::dump(*back) != json::dump(*ours)) {
      std::abort();
    }
    auto pretty = json::parse(json::dump(*ours, json::Style::Pretty));
    if (!pretty || json::dump(*pretty) != json::dump(*ours)) {
      std::abort();
    }
  } else if (!theirs.is_discarded()) {
    // Only the nesting limit may make us refuse what the other reader takes.
    if (ours.error().message != "recursion limit exceeded") {
      std::abort();
    }
  }
  return 0;
}
