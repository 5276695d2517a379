/*
 * Keeps the values that the display and the presenter sessions share, and handles the server's
 * creation, media slot and reporting. The code rotator has its own mutex and the settings have
 * another, so work on the code never holds up a read of the settings. Settings are returned as
 * copies, so callers hold no lock while they use them.
 */
#include "control/server.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace control::server {

using session::End;

IpAddress plain(const IpAddress& ip) { return pairing::limit::canonical(ip); }

std::string cut_to_name_cap(std::string_view t) {
  return std::string(base::cut_scalars(t, kNameCap));
}

// --- Shared -------------------------------------------------------------------------

Shared::Shared(pairing::code::CodeRotator r, session::Timeouts t, std::vector<VideoCodec> c)
    : view_(std::nullopt), rotator_(std::move(r)), timeouts_(t), codecs_(std::move(c)) {}

void Shared::set_view(std::uint32_t width, std::uint32_t height) {
  view_.set_if_changed(View{std::pair{width, height}});
}

void Shared::end_session() {
  // The count only goes up, so a hold can compare it with the count its session started from: one
  // that started from 4 ends once it is told 5.
  ends_.modify([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

bool Shared::rotate_if(std::uint64_t generation, base::Instant at) {
  std::lock_guard lock(rotator_mutex_);
  // The check and the rotation share one lock, so no with_rotator call can come between them. A
  // caller that saw generation 7 gets false once the rotator is at 8, and the newer code stays.
  if (rotator_.generation() != generation) {
    return false;
  }
  rotator_.rotate(at, std::nullopt);
  return true;
}

session::Timeouts Shared::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

// A running session picks this up at its next turn, since turn_ends copies the limits in before it
// checks them.
void Shared::set_timeouts(const session::Timeouts& t) {
  std::lock_guard lock(mutex_);
  timeouts_ = t;
}

std::vector<VideoCodec> Shared::codecs() const {
  std::lock_guard lock(mutex_);
  return codecs_;
}

// Each offer takes its own copy of the list, so a change reaches later offers only.
void Shared::set_codecs(std::vector<VideoCodec> codecs) {
  std::lock_guard lock(mutex_);
  codecs_ = std::move(codecs);
}

std::vector<std::pair<VideoCodec, std::string>> Shared::undecodable() const {
  std::lock_guard lock(mutex_);
  return undecodable_;
}

void Shared::set_undecodable(std::vector<std::pair<VideoCodec, std::string>> list) {
  std::lock_guard lock(mutex_);
  undecodable_ = std::move(list);
}

json::Value Attempt::fields(std::uint64_t conn, const IpAddress& ip) const {
  json::Value out = json::Value::object();
  out.add("conn", json::Value::number(conn));
  out.add("ip", json::Value::string(plain(ip).to_string()));
  if (extra && extra->is_object()) {
    for (const auto& m : extra->members()) {
      auto& members = out.members();
      auto it = std::find_if(members.begin(), members.end(),
                             [&](const json::Member& x) { return x.key == m.key; });
      // A key that is already there keeps its place and takes the newer value: name=a, os=b,
      // name=c gives conn, ip, name=c, os=b.
      if (it != members.end()) {
        it->value = m.value;
      } else {
        out.add(m.key, m.value);
      }
    }
  }
  return out;
}

// --- Server -------------------------------------------------------------------------

Server::Server(TlsConfig t, std::shared_ptr<Shared> s, EventSink e, std::shared_ptr<Media> m,
               const Limits& limits, std::shared_ptr<audit::AuditLog> a, Runtime runtime)
    : tls_(std::move(t)),
      shared_(std::move(s)),
      events_(std::move(e)),
      audit_(std::move(a)),
      room_(Room::create(limits)),
      hold_(limits.resume_hold),
      runtime_(std::move(runtime)),
      media_(std::move(m)) {}

std::shared_ptr<Server> Server::create(TlsConfig tls, std::shared_ptr<Shared> shared,
                                       EventSink events, std::shared_ptr<Media> media,
                                       const Limits& limits, std::shared_ptr<audit::AuditLog> audit,
                                       Runtime runtime) {
  // shared_from_this needs an owning shared_ptr, and make_shared needs the public constructor.
  return std::make_shared<Server>(std::move(tls), std::move(shared), std::move(events),
                                  std::move(media), limits, std::move(audit), std::move(runtime));
}

bool Server::set_media(std::shared_ptr<Media> m) {
  std::lock_guard lock(media_mutex_);
  // A null argument returns true but leaves the slot empty, so a later call can still fill it.
  if (media_) {
    return false;
  }
  media_ = std::move(m);
  return true;
}

std::shared_ptr<Media> Server::media() const {
  std::lock_guard lock(media_mutex_);
  return media_;
}

// The sink runs on the caller's thread; without one the event is dropped.
void Server::emit(Event e) const {
  if (events_) {
    events_(std::move(e));
  }
}

void Server::record(std::string_view event, json::Value fields) const {
  if (audit_) {
    audit_->record(event, std::move(fields));
  }
}

}  // namespace control::server
