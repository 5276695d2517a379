// Arbitrary bytes as a console form body, query and Cookie header: parsing
// must never crash, every decoded text is UTF-8, and the form keeps the last
// value of each pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/http/cookie.hpp"
#include "admin/http/form.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto pairs = admin::http::parse_pairs(text);
  auto form = admin::http::parse_form(text);
  for (const auto& [name, value] : pairs) {
    if (!base::valid_utf8(name) || !base::valid_utf8(value)) {
      std::abort();
    }
  }
  if (!pairs.empty() && admin::http::field(form, pairs.back().first) != pairs.back().second) {
    std::abort();
  }
  (void)admin::http::unique_query_value(text, "m");

  const admin::http::Headers headers{{"Cookie", std::string(text)}};
  if (auto v = admin::http::cookie(headers, "__Host-rs_session")) {
    if (text.find(*v) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
