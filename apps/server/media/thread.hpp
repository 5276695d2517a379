#pragma once
// The thread "media": runs the handle's commands, drives the WebRTC receiver,
// decodes, converts and schedules each video frame for the playout thread,
// plays the audio, bridges the data channel and prints the statistics line.
//
// Driving it: run() loops until its stop is requested or the command channel
// closes with no session. Without a session it blocks on the next command (or
// the stop); with one it takes every waiting command, sends the data channel's
// texts, polls the receiver for at most 50 ms and handles what arrived. A stop
// ends the session as a Stop command does. Tests call command() and handle()
// on their own thread instead.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "base/clock.hpp"
#include "media_types/decoder.hpp"
#include "server/audio/player.hpp"
#include "server/media/cmd.hpp"
#include "server/media/error.hpp"
#include "server/media/latest.hpp"
#include "server/media/notifier.hpp"
#include "server/media/stats.hpp"
#include "server/playout/playout.hpp"
#include "server/playout/schedule.hpp"
#include "transport/receiver.hpp"

namespace server::media {

using DecoderPtr = std::unique_ptr<media_types::VideoDecoder>;
using CreateDecoder = std::function<std::expected<DecoderPtr, media_types::CodecError>(VideoCodec)>;
// Picture to BGRA in a buffer of width * height * 4 bytes; a Convert error
// when the converter refuses.
using ConvertPicture =
    std::function<std::expected<void, Error>(const media_types::Picture&, std::span<std::uint8_t>)>;

// Unset members take the real ones: codec::create_decoder and
// convert::picture_to_bgra.
struct ThreadDeps {
  const base::Clock* clock = &base::SystemClock::instance();
  CreateDecoder create_decoder;
  ConvertPicture convert;
  audio::Opener open_audio = audio::open;
  // The audio output's worker thread; empty: std::thread.
  audio::StartThread audio_thread;
};

// What the media thread shares with the handle, the playout and the window.
struct Shared {
  std::shared_ptr<Latest> latest;
  std::shared_ptr<Notifier> notify;
  std::shared_ptr<const audio::Volume> volume;
  std::shared_ptr<std::atomic<bool>> relayed;
};

class Thread {
 public:
  Thread(transport::recv::Receiver receiver, playout::Playout playout, Shared shared,
         ThreadDeps deps);

  // The thread's whole life: until `stop` is requested, or every sender is
  // gone while no session runs.
  void run(async::Receiver<Cmd>& commands, std::stop_token stop);

  void command(Cmd cmd);
  // Sends the data channel's waiting texts, then ends the media session and
  // releases what belongs to it.
  void end();
  // One receiver event.
  void handle(transport::recv::RecvEvent event);
  // Prints the statistics line once 10 s have passed since the last one.
  // The period still running when the session ends is printed by end().
  void maybe_print_stats();

  bool has_session() const { return receiver_.session().has_value(); }
  bool audio_on() const { return audio_on_; }
  transport::recv::Receiver& receiver() { return receiver_; }

 private:
  void offer(Cmd::Offer& o);
  void video_region(std::optional<Region> region);
  void set_audio(bool on);
  void video(const transport::recv::RecvEvent::Video& v);
  void audio(const transport::recv::RecvEvent::Audio& a);
  void channel_event(control::server::browser::ChannelKind kind, std::string text = {});
  void send_channel_texts();
  // One turn with a session: waiting commands, data-channel texts, one poll.
  void receive(async::Receiver<Cmd>& commands);
  void reset_stats();
  void print_stats(base::Instant now);

  transport::recv::Receiver receiver_;
  std::array<std::vector<std::uint8_t>, 2> buffers_;
  playout::Playout playout_;
  Shared shared_;
  ThreadDeps deps_;
  std::array<DecoderPtr, 2> decoders_;
  std::optional<control::server::browser::DataChannel> data_channel_;
  std::unique_ptr<audio::Player> player_;
  playout::Schedule schedule_;
  bool audio_on_ = true;
  // Start of the running statistics period; none without a session.
  std::optional<base::Instant> stats_since_;
  Period period_;
  std::vector<transport::recv::RecvEvent> events_;
};

// Waits for the next command on a plain thread; none once the channel closed
// or `stop` was requested.
std::optional<Cmd> wait_command(async::Receiver<Cmd>& commands, std::stop_token stop);

}  // namespace server::media
