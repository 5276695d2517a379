// Packet loss between a real sender and our receiver, injected by a loopback
// UDP proxy: single losses come back through NACK and RTX; a burst past what
// the holdback can wait for counts as lost and brings a keyframe request.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/ports.hpp"
#include "e2e_support.hpp"
#include "transport/rtc/stun.hpp"
#include "transport/socket.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using media_types::codec::VideoCodec;

constexpr const char* kPython = "/usr/bin/python3";

// Sender-facing socket `outer`, receiver-facing socket `inner`.
class LossyProxy {
 public:
  explicit LossyProxy(std::uint16_t receiver_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(inner_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
  }
  // Where the sender is told to send.
  std::uint16_t port() const { return outer_port_.number(); }
  // Video payload types to act on.
  void set_payloads(std::uint8_t media, std::uint8_t rtx) { media_ = media, rtx_ = rtx; }
  // Drop one media packet of every `n` (0: none).
  void drop_every(int n) { every_ = n; }
  // Drop each media packet with chance 1 in `n` (0: none), from a fixed seed,
  // for the next `window` only, once `after_frames` frames have passed.
  void drop_random(int n, std::chrono::milliseconds window = std::chrono::hours(1),
                   int after_frames = 0) {
    std::lock_guard lock(mutex_);
    random_until_ = std::chrono::steady_clock::now() + window;
    random_after_frames_ = after_frames;
    one_in_ = n;
  }
  // Once a check with USE-CANDIDATE has passed, keep every later STUN
  // message of the sender from the receiver and answer it in the receiver's
  // name (`pwd`: its ICE password): the sender stays content, the receiver
  // hears no more checks.
  void take_checks_after_nomination(std::string pwd) {
    pwd_ = std::move(pwd);
    drop_checks_ = true;
  }
  int checks_dropped() const { return checks_dropped_; }
  // Drop every media packet for the next `d`, and the retransmissions of them.
  void blackout(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    blackout_until_ = std::chrono::steady_clock::now() + d;
  }
  int dropped() const { return dropped_; }
  // Datagrams the proxy's own sockets had no room for: no test drops them.
  std::uint32_t overflowed() const { return overflowed(outer_) + overflowed(inner_); }
  // While a dropped media packet waits for its retransmission, later media
  // packets wait in the proxy too: the repair then never races the holdback's
  // three frames, however slowly a loaded machine runs sender or receiver.
  // Nothing more is dropped until the repair has passed: the delay the hold
  // adds then never grows past one repair's round trip, and each repair is
  // asked for while the sender still keeps the packet.
  void repair_before_more() { hold_ = true; }
  // Repairs that never came, released after a few seconds so nothing stalls.
  int repairs_waited_out() const { return waited_out_; }
  // The longest a media packet waited in the proxy for a repair.
  std::chrono::milliseconds longest_hold() const { return longest_hold_.load(); }
  // The RTP timestamp of the first frame the random drops could touch, and
  // the frames sent from it on (dropped packets included).
  std::optional<std::uint32_t> drops_from() const {
    const auto t = drops_from_.load();
    return t < 0 ? std::nullopt : std::optional<std::uint32_t>(std::uint32_t(t));
  }
  int frames_since_drops() const { return frames_since_drops_; }

 private:
  // Buffers as large as the receiver's: the proxy stands for the network and
  // must lose only what the test tells it to, however late a loaded machine
  // runs its thread.
  static transport::Socket bound(std::uint16_t port) {
    auto s = transport::media_socket({transport::rtc::IpAddr::v4(127, 0, 0, 1), port});
    EXPECT_TRUE(s) << "proxy socket: " << s.error().message();
    return s ? std::move(*s) : transport::Socket();
  }
  static std::uint32_t overflowed(int fd) {
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len);
    return mem[SK_MEMINFO_DROPS];
  }
  // The payload type of an RTP packet; none for anything else.
  static std::optional<std::uint8_t> rtp_pt(const std::uint8_t* p, ssize_t n) {
    if (n < 12 || p[0] < 128 || p[0] > 191 || (p[1] >= 192 && p[1] <= 223)) {
      return std::nullopt;
    }
    return std::uint8_t(p[1] & 0x7F);
  }
  // What tells a packet's retransmission apart while its payload is
  // encrypted: the RTP timestamp it keeps, and about its size (two bytes more
  // for the original sequence number, give or take header extensions; the
  // marker is not kept). Chromium also resends recent packets as bandwidth
  // probes; these rarely match both.
  struct Awaited {
    std::uint32_t timestamp;
    ssize_t size;
    bool matches(const Awaited& rtx) const {
      return rtx.timestamp == timestamp && rtx.size >= size - 16 && rtx.size <= size + 16;
    }
  };
  static std::uint32_t rtp_timestamp(const std::uint8_t* p) {
    return std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
  }
  static Awaited awaited(const std::uint8_t* p, ssize_t n, ssize_t extra = 0) {
    return {rtp_timestamp(p), n + extra};
  }
  void forward_in(const std::uint8_t* p, ssize_t n) {
    const auto pt = rtp_pt(p, n);
    // The packet after the drop goes through, or the receiver would never see the gap.
    if (pt == media_ && awaited_ && !show_gap_) {
      held_.emplace_back(p, p + n);
      return;
    }
    ::send(inner_, p, std::size_t(n), 0);
    if (pt == media_) {
      show_gap_ = false;
    }
    if (pt == rtx_ && awaited_ && awaited_->matches(awaited(p, n))) {
      release_held();
    }
  }
  void release_held() {
    awaited_.reset();
    for (const auto& packet : held_) {
      ::send(inner_, packet.data(), packet.size(), 0);
    }
    held_.clear();
    const auto held_for = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - held_since_);
    longest_hold_ = std::max(longest_hold_.load(), held_for);
  }
  bool drop(const std::uint8_t* p, ssize_t n) {
    if (p[0] <= 3 && drop_checks_) {
      if (nominated_) {
        ++checks_dropped_;
        return true;
      }
      nominated_ = nominates(p, n);
      return false;
    }
    const auto rtp = rtp_pt(p, n);
    if (!rtp) {
      return false;
    }
    const std::uint8_t pt = *rtp;
    bool random_on = false;
    {
      // The payload is encrypted, so retransmissions cannot be told apart by
      // what they carry: all of them are dropped a while past the blackout.
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (pt == media_ && now < blackout_until_) {
        return true;
      }
      if (pt == rtx_ && now < blackout_until_ + std::chrono::seconds(1)) {
        return true;
      }
      random_on = now < random_until_ && frames_seen_ >= random_after_frames_;
    }
    if (pt != media_) {
      return false;
    }
    if (random_on && drops_from_ < 0) {
      drops_from_ = rtp_timestamp(p);
    }
    if (p[1] & 0x80) {
      ++frames_seen_;  // a frame's last packet
      frames_since_drops_ += drops_from_ >= 0;
    }
    if (one_in_ > 0) {
      const bool hit = random_on && std::uniform_int_distribution<int>(1, one_in_)(rng_) == 1;
      return hit && !awaited_;
    }
    if (every_ <= 0) {
      return false;
    }
    return ++count_ % every_ == 0;
  }
  // A STUN binding request that carries USE-CANDIDATE (RFC 8445 7.1.1).
  static bool nominates(const std::uint8_t* p, ssize_t n) {
    if (n < 20 || p[0] != 0x00 || p[1] != 0x01) {
      return false;
    }
    for (ssize_t at = 20; at + 4 <= n;) {
      const int type = (p[at] << 8) | p[at + 1], len = (p[at + 2] << 8) | p[at + 3];
      if (type == 0x0025) {
        return true;
      }
      at += 4 + ((len + 3) & ~3);
    }
    return false;
  }
  void answer_check(std::span<const std::uint8_t> bytes, const sockaddr_in& from) {
    namespace stun = transport::rtc::stun;
    if (!drop_checks_ || bytes[0] > 3) {
      return;
    }
    auto m = stun::parse(bytes);
    auto addr = transport::rtc::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from),
                                                          sizeof from);
    if (!m || m->type != stun::kBindingRequest || !addr) {
      return;
    }
    const auto response = stun::binding_success(m->transaction, *addr, pwd_);
    ::sendto(outer_, response.data(), response.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             sizeof from);
  }
  void run() {
    sockaddr_in sender{};
    bool have_sender = false;
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd fds[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
      if (awaited_ && std::chrono::steady_clock::now() - held_since_ > 5s) {
        ++waited_out_;
        release_held();
      }
      if (::poll(fds, 2, 20) <= 0) {
        continue;
      }
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof sender;
        ssize_t n =
            ::recvfrom(outer_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
        have_sender = n >= 0;
        if (n > 0 && drop(buf, n)) {
          ++dropped_;
          if (hold_ && rtp_pt(buf, n) == media_) {
            awaited_ = awaited(buf, n, 2);
            show_gap_ = true;
            held_since_ = std::chrono::steady_clock::now();
          }
          answer_check(std::span<const std::uint8_t>(buf, std::size_t(n)), sender);
        } else if (n > 0) {
          forward_in(buf, n);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(inner_, buf, sizeof buf, 0);
        if (n > 0 && have_sender) {
          ::sendto(outer_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&sender),
                   sizeof sender);
        }
      }
    }
  }

  // The inner socket only talks to the receiver in this process.
  base::testing::ReservedPort outer_port_ = base::testing::reserve_port();
  transport::Socket outer_socket_ = bound(outer_port_.number()), inner_socket_ = bound(0);
  int outer_ = outer_socket_.fd(), inner_ = inner_socket_.fd();
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> every_{0}, one_in_{0}, dropped_{0}, checks_dropped_{0};
  std::atomic<bool> drop_checks_{false}, nominated_{false}, hold_{false};
  std::atomic<int> waited_out_{0};
  std::atomic<std::chrono::milliseconds> longest_hold_{};
  // Proxy thread only: the repair awaited, whether its gap still waits for
  // the packet after it, and the media held meanwhile.
  std::optional<Awaited> awaited_;
  bool show_gap_ = false;
  std::vector<std::vector<std::uint8_t>> held_;
  std::chrono::steady_clock::time_point held_since_{};
  std::string pwd_;
  int count_ = 0;
  std::mt19937 rng_{7};
  std::atomic<std::uint8_t> media_{255}, rtx_{255};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point blackout_until_{};
  std::chrono::steady_clock::time_point random_until_{};
  int random_after_frames_ = 0;
  int frames_seen_ = 0;
  std::atomic<std::int64_t> drops_from_{-1};
  std::atomic<int> frames_since_drops_{0};
};

// Our answer, with the proxy's port where the sender is told to send.
std::string via_proxy(const std::string& answer, std::uint16_t ours, std::uint16_t proxy) {
  std::istringstream in(answer);
  std::string out, line;
  const std::string from = " " + std::to_string(ours) + " ", to = " " + std::to_string(proxy) + " ";
  while (std::getline(in, line)) {
    if (line.rfind("m=", 0) == 0 || line.rfind("a=candidate:", 0) == 0) {
      if (auto at = line.find(from); at != std::string::npos) {
        line.replace(at, from.size(), to);
      }
    }
    out += line + "\n";
  }
  return out;
}

std::uint8_t first_video_pt(const std::string& answer) {
  auto at = answer.find("m=video ");
  std::istringstream in(answer.substr(at));
  std::string m, port, proto;
  int pt = 0;
  in >> m >> port >> proto >> pt;
  return std::uint8_t(pt);
}

TEST(E2eMediaLoss, NackRecoversSingleLossesAndABurstCostsAKeyframe) {
  if (!have_program(kPython)) {
    GTEST_SKIP() << "no " << kPython;
  }
  auto receiver =
      Receiver::bind_on(transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(0, 0, 0, 0), 0});
  ASSERT_TRUE(receiver);
  LossyProxy proxy(receiver->port());
  PeerProcess peer({kPython, source_dir() + "/tests/e2e_media/peers/aiortc_sender.py", "--codec",
                    "vp8", "--secs", "12", "--no-audio"},
                   log_path("aiortc_loss"));
  auto offer = peer.read(20s);
  ASSERT_TRUE(offer && offer->contains("offer"));
  const VideoCodec accepted[] = {VideoCodec::Vp8};
  auto started = receiver->start((*offer)["offer"].get<std::string>(),
                                 transport::rtc::IpAddr::v4(127, 0, 0, 1), accepted);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(receiver->session()->rtx_pt);
  proxy.set_payloads(first_video_pt(started->first), *receiver->session()->rtx_pt);
  peer.write({{"answer", via_proxy(started->first, receiver->port(), proxy.port())}});

  Session run;
  pump(*receiver, peer, run, 10s, [](const Session& r) { return r.video(0).size() >= 15; });
  ASSERT_GE(run.video(0).size(), 15u);

  // Single losses: the sender resends them on its RTX stream.
  proxy.drop_every(15);
  pump(*receiver, peer, run, 3s, [](const Session& r) { return r.totals.retransmits_in >= 3; });
  proxy.drop_every(0);
  EXPECT_GT(proxy.dropped(), 0);
  EXPECT_GE(run.totals.retransmits_in, 3u);

  // A burst, retransmissions included: the frames after it are not contiguous.
  const auto lost_before = run.totals.lost, requests_before = run.totals.keyframe_requests;
  const std::size_t mark = run.events.size();
  proxy.blackout(300ms);
  pump(*receiver, peer, run, 5s, [&](const Session& r) {
    if (r.totals.lost == lost_before) {
      return false;
    }
    for (std::size_t i = mark; i < r.events.size(); ++i) {
      if (auto* v = std::get_if<RecvEvent::Video>(&r.events[i].value); v && v->keyframe) {
        return true;
      }
    }
    return false;
  });
  EXPECT_GT(run.totals.lost, lost_before);
  EXPECT_GT(run.totals.keyframe_requests, requests_before);
  EXPECT_GT(run.totals.skipped, 0u);
  bool keyframe = false;
  for (std::size_t i = mark; i < run.events.size(); ++i) {
    if (auto* v = std::get_if<RecvEvent::Video>(&run.events[i].value)) {
      keyframe = keyframe || v->keyframe;
    }
  }
  EXPECT_TRUE(keyframe) << "the track did not recover";

  pump(*receiver, peer, run, 15s, [](const Session& r) { return r.stats.has_value(); });
  ASSERT_TRUE(run.stats);
  std::printf("loss sender stats: %s\n", run.stats->dump().c_str());
  EXPECT_GE((*run.stats)["nack"].get<int>(), 1);
  EXPECT_GE((*run.stats)["retransmitted"].get<int>(), 1);
}

// Chromium checks consent every few seconds; here the proxy keeps every
// check after the one that nominated from the receiver (and answers it, or
// Chromium would stop sending). The receiver's clock runs ten times as fast as the
// wall so that a minute of media passes in a few seconds: the session stays
// connected on the media alone, and reports the loss 30 s after the sender
// has gone.
TEST(E2eMediaLoss, ChromiumWhoseChecksStopStaysConnectedWhileMediaFlows) {
  if (!have_chromium()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (npm ci in tests/peers)";
  }
  base::FakeClock clock;
  auto receiver = Receiver::bind_on(
      transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(0, 0, 0, 0), 0}, clock);
  ASSERT_TRUE(receiver);
  LossyProxy proxy(receiver->port());

  PeerProcess peer({"node", source_dir() + "/tests/e2e_media/peers/chromium_sender.js", "--codec",
                    "vp8", "--audio", "0", "--secs", "20"},
                   log_path("chromium_no_checks"));
  auto offer = peer.read(30s);
  ASSERT_TRUE(offer && offer->contains("offer"));
  const VideoCodec accepted[] = {VideoCodec::Vp8};
  auto started = receiver->start((*offer)["offer"].get<std::string>(),
                                 transport::rtc::IpAddr::v4(127, 0, 0, 1), accepted);
  ASSERT_TRUE(started) << started.error().text();
  proxy.set_payloads(first_video_pt(started->first), *receiver->session()->rtx_pt);
  const auto pwd_at = started->first.find("a=ice-pwd:") + 10;
  proxy.take_checks_after_nomination(
      started->first.substr(pwd_at, started->first.find('\r', pwd_at) - pwd_at));
  peer.write({{"answer", via_proxy(started->first, receiver->port(), proxy.port())}});

  Session run;
  pump(*receiver, peer, run, 20s, [](const Session& r) { return !r.video(0).empty(); });
  ASSERT_FALSE(run.video(0).empty());
  auto disconnects = [&] { return run.count<RecvEvent::Disconnected>(); };

  // A minute on the receiver's clock: 100 ms of it for every 10 ms of wall time.
  const std::size_t frames_before = run.video(0).size();
  for (int i = 0; i < 600; ++i) {
    pump(*receiver, peer, run, 10ms);
    clock.advance(100ms);
  }
  EXPECT_GT(proxy.checks_dropped(), 0) << "the sender never checked again";
  EXPECT_GT(run.video(0).size(), frames_before + 50) << "media kept flowing";
  EXPECT_EQ(disconnects(), 0u);

  // The sender goes: consent runs out 30 s (on our clock) after its last packet.
  pump(*receiver, peer, run, 20s, [](const Session& r) { return r.stats.has_value(); });
  peer.finish(10s);
  pump(*receiver, peer, run, 200ms);
  clock.advance(29s);
  pump(*receiver, peer, run, 20ms);
  EXPECT_EQ(disconnects(), 0u);
  clock.advance(1s);
  pump(*receiver, peer, run, 20ms);
  EXPECT_EQ(disconnects(), 1u);
}

// Asks the sender to keep its video at 2.5 to 3 Mbit/s from the start, so
// that it stays above 2 even on a machine that leaves its encoder short of time.
std::string with_bitrate(const std::string& answer, std::uint8_t pt) {
  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " VP8/90000\r\n";
  std::string out = answer;
  const auto at = out.find(rtpmap);
  if (at != std::string::npos) {
    out.insert(at + rtpmap.size(), "a=fmtp:" + std::to_string(pt) +
                                       " x-google-min-bitrate=2500;x-google-start-bitrate=2500;"
                                       "x-google-max-bitrate=3000\r\n");
  }
  return out;
}

// Chromium at 2 Mbit/s or more through random loss: every single loss is
// repaired by NACK and RTX, so nearly every frame sent is shown and no
// keyframe is asked for once frames flow. The proxy waits for each repair
// before it lets more media through, so the result doesn't hang on how fast
// the machine turns a request round.
TEST(E2eMediaLoss, ChromiumAtTwoMegabitsShowsNearlyEveryFrameThroughRandomLoss) {
  if (!have_chromium()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (npm ci in tests/peers)";
  }
  for (const int one_in : {40, 100}) {
    SCOPED_TRACE("1 packet in " + std::to_string(one_in) + " dropped");
    auto receiver =
        Receiver::bind_on(transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(0, 0, 0, 0), 0});
    ASSERT_TRUE(receiver);
    LossyProxy proxy(receiver->port());
    PeerProcess peer({"node", source_dir() + "/tests/e2e_media/peers/chromium_sender.js", "--codec",
                      "vp8", "--audio", "0", "--noise", "1", "--secs", "25"},
                     log_path("chromium_loss_" + std::to_string(one_in)));
    auto offer = peer.read(30s);
    ASSERT_TRUE(offer && offer->contains("offer"));
    const VideoCodec accepted[] = {VideoCodec::Vp8};
    auto started = receiver->start((*offer)["offer"].get<std::string>(),
                                   transport::rtc::IpAddr::v4(127, 0, 0, 1), accepted);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(receiver->session()->rtx_pt);
    const std::uint8_t pt = first_video_pt(started->first);
    proxy.set_payloads(pt, *receiver->session()->rtx_pt);
    // Losses stop well before the sender does: one in its last moments could
    // never be repaired, as the sender is gone before the request arrives.
    // They start once the sender has settled: while it still raises its
    // resolution (keyframes at about 1.5 and 5 s) it also sends probes that
    // resend recent packets, which the proxy could take for a repair.
    proxy.drop_random(one_in, std::chrono::seconds(22), 150);
    proxy.repair_before_more();
    peer.write(
        {{"answer", with_bitrate(via_proxy(started->first, receiver->port(), proxy.port()), pt)}});

    // A sender slow to start is asked for its first keyframe; that is no loss.
    Session run;
    pump(*receiver, peer, run, 30s, [](const Session& r) { return !r.video(0).empty(); });
    const auto startup_requests = run.totals.keyframe_requests;
    // Chromium itself may leave a gap where it changes resolution, before
    // the proxy drops anything; only losses after that are the proxy's.
    pump(*receiver, peer, run, 30s, [](const Session& r) { return r.video(0).size() >= 140; });
    const auto lost_before_drops = run.totals.lost;
    // Where a given-up frame fell, for the failure message.
    std::optional<std::size_t> lost_at;
    pump(*receiver, peer, run, 60s, [&](const Session& r) {
      if (r.totals.lost > lost_before_drops && !lost_at) {
        lost_at = r.video(0).size();
      }
      return r.stats.has_value();
    });
    ASSERT_TRUE(run.stats) << "the sender printed no stats";
    std::string keyframes_at;
    const auto frames = run.video(0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i]->keyframe) {
        keyframes_at += " " + std::to_string(i);
      }
    }
    // What went before the drops could begin is the start-up's, not the
    // proxy's: on a loaded machine a gap Chromium leaves there may cost the
    // frames up to the next keyframe.
    const auto from = proxy.drops_from();
    ASSERT_TRUE(from) << "the drops never began";
    const double sent_since = proxy.frames_since_drops();
    double shown_since = 0;
    for (const auto* f : frames) {
      shown_since += std::int32_t(std::uint32_t(f->rtp_time) - *from) >= 0;
    }
    const auto& st = *run.stats;
    const double sent = st["framesSent"].get<double>();
    const double shown = double(frames.size());
    const double mbits = st.value("steadyMbps", 0.0);
    std::printf(
        "1 in %d dropped: %d packets dropped, %.0f frames sent, %.0f shown (%.2f %%), %.0f of "
        "the %.0f sent once the drops began shown (%.2f %%), "
        "%.2f Mbit/s, %llu retransmissions in, %llu lost, %llu keyframe requests (%llu at the "
        "start), %llu frames lost before the drops, %d repairs waited out, media held up to "
        "%lld ms, %u overflows in the proxy, sender %s\n",
        one_in, proxy.dropped(), sent, shown, 100 * shown / sent, shown_since, sent_since,
        100 * shown_since / sent_since, mbits,
        static_cast<unsigned long long>(run.totals.retransmits_in),
        static_cast<unsigned long long>(run.totals.lost),
        static_cast<unsigned long long>(run.totals.keyframe_requests),
        static_cast<unsigned long long>(startup_requests),
        static_cast<unsigned long long>(lost_before_drops), proxy.repairs_waited_out(),
        static_cast<long long>(proxy.longest_hold().count()), proxy.overflowed(),
        st.dump().c_str());
    std::printf("keyframes shown at frames%s\n", keyframes_at.c_str());
    EXPECT_GE(mbits, 2.0);
    EXPECT_GT(proxy.dropped(), 0);
    EXPECT_GE(shown_since, 0.99 * sent_since);
    EXPECT_EQ(run.totals.lost, lost_before_drops)
        << "a single loss gave up its frame, at frame " << lost_at.value_or(0) << "; keyframes at"
        << keyframes_at;
    EXPECT_EQ(run.totals.keyframe_requests, startup_requests) << "a loss cost a keyframe";
    EXPECT_EQ(st["pli"].get<std::uint64_t>(), startup_requests) << "the sender heard others";
  }
}

}  // namespace
}  // namespace e2e
