// Arbitrary text as one gateway frame: decoding never crashes, accepts only
// what the JSON reader accepts, and whatever decodes has a diagnostic form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"
#include "json/json.hpp"
#include "protocol/gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = protocol::gateway::decode(text);
  const auto whole = json::parse(text);
  base::check(!got || whole, "fuzz", "decoded a text the JSON reader refuses");
  if (got) {
    (void)protocol::gateway::debug(got->message);
  }
  return 0;
}
