#pragma once
// Test doubles for the media thread: a video decoder and a converter that need
// no real stream, an audio output that opens nothing, and offers to answer.
#include <memory>
#include <string>
#include <vector>

#include "media_types/decoder.hpp"
#include "server/audio/output.hpp"
#include "server/media/thread.hpp"

namespace server::media::testing {

// Frame bytes {w, h}: a w*2 by h*2 picture. {0}: no picture. Empty: an error.
class FakeDecoder final : public media_types::VideoDecoder {
 public:
  explicit FakeDecoder(VideoCodec c) : codec_(c) {}
  std::string debug() const override { return "FakeDecoder"; }
  VideoCodec codec() const override { return codec_; }
  std::expected<std::optional<media_types::Picture>, media_types::CodecError> decode(
      std::span<const std::uint8_t> frame) override {
    if (frame.empty()) {
      return std::unexpected(media_types::CodecError{
          media_types::CodecError::Backend{codec_, "decode", "empty frame"}});
    }
    if (frame[0] == 0) {
      return std::nullopt;
    }
    const std::uint32_t w = frame[0] * 2u, h = frame.size() > 1 ? frame[1] * 2u : 2u;
    planes_.assign(std::size_t(w) * h * 2, 0x80);
    media_types::I420 p{planes_, planes_, planes_, w, w / 2};
    return media_types::Picture{p, w, h, {}};
  }

 private:
  VideoCodec codec_;
  std::vector<std::uint8_t> planes_;
};

// Counts decoders made; fails for a codec listed in `failing`.
struct DecoderMaker {
  std::shared_ptr<int> made = std::make_shared<int>(0);
  std::optional<VideoCodec> failing;

  CreateDecoder factory() const {
    return [made = made,
            failing = failing](VideoCodec c) -> std::expected<DecoderPtr, media_types::CodecError> {
      if (failing == c) {
        return std::unexpected(media_types::CodecError{
            media_types::CodecError::Backend{c, "dec_init", "out of memory"}});
      }
      ++*made;
      return std::make_unique<FakeDecoder>(c);
    };
  }
};

// Fills the picture with its width; a 508-pixel-wide one fails.
inline ConvertPicture fake_convert() {
  using Converted = std::expected<void, Error>;
  return [](const media_types::Picture& p, std::span<std::uint8_t> out) -> Converted {
    if (p.width == 508) {
      return std::unexpected(Error{Error::Kind::Convert, "too wide"});
    }
    std::fill(out.begin(), out.end(), std::uint8_t(p.width));
    return {};
  };
}

class SilentOutput final : public audio::Output {
 public:
  bool lost() const override { return false; }
};

inline audio::Opener silent_output() {
  return [](std::shared_ptr<audio::Out>) -> std::expected<audio::Opened, audio::Error> {
    return audio::Opened{std::make_unique<SilentOutput>(), "Test (2 ch, 48000 Hz)"};
  };
}

inline const char* kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
    "67:89";

// An offer with `videos` video sections of the given codecs, and audio.
inline std::string offer(int videos, bool audio, const std::string& codec = "VP8") {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  const int sections = videos + (audio ? 1 : 0);
  for (int i = 0; i < sections; ++i) {
    s += " " + std::to_string(i);
  }
  s += "\r\n";
  for (int i = 0; i < sections; ++i) {
    const bool is_audio = i == videos;
    s += is_audio ? "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    s += "c=IN IP4 127.0.0.1\r\na=ice-ufrag:theU\r\na=ice-pwd:thepasswordthepassword12\r\n";
    s += std::string("a=fingerprint:sha-256 ") + kFingerprint + "\r\n";
    s += "a=setup:actpass\r\na=mid:" + std::to_string(i) + "\r\na=sendonly\r\na=rtcp-mux\r\n";
    s += is_audio ? "a=rtpmap:111 opus/48000/2\r\n" : "a=rtpmap:96 " + codec + "/90000\r\n";
    s += "a=ssrc:" + std::to_string(1000 + i) + " cname:x\r\n";
  }
  return s;
}

}  // namespace server::media::testing
