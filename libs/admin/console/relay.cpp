/*
 * Handles the posted relay form and the audit-log download. A connect or disconnect loads the
 * configuration, changes its relay part and saves it under two locks, then wakes the relay, writes
 * an audit record and redirects with a message code. Forgetting skips the load and save and goes
 * straight to the relay. The download needs a session and reads the log on the pool.
 */
#include "admin/console/relay.hpp"

#include <exception>

#include "admin/console/dashboard.hpp"
#include "admin/console/settings.hpp"
#include "admin/http/form.hpp"
#include "base/text.hpp"
#include "json/json.hpp"
#include "relay/connection.hpp"

namespace admin::console {

namespace {

json::Value ip_field(const http::Request& request) {
  auto fields = json::Value::object();
  fields.add("ip", json::Value::string(http::canonical_ip(request.peer)));
  return fields;
}

std::string server_field(std::string_view text) {
  auto s = base::trim(text);
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

async::Task<http::Response> relay_form(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  const std::string csrf = std::move(posted->csrf);
  http::Form& form = posted->form;
  const std::string action = http::field(form, "action");
  if (action == "forget") {
    if (auto forgot = ctx.relay->forget(); !forgot) {
      co_return dashboard(ctx, csrf, std::nullopt, "Forget: " + forgot.error().text(), 500);
    }
    ctx.audit->record("admin_relay_forgot", ip_field(request));
    co_return http::see_other("/admin/?m=relayforget");
  }
  const auto policy = ctx.policy();
  ConfigGuard guard = co_await ctx.lock();
  // Held by this thread up to the save, with nothing awaited in between.
  auto changing = config::lock_changes();
  auto loaded = config::Config::load(ctx.data_dir);
  config::Config stored = loaded ? loaded->config : config::Config::defaults();
  // Anything but the exact word "connect" counts as a disconnect, a missing action included.
  const bool connect = action == "connect";
  if (connect) {
    // An address set by policy wins, so the posted one is neither checked nor stored.
    if (!policy.gateway_url) {
      auto server = server_field(http::field(form, "server"));
      if (auto refusal = relay::check_server(server, false)) {
        co_return dashboard(ctx, csrf, std::nullopt, refusal->text(), 400);
      }
      stored.relay.server = std::move(server);
    }
    if (!policy.gateway_enroll_code) {
      const std::string code_field = http::field(form, "code");
      // An empty code keeps the stored one, so reconnecting doesn't require typing it again.
      if (auto code = base::trim(code_field); !code.empty()) {
        stored.relay.enroll_code = std::string(code);
      }
    }
  }
  if (!policy.gateway_enabled) {
    stored.relay.enabled = connect;
  }
  // A damaged config.json is overwritten with the defaults plus this change,
  // as the settings form does; its old bytes stay in "config.json.bad".
  const bool damaged = !loaded || loaded->warning;
  if (auto saved = save_keeping_damaged(ctx.data_dir, stored, damaged); !saved) {
    co_return dashboard(ctx, csrf, std::nullopt, "Saving: " + saved.error().message(), 500);
  }
  // The file is written by now, so the lock isn't held while the relay wakes and the record is
  // made.
  changing.unlock();
  ctx.relay->wake(connect);
  auto fields = ip_field(request);
  fields.add("server", json::Value::string(stored.relay.server));
  ctx.audit->record(connect ? "admin_relay_connected" : "admin_relay_disconnected",
                    std::move(fields));
  co_return http::see_other(connect ? "/admin/?m=relay" : "/admin/?m=relayoff");
}

std::string audit_file_name(std::string_view host) {
  std::string name = "mirravane-audit-";
  for (std::size_t pos = 0; pos < host.size();) {
    const char c = host[pos];
    // Quotes fall outside this set, so a host name can't end the quoted file name in
    // Content-Disposition early.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      name += c;
      ++pos;
    } else {
      base::next_scalar(host, pos);  // one "_" per character, not per byte
      name += '_';
    }
  }
  return name + ".jsonl";
}

async::Task<http::Response> audit_log(const Context& ctx, http::Request& request) {
  if (!ctx.session(request.headers)) {
    co_return auth::forbidden();
  }
  // A HEAD only asks about the download; it leaves no record.
  if (request.method != "HEAD") {
    // Recorded before the read, so the downloaded log contains its own download.
    ctx.audit->record("audit_log_downloaded", ip_field(request));
  }
  // The job owns a copy of the directory and needs nothing from the context while it runs on
  // another thread.
  auto job = [dir = ctx.data_dir] { return audit::AuditLog::read_all(dir); };
  auto ran = co_await async::run_blocking(*ctx.pool, std::move(job));
  // Two results are nested: the outer one fails when the job itself didn't complete, the inner one
  // when reading the log did.
  if (!ran) {
    co_return http::plain(500, "The audit log read failed: " + ran.error().text());
  }
  auto& text = *ran;
  if (!text) {
    co_return http::plain(500, "Reading the audit log: " + text.error().message());
  }
  http::Response r{200, {}, std::move(*text)};
  r.set("Content-Type", "application/x-ndjson");
  r.set("Content-Disposition", "attachment; filename=\"" + audit_file_name(ctx.host()) + "\"");
  co_return r;
}

}  // namespace admin::console
