// Arbitrary bytes as a multipart/form-data body and Content-Type: the parser
// must never crash, and each part it returns lies within the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admin/http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body.
  auto eol = text.find('\n');
  auto type = text.substr(0, eol);
  auto body = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

  auto boundary = admin::http::multipart_boundary(type);
  if (!boundary) {
    return 0;
  }
  if (boundary->empty() || boundary->size() > 70) {
    std::abort();
  }
  if (auto parts = admin::http::parse_multipart(body, *boundary, 8)) {
    std::size_t total = 0;
    for (const auto& p : *parts) {
      total += p.data.size();
    }
    if (total > body.size() || parts->size() > 8) {
      std::abort();
    }
  }
  return 0;
}
