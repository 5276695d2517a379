/*
 * Turns a message into a length-prefixed JSON frame and a bare payload back into a message. decode
 * expects input without the four-byte prefix that encode adds, and reports unreadable JSON as a
 * FrameError. An error category supplies the texts for IoErrc.
 */
#include "protocol/wire.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace protocol {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "protocol.io"; }
  std::string message(int value) const override {
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::unexpected_eof:
        return "unexpected end of input";
      case IoErrc::write_zero:
        return "write accepted no bytes";
    }
    return "unknown I/O error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Error codes compare categories by address, so all of them must share this one instance.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

std::vector<std::uint8_t> encode(const Message& m) {
  const std::string payload = to_json(m);
  base::check(payload.size() <= std::numeric_limits<std::uint32_t>::max(), "protocol",
              "frame fits u32");
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(4 + payload.size());
  // Big-endian length of the payload alone, without the prefix: 300 bytes give 00 00 01 2c.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

std::expected<Message, FrameError> decode(std::span<const std::uint8_t> payload) {
  // Borrows the payload with its explicit size, so no terminating zero is needed.
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto m = from_json(text);
  if (!m) {
    return std::unexpected(FrameError{FrameError::Json{std::move(m.error())}});
  }
  return std::move(*m);
}

}  // namespace protocol
