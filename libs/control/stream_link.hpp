#pragma once
// The presenter link over any Asio byte stream: a reader task decodes frames
// into a bounded channel; sends are written whole within the write limit.
// Heavy on Asio: include it only where a link is built.
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

#include "async/channel.hpp"
#include "control/server.hpp"
#include "protocol/frame.hpp"

namespace control::server {

// How a reader's failure ends the session.
inline session::End end_of(const protocol::FrameError& error) {
  if (const auto* io = std::get_if<protocol::FrameError::Io>(&error.error)) {
    const auto& c = io->code;
    if (c == protocol::IoErrc::unexpected_eof || c == std::errc::connection_reset ||
        c == std::errc::connection_aborted || c == std::errc::broken_pipe) {
      return session::End::Disconnected;
    }
  }
  return session::End::ProtocolError;
}

// The link's time limits; tests shorten them.
struct LinkLimits {
  base::Duration write = kWriteLimit;
  base::Duration close = kCloseLimit;
};

template <class Stream>
class BasicLink final : public Link {
 public:
  using Item = std::expected<protocol::Message, protocol::FrameError>;

  // Starts the reader task on `ex`; call on the link's own event loop.
  static std::unique_ptr<BasicLink> start(std::shared_ptr<Stream> stream,
                                          const boost::asio::any_io_executor& ex,
                                          LinkLimits limits = {}) {
    auto link = std::unique_ptr<BasicLink>(new BasicLink(stream, ex, limits));
    auto [tx, rx] = async::channel<Item>(kLinkQueue);
    link->incoming_ = std::move(rx);
    boost::asio::co_spawn(ex, reader(std::move(stream), std::move(tx)), boost::asio::detached);
    return link;
  }

  ~BasicLink() override {
    incoming_.close();
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  }

  // After the end that stopped the reader, every receive is Disconnected.
  std::optional<Received> poll() override {
    if (ended_) {
      return std::unexpected(session::End::Disconnected);
    }
    auto item = incoming_.try_receive();
    if (!item) {
      if (incoming_.closed()) {
        ended_ = session::End::Disconnected;
        return std::unexpected(*ended_);
      }
      return std::nullopt;
    }
    if (*item) {
      return std::move(**item);
    }
    ended_ = end_of(item->error());
    return std::unexpected(*ended_);
  }

  void listen(std::shared_ptr<async::WakeSignal> signal) override {
    incoming_.listen(std::move(signal));
  }

  async::Task<std::optional<session::End>> send(const protocol::Message& m) override {
    namespace asio = boost::asio;
    // A write error is final for the connection; Asio would park a second
    // write on the dead socket until the limit runs out.
    if (write_failed_) {
      co_return session::End::Disconnected;
    }
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(ex_);
    timer.expires_after(limits_.write);
    // An expired write is abandoned by closing the socket under it.
    timer.async_wait([s = stream_, expired](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      *expired = true;
      boost::system::error_code ignored;
      s->lowest_layer().close(ignored);
    });
    auto r = co_await protocol::write_message(*stream_, m);
    timer.cancel();
    if (!r || *expired) {
      write_failed_ = true;
      co_return session::End::Disconnected;
    }
    co_return std::nullopt;
  }

  void paired(std::shared_ptr<Media>) override {}

  // Close-notify (for TLS), flush and shut down the sending side within the
  // close limit; failures are ignored. The link is unusable afterwards.
  async::Task<void> close() {
    namespace asio = boost::asio;
    asio::steady_timer timer(ex_);
    timer.expires_after(limits_.close);
    timer.async_wait([s = stream_](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      boost::system::error_code ignored;
      s->lowest_layer().close(ignored);
    });
    if constexpr (requires(Stream & s) { s.async_shutdown(asio::use_awaitable); }) {
      if (!write_failed_ && stream_->lowest_layer().is_open()) {
        // Only our close-notify goes out; the peer's is not waited for.
        SSL_set_shutdown(stream_->native_handle(), SSL_RECEIVED_SHUTDOWN);
        (void)co_await stream_->async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
    }
    boost::system::error_code ec;
    stream_->lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    timer.cancel();
    incoming_.close();
    stream_->lowest_layer().close(ec);
  }

 private:
  BasicLink(std::shared_ptr<Stream> s, boost::asio::any_io_executor ex, LinkLimits limits)
      : stream_(std::move(s)), ex_(std::move(ex)), limits_(limits) {}

  static async::Task<void> reader(std::shared_ptr<Stream> stream, async::Sender<Item> tx) {
    for (;;) {
      Item item = co_await protocol::read_frame(*stream);
      const bool stop = !item.has_value();
      if (!co_await tx.send(std::move(item))) {
        co_return;
      }
      if (stop) {
        co_return;
      }
    }
  }

  std::shared_ptr<Stream> stream_;
  boost::asio::any_io_executor ex_;
  LinkLimits limits_;
  async::Receiver<Item> incoming_;
  std::optional<session::End> ended_;
  bool write_failed_ = false;
};

}  // namespace control::server
