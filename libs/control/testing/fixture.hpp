#pragma once
// A room on a fake clock for the tests of the presenter core: the shared
// record, the room, presenters made on it and the moves that pair them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/testing/conn.hpp"
#include "control/testing/doubles.hpp"
#include "control/testing/permits.hpp"
#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"
#include "pairing/testing/presenter.hpp"

namespace control::server::testing {

inline protocol::Hello hello(std::string name = "p") {
  protocol::Hello h;
  h.version = protocol::VERSION;
  h.client_os = "os";
  h.client_name = std::move(name);
  return h;
}

// A Hello resuming `token`'s seat, with the proof a presenter holding `key`
// makes over this connection's `binding`.
inline protocol::Hello resume_hello(const pairing::Key& key, const pairing::Key& token,
                                    const std::vector<std::uint8_t>& binding) {
  const auto proof =
      pairing::detail::hmac32(key, {pairing::bytes_of(pairing::kPresenterResumeLabel), binding});
  auto h = hello();
  h.resume = protocol::Resume{protocol::Hex{{token.begin(), token.end()}},
                              protocol::Hex{{proof.begin(), proof.end()}}};
  return h;
}

struct RoomFixture {
  explicit RoomFixture(session::Timeouts t = session::Timeouts::from_secs(30, 10, 120),
                       Limits limits = {})
      : limits(limits) {
    shared = std::make_shared<Shared>(
        pairing::code::CodeRotator({6, 180, 30}, clock.now()), t,
        std::vector<media_types::codec::VideoCodec>{media_types::codec::VideoCodec::Vp8});
    room = Room::create(limits);
  }

  std::unique_ptr<Conn> conn(ConnOptions o = {}) {
    o.hold = limits.resume_hold;
    return std::make_unique<Conn>(*room, *shared, clock, std::move(o));
  }

  std::string code() {
    return shared->with_rotator([](pairing::code::CodeRotator& r) { return r.code(); });
  }

  // The replies to the candidates the presenter was sent last, with `code`,
  // and the key that the first reply's pairing gives.
  static protocol::Pake replies(const Conn& c, const std::string& code,
                                const std::vector<std::uint8_t>& binding,
                                pairing::Key* key = nullptr) {
    const auto& pake = std::get<protocol::Pake>(c.sent.back());
    protocol::Pake out;
    for (const auto& cand : pake.candidates) {
      const auto a = pairing::testing::answer(cand.bytes, code, binding);
      if (key && out.replies.empty()) {
        *key = a.session_key;
      }
      out.replies.push_back({protocol::Hex{a.reply.packet}, protocol::Hex{a.reply.mac}});
    }
    return out;
  }

  // A presenter that proved the room's code: PakeOk went out.
  std::unique_ptr<Conn> paired(ConnOptions o = {}, protocol::Hello h = hello()) {
    const auto binding = o.binding;
    auto c = conn(std::move(o));
    c->message(h);
    c->message(replies(*c, code(), binding));
    EXPECT_EQ(c->sent_types().back(), "pake_ok");
    return c;
  }

  base::FakeClock clock;
  Limits limits;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Room> room;
};

}  // namespace control::server::testing
