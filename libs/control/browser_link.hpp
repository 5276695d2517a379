#pragma once
// A browser presenter's link: each message is one JSON text, carried as a
// gateway signal until the WebRTC data channel "control" opens and on that
// channel from then on.
#include <memory>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "base/system.hpp"
#include "control/server.hpp"
#include "protocol/gateway.hpp"

namespace control::server::browser {

class BrowserLink final : public Link {
 public:
  // `random` picks which of two ready sources is read first.
  BrowserLink(async::Receiver<std::string> signals,
              async::Sender<protocol::gateway::SessionOut> output,
              base::RandomFill random = base::os_random);

  std::optional<Received> poll() override;
  void listen(std::shared_ptr<async::WakeSignal> signal) override;
  // Never waits: both ways out are unbounded.
  async::Task<std::optional<session::End>> send(const protocol::Message& m) override;
  // Tells the gateway, and with a media side hands it the data channel's
  // half of the bridge.
  void paired(std::shared_ptr<Media> media) override;

  // Releases every channel, so the relay's forwarder sees the output end.
  void close();

 private:
  struct Bridge {
    async::Receiver<ChannelEvent> events;
    async::Sender<std::string> outgoing;
  };

  std::optional<Received> poll_signals();
  std::optional<Received> poll_channel();
  Received parse(const std::string& text);
  Received end(session::End e);

  async::Sender<protocol::gateway::SessionOut> output_;
  std::optional<async::Receiver<std::string>> signals_;
  std::optional<Bridge> channel_;
  bool open_ = false;
  std::optional<session::End> ended_;
  std::shared_ptr<async::WakeSignal> signal_;
  base::RandomFill random_;
};

}  // namespace control::server::browser
