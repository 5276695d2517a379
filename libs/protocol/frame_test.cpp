/*
 * Exercises the frame codec in two layers: encode and decode on byte vectors in memory, then
 * read_frame and write_message over connected sockets. The socket tests hand a coroutine to run,
 * which drives it on a private single-threaded io_context and fails the test if it throws or never
 * ends. Small helpers build raw headers and payloads by hand, so that malformed, oversized and
 * truncated frames can be sent without going through encode. Where a test needs a second party at
 * work during a transfer, it spawns a detached coroutine on the same context.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/buffered_write_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/frame.hpp"
#include "protocol/message.hpp"
#include "protocol/wire.hpp"

namespace protocol {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using Read = std::expected<Message, FrameError>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length goes out most significant byte first, as read_frame puts it together: 65,537 becomes
// 00 01 00 01.
Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes frame_of(std::string_view payload) {
  Bytes out = header(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A payload of exactly `size` bytes that decodes to Heartbeat.
std::string heartbeat_padded(std::size_t size) {
  const std::string head = R"({"type":"heartbeat","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Depth 2 gives [[]], so depth counts the array levels alone, without the object they are placed
// in.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Runs `body` as a coroutine on a fresh io_context until it finishes.
template <class F>
void run(F body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io);
        finished = true;
      },
      [](std::exception_ptr e) {
        // An exception from the body is thrown again out of io.run(), where the test framework
        // reports it.
        if (e) {
          std::rethrow_exception(e);
        }
      });
  io.run();
  // io.run() also returns when no work is left, so this catches a body that was suspended and
  // never resumed.
  ASSERT_TRUE(finished);
}

// Completes once the socket has taken every byte. Callers read only afterwards, in the same
// coroutine, so data must fit in the socket buffers or the test hangs. Errors are thrown, as no
// as_tuple is used.
asio::awaitable<void> send(Socket& s, const Bytes& data) {
  co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

// --- encode / decode -------------------------------------------------------------------

TEST(Encode, HeartbeatFrameBytes) {
  // The JSON text is 20 bytes long, hence 0x14 in the last length byte; the header does not count
  // its own 4 bytes.
  const Bytes want = {0x00, 0x00, 0x00, 0x14, '{', '"', 't', 'y', 'p', 'e', '"', ':',
                      '"',  'h',  'e',  'a',  'r', 't', 'b', 'e', 'a', 't', '"', '}'};
  EXPECT_EQ(encode(Heartbeat{}), want);
}

TEST(Encode, WriterHasNoSizeLimit) {
  // The SDP-sized text of 70,000 characters alone exceeds the 65,536 bytes that read_frame
  // accepts, yet encode must still produce the frame.
  const Offer big{std::string(70'000, 's'), std::nullopt};
  const Bytes frame = encode(big);
  const std::string json = to_json(big);
  ASSERT_EQ(frame.size(), 4 + json.size());
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4),
            header(static_cast<std::uint32_t>(json.size())));
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), json);
}

TEST(Decode, PayloadRules) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const std::string hb = R"({"type":"heartbeat"})";
  // Space, tab, CR and LF may surround the object, but a form feed, a NUL or a second value may
  // not. The depth limit is 127 levels including the message object, so 126 nested arrays pass and
  // 127 fail, even when the type is unknown or the field is ignored.
  const Case cases[] = {
      {hb, true},
      {hb + "\r\n", true},
      {hb + "   \t", true},
      {" \n" + hb, true},
      {hb + R"({"type":"heartbeat"})", false},
      {hb + "x", false},
      {hb + "\f", false},
      {hb + std::string(1, '\0'), false},
      {"", false},
      {"   ", false},
      {R"({"type":"hello2","x":"\u00e9"})", true},
      {"{\"type\":\"heartbeat\",\"x\":\"\xc3\x28\"}", false},  // invalid UTF-8 in an ignored field
      {"{\"type\":\"heartbeat\",\"x\":\"\xed\xa0\x80\"}", false},  // encoded surrogate
      // One level for the message object, 126 more inside an ignored field.
      {R"({"type":"heartbeat","x":)" + nested_arrays(126) + "}", true},
      {R"({"type":"heartbeat","x":)" + nested_arrays(127) + "}", false},
      {R"({"type":"view","width":1,"height":2,"deep":)" + nested_arrays(126) + "}", true},
      {R"({"type":"view","width":1,"height":2,"deep":)" + nested_arrays(127) + "}", false},
      {R"({"type":"nobody","deep":)" + nested_arrays(127) + "}", false},
  };
  for (const Case& c : cases) {
    const auto got = decode(bytes(c.payload));
    // Only the first 60 characters are printed, which keeps the deeply nested cases readable.
    EXPECT_EQ(got.has_value(), c.ok) << c.payload.substr(0, 60);
    if (!got) {
      EXPECT_TRUE(std::holds_alternative<FrameError::Json>(got.error().error));
    }
  }
  // The text form follows the same rules.
  EXPECT_TRUE(from_json(hb + "\r\n").has_value());
  // Whitespace is allowed after the object, but not another value behind it.
  EXPECT_FALSE(from_json(hb + " {}").has_value());
}

// An unrecognised type with well-formed JSON is a success holding Unknown, so a reader can go on
// to the next frame instead of treating it as a broken stream.
TEST(Decode, UnknownTypeIsAMessage) {
  const auto got = decode(bytes(R"({"type":"screen_ink","points":[[1,2],[3,4]]})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<Unknown>(*got));
}

// --- read_frame / write_message over real sockets -----------------------------------------

TEST(ReadFrame, FramesBackToBackInSmallPieces) {
  const std::vector<Message> messages = {Hello{VERSION, "Linux", "Ann"}, View{1920, 1080},
                                         Heartbeat{}, Offer{std::string(3000, 'o'), Hex{{1, 2, 3}}},
                                         Bye{}};
  Bytes stream;
  for (const Message& m : messages) {
    const Bytes f = encode(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The writer dribbles 7 bytes at a time so the reader sees partial reads.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          for (std::size_t i = 0; i < stream.size(); i += 7) {
            const std::size_t n = std::min<std::size_t>(7, stream.size() - i);
            co_await asio::async_write(a, asio::buffer(stream.data() + i, n), asio::use_awaitable);
            // i grows in steps of 7, so this pauses after every hundredth write, starting with the
            // first. The pause gives the reader time to empty the socket and wait in the middle of
            // a frame.
            if (i % 700 == 0) {
              timer.expires_after(std::chrono::microseconds(50));
              co_await timer.async_wait(asio::use_awaitable);
            }
          }
        },
        asio::detached);
    for (const Message& want : messages) {
      // Each call must consume exactly one frame: a byte too many or too few would make the next
      // call take its header from the wrong place.
      const Read got = co_await read_frame(b);
      EXPECT_TRUE(got.has_value());
      // The ASSERT macros contain a plain return, which a coroutine may not have, so the tests use
      // EXPECT and guard the access with an if.
      if (got) {
        EXPECT_EQ(*got, want) << debug(*got);
      }
    }
  });
}

TEST(ReadFrame, LengthLimit) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);

    // Exactly MAX_FRAME is read and decoded.
    co_await send(a, frame_of(heartbeat_padded(MAX_FRAME)));
    const Read largest = co_await read_frame(b);
    EXPECT_TRUE(largest.has_value() && std::holds_alternative<Heartbeat>(*largest));

    // The largest length field is refused too.
    co_await send(a, header(0xFFFFFFFF));
    // The length is checked before the payload vector is created; otherwise this header would ask
    // for about 4 GiB.
    const Read huge = co_await read_frame(b);
    EXPECT_TRUE(!huge && std::holds_alternative<FrameError::TooLarge>(huge.error().error));

    // One more than MAX_FRAME is refused after the header alone: everything
    // that follows it is still in the stream.
    Socket c(io), d(io);
    asio::local::connect_pair(c, d);
    Bytes over = header(MAX_FRAME + 1);
    const Bytes rest = bytes("after-the-header");
    over.insert(over.end(), rest.begin(), rest.end());
    co_await send(c, over);
    // Ends the stream after the 16 extra bytes, so the last read below finishes with eof instead
    // of waiting for more.
    c.shutdown(asio::socket_base::shutdown_send);
    const Read refused = co_await read_frame(d);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      const auto* too_large = std::get_if<FrameError::TooLarge>(&refused.error().error);
      EXPECT_NE(too_large, nullptr);
      if (too_large) {
        EXPECT_EQ(too_large->length, 65'537u);
      }
    }
    // One byte more than should be left: the read can end only at eof, and n then shows that
    // exactly 16 bytes remained, none lost and none added.
    Bytes left(rest.size() + 1);
    auto [ec, n] =
        co_await asio::async_read(d, asio::buffer(left), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(Bytes(left.begin(), left.begin() + n), rest);
  });
}

TEST(ReadFrame, ZeroLengthFrameIsAJsonError) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The sending side stays open, so the error comes from decoding an empty payload and not from
    // an end of stream.
    co_await send(a, header(0));
    const Read got = co_await read_frame(b);
    EXPECT_TRUE(!got && std::holds_alternative<FrameError::Json>(got.error().error));
  });
}

TEST(ReadFrame, EndOfStreamInsideAFrameIsUnexpectedEof) {
  const Bytes whole = encode(View{1, 2});
  struct Case {
    std::string name;
    Bytes sent;
  };
  // The cuts fall before the header, inside it and inside the payload, so both reads in read_frame
  // are covered. A close before any byte gives the same error as one in mid-frame.
  const Case cases[] = {
      {"nothing", {}},
      {"two header bytes", Bytes(whole.begin(), whole.begin() + 2)},
      {"one byte short of the payload", Bytes(whole.begin(), whole.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      Socket a(io), b(io);
      asio::local::connect_pair(a, b);
      if (!c.sent.empty()) {
        co_await send(a, c.sent);
      }
      a.shutdown(asio::socket_base::shutdown_send);
      const Read got = co_await read_frame(b);
      EXPECT_FALSE(got.has_value());
      if (!got) {
        const auto* io_error = std::get_if<FrameError::Io>(&got.error().error);
        EXPECT_NE(io_error, nullptr);
        if (io_error) {
          EXPECT_EQ(io_error->code, IoErrc::unexpected_eof) << io_error->code.message();
        }
      }
    });
  }
}

TEST(ReadFrame, ConnectionResetKeepsItsKind) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    using asio::ip::tcp;
    // Port 0 lets the system choose a free port, which the client then takes from
    // local_endpoint(). TCP is used here because the abortive close below depends on it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // This can finish before async_accept is called, because the acceptor is already listening and
    // the kernel completes the handshake.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);

    // Half a frame, then an abortive close: the reader sees a reset.
    const Bytes half = header(100);
    co_await asio::async_write(client, asio::buffer(half.data(), 2), asio::use_awaitable);
    // With a linger time of zero, close() sends a reset instead of the normal end of stream.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();

    const Read got = co_await read_frame(server);
    EXPECT_FALSE(got.has_value());
    if (!got) {
      const auto* io_error = std::get_if<FrameError::Io>(&got.error().error);
      EXPECT_NE(io_error, nullptr);
      if (io_error) {
        // io_error turns only the end-of-stream codes into unexpected_eof; other system errors
        // pass through and still match std::errc.
        EXPECT_EQ(io_error->code, std::errc::connection_reset) << io_error->code.message();
        EXPECT_NE(io_error->code, IoErrc::unexpected_eof);
      }
    }
  });
}

TEST(WriteMessage, WritesWholeFramesThatReadBack) {
  // The Answer is larger than read_frame accepts, so the test collects raw bytes and compares them
  // with the encoded frames.
  const std::vector<Message> messages = {
      Heartbeat{}, Answer{std::string(100'000, 'a'), std::nullopt}, View{3, 4}};
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    Bytes received;
    bool reader_done = false;
    // The reader has to run alongside the writes: a frame of over 100,000 bytes may not fit in the
    // socket buffers, and the writer would then wait for ever.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 4096> chunk{};
          for (;;) {
            auto [ec, n] = co_await b.async_read_some(asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
            // Bytes are stored before ec is looked at; at eof n is 0 and nothing is added.
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
            if (ec) {
              break;
            }
          }
          reader_done = true;
        },
        asio::detached);
    for (const Message& m : messages) {
      const auto written = co_await write_message(a, m);
      EXPECT_TRUE(written.has_value());
    }
    // Gives the reader its eof; without it reader_done would never become true.
    a.shutdown(asio::socket_base::shutdown_send);
    asio::steady_timer timer(io);
    // Each wait suspends this coroutine so that the reader can run on the same thread. It also
    // keeps b and received alive until the detached reader has finished with them.
    while (!reader_done) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    Bytes want;
    for (const Message& m : messages) {
      const Bytes f = encode(m);
      want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(received, want);
  });
}

TEST(WriteMessage, FlushesAStreamThatBuffers) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // This stream has async_flush, so write_message compiles its flush step. Without that step a
    // frame this small would stay in the buffer.
    asio::buffered_write_stream<Socket&> buffered(a);
    const auto written = co_await write_message(buffered, View{1920, 1080});
    EXPECT_TRUE(written.has_value());
    // Once the call returns, the whole frame has left the buffer for the socket.
    EXPECT_EQ(b.available(), encode(View{1920, 1080}).size());
  });
}

// A stream whose every write completes without error and without taking a byte.
struct StuckWriter {
  using executor_type = asio::any_io_executor;
  executor_type executor;
  executor_type get_executor() { return executor; }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers&, Token&& token) {
    // Adapts the operation to whatever completion token async_write passes in; the signature is
    // the error code and byte count that asio expects of a write.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          // The handler is posted, not called directly, since an asynchronous operation must not
          // complete inside the call that starts it.
          asio::post(executor,
                     asio::append(std::move(handler), boost::system::error_code{}, std::size_t{0}));
        },
        token);
  }
};

TEST(WriteMessage, AWriteThatTakesNothingIsWriteZero) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    StuckWriter stuck{io.get_executor()};
    // async_write gives up after a write that moves nothing and reports no error, so only the
    // count, 0 of 24 bytes, reveals the failure.
    const auto written = co_await write_message(stuck, Heartbeat{});
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error(), IoErrc::write_zero) << written.error().message();
    }
  });
}

TEST(WriteMessage, ReportsTheStreamError) {
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // With the peer closed, the first write fails at once with a broken pipe, and write_message
    // must hand that code on unchanged.
    b.close();
    const auto written = co_await write_message(a, Heartbeat{});
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error(), std::errc::broken_pipe) << written.error().message();
    }
  });
}

}  // namespace
}  // namespace protocol
