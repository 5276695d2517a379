/*
 * Merges gateway signals and data channel events into one `poll` result and routes each send to
 * the way in use. `paired` builds the bridge, but sends move over only after a poll has read the
 * `Opened` event and set `open_`. Both sources finish through `end`, and from then on `poll`
 * answers Disconnected, whatever the first reason was.
 */
#include "control/browser_link.hpp"

#include <cstdio>
#include <cstdlib>

namespace control::server::browser {

using session::End;
namespace gw = protocol::gateway;

BrowserLink::BrowserLink(async::Receiver<std::string> signals, async::Sender<gw::SessionOut> output,
                         base::RandomFill random)
    : output_(std::move(output)), signals_(std::move(signals)), random_(std::move(random)) {}

std::optional<Received> BrowserLink::poll() {
  // The link gave its end already: nothing comes after it.
  if (ended_) {
    return std::unexpected(End::Disconnected);
  }
  std::uint8_t coin[1] = {0};
  (void)random_(coin);
  // An even coin tries signals first, an odd one the channel: with 3, round 0 reads the channel
  // and round 1 the signals. A poll returns one result, so a fixed order could let a busy source
  // starve the other.
  const bool signals_first = (coin[0] & 1) == 0;
  for (int i = 0; i < 2; ++i) {
    auto r = (signals_first == (i == 0)) ? poll_signals() : poll_channel();
    if (r) {
      return r;
    }
  }
  return std::nullopt;
}

std::optional<Received> BrowserLink::poll_signals() {
  if (!signals_) {
    return std::nullopt;
  }
  // Read before asking `closed`, so texts queued ahead of the close still arrive.
  if (auto text = signals_->try_receive()) {
    return parse(*text);
  }
  if (!signals_->closed()) {
    return std::nullopt;
  }
  // Once the data channel is open the gateway may stop relaying.
  if (open_) {
    signals_.reset();
    return std::nullopt;
  }
  return end(End::Disconnected);
}

std::optional<Received> BrowserLink::poll_channel() {
  if (!channel_) {
    return std::nullopt;
  }
  // Loops because `Opened` and dropped texts give no result, yet a readable text may be queued
  // behind them.
  while (auto ev = channel_->events.try_receive()) {
    switch (ev->kind) {
      case ChannelKind::Opened:
        open_ = true;
        break;
      case ChannelKind::Text:
        if (open_) {
          return parse(ev->text);
        }
        break;  // not open yet: dropped
      case ChannelKind::Closed:
        return end(End::Disconnected);
    }
  }
  if (channel_->events.closed()) {
    return end(End::Disconnected);  // the media side let the bridge go
  }
  return std::nullopt;
}

Received BrowserLink::parse(const std::string& text) {
  auto m = protocol::from_json(text);
  if (!m) {
    return end(End::ProtocolError);
  }
  return std::move(*m);
}

Received BrowserLink::end(End e) {
  ended_ = e;
  return std::unexpected(e);
}

void BrowserLink::listen(std::shared_ptr<async::WakeSignal> signal) {
  signal_ = signal;
  if (signals_) {
    signals_->listen(signal);
  }
  if (channel_) {
    channel_->events.listen(signal);
  }
}

async::Task<std::optional<End>> BrowserLink::send(const protocol::Message& m) {
  std::string text = protocol::to_json(m);
  // Stays Closed when neither way exists, as after `close`, so the send reports Disconnected.
  async::SendResult r = async::SendResult::Closed;
  if (channel_ && open_) {
    r = channel_->outgoing.try_send(std::move(text));
  } else if (output_) {
    r = output_.try_send(gw::SessionOut(gw::session_out::Signal{std::move(text)}));
  }
  if (r != async::SendResult::Sent) {
    co_return End::Disconnected;
  }
  co_return std::nullopt;
}

void BrowserLink::paired(std::shared_ptr<Media> media) {
  if (output_) {
    (void)output_.try_send(gw::SessionOut(gw::session_out::Paired{}));
  }
  if (!media) {
    return;  // gateway signals all the way
  }
  auto [events_tx, events_rx] = async::channel<ChannelEvent>();
  auto [out_tx, out_rx] = async::channel<std::string>();
  channel_.emplace(Bridge{std::move(events_rx), std::move(out_tx)});
  // Listening starts before the media side gets its sender, so even the first event rings.
  if (signal_) {
    channel_->events.listen(signal_);
  }
  media->data_channel(DataChannel{std::move(events_tx), std::move(out_rx)});
}

void BrowserLink::close() {
  output_.reset();
  signals_.reset();
  channel_.reset();
}

}  // namespace control::server::browser
