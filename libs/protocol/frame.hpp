#pragma once
// Reading and writing frames on any Boost.Asio stream, as C++20 coroutines.
#include <array>
#include <cstdint>
#include <expected>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "protocol/message.hpp"
#include "protocol/wire.hpp"

namespace protocol {

// An end of stream while a frame is expected is always "unexpected end of
// input", whether the peer closed TLS properly or the TCP connection just ended.
inline std::error_code io_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return make_error_code(IoErrc::unexpected_eof);
  }
  return ec;  // system errors keep their errno in std::system_category
}

// Reads exactly one frame and decodes it. A declared length above MAX_FRAME is
// refused after the 4 header bytes, before any payload byte is read; the
// stream is then out of step and must not be read again.
template <class AsyncReadStream>
boost::asio::awaitable<std::expected<Message, FrameError>> read_frame(AsyncReadStream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> header{};
  {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(FrameError{FrameError::Io{io_error(ec)}});
    }
    if (n != header.size()) {
      co_return std::unexpected(
          FrameError{FrameError::Io{make_error_code(IoErrc::unexpected_eof)}});
    }
  }
  const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                               std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  if (length > MAX_FRAME) {
    co_return std::unexpected(FrameError{FrameError::TooLarge{length}});
  }

  std::vector<std::uint8_t> payload(length);
  if (length != 0) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(payload),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(FrameError{FrameError::Io{io_error(ec)}});
    }
    if (n != payload.size()) {
      co_return std::unexpected(
          FrameError{FrameError::Io{make_error_code(IoErrc::unexpected_eof)}});
    }
  }
  co_return decode(payload);
}

// Writes one whole frame, then flushes it. A completed async_write has handed
// every byte to the layer below (a TLS stream has written its records to the
// socket); a stream with a buffer of its own is flushed explicitly. Frames are
// never batched.
template <class AsyncWriteStream>
boost::asio::awaitable<std::expected<void, std::error_code>> write_message(AsyncWriteStream& stream,
                                                                           const Message& m) {
  namespace asio = boost::asio;
  const std::vector<std::uint8_t> frame = encode(m);
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(std::error_code(ec));
  }
  if (n != frame.size()) {
    co_return std::unexpected(make_error_code(IoErrc::write_zero));
  }
  if constexpr (requires { stream.async_flush(asio::as_tuple(asio::use_awaitable)); }) {
    auto [flush_ec, flushed] = co_await stream.async_flush(asio::as_tuple(asio::use_awaitable));
    (void)flushed;
    if (flush_ec) {
      co_return std::unexpected(std::error_code(flush_ec));
    }
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace protocol
