#include "server/media/thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "codec/decoders.hpp"
#include "convert/picture.hpp"

namespace server::media {
namespace {

using namespace std::chrono_literals;
using transport::recv::RecvEvent;
using ChannelKind = control::server::browser::ChannelKind;

// Bounds how long a command waits while a session is being received.
constexpr base::Duration kPoll = 50ms;
constexpr base::Duration kStatsPeriod = 10s;

transport::rtc::IpAddr to_ip(const IpAddress& a) {
  transport::rtc::IpAddr ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return transport::rtc::IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  ip.v6 = true;
  const auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

double ms_between(base::WallTime later, base::WallTime earlier) {
  return std::chrono::duration<double, std::milli>(later - earlier).count();
}

// Until a command, the channel's close or the stop; `wake` rings for each.
async::Task<void> next_command(async::Receiver<Cmd>& commands, async::WakeSignal& wake,
                               std::stop_token stop, std::optional<Cmd>& out) {
  while (!stop.stop_requested()) {
    out = commands.try_receive();
    if (out || commands.closed()) {
      co_return;
    }
    co_await wake.wait();
  }
}

}  // namespace

std::optional<Cmd> wait_command(async::Receiver<Cmd>& commands, std::stop_token stop) {
  // A command already waiting needs no event loop.
  if (auto cmd = commands.try_receive()) {
    return cmd;
  }
  auto wake = async::WakeSignal::create();
  commands.listen(wake);
  // Called on the stopping thread, or here at once when the stop came first.
  std::stop_callback on_stop(stop, [&wake] { wake->notify(); });
  // This thread has no executor of its own: a private loop blocks it until the
  // coroutine ends, so no wait is left parked on the loop when it goes.
  boost::asio::io_context io;
  std::optional<Cmd> out;
  boost::asio::co_spawn(io, next_command(commands, *wake, stop, out), [](std::exception_ptr) {});
  io.run();
  return out;
}

Thread::Thread(transport::recv::Receiver receiver, playout::Playout playout, Shared shared,
               ThreadDeps deps)
    : receiver_(std::move(receiver)),
      playout_(std::move(playout)),
      shared_(std::move(shared)),
      deps_(std::move(deps)) {
  if (!deps_.create_decoder) {
    deps_.create_decoder = codec::create_decoder;
  }
  if (!deps_.convert) {
    deps_.convert = [](const media_types::Picture& p,
                       std::span<std::uint8_t> out) -> std::expected<void, Error> {
      if (auto r = convert::picture_to_bgra(p, out); !r) {
        return std::unexpected(Error{Error::Kind::Convert, r.error().detail});
      }
      return {};
    };
  }
}

void Thread::run(async::Receiver<Cmd>& commands, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (has_session()) {
      receive(commands);
      continue;
    }
    auto cmd = wait_command(commands, stop);
    if (cmd) {
      command(std::move(*cmd));
    } else if (!stop.stop_requested()) {
      return;  // every sender is gone
    }
  }
  end();  // as a Stop would: the session's last period said, what it held released
}

void Thread::receive(async::Receiver<Cmd>& commands) {
  // Commands first, so a Stop or a new offer wins over media already waiting.
  while (auto cmd = commands.try_receive()) {
    command(std::move(*cmd));
  }
  send_channel_texts();
  events_.clear();
  auto polled = receiver_.poll(kPoll, events_);
  if (!polled) {
    base::log("media", polled.error().text());
    end();  // an error ends this session, not the thread
    return;
  }
  // Control asks from its own thread; the atomic spares it a lock on the receiver.
  shared_.relayed->store(receiver_.relayed());
  for (auto& e : events_) {
    handle(std::move(e));
  }
  events_.clear();
  maybe_print_stats();
}

void Thread::send_channel_texts() {
  if (!data_channel_) {
    return;
  }
  // Texts are best effort: one sent while the channel isn't open is dropped.
  while (auto text = data_channel_->outgoing.try_receive()) {
    (void)receiver_.channel_send(*text);
  }
}

void Thread::command(Cmd cmd) {
  struct Visitor {
    Thread& t;
    void operator()(Cmd::Offer& o) { t.offer(o); }
    void operator()(Cmd::VideoRegion& r) { t.video_region(r.region); }
    void operator()(Cmd::Audio& a) { t.set_audio(a.on); }
    void operator()(Cmd::DataChannel& d) { t.data_channel_ = std::move(d.channel); }
    void operator()(Cmd::Stop&) { t.end(); }
  };
  std::visit(Visitor{*this}, cmd.value);
}

void Thread::offer(Cmd::Offer& o) {
  auto started = receiver_.start(o.sdp, to_ip(o.local_ip), o.codecs);
  if (!started) {
    const std::string text = started.error().text();
    base::log("media", fmt::format("offer refused: {}", text));
    o.reply.send(std::unexpected(control::Error{control::Error::Kind::MediaRefused, text}));
    return;
  }
  auto& [answer, codec] = *started;
  // One decoder for the main track and one for the video region; further tracks are ignored.
  const std::size_t n = std::clamp<std::size_t>(receiver_.video_tracks(), 1, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    decoders_[i].reset();
    if (i >= n) {
      continue;
    }
    auto d = deps_.create_decoder(codec);
    if (!d) {
      end();  // the receiver has already started: a refused offer leaves no session behind
      const std::string text = d.error().display();
      base::log("media", fmt::format("offer refused: {}", text));
      o.reply.send(std::unexpected(control::Error{control::Error::Kind::MediaRefused, text}));
      return;
    }
    decoders_[i] = std::move(*d);
  }
  // Nothing of the previous presenter (region, frames, timing, mute) carries over.
  shared_.latest->set_rect(std::nullopt);
  playout_.clear();
  schedule_.reset();
  audio_on_ = true;
  if (player_) {
    player_->clear();
  }
  const bool with_audio = receiver_.session()->audio_mid.has_value();
  base::log("media", fmt::format("receiving {} on {}:{}{}{}", codec.name(), o.local_ip.to_string(),
                                 receiver_.port(), n == 2 ? " (main and video-region tracks)" : "",
                                 with_audio ? " with audio" : ""));
  reset_stats();
  o.reply.send(std::move(answer));
}

void Thread::video_region(std::optional<Region> region) {
  if (!shared_.latest->set_rect(region)) {
    return;
  }
  if (region) {
    base::log("media", fmt::format("video region {}x{} at ({}, {})", region->width, region->height,
                                   region->x, region->y));
  } else {
    base::log("media", "video region off");
  }
  (*shared_.notify)();
}

void Thread::set_audio(bool on) {
  audio_on_ = on;
  base::log("media", fmt::format("presenter audio {}", on ? "on" : "off"));
  if (!on && player_) {
    player_->clear();
  }
}

void Thread::end() {
  // Texts handed over before the stop, such as a browser's Bye, still go out
  // on the data channel, which goes with the session.
  send_channel_texts();
  // The session's last period, however short, is said with the figures it has.
  if (const base::Instant now = deps_.clock->now();
      has_session() && stats_since_ && now > *stats_since_) {
    print_stats(now);
  }
  stats_since_.reset();
  decoders_[0].reset();
  decoders_[1].reset();
  data_channel_.reset();
  player_.reset();
  // A Stop without a session still drops what earlier commands left.
  if (!has_session()) {
    return;
  }
  receiver_.stop();
  playout_.clear();
  shared_.latest->clear();
  (*shared_.notify)();
}

void Thread::handle(RecvEvent event) {
  struct Visitor {
    Thread& t;
    void operator()(RecvEvent::Connected&) { base::log("media", "connected"); }
    void operator()(RecvEvent::Disconnected&) { base::log("media", "connection lost"); }
    void operator()(RecvEvent::Video& v) { t.video(v); }
    void operator()(RecvEvent::Audio& a) { t.audio(a); }
    void operator()(RecvEvent::ChannelOpen&) { t.channel_event(ChannelKind::Opened); }
    void operator()(RecvEvent::ChannelText& m) {
      t.channel_event(ChannelKind::Text, std::move(m.text));
    }
    void operator()(RecvEvent::ChannelClosed&) { t.channel_event(ChannelKind::Closed); }
  };
  std::visit(Visitor{*this}, event.value);
}

void Thread::channel_event(ChannelKind kind, std::string text) {
  // The media thread never waits on control; a full queue drops the event.
  if (data_channel_) {
    (void)data_channel_->events.try_send(control::server::browser::ChannelEvent{kind, text});
  }
}

void Thread::audio(const RecvEvent::Audio& a) {
  if (!audio_on_) {
    return;
  }
  if (!player_) {
    audio::PlayerDeps pd{deps_.clock, deps_.open_audio, deps_.audio_thread};
    auto p = audio::Player::create(shared_.volume, std::move(pd));
    if (!p) {
      base::log("media", fmt::format("can't play audio: {}", p.error().text()));
      audio_on_ = false;  // one line per session, not one per packet
      return;
    }
    player_ = std::move(*p);
  }
  player_->handle(*a.data, a.rtp_time, a.capture);
}

void Thread::video(const RecvEvent::Video& v) {
  const base::Instant t0 = deps_.clock->now();
  if (v.track > 1 || !decoders_[v.track]) {
    return;
  }
  auto decoded = decoders_[v.track]->decode(*v.data);
  if (!decoded) {
    base::log("media",
              fmt::format("decode error (track {}): {}", v.track, decoded.error().display()));
    // Later frames refer to the broken one, so the picture heals only at a keyframe.
    receiver_.need_keyframe(v.track);
    return;
  }
  if (!*decoded) {
    return;  // the decoder is still filling its pipeline or waiting for a keyframe
  }
  const media_types::Picture& pic = **decoded;
  const Size size{pic.width, pic.height};
  // The first frame of a session has no earlier size to differ from.
  const Track track = track_of(v.track);
  if (track == Track::Main && size != period_.main_size && period_.main_size != Size{0, 0}) {
    base::log("media", fmt::format("frame size now {}x{}", pic.width, pic.height));
  }
  auto& buffer = buffers_[v.track];
  buffer.resize(std::size_t(pic.width) * pic.height * 4);
  if (auto c = deps_.convert(pic, buffer); !c) {
    base::log("media", c.error().text());
    return;
  }
  const base::Instant due =
      schedule_.due(track, v.capture, deps_.clock->now(), deps_.clock->wall());
  playout_.push(track, buffer, due, pic.width, pic.height);
  period_.decode_total += deps_.clock->now() - t0;
  if (track == Track::Region) {
    ++period_.region_frames;
    period_.region_size = size;
    return;
  }
  ++period_.main_frames;
  period_.main_size = size;
  if (v.capture) {
    period_.capture_delays.push_back(ms_between(deps_.clock->wall(), *v.capture));
  }
}

void Thread::reset_stats() {
  period_ = Period{};
  stats_since_ = deps_.clock->now();
}

void Thread::maybe_print_stats() {
  const base::Instant now = deps_.clock->now();
  if (stats_since_ && now - *stats_since_ >= kStatsPeriod) {
    print_stats(now);
  }
}

void Thread::print_stats(base::Instant now) {
  Period p = std::move(period_);
  p.elapsed_s = std::chrono::duration<double>(now - *stats_since_).count();
  p.counters = receiver_.take_counters();
  p.late = schedule_.take_late();
  p.delay_ms = schedule_.delay_ms();
  p.dropped = playout_.take_dropped();
  std::optional<AudioPeriod> a;
  if (player_) {
    a = AudioPeriod{player_->take_stats(), player_->target_ms()};
  }
  const Size main_size = p.main_size;
  base::log(kStatsComponent, stats_text(std::move(p), std::move(a)));
  period_ = Period{};
  period_.main_size = main_size;  // a size change across periods is still seen
  stats_since_ = now;
}

}  // namespace server::media
