#pragma once
// The byte form of presenter messages: a 4-byte big-endian length, then the
// message's compact JSON. Boost-free; the asynchronous reader and writer are in
// "protocol/frame.hpp".
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "protocol/message.hpp"

namespace protocol {

// Largest payload the reader takes; the writer has no limit.
inline constexpr std::uint32_t MAX_FRAME = 65536;

// I/O error kinds of our own. The stream's own errors (connection reset,
// aborted, broken pipe, ...) are kept as they come, in the system category.
enum class IoErrc {
  unexpected_eof = 1,  // the stream ended inside a frame (header or payload)
  write_zero = 2,      // a write accepted no bytes
};

const std::error_category& io_category();
std::error_code make_error_code(IoErrc e);

}  // namespace protocol

template <>
struct std::is_error_code_enum<protocol::IoErrc> : std::true_type {};

namespace protocol {

// The frame reader's error. It has no display text: users act on the variant,
// and for Io on the error's kind (compare with std::errc or IoErrc).
struct FrameError {
  struct Io {
    std::error_code code;
  };
  struct TooLarge {
    std::uint32_t length;  // the declared payload length, above MAX_FRAME
  };
  struct Json {
    json::Error error;
  };

  std::variant<Io, TooLarge, Json> error;
};

// The whole frame: length field and payload.
std::vector<std::uint8_t> encode(const Message& m);

// One frame's payload; the error is always the Json variant.
std::expected<Message, FrameError> decode(std::span<const std::uint8_t> payload);

}  // namespace protocol
