// One gateway session up to the hand-over: challenge, key, signed enrollment
// or authentication, and the gateway's answer.
#include <unistd.h>

#include <array>
#include <climits>

#include "async/blocking.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "relay/inner.hpp"
#include "relay/managed.hpp"

namespace relay {

namespace gw = protocol::gateway;
namespace tr = protocol::gateway::to_room;

namespace {

// The signature labels: 27 and 25 ASCII characters, each ended by a zero byte.
// Distinct labels keep a signature made for one purpose from passing as the other.
constexpr std::string_view kEnrollLabel{"mirravane-gateway-enroll-v1\0", 28};
constexpr std::string_view kAuthLabel{"mirravane-gateway-auth-v1\0", 26};
static_assert(kEnrollLabel.size() == 28 && kAuthLabel.size() == 26);

constexpr std::string_view kOs = "linux";

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return "";
  }
  const std::string raw(buf.data());
  // Invalid UTF-8 becomes U+FFFD, one per bad byte: the name goes out in JSON text.
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_scalar(raw, i);
    out += (c == 0xFFFD && raw.compare(start, 3, "\xEF\xBF\xBD") != 0)
               ? std::string("\xEF\xBF\xBD")
               : raw.substr(start, i - start);
  }
  return out;
}

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

using KeyResult = std::expected<std::shared_ptr<const keystore::SigningKey>, Error>;

async::Task<KeyResult> key_of(std::shared_ptr<Inner> inner, async::BlockingPool& pool) {
  if (auto cached = inner->cached_key()) {
    co_return cached;
  }
  auto keys = inner->keys;
  auto job = [keys]() -> std::expected<keystore::SigningKey, keystore::Error> {
    auto opened = keys->open("relay");
    if (!opened) {
      return std::unexpected(opened.error());
    }
    if (*opened) {
      return std::move(**opened);
    }
    return keys->create("relay");
  };
  // Reading or creating the key touches the disk: off the event loop.
  auto ran = co_await async::run_blocking(pool, std::move(job));
  if (!ran) {
    co_return std::unexpected(Error{Error::Kind::KeyJob, ran.error().text()});
  }
  auto& got = *ran;
  if (!got) {
    co_return std::unexpected(Error{Error::Kind::Key, got.error().text()});
  }
  auto key = std::make_shared<const keystore::SigningKey>(std::move(*got));
  inner->cache_key(key);
  co_return key;
}

async::Task<std::expected<std::string, Error>> sign(async::BlockingPool& pool,
                                                    std::shared_ptr<const keystore::SigningKey> key,
                                                    Bytes message) {
  auto job = [key, m = std::move(message)] { return key->sign(m); };
  auto ran = co_await async::run_blocking(pool, std::move(job));
  if (!ran) {
    co_return std::unexpected(Error{Error::Kind::KeyJob, ran.error().text()});
  }
  auto& sig = *ran;
  if (!sig) {
    co_return std::unexpected(Error{Error::Kind::Signing, sig.error().text()});
  }
  co_return base::hex(*sig);
}

// A wake-up or a received message, whichever is ready; neither goes first:
// the order is drawn each time.
struct Ready {
  bool woken = false;
  std::optional<Received> got;
};

Ready first_ready(Inner& inner, Reader& reader) {
  Ready r;
  const bool wake_first = (inner.entropy().value_or(0) & 1) != 0;
  r.woken = wake_first && inner.wakeup.take();
  if (!r.woken) {
    r.got = reader.poll();
    if (!r.got && !wake_first) {
      r.woken = inner.wakeup.take();
    }
  }
  return r;
}

// The first message within the challenge limit, as a nonce.
async::Task<std::expected<Bytes, Error>> challenge(Inner& inner, Connection& ws, Reader& reader) {
  const auto deadline =
      timer_deadline(inner.clock, base::saturating_add(inner.clock.now(), inner.timing.challenge));
  auto signal = async::WakeSignal::create();
  ws.incoming().listen(signal);
  std::optional<Received> got;
  for (;;) {
    got = reader.poll();
    if (got) {
      break;
    }
    if (!co_await signal->wait_until(deadline)) {
      got = reader.poll();
      if (!got) {
        co_return std::unexpected(Error{Error::Kind::NoChallenge, {}});
      }
      break;
    }
  }
  co_return core::nonce_of(*got);
}

// The answer to "auth", or what ended the wait: a wake-up (the settings may
// have changed: close, go again at once) or the answer limit (a failure).
async::Task<std::expected<Received, SessionResult>> answer_or_wake(Inner& inner, Connection& ws,
                                                                   Reader& reader) {
  const auto deadline =
      timer_deadline(inner.clock, base::saturating_add(inner.clock.now(), inner.timing.answer));
  auto signal = async::WakeSignal::create();
  ws.incoming().listen(signal);
  inner.wakeup.listen(signal);
  for (;;) {
    const auto ready = first_ready(inner, reader);
    if (ready.woken) {
      co_await ws.close();
      co_return std::unexpected(SessionResult(outcome::Again{}));
    }
    if (ready.got) {
      co_return std::move(*ready.got);
    }
    if (!co_await signal->wait_until(deadline)) {
      auto late = first_ready(inner, reader);
      if (late.woken) {
        co_await ws.close();
        co_return std::unexpected(SessionResult(outcome::Again{}));
      }
      if (late.got) {
        co_return std::move(*late.got);
      }
      co_return std::unexpected(SessionResult(std::unexpected(Error{Error::Kind::NoAnswer, {}})));
    }
  }
}

async::Task<SessionResult> authenticate(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                        Connection& ws, Reader& reader, const Settings& settings,
                                        const Identity& id,
                                        std::shared_ptr<const keystore::SigningKey> key,
                                        Bytes nonce) {
  Bytes message;
  append(message, kAuthLabel);
  // The gateway's fresh nonce makes the signature good for this connection only.
  message.insert(message.end(), nonce.begin(), nonce.end());
  append(message, id.room_id);
  auto sig = co_await sign(pool, std::move(key), std::move(message));
  if (!sig) {
    co_return std::unexpected(std::move(sig.error()));
  }
  const gw::ToGateway auth = gw::to_gateway::Auth{id.room_id, *sig};
  if (auto e = co_await send(ws, auth)) {
    co_return std::unexpected(std::move(*e));
  }
  auto waited = co_await answer_or_wake(*inner, ws, reader);
  if (!waited) {
    co_return std::move(waited.error());
  }
  auto answer = core::auth_answer_of(*waited);
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  const auto* result = &*answer;
  if (result->state != gw::AuthState::Ok) {
    co_return stop_for(*inner, result->state);
  }
  co_return co_await connected(inner, ws, settings.server, result->sharing);
}

gw::to_gateway::Enroll enroll_message(const Inner& inner, const Settings& settings) {
  auto loaded = config::Config::load_effective(inner.data_dir);
  const config::Config c = loaded ? loaded->config : config::Config::defaults();
  std::string room_name(base::trim(c.room_name));
  std::string hostname(base::trim(c.hostname));
  if (room_name.empty() || hostname.empty()) {
    const std::string machine = host_name();
    if (room_name.empty()) {
      room_name = machine;
    }
    if (hostname.empty()) {
      hostname = machine;
    }
  }
  return gw::to_gateway::Enroll{settings.enroll_code,        room_name, hostname, std::string(kOs),
                                std::string(base::kVersion), "",        ""};
}

// What one answer during the enrollment wait leads to; none: keep waiting.
async::Task<std::optional<SessionResult>> on_enroll_answer(std::shared_ptr<Inner> inner,
                                                           Connection& ws, const Settings& settings,
                                                           const gw::ToRoom& m) {
  if (const auto* r = std::get_if<tr::EnrollResult>(&m)) {
    switch (r->state) {
      case gw::EnrollState::Approved: {
        if (!r->room_id || !r->public_url) {
          co_return SessionResult(std::unexpected(Error{Error::Kind::NoRoomId, {}}));
        }
        const Identity id{settings.server, *r->room_id, *r->public_url};
        if (auto saved = save_identity(inner->data_dir, id); !saved) {
          co_return SessionResult(std::unexpected(std::move(saved.error())));
        }
        clear_code(inner->data_dir, settings);
        co_return co_await connected(inner, ws, settings.server, false);
      }
      case gw::EnrollState::Pending:
        inner->set_phase(phase::AwaitingApproval{}, settings.server);
        co_return std::nullopt;
      case gw::EnrollState::Rejected:
        co_return SessionResult(outcome::Stop{phase::Rejected{}});
      case gw::EnrollState::BadCode:
        co_return SessionResult(outcome::Stop{phase::WrongCode{}});
      case gw::EnrollState::RateLimited: {
        std::optional<base::WallTime> at;
        if (r->retry_after) {
          const auto now = inner->clock.wall();
          const auto room =
              std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::max() - now);
          // Past what the clock holds: the latest time it can hold.
          at = static_cast<std::uint64_t>(room.count()) <= *r->retry_after
                   ? base::WallTime::max()
                   : now + std::chrono::seconds(*r->retry_after);
        }
        co_return SessionResult(outcome::Stop{phase::WrongCode{at}});
      }
    }
  }
  if (const auto* a = std::get_if<tr::AuthResult>(&m)) {
    co_return SessionResult(stop_for(*inner, a->state));
  }
  if (std::holds_alternative<tr::Ping>(m)) {
    const gw::ToGateway pong = gw::to_gateway::Pong{};
    if (auto e = co_await send(ws, pong)) {
      co_return SessionResult(std::unexpected(std::move(*e)));
    }
  }
  co_return std::nullopt;
}

async::Task<SessionResult> enroll(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                  Connection& ws, Reader& reader, const Settings& settings,
                                  std::shared_ptr<const keystore::SigningKey> key, Bytes nonce) {
  auto message = enroll_message(*inner, settings);
  Bytes signed_bytes;
  append(signed_bytes, kEnrollLabel);
  signed_bytes.insert(signed_bytes.end(), nonce.begin(), nonce.end());
  // Signing its own public key proves the room holds the private half.
  signed_bytes.insert(signed_bytes.end(), key->public_key().begin(), key->public_key().end());
  message.public_key = base::hex(key->public_key());
  auto sig = co_await sign(pool, std::move(key), std::move(signed_bytes));
  if (!sig) {
    co_return std::unexpected(std::move(sig.error()));
  }
  message.signature = std::move(*sig);
  const gw::ToGateway enroll_msg = std::move(message);
  if (auto e = co_await send(ws, enroll_msg)) {
    co_return std::unexpected(std::move(*e));
  }
  auto signal = async::WakeSignal::create();
  ws.incoming().listen(signal);
  inner->wakeup.listen(signal);
  for (;;) {
    auto [woken, got] = first_ready(*inner, reader);
    if (woken) {
      co_await ws.close();
      co_return outcome::Again{};
    }
    if (!got) {
      co_await signal->wait();
      continue;
    }
    if (!*got) {
      co_return std::unexpected(std::move(got->error()));
    }
    if (!**got) {
      co_return outcome::Lost{};
    }
    auto done = co_await on_enroll_answer(inner, ws, settings, ***got);
    if (done) {
      co_return std::move(*done);
    }
  }
}

}  // namespace

std::optional<Received> Reader::poll() {
  if (ended_) {
    return Received(std::nullopt);
  }
  auto item = c_.incoming().try_receive();
  if (!item) {
    if (c_.incoming().closed()) {
      ended_ = true;
      return Received(std::nullopt);
    }
    return std::nullopt;
  }
  if (!*item) {
    ended_ = true;
    return Received(std::unexpected(std::move(item->error())));
  }
  if (!**item) {
    ended_ = true;
    return Received(std::nullopt);
  }
  return core::decode(***item);
}

async::Task<std::optional<Error>> send(Connection& c, const gw::ToGateway& m) {
  std::string text = gw::encode(m);
  co_return co_await c.send_text(std::move(text));
}

Outcome stop_for(const Inner& inner, gw::AuthState state) {
  switch (state) {
    case gw::AuthState::Ok:
      return outcome::Lost{};
    case gw::AuthState::Pending:
      return outcome::Stop{phase::AwaitingApproval{}};
    case gw::AuthState::Rejected:
      return outcome::Stop{phase::Rejected{}};
    case gw::AuthState::ReenrollRequired:
      drop_identity(inner.data_dir);
      return outcome::Stop{phase::CodeChanged{}};
    case gw::AuthState::Removed:
      drop_identity(inner.data_dir);
      return outcome::Stop{phase::Removed{}};
  }
  return outcome::Lost{};
}

async::Task<SessionResult> session_inner(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                         Settings settings, std::optional<Identity> identity) {
  auto opened = co_await open(settings.server, inner->connect);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  Connection& ws = **opened;
  Reader reader(ws);
  auto nonce = co_await challenge(*inner, ws, reader);
  if (!nonce) {
    co_return std::unexpected(std::move(nonce.error()));
  }
  auto key = co_await key_of(inner, pool);
  if (!key) {
    co_return std::unexpected(std::move(key.error()));
  }
  if (identity) {
    co_return co_await authenticate(inner, pool, ws, reader, settings, *identity, *key,
                                    std::move(*nonce));
  }
  co_return co_await enroll(inner, pool, ws, reader, settings, *key, std::move(*nonce));
}

}  // namespace relay
