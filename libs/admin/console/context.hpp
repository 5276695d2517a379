#pragma once
// What the signed-in console pages and the download page need from the
// console's state, as one narrow record of references and callbacks.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/auth/check.hpp"
#include "admin/auth/password.hpp"
#include "admin/auth/sessions.hpp"
#include "admin/error.hpp"
#include "admin/host.hpp"
#include "admin/http/form.hpp"
#include "admin/http/multipart.hpp"
#include "async/blocking.hpp"
#include "async/wake.hpp"
#include "audit/audit.hpp"
#include "base/clock.hpp"
#include "base/system.hpp"
#include "config/config.hpp"
#include "config/policy.hpp"
#include "keystore/key_store.hpp"
#include "keystore/secret_store.hpp"
#include "relay/relay.hpp"

namespace admin::console {

// The relay operations the pages use; relay::Relay in production.
class RelayOps {
 public:
  virtual ~RelayOps() = default;
  virtual relay::Status status() const = 0;
  virtual std::expected<void, keystore::Error> forget() const = 0;
  virtual void wake(bool connect) const = 0;
  virtual relay::BrowserShare browser_share() const = 0;
  virtual std::optional<std::string> download_base() const = 0;
};

class RelayHandle final : public RelayOps {
 public:
  explicit RelayHandle(relay::Relay relay) : relay_(std::move(relay)) {}
  relay::Status status() const override { return relay_.status(); }
  std::expected<void, keystore::Error> forget() const override { return relay_.forget(); }
  void wake(bool connect) const override { relay_.wake(connect); }
  relay::BrowserShare browser_share() const override { return relay_.browser_share(); }
  std::optional<std::string> download_base() const override { return relay_.download_base(); }

 private:
  relay::Relay relay_;
};

// What the display reports about video: the room's codecs, the ones this
// computer can't decode (with why), and the presenter with the session's codec.
struct VideoView {
  std::vector<config::VideoCodec> codecs;
  std::vector<std::pair<config::VideoCodec, std::string>> unavailable;
  std::optional<std::string> presenter;
  std::optional<config::VideoCodec> presenter_codec;
};

// The uploaded certificate as the dashboard shows it.
struct CertState {
  bool present = false;              // an uploaded pair exists, usable or not
  std::optional<std::string> error;  // why it can't be used
  bool missing_name = false;         // usable, but not for the configured address
};

// Held while a handler reads and writes the stored settings; dropping it
// releases the console's configuration lock.
using ConfigGuard = std::shared_ptr<void>;

// A posted form that passed the session check, with the session's CSRF
// token for the next page and the session's own token.
struct PostedForm {
  http::Form form;
  std::string csrf;
  std::string token;
};

// A posted upload read whole: its "csrf" part's text (the last one; empty when
// it is no UTF-8) and every other part, in order.
struct Upload {
  std::string csrf;
  std::vector<http::Part> parts;
};

// The request's upload, or the answer that refuses it (413 with `too_large`).
// Nothing about the session is decided here.
std::expected<Upload, http::Response> read_upload(const http::Request& request,
                                                  std::string_view too_large);

struct Context {
  config::Path data_dir;
  auth::Sessions* sessions = nullptr;
  // Wrong-password counts, and the gate for records caused before sign-in.
  auth::Throttle* throttle = nullptr;
  audit::PeerGate* peer_gate = nullptr;
  const audit::AuditLog* audit = nullptr;
  const base::Clock* clock = nullptr;
  async::BlockingPool* pool = nullptr;
  const RelayOps* relay = nullptr;
  // Seals the uploaded certificate's key; the program's store when null.
  keystore::SecretStore* store = nullptr;
  // Session tokens and password salts.
  base::RandomFill random = base::os_random;
  std::uint16_t port = 0;  // the admin port listened on
  // Forced preferences; the platform's when null.
  const config::policy::Source* forced = nullptr;
  // Takes the configuration lock; no lock when empty.
  std::function<async::Task<ConfigGuard>()> lock_config;
  // Renews the served certificate for new settings.
  std::function<std::expected<void, Error>(const config::Config&)> reload_tls;
  std::function<CertState(const config::Config&)> certificate;
  std::function<VideoView()> video;
  std::function<std::string()> host_name;
  std::function<std::vector<Ipv4>()> lan_addresses;

  config::policy::Policy policy() const;
  // config.json, managed.json and the forced values.
  std::expected<config::Loaded, std::error_code> load_effective() const;
  std::string host() const;
  std::vector<Ipv4> lan() const;
  async::Task<ConfigGuard> lock() const;
  // What a sign-in or password change checks the password with.
  auth::PasswordCheck password_check() const;
  // The request's live session; none when signed out.
  std::optional<auth::SessionRef> session(const http::Headers& headers) const;
  // The request's form when its "csrf" field is the session's token; else the
  // answer that refuses it (the form's refusal, or forbidden).
  std::expected<PostedForm, http::Response> posted_form(const http::Request& request) const;
};

// The server address for certificates: the trimmed host name, none when empty.
std::optional<std::string> server_address(const config::Config& settings);

}  // namespace admin::console
