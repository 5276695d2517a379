/*
 * Answers the server's media calls by a fixed mode, keeps what they passed, and turns the server's
 * events into JSON lines that a test can compare. Both recorders guard their lists with a mutex,
 * so calls and events may arrive on another thread than the test's. An event is formatted as it
 * arrives, and the test gets a copy of the lines. The room helper starts its code rotator at the
 * system clock's current instant, not on a fake clock.
 */
#pragma once
// Stand-ins for the display and the media side, for tests and the test
// program: a media double with a chosen way of answering offers (it keeps a
// browser's data-channel bridge for the test to drive), and a recorder of the
// server's events.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "control/server.hpp"

namespace control::server::testing {

class MediaDouble final : public Media {
 public:
  enum class Mode { Answer, Error, Drop, Never, Throw };
  explicit MediaDouble(Mode mode) : mode_(mode) {}

  void offer(std::string sdp, IpAddress, std::vector<VideoCodec>,
             async::OneShotSender<OfferReply> reply) override {
    std::lock_guard lock(mutex_);
    // Recorded before the mode is looked at, so an offer that is dropped or makes the call throw
    // is in the list too.
    offers.push_back(sdp);
    switch (mode_) {
      case Mode::Answer:
        reply.send(OfferReply(answer));
        break;
      case Mode::Error:
        reply.send(std::unexpected(Error{Error::Kind::MediaRefused, "the media side failed"}));
        break;
      case Mode::Drop:
        break;  // the sender goes with this call
      case Mode::Never:
        // Keeping the sender alive leaves the offer open: the waiting side gets neither an answer
        // nor the sender's end while this double lives.
        parked_.push_back(std::move(reply));
        break;
      case Mode::Throw:
        throw std::runtime_error("media double failed");
    }
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      ++stops;
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that locks
    // mutex_ to look at the double would otherwise deadlock.
    if (on_stop) {
      on_stop();  // e.g. what the browser link had handed over by now
    }
  }
  void video_region(std::optional<Region> r) override {
    std::lock_guard lock(mutex_);
    regions.push_back(r);
  }
  void audio(bool on) override {
    std::lock_guard lock(mutex_);
    audio_calls.push_back(on);
  }
  void data_channel(browser::DataChannel c) override {
    std::lock_guard lock(mutex_);
    channel = std::move(c);
  }
  bool relayed() override { return relayed_media; }

  std::mutex mutex_;
  std::vector<std::string> offers;
  int stops = 0;
  std::function<void()> on_stop;
  std::vector<std::optional<Region>> regions;
  std::vector<bool> audio_calls;
  std::string answer = "v=0\r\ns=answer\r\n";
  std::optional<browser::DataChannel> channel;
  bool relayed_media = false;

 private:
  Mode mode_;
  std::vector<async::OneShotSender<OfferReply>> parked_;
};

// One JSON object per event, e.g. {"event":"ended","reason":"client_left"}.
inline std::string event_json(const Event& e) {
  // One overload per kind of event, picked by std::visit; a kind without one fails to compile.
  struct V {
    std::string operator()(const Event::Paired& p) const {
      json::Writer w;
      w.begin_object()
          .key("event")
          .string("paired")
          .key("name")
          .string(p.name)
          .key("os")
          .string(p.os)
          .key("ip")
          .string(p.ip.to_string())
          .key("codec")
          .string(p.codec.name())
          .key("kind")
          .string(protocol::json_name(p.kind))
          .end_object();
      return w.take();
    }
    std::string operator()(const Event::StateChanged& s) const {
      std::string name(session::debug_name(s.state));
      for (auto& c : name) {
        // tolower() is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // Doubled braces are fmt's way to write a literal one: a state named "Live" would give
      // {"event":"state","state":"live"}.
      return fmt::format(R"({{"event":"state","state":"{}"}})", name);
    }
    std::string operator()(const Event::Held&) const { return R"({"event":"held"})"; }
    std::string operator()(const Event::Resumed&) const { return R"({"event":"resumed"})"; }
    std::string operator()(const Event::Ended& x) const {
      return fmt::format(R"({{"event":"ended","reason":"{}"}})", session::name(x.end));
    }
    std::string operator()(const Event::CodeReplaced&) const {
      return R"({"event":"code_replaced"})";
    }
  };
  return std::visit(V{}, e.value);
}

class EventRecorder {
 public:
  // The sink keeps a bare pointer to this recorder, so the recorder must outlive whatever holds
  // the sink.
  EventSink sink() {
    return [this](Event e) {
      std::lock_guard lock(mutex_);
      lines_.push_back(event_json(e));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A room with a fresh six-digit code that takes VP8.
inline std::shared_ptr<Shared> vp8_room(session::Timeouts timeouts = {}) {
  return std::make_shared<Shared>(
      pairing::code::CodeRotator({6, 180, 30}, base::SystemClock::instance().now()), timeouts,
      std::vector<media_types::codec::VideoCodec>{media_types::codec::VideoCodec::Vp8});
}

}  // namespace control::server::testing
