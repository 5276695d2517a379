// Feeds the media session a script of RTP and RTCP packets, clock steps and
// keyframe requests taken from the input, and runs the parsers on every piece.
// Record: kind (1 byte), length (2 bytes), bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/rtp/depacketizer.hpp"
#include "transport/rtp/packet.hpp"
#include "transport/rtp/rtcp.hpp"
#include "transport/rtp/session.hpp"

using namespace transport::rtp;

namespace {

// Sections "0" and "2" share one extension map but differ in their lists: "0" starts with 0x1111
// and 0x2222 filled in, "2" with nothing.
Config make_config() {
  ExtensionIds ids;
  ids.mid = 9;
  ids.transport_cc = 4;
  ids.abs_capture_time = 13;
  ids.rid = 10;
  ids.repaired_rid = 11;
  ExtensionIds audio_ids;  // another map, ids reused for other extensions
  audio_ids.mid = 9;
  audio_ids.transport_cc = 13;
  Config c;
  c.sections.push_back(Section{"0", false, ids, {0x1111}, {{0x1111, 0x2222}}});
  c.sections.push_back(Section{"1", true, audio_ids, {}, {}});
  c.sections.push_back(Section{"2", false, ids, {}, {}});
  c.video = {VideoPayload{96, 97, media_types::codec::VideoCodec::Vp8},
             VideoPayload{102, 103, media_types::codec::VideoCodec::H264}};
  c.opus_pt = 111;
  c.local_ssrc = 1;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Session and clock start afresh for each input, so a run depends on its bytes alone.
  Session session(make_config());
  base::Instant now{};
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::uint8_t> scratch;
  while (in.size() >= 3) {
    const std::uint8_t kind = in[0];
    // The length is big-endian and cut to what is left: 01 00 asks for 256 bytes, but with 10
    // left, header included, the piece gets 7. The loop's test for 3 bytes keeps the subtraction
    // from wrapping.
    const std::size_t len = std::min<std::size_t>((std::size_t{in[1]} << 8) | in[2], in.size() - 3);
    const auto piece = in.subspan(3, len);
    in = in.subspan(3 + len);

    if (const auto h = parse_rtp(piece)) {
      (void)read_extensions(*h, make_config().sections[0].ext);
      (void)find_extension(*h, 1);
      // A new depacketizer per piece, so no state carries over between records here.
      H264Depacketizer d;
      scratch.clear();
      (void)d.append(h->payload, scratch);
      scratch.clear();
      (void)vp8_append(h->payload, scratch);
    }
    for_each_sender_report(piece, [](const SenderReport&) {});

    switch (kind % 4) {
      case 0:
        session.on_rtp(piece, now);
        break;
      case 1:
        session.on_rtcp(piece, now);
        break;
      case 2:
        // The cut length sets the step: 1000 bytes move the clock 97 ms.
        now += std::chrono::microseconds(std::size_t{len} * 97);
        break;
      case 3:
        (void)session.request_keyframe(len % 2 ? "0" : "2");
        break;
    }
    while (session.poll_media()) {}
    if (session.next_timeout() <= now) {
      session.handle_timeout(now);
    }
    // The bound ends the pass even if the session keeps producing packets.
    for (int i = 0; i < 64 && session.poll_rtcp(now); ++i) {}
  }
  return 0;
}
