#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <filesystem>
#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <cstddef>
#include <thread>

#include "control/doubles.hpp"
#include "control/server.hpp"
#include "control/stream_link.hpp"
#include "control/test_cert.hpp"
#include "pairing/browser.hpp"
#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"
#include "pairing/resume.hpp"
#include "protocol/wire.hpp"

namespace asio = boost::asio;
namespace cs = control::server;
using session::End;
using namespace std::chrono_literals;

namespace {

template <class F>
void run(asio::io_context& io, F f) {
  std::exception_ptr failed;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) {
    std::rethrow_exception(failed);
  }
}

// --- the link over a byte stream ------------------------------------------------

using Socket = asio::local::stream_protocol::socket;
using SocketLink = cs::BasicLink<Socket>;

std::string frame_of(const protocol::Message& m) {
  auto f = protocol::encode(m);
  return std::string(f.begin(), f.end());
}

struct LinkCase {
  const char* name;
  std::string bytes;               // what the peer writes, then it closes
  std::vector<std::string> types;  // messages recv returns first
  End end;                         // then this end
};

class LinkEnds : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkEnds, MessagesFirstThenTheEndForEver) {
  const auto& c = GetParam();
  asio::io_context io;
  auto mine = std::make_shared<Socket>(io);
  Socket peer(io);
  asio::local::connect_pair(*mine, peer);
  std::vector<std::string> got;
  std::vector<End> ends;
  run(io, [&]() -> async::Task<void> {
    auto link = SocketLink::start(mine, co_await asio::this_coro::executor);
    co_await asio::async_write(peer, asio::buffer(c.bytes), asio::use_awaitable);
    peer.close();
    for (;;) {
      auto r = co_await link->recv();
      if (!r) {
        ends.push_back(r.error());
        if (ends.size() == 3) {
          break;
        }
        continue;
      }
      got.emplace_back(protocol::type_name(*r));
    }
  });
  EXPECT_EQ(got, c.types);
  EXPECT_EQ(ends, (std::vector<End>{c.end, c.end, c.end}));
}

const std::string kHeartbeat = frame_of(protocol::Heartbeat{});
const std::string kView = frame_of(protocol::View{1, 2});

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEnds,
    ::testing::Values(LinkCase{"close_between_frames",
                               kHeartbeat + kView,
                               {"heartbeat", "view"},
                               End::Disconnected},
                      LinkCase{"close_inside_a_frame",
                               kHeartbeat + kView.substr(0, 6),
                               {"heartbeat"},
                               End::Disconnected},
                      LinkCase{"oversized",
                               kHeartbeat + std::string("\x00\x01\x00\x01", 4) + kView,
                               {"heartbeat"},
                               End::ProtocolError},
                      LinkCase{"largest_is_read",
                               std::string("\x00\x01\x00\x00", 4) + std::string(65536, ' '),
                               {},
                               End::ProtocolError},  // read whole, then not JSON
                      LinkCase{"malformed_stops_reading",
                               kHeartbeat + std::string("\x00\x00\x00\x01{", 5) + kView,
                               {"heartbeat"},
                               End::ProtocolError},
                      LinkCase{"unknown_type_goes_on",
                               frame_of(protocol::Unknown{}) +
                                   std::string("\x00\x00\x00\x0f{\"type\":\"what\"}", 19) + kView,
                               {"unknown", "unknown", "view"},
                               End::Disconnected}),
    [](const auto& p) { return std::string(p.param.name); });

// Ten messages while nobody reads; every recv is abandoned for a short timer
// a few times first. All ten arrive in order.
TEST(Link, AbandonedReceivesLoseNothing) {
  asio::io_context io;
  auto mine = std::make_shared<Socket>(io);
  Socket peer(io);
  asio::local::connect_pair(*mine, peer);
  std::vector<std::uint32_t> widths;
  run(io, [&]() -> async::Task<void> {
    auto link = SocketLink::start(mine, co_await asio::this_coro::executor);
    std::string all;
    for (std::uint32_t i = 0; i < 10; ++i) {
      all += frame_of(protocol::View{i, i});
    }
    co_await asio::async_write(peer, asio::buffer(all), asio::use_awaitable);
    co_await async::sleep_for(20ms);
    for (int round = 0; widths.size() < 10 && round < 100; ++round) {
      const auto deadline = std::chrono::steady_clock::now() + (round % 3 == 0 ? 0ms : 5ms);
      auto r = co_await cs::recv_until(deadline, *link);
      if (!r) {
        EXPECT_EQ(r.error(), End::PairingTimeout);
        continue;
      }
      widths.push_back(std::get<protocol::View>(*r).width);
    }
  });
  ASSERT_EQ(widths.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(widths[i], i);
  }
}

// --- TLS configuration ----------------------------------------------------------

using control::testing::cert_of;
using control::testing::take_text;

enum class KeyForm { Pkcs8, Traditional, EncryptedPkcs8 };

std::string key_pem(EVP_PKEY* key, KeyForm form) {
  BIO* k = BIO_new(BIO_s_mem());
  switch (form) {
    case KeyForm::Pkcs8:
      PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::Traditional:  // "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1)
      PEM_write_bio_PrivateKey_traditional(k, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::EncryptedPkcs8: {
      char pass[] = "secret";
      PEM_write_bio_PKCS8PrivateKey(k, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
  }
  return take_text(k);
}

std::pair<std::string, std::string> cert_and_key() { return control::testing::self_signed(); }

TEST(TlsConfig, ErrorsNameWhatIsWrong) {
  const auto [cert, key] = cert_and_key();
  const auto [other_cert, other_key] = cert_and_key();
  EXPECT_TRUE(cs::tls_config(cert, key).has_value());
  // A certificate block ahead of the key is skipped.
  EXPECT_TRUE(cs::tls_config(cert, cert + key).has_value());

  auto only_cert = cs::tls_config(cert, cert);
  ASSERT_FALSE(only_cert);
  EXPECT_TRUE(only_cert.error().starts_with("control key: ")) << only_cert.error();

  auto mismatch = cs::tls_config(cert, other_key);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("control certificate: ")) << mismatch.error();

  std::string broken = cert;
  broken.replace(broken.find('\n') + 5, 10, "!!!!!!!!!!");
  auto bad = cs::tls_config(broken, key);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("control certificate: ")) << bad.error();
}

// The key is the first PKCS#8, PKCS#1 or SEC1 block; blocks of other kinds,
// an encrypted one among them, are passed over (and never ask for a password).
TEST(TlsConfig, KeyBlocksOfTheThreeKindsOthersSkipped) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const std::string ec_cert = cert_of(ec), rsa_cert = cert_of(rsa);
  struct Case {
    const char* name;
    const std::string& cert;
    std::string key;
    bool ok;
  } cases[] = {
      {"pkcs8", ec_cert, key_pem(ec, KeyForm::Pkcs8), true},
      {"sec1", ec_cert, key_pem(ec, KeyForm::Traditional), true},
      {"pkcs1", rsa_cert, key_pem(rsa, KeyForm::Traditional), true},
      {"encrypted_then_plain", ec_cert,
       key_pem(ec, KeyForm::EncryptedPkcs8) + key_pem(ec, KeyForm::Pkcs8), true},
      {"encrypted_only", ec_cert, key_pem(ec, KeyForm::EncryptedPkcs8), false},
      {"empty", ec_cert, "", false},
      {"malformed", ec_cert,
       [&] {
         std::string k = key_pem(ec, KeyForm::Pkcs8);
         return k.replace(k.find('\n') + 1, 8, "AAAAAAAA");
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = cs::tls_config(c.cert, c.key);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("control key: ")) << r.error();
    }
  }
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

// --- the server's records -------------------------------------------------------

std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

TEST(Attempt, FieldsCarryConnIpAndClientFields) {
  cs::Attempt a;
  const auto v6 = boost::asio::ip::make_address("2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(compact(a.fields(3, v6)), R"({"conn":3,"ip":"2001:db8::1"})");
  const auto mapped = boost::asio::ip::make_address("::ffff:10.0.0.7");
  json::Value extra = json::Value::object();
  extra.add("client_name", json::Value::string("x"));
  extra.add("ip", json::Value::string("replaced"));
  a.extra = extra;
  EXPECT_EQ(compact(a.fields(4, mapped)), R"({"conn":4,"ip":"replaced","client_name":"x"})");
  cs::Attempt b;
  EXPECT_EQ(compact(b.fields(5, mapped)), R"({"conn":5,"ip":"10.0.0.7"})");
}

// A link that the test feeds by hand; sends are recorded, and can be made to fail.
class FakeLink final : public cs::Control {
 public:
  void push(protocol::Message m) {
    inbox.emplace_back(std::move(m));
    if (signal) {
      signal->notify();
    }
  }
  std::optional<cs::Received> poll() override {
    if (inbox.empty()) {
      return std::nullopt;
    }
    auto r = std::move(inbox.front());
    inbox.pop_front();
    return r;
  }
  void listen(std::shared_ptr<async::WakeSignal> s) override {
    signal = std::move(s);
    if (!inbox.empty()) {
      signal->notify();
    }
  }
  async::Task<std::optional<End>> send(const protocol::Message& m) override {
    sent.push_back(m);
    if (fail_type && protocol::type_name(m) == *fail_type) {
      co_return End::Disconnected;
    }
    // A send of this type waits until the gate is rung: a presenter slow to read.
    if (gated_type && protocol::type_name(m) == *gated_type) {
      co_await gate->wait();
    }
    co_return std::nullopt;
  }
  void paired(std::shared_ptr<cs::Media>) override {}

  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      out.emplace_back(protocol::type_name(m));
    }
    return out;
  }

  std::deque<cs::Received> inbox;
  std::vector<protocol::Message> sent;
  std::shared_ptr<async::WakeSignal> signal;
  std::optional<std::string_view> fail_type;
  std::optional<std::string_view> gated_type;
  std::shared_ptr<async::WakeSignal> gate = async::WakeSignal::create();
};

struct Fixture {
  explicit Fixture(session::Timeouts t = session::Timeouts::from_secs(30, 10, 120),
                   cs::Limits limits = {}) {
    shared = std::make_shared<cs::Shared>(
        pairing::code::CodeRotator({6, 180, 30}, std::chrono::steady_clock::now()), t,
        std::vector<media_types::codec::VideoCodec>{media_types::codec::VideoCodec::Vp8});
    media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
    server = cs::Server::create(nullptr, shared, recorder.sink(), media, limits, nullptr);
    server->set_diagnostic([this](std::string_view l) { logs.emplace_back(l); });
  }
  session::Session paired_session() {
    session::Session s(shared->copy_timeouts(), std::chrono::steady_clock::now());
    EXPECT_TRUE(s.paired(std::chrono::steady_clock::now()).has_value());
    return s;
  }
  std::shared_ptr<cs::Shared> shared;
  std::shared_ptr<cs::testing::MediaDouble> media;
  cs::testing::EventRecorder recorder;
  std::shared_ptr<cs::Server> server;
  std::vector<std::string> logs;
};

const auto kIp = boost::asio::ip::make_address("192.0.2.5");

TEST(SessionLoop, FollowsThePresenterAndEndsOnAMessageOutOfPlace) {
  Fixture f;
  f.shared->set_view(800, 600);
  f.shared->end_session();  // before the session started: no effect
  asio::io_context io;
  FakeLink link;
  End end{};
  run(io, [&]() -> async::Task<void> {
    auto session = f.paired_session();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> async::Task<void> {
          co_await async::sleep_for(30ms);
          link.push(protocol::State{protocol::ShareState::Sharing});
          link.push(protocol::State{protocol::ShareState::Sharing});
          link.push(protocol::Audio{protocol::OnOff::Off});
          link.push(protocol::VideoRegion{true, 1, 2, 0, 5});
          link.push(protocol::VideoRegion{true, 1, 2, 3, 4});
          link.push(protocol::Offer{"v=0", protocol::Hex{{1, 2}}});
          co_await async::sleep_for(30ms);
          link.push(protocol::View{1, 1});
        },
        asio::detached);
    end = co_await f.server->run(link, session, 9, kIp, kIp, std::nullopt);
  });
  EXPECT_EQ(end, End::ProtocolError);
  const auto types = link.sent_types();
  ASSERT_GE(types.size(), 3u);
  // The first turns send the known size and a heartbeat, in either order.
  EXPECT_TRUE((types[0] == "view" && types[1] == "heartbeat") ||
              (types[0] == "heartbeat" && types[1] == "view"));
  EXPECT_EQ(std::count(types.begin(), types.end(), "answer"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);  // no reply to a View
  EXPECT_EQ(f.recorder.lines(),
            (std::vector<std::string>{R"({"event":"state","state":"presenting"})"}));
  EXPECT_EQ(f.media->audio_calls, std::vector<bool>{false});
  ASSERT_EQ(f.media->regions.size(), 2u);
  EXPECT_FALSE(f.media->regions[0]);
  EXPECT_EQ(f.media->regions[1], (cs::Region{1, 2, 3, 4}));
  EXPECT_EQ(f.logs, (std::vector<std::string>{
                        "control: 192.0.2.5: Presenting", "control: 192.0.2.5: audio Off",
                        "control: 192.0.2.5: unexpected View { width: 1, height: 1 }"}));
}

// The reply to an offer by what the media side does with it; every failure
// is an Error with code "other", logged, and the session goes on.
TEST(Offer, TheReplyFollowsTheMediaSide) {
  using Mode = cs::testing::MediaDouble::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: no media side yet
    std::string error;         // empty: an Answer
  } cases[] = {
      {"answered", Mode::Answer, ""},
      {"failed", Mode::Error, "the media side failed"},
      {"dropped", Mode::Drop, "the media receiver stopped"},
      {"no_media", std::nullopt, "this room can't receive video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::shared_ptr<cs::testing::MediaDouble> media;
    if (c.mode) {
      media = std::make_shared<cs::testing::MediaDouble>(*c.mode);
    }
    auto server = cs::Server::create(nullptr, f.shared, f.recorder.sink(), media, {}, nullptr);
    server->set_diagnostic([&](std::string_view l) { f.logs.emplace_back(l); });
    asio::io_context io;
    std::optional<protocol::Message> reply;
    run(io, [&]() -> async::Task<void> {
      const protocol::Offer offer{std::string("v=0 offer"), protocol::Hex{{1}}};
      reply = co_await server->answer(offer, kIp, kIp, std::nullopt);
    });
    ASSERT_TRUE(reply);
    if (media) {
      EXPECT_EQ(media->offers, std::vector<std::string>{"v=0 offer"});
    }
    if (c.error.empty()) {
      const auto* answer = std::get_if<protocol::Answer>(&*reply);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->sdp, "v=0\r\ns=answer\r\n");
      EXPECT_FALSE(answer->mac);  // no binding for presenter apps
      EXPECT_TRUE(f.logs.empty());
    } else {
      const auto* error = std::get_if<protocol::Error>(&*reply);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, protocol::ErrorCode::Other);
      EXPECT_EQ(error->message, c.error);
      EXPECT_EQ(f.logs, std::vector<std::string>{"control: 192.0.2.5: no media: " + c.error});
    }
  }
}

// Browser sessions check the SDP binding of every offer: a missing, short or
// wrong mac, or an SDP without a fingerprint, ends the session after an Error.
TEST(SessionLoop, BrowserOffersMustCarryTheirBinding) {
  const pairing::Key key{5};
  const std::vector<std::uint8_t> context{'g', 'w'};
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
  const auto good = *pairing::browser::sdp_mac(key, false, sdp, context);
  const protocol::Hex good_mac{{good.begin(), good.end()}};
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<protocol::Hex> mac;
    bool passes;
  } cases[] = {
      {"right", sdp, good_mac, true},
      {"no_mac", sdp, std::nullopt, false},
      {"short_mac", sdp, protocol::Hex{{good.begin(), good.begin() + 31}}, false},
      {"other_sdp", sdp + "a=x\r\na=fingerprint:sha-256 " + std::string(95, 'B') + "\r\n", good_mac,
       false},
      {"no_fingerprint", "v=0\r\n", good_mac, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    asio::io_context io;
    FakeLink link;
    link.push(protocol::Offer{c.sdp, c.mac});
    link.push(protocol::Bye{});
    End end{};
    run(io, [&]() -> async::Task<void> {
      auto session = f.paired_session();
      // Named: g++ 12 may destroy a temporary inside co_await twice.
      std::optional<cs::SdpBinding> binding = cs::SdpBinding{key, context};
      end = co_await f.server->run(link, session, 3, kIp, kIp, std::move(binding));
    });
    std::vector<std::string> replies;
    for (const auto& m : link.sent) {
      if (!std::holds_alternative<protocol::Heartbeat>(m)) {
        replies.push_back(protocol::debug(m));
      }
    }
    if (c.passes) {
      EXPECT_EQ(end, End::ClientLeft);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].starts_with("Answer {")) << replies[0];
      EXPECT_EQ(f.media->offers.size(), 1u);
    } else {
      EXPECT_EQ(end, End::ProtocolError);
      EXPECT_EQ(replies, std::vector<std::string>{
                             "Error { code: Other, message: \"The offer failed its check.\" }"});
      EXPECT_EQ(f.logs,
                std::vector<std::string>{"control: 192.0.2.5: offer failed its check; ended"});
      EXPECT_TRUE(f.media->offers.empty());
    }
  }
}

TEST(SessionLoop, SilenceEndsWithHeartbeatLostAfterTheLimit) {
  Fixture f(session::Timeouts::from_secs(30, 1, 120));
  asio::io_context io;
  FakeLink link;
  End end{};
  const auto t0 = std::chrono::steady_clock::now();
  run(io, [&]() -> async::Task<void> {
    auto session = f.paired_session();
    end = co_await f.server->run(link, session, 1, kIp, kIp, std::nullopt);
  });
  EXPECT_EQ(end, End::HeartbeatLost);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(link.sent_types(), std::vector<std::string>{"heartbeat"});
}

// A connection that a resume took over ends even when a later resume has
// published another number since.
TEST(SessionLoop, SupersedingIsExactPerConnection) {
  Fixture f;
  asio::io_context io;
  FakeLink a, b;
  std::optional<End> end_a, end_b;
  run(io, [&]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sa = f.paired_session();
    auto sb = f.paired_session();
    asio::co_spawn(
        ex,
        [&]() -> async::Task<void> {
          end_a = co_await f.server->run(a, sa, 5, kIp, kIp, std::nullopt);
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> async::Task<void> {
          end_b = co_await f.server->run(b, sb, 6, kIp, kIp, std::nullopt);
        },
        asio::detached);
    co_await async::sleep_for(20ms);
    f.server->mark_superseded(5);
    f.server->supersede.set(7);
    co_await async::sleep_for(50ms);
    EXPECT_EQ(end_a, End::Disconnected);
    EXPECT_FALSE(end_b);
    f.shared->end_session();
    co_await async::sleep_for(20ms);
  });
  EXPECT_EQ(end_b, End::EndedByRoom);
}

// ResumeOk that can't be sent leaves the seat with its old owner and the room
// with its old presenter, nothing is superseded, and a held seat still runs
// out. Sent, it moves both to the new connection.
TEST(Resume, AFailedResumeOkIsRolledBack) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding(32, 3);
  const auto proof =
      pairing::detail::hmac32(key, {pairing::bytes_of(pairing::kPresenterResumeLabel), binding});
  protocol::Hello hello;
  hello.client_name = "p";
  const protocol::Resume req{protocol::Hex{{token.begin(), token.end()}},
                             protocol::Hex{{proof.begin(), proof.end()}}};
  for (const bool fail : {true, false}) {
    cs::Limits limits;
    limits.resume_hold = 200ms;
    Fixture f(session::Timeouts::from_secs(30, 10, 120), limits);
    const std::optional<End> held = fail ? std::optional(End::Disconnected) : std::nullopt;
    f.server->seat = cs::Seat{{key}, std::chrono::steady_clock::now(), 1, token, held};
    f.server->current = 1;
    asio::io_context io;
    FakeLink link;
    if (fail) {
      link.fail_type = "resume_ok";
    }
    cs::Attempt attempt;
    run(io, [&]() -> async::Task<void> {
      auto r = co_await f.server->resume(link, req, binding, 2, kIp,
                                         media_types::codec::VideoCodec::Vp8, hello, attempt);
      if (fail) {
        EXPECT_EQ(r.error(), End::Disconnected);
        EXPECT_EQ(f.server->seat->id, 1u);
        EXPECT_EQ(f.server->seat->held, End::Disconnected);
        EXPECT_EQ(f.server->current, 1u);
        EXPECT_EQ(f.server->seat->keys.size(), 2u);  // the proved key still works
      } else {
        EXPECT_TRUE(r && r->resumed);
        EXPECT_EQ(r->key, pairing::resume::next_key(key, binding));
        EXPECT_EQ(f.server->seat->id, 2u);
        EXPECT_EQ(f.server->current, 2u);
        EXPECT_TRUE(f.server->superseded(1));
      }
    });
    if (fail) {
      EXPECT_FALSE(f.server->superseded(1));
      EXPECT_FALSE(f.server->seat);  // the restarted hold ran out
      EXPECT_FALSE(f.server->current);
      EXPECT_EQ(f.recorder.lines(),
                std::vector<std::string>{R"({"event":"ended","reason":"disconnected"})"});
    }
  }
}

// The checks of the handshake before any code is proved, in their order:
// Hello, version, codec, resume, busy, lock-out.
TEST(Pairing, RefusalsComeInTheirOrder) {
  using media_types::codec::VideoCodec;
  const auto hello = [](protocol::Version v, std::vector<VideoCodec> codecs = {VideoCodec::Vp8}) {
    protocol::Hello h;
    h.version = v;
    h.client_name = "p";
    h.video_codecs = std::move(codecs);
    return h;
  };
  const auto with_resume = [](protocol::Hello h) {
    h.resume = protocol::Resume{protocol::Hex{std::vector<std::uint8_t>(32, 1)},
                                protocol::Hex{std::vector<std::uint8_t>(32, 2)}};
    return h;
  };
  const auto lock_out = [](cs::Server& s) {
    for (int i = 0; i < 5; ++i) {
      (void)s.limiter.failed(kIp, 0, std::chrono::steady_clock::now());
    }
  };
  const auto busy = [](cs::Server& s) { s.current = 77; };
  const auto nothing = [](cs::Server&) {};
  struct Case {
    const char* name;
    std::function<void(cs::Server&)> setup;
    protocol::Message first;
    bool may_resume;
    std::string sent;  // the one message sent, in debug form; empty: Pake
    End end;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"not_hello", nothing, protocol::Heartbeat{}, true,
       "Error { code: UnexpectedMessage, message: \"expected hello\" }", End::ProtocolError,
       std::nullopt},
      {"newer_major", nothing, hello({2, 0}), true,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 2.0. Update the room server.\" }",
       End::ProtocolError, "incompatible_version"},
      {"older_major", nothing, hello({0, 9}), true,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 0.9. Update the client.\" }",
       End::ProtocolError, "incompatible_version"},
      {"any_minor", nothing, hello({1, 99}), true, "", End::PairingTimeout, std::nullopt},
      {"no_codec", nothing, hello({1, 5}, {VideoCodec::H264}), true,
       "Error { code: NoCommonCodec, message: \"No video format in common: this computer can "
       "send h264, and this room can show vp8. This room can't show h264: no decoder\" }",
       End::ProtocolError, "no_common_codec"},
      {"browser_resume", nothing, with_resume(hello({1, 5})), false,
       "Error { code: ResumeFailed, message: \"Only apps can resume a session.\" }",
       End::ProtocolError, std::nullopt},
      {"busy", busy, hello({1, 5}), true, "Busy", End::Busy, std::nullopt},
      {"locked_out", lock_out, hello({1, 5}), true,
       "PakeFail { reason: LockedOut, retry_after_secs: Some(60) }", End::PairingFailed,
       "locked_out"},
      {"version_before_lock_out", lock_out, hello({3, 0}), true,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 3.0. Update the room server.\" }",
       End::ProtocolError, "incompatible_version"},
      {"busy_before_lock_out",
       [&](cs::Server& s) {
         lock_out(s);
         busy(s);
       },
       hello({1, 5}), true, "Busy", End::Busy, std::nullopt},
      {"resume_not_busy", busy, with_resume(hello({1, 5})), true,
       "Error { code: ResumeFailed, message: \"The room can't take this presenter back: the "
       "session has ended.\" }",
       End::PairingFailed, "resume_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      std::lock_guard lock(f.shared->undecodable_mutex);
      f.shared->undecodable = {{VideoCodec::Vp8, "unused"}, {VideoCodec::H264, "no decoder"}};
    }
    c.setup(*f.server);
    asio::io_context io;
    FakeLink link;
    link.push(c.first);
    cs::Attempt attempt;
    std::optional<std::expected<cs::Paired, End>> result;
    run(io, [&]() -> async::Task<void> {
      const auto deadline = std::chrono::steady_clock::now() + 50ms;
      result = co_await f.server->pair(link, deadline, std::vector<std::uint8_t>(32, 5), 1, kIp,
                                       c.may_resume, attempt);
    });
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), c.end);
    ASSERT_EQ(link.sent.size(), 1u);
    if (c.sent.empty()) {
      EXPECT_EQ(protocol::type_name(link.sent[0]), "pake");
    } else {
      EXPECT_EQ(protocol::debug(link.sent[0]), c.sent);
    }
    EXPECT_EQ(attempt.reason, c.reason);
    EXPECT_EQ(attempt.extra.has_value(), std::holds_alternative<protocol::Hello>(c.first));
    EXPECT_EQ(attempt.locked_out_secs,
              c.reason == "locked_out" ? std::optional<std::uint64_t>(60) : std::nullopt);
    if (c.reason == "no_common_codec") {
      EXPECT_EQ(f.logs, std::vector<std::string>{
                            "control: 192.0.2.5: refused: No video format in common: this computer "
                            "can send h264, and this room can show vp8. This room can't show "
                            "h264: no decoder"});
    }
  }
}

// After the candidates went out: replies that are out of place, malformed or
// wrong, the lock-out they cause, and the code replaced after too many wrong
// codes only while it is still the code the attempt saw.
TEST(Pairing, RepliesThatDoNotPair) {
  const auto replies = [](std::size_t count, std::size_t packet_size) {
    protocol::Pake p;
    for (std::size_t i = 0; i < count; ++i) {
      p.replies.push_back({protocol::Hex{std::vector<std::uint8_t>(packet_size, 0x42)},
                           protocol::Hex{std::vector<std::uint8_t>(32, 0x17)}});
    }
    return protocol::Message{p};
  };
  const auto other = boost::asio::ip::make_address("192.0.2.99");
  const auto fail_before = [](const boost::asio::ip::address& ip, int n) {
    return [ip, n](cs::Server& s) {
      std::lock_guard lock(s.shared->rotator_mutex);
      for (int i = 0; i < n; ++i) {
        (void)s.limiter.failed(ip, s.shared->rotator.generation(),
                               std::chrono::steady_clock::now());
      }
    };
  };
  const std::string wrong = "PakeFail { reason: WrongCode, retry_after_secs: None }";
  struct Case {
    const char* name;
    std::function<void(cs::Server&)> setup;
    protocol::Message second;
    bool rotate_meanwhile;
    std::string sent;
    End end;
    std::optional<std::string_view> reason;
    std::vector<std::string> logs;
    bool replaced;
  } cases[] = {
      {"not_pake",
       fail_before(kIp, 0),
       protocol::Heartbeat{},
       false,
       "Error { code: UnexpectedMessage, message: \"expected pake\" }",
       End::ProtocolError,
       std::nullopt,
       {},
       false},
      {"reply_count",
       fail_before(kIp, 0),
       replies(2, 32),
       false,
       "Error { code: Other, message: \"wrong number of pairing candidates\" }",
       End::ProtocolError,
       "pake_error",
       {},
       false},
      {"packet_size",
       fail_before(kIp, 0),
       replies(1, 31),
       false,
       "Error { code: Other, message: \"invalid pairing packet\" }",
       End::ProtocolError,
       "pake_error",
       {},
       false},
      {"wrong_code",
       fail_before(kIp, 0),
       replies(1, 32),
       false,
       wrong,
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code"},
       false},
      {"fifth_wrong_code",
       fail_before(kIp, 4),
       replies(1, 32),
       false,
       "PakeFail { reason: WrongCode, retry_after_secs: Some(60) }",
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code; locked out for 60 s"},
       false},
      {"twentieth_wrong_code",
       fail_before(other, 19),
       replies(1, 32),
       false,
       wrong,
       End::PairingFailed,
       "wrong_code",
       {"control: too many wrong codes; code replaced", "control: 192.0.2.5: wrong code"},
       true},
      {"twentieth_against_a_replaced_code",
       fail_before(other, 19),
       replies(1, 32),
       true,
       wrong,
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.server);
    const std::uint64_t generation = f.shared->rotator.generation();
    asio::io_context io;
    FakeLink link;
    link.push(protocol::Hello{protocol::VERSION, "os", "p"});
    cs::Attempt attempt;
    std::optional<std::expected<cs::Paired, End>> result;
    run(io, [&]() -> async::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [&]() -> async::Task<void> {
            while (link.sent.empty()) {
              co_await async::sleep_for(1ms);
            }
            if (c.rotate_meanwhile) {
              std::lock_guard lock(f.shared->rotator_mutex);
              f.shared->rotator.rotate(std::chrono::steady_clock::now(), std::nullopt);
            }
            link.push(c.second);
          },
          asio::detached);
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      result = co_await f.server->pair(link, deadline, std::vector<std::uint8_t>(32, 5), 1, kIp,
                                       true, attempt);
    });
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), c.end);
    ASSERT_EQ(link.sent.size(), 2u);
    const auto* pake = std::get_if<protocol::Pake>(&link.sent[0]);
    ASSERT_TRUE(pake);
    EXPECT_EQ(pake->candidates.size(), 1u);
    EXPECT_EQ(pake->candidates[0].bytes.size(), 48u);
    EXPECT_EQ(protocol::debug(link.sent[1]), c.sent);
    EXPECT_EQ(attempt.reason, c.reason);
    EXPECT_EQ(f.logs, c.logs);
    const std::uint64_t rotations = c.rotate_meanwhile ? 1 : 0;
    EXPECT_EQ(f.shared->rotator.generation(), generation + rotations + (c.replaced ? 1 : 0));
    EXPECT_EQ(f.recorder.lines(), c.replaced
                                      ? std::vector<std::string>{R"({"event":"code_replaced"})"}
                                      : std::vector<std::string>{});
  }
}

// A held seat ends when its hold runs out, at once when the room ends the
// session, and not at all when its presenter came back meanwhile.
TEST(Hold, AHeldSeatEndsByTimeOrByTheRoom) {
  struct Case {
    const char* name;
    bool press_end;
    bool came_back;
    std::optional<End> end;  // none: nothing happens
  } cases[] = {
      {"runs_out", false, false, End::HeartbeatLost},
      {"ended_by_room", true, false, End::EndedByRoom},
      {"came_back", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cs::Limits limits;
    limits.resume_hold = c.press_end ? 10s : 100ms;
    Fixture f(session::Timeouts::from_secs(30, 10, 120), limits);
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("hold-" + std::string(c.name));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto log = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir));
    f.server = cs::Server::create(nullptr, f.shared, f.recorder.sink(), f.media, limits, log);
    f.server->set_diagnostic([&](std::string_view l) { f.logs.emplace_back(l); });
    f.shared->end_session();  // before the hold: no effect on it
    const auto started = std::chrono::steady_clock::now() - 3s;
    f.server->seat = cs::Seat{{pairing::Key{1}}, started, 4, pairing::Key{2}, End::HeartbeatLost};
    f.server->current = 4;
    asio::io_context io;
    const auto t0 = std::chrono::steady_clock::now();
    run(io, [&]() -> async::Task<void> {
      f.server->expire_later(co_await asio::this_coro::executor, 4);
      if (c.came_back) {
        f.server->seat->id = 5;
        f.server->seat->held.reset();
        f.server->current = 5;
      }
      if (c.press_end) {
        f.shared->end_session();
      }
      co_await async::sleep_for(200ms);
    });
    if (!c.end) {
      EXPECT_TRUE(f.server->seat);
      EXPECT_EQ(f.server->current, 5u);
      EXPECT_EQ(f.media->stops, 0);
      EXPECT_TRUE(f.recorder.lines().empty());
      EXPECT_TRUE(f.logs.empty());
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(f.server->seat);
    EXPECT_FALSE(f.server->current);
    EXPECT_EQ(f.media->stops, 1);
    EXPECT_EQ(f.recorder.lines(),
              std::vector<std::string>{
                  fmt::format(R"({{"event":"ended","reason":"{}"}})", session::name(*c.end))});
    EXPECT_EQ(f.logs,
              std::vector<std::string>{fmt::format("control: held session ended ({}; not resumed)",
                                                   session::display(*c.end))});
    // One "session_ended" line, without "ip", counted from the first pairing.
    const auto lines = audit::AuditLog::read_all(dir);
    ASSERT_TRUE(lines);
    const auto line = json::parse(lines->substr(0, lines->find('\n')));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("event")->text(), "session_ended");
    EXPECT_EQ(line->find("conn")->text(), "4");
    EXPECT_EQ(line->find("reason")->text(), session::name(*c.end));
    EXPECT_FALSE(line->find("resumed")->as_bool());
    EXPECT_EQ(line->find("duration_secs")->text(), "3");
    EXPECT_FALSE(line->find("ip"));
    EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 1);
    std::filesystem::remove_all(dir);
  }
}

// The pairing permit goes back as soon as pairing has ended, either way: a
// running session holds none.
TEST(Presenter, ThePermitGoesBackWhenPairingEnds) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding(32, 3);
  const auto proof =
      pairing::detail::hmac32(key, {pairing::bytes_of(pairing::kPresenterResumeLabel), binding});
  protocol::Hello resume{protocol::VERSION, "os", "p"};
  resume.resume = protocol::Resume{protocol::Hex{{token.begin(), token.end()}},
                                   protocol::Hex{{proof.begin(), proof.end()}}};
  for (const bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "resumed" : "refused");
    Fixture f;
    f.server->seat = cs::Seat{{key}, std::chrono::steady_clock::now(), 1, token, End::Disconnected};
    f.server->current = 1;
    asio::io_context io;
    FakeLink link;
    link.push(pairs ? protocol::Message{resume} : protocol::Message{protocol::Heartbeat{}});
    std::optional<End> end;
    std::size_t free_during_session = 0;
    run(io, [&]() -> async::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto permit = f.server->permits->try_acquire();
      EXPECT_EQ(f.server->permits->available(), 7u);
      asio::co_spawn(
          ex,
          [&, permit = std::move(permit)]() mutable -> async::Task<void> {
            session::Session s(f.shared->copy_timeouts(), std::chrono::steady_clock::now());
            end = co_await f.server->presenter(link, binding, std::move(permit), s, kIp, kIp,
                                               std::nullopt);
          },
          asio::detached);
      co_await async::sleep_for(20ms);
      free_during_session = f.server->permits->available();
      link.push(protocol::Bye{});
      co_await async::sleep_for(20ms);
    });
    EXPECT_EQ(end, pairs ? End::ClientLeft : End::ProtocolError);
    if (pairs) {
      EXPECT_EQ(free_during_session, 8u);
    }
    EXPECT_EQ(f.server->permits->available(), 8u);
  }
}

// A connection that a resume took over ends without touching the room, even
// when the resumed connection has ended for good before the old one noticed:
// the media side is stopped and the end reported once, by the new owner.
TEST(Resume, ASupersededConnectionNeverEndsTheRoomsSession) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding_a(32, 3), binding_b(32, 4);
  const auto hello_for = [&](const std::vector<std::uint8_t>& binding) {
    const auto proof =
        pairing::detail::hmac32(key, {pairing::bytes_of(pairing::kPresenterResumeLabel), binding});
    protocol::Hello hello;
    hello.version = protocol::VERSION;
    hello.video_codecs = {media_types::codec::VideoCodec::Vp8};
    hello.client_name = "p";
    hello.resumes = true;
    hello.resume = protocol::Resume{protocol::Hex{{token.begin(), token.end()}},
                                    protocol::Hex{{proof.begin(), proof.end()}}};
    return hello;
  };
  Fixture f;
  f.server->seat = cs::Seat{{key}, std::chrono::steady_clock::now(), 100, token, End::Disconnected};
  f.server->current = 100;
  asio::io_context io;
  FakeLink a, b;
  a.gated_type = "heartbeat";  // A is stuck in its first heartbeat
  a.push(hello_for(binding_a));
  std::optional<End> end_a, end_b;
  const auto presenter = [&](FakeLink& link, const std::vector<std::uint8_t>& binding,
                             std::optional<End>& end) -> async::Task<void> {
    session::Session s(f.shared->copy_timeouts(), std::chrono::steady_clock::now());
    end = co_await f.server->presenter(link, binding, std::nullopt, s, kIp, kIp, std::nullopt);
  };
  run(io, [&]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, presenter(a, binding_a, end_a), asio::detached);
    co_await async::sleep_for(20ms);
    b.push(hello_for(binding_b));
    asio::co_spawn(ex, presenter(b, binding_b, end_b), asio::detached);
    co_await async::sleep_for(20ms);
    b.push(protocol::Bye{});  // B leaves for good while A still hangs
    co_await async::sleep_for(20ms);
    EXPECT_EQ(end_b, End::ClientLeft);
    a.gate->notify();
    co_await async::sleep_for(20ms);
  });
  EXPECT_EQ(end_a, End::Disconnected);
  EXPECT_EQ(f.media->stops, 1);
  const auto events = f.recorder.lines();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const std::string& e) { return e.starts_with(R"({"event":"ended")"); }),
      1);
  EXPECT_EQ(f.logs.back(), "control: 192.0.2.5: superseded by its resumed connection");
}

}  // namespace

namespace {

TEST(Start, APortInUseIsReportedWithThePort) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  Fixture f;
  auto r = cs::start(asio::ip::make_address("127.0.0.1"), port, f.server);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("control port {}: ", port))) << r.error();
}

// When the runtime can't be built (here its epoll instance is refused, as
// when descriptors run out), start still returns the port and the thread
// reports "control: runtime: ..." instead of the failure escaping to the
// caller.
[[noreturn]] void start_without_epoll() {
  Fixture f;
  f.server->set_diagnostic({});  // the default: standard error
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "seccomp unavailable\n");
    std::_Exit(2);
  }
  const auto r = cs::start(asio::ip::make_address("127.0.0.1"), 0, f.server);
  std::this_thread::sleep_for(300ms);
  std::_Exit(r ? 0 : 1);
}

TEST(Start, ARuntimeThatCantBeBuiltIsReportedByTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_epoll(), ::testing::ExitedWithCode(0), "control: runtime: ");
}

}  // namespace
