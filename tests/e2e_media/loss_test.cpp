// Packet loss between a real sender and our receiver, injected by a loopback
// UDP proxy: single losses come back through NACK and RTX; a burst past what
// the holdback can wait for counts as lost and brings a keyframe request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using media_types::codec::VideoCodec;

constexpr const char* kPython = "/usr/bin/python3";

// Sender-facing socket `outer`, receiver-facing socket `inner`.
class LossyProxy {
 public:
  explicit LossyProxy(std::uint16_t receiver_port) {
    outer_ = bound();
    inner_ = bound();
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
    ::close(outer_);
    ::close(inner_);
  }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(outer_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Video payload types to act on.
  void set_payloads(std::uint8_t media, std::uint8_t rtx) { media_ = media, rtx_ = rtx; }
  // Drop one media packet of every `n` (0: none).
  void drop_every(int n) { every_ = n; }
  // Drop every media packet for the next `d`, and the retransmissions of them.
  void blackout(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    blackout_until_ = std::chrono::steady_clock::now() + d;
  }
  int dropped() const { return dropped_; }

 private:
  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  bool drop(const std::uint8_t* p, ssize_t n) {
    if (n < 12 || p[0] < 128 || p[0] > 191 || (p[1] >= 192 && p[1] <= 223)) {
      return false;
    }
    const std::uint8_t pt = p[1] & 0x7F;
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
    }
    if (pt != media_ || every_ <= 0) {
      return false;
    }
    return ++count_ % every_ == 0;
  }
  void run() {
    sockaddr_in sender{};
    bool have_sender = false;
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd fds[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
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
        } else if (n > 0) {
          ::send(inner_, buf, std::size_t(n), 0);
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

  int outer_ = -1, inner_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> every_{0}, dropped_{0};
  int count_ = 0;
  std::atomic<std::uint8_t> media_{255}, rtx_{255};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point blackout_until_{};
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
  ASSERT_TRUE(started) << started.error().to_string();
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

}  // namespace
}  // namespace e2e
