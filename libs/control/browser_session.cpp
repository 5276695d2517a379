// A browser presenter's visit: the permit, the handshake bound to the gateway
// session, the session loop over the browser link and the closing line.
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/browser_link.hpp"
#include "pairing/browser.hpp"

namespace control::server {

using session::End;

namespace {

async::Task<BrowserEnd> visit(std::shared_ptr<Server> server, browser::BrowserLink& link,
                              const std::string& session_id, IpAddress ip, IpAddress local) {
  // Only the room's total counts: the address the gateway reports may be a
  // whole office's.
  auto permit = server->room().take_permit();
  if (!permit) {
    // Reported once per address and minute: a flood can't fill the audit log.
    if (const auto pass = server->room().pass("refused_gateway", ip, server->now())) {
      base::log("control", audit::with_left_out(fmt::format("{}: too many presenters pairing; "
                                                            "browser refused",
                                                            ip.to_string()),
                                                *pass));
      json::Value f = json::Value::object();
      f.add("ip", json::Value::string(ip.to_string()));
      f.add("reason", json::Value::string("too_many_pairing"));
      f.add("via", json::Value::string("gateway"));
      audit::note_left_out(f, *pass);
      server->record("refused", std::move(f));
    }
    (void)co_await link.send(protocol::Busy{});
    co_return BrowserEnd{std::string(session::name(End::Busy)), false};
  }
  if (const auto pass = server->room().pass("browser_visit", ip, server->now())) {
    base::log("control",
              audit::with_left_out(
                  fmt::format("{}: browser presenter through the gateway", ip.to_string()), *pass));
  }
  session::Session session(server->shared()->timeouts(), server->now());
  const Key binding = pairing::browser::binding(session_id);
  const Outcome out = co_await server->presenter(
      link, std::vector<std::uint8_t>(binding.begin(), binding.end()), std::move(permit), session,
      ip, local, std::vector<std::uint8_t>(session_id.begin(), session_id.end()));
  if (!out.quiet) {
    base::log("control",
              audit::with_left_out(
                  fmt::format("{}: browser presenter left ({}; media {})", ip.to_string(),
                              session::display(out.end), out.relayed ? "relayed" : "direct"),
                  out.left_out));
  }
  co_return BrowserEnd{std::string(session::name(out.end)), out.relayed};
}

}  // namespace

async::Task<BrowserEnd> Server::browser(std::shared_ptr<Server> server, std::string session_id,
                                        IpAddress client_ip, IpAddress local_ip,
                                        async::Receiver<std::string> signals,
                                        async::Sender<protocol::gateway::SessionOut> output) {
  const IpAddress ip = plain(client_ip);
  browser::BrowserLink link(std::move(signals), std::move(output), server->random());
  BrowserEnd end{std::string(session::name(End::ProtocolError)), false};
  try {
    end = co_await visit(server, link, session_id, ip, plain(local_ip));
  } catch (const std::exception& e) {
    base::log("control", fmt::format("{}: browser session failed: {}", ip.to_string(), e.what()));
  }
  // Closed here, not whenever this frame goes: the relay reports the end only
  // once the output has closed.
  link.close();
  co_return end;
}

}  // namespace control::server
