// The room display program: start-up in a fixed order, the window loop, and
// shutdown with its exit status.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "admin/host.hpp"
#include "admin/start.hpp"
#include "admin/tls/tls.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "codec/decoders.hpp"
#include "config/data_dir.hpp"
#include "config/policy.hpp"
#include "config/window.hpp"
#include "control/server.hpp"
#include "server/app/app.hpp"
#include "server/app/media_link.hpp"
#include "server/app/render_painter.hpp"
#include "server/app/sdl_shell.hpp"
#include "server/browser/handler.hpp"
#include "server/cli/cli.hpp"
#include "server/host/host.hpp"

namespace server {

namespace {

namespace cs = control::server;
using app::App;

void say(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// The control channel: the display's own certificate, the server and its
// listener on every address. The relay, when the console runs, hands its
// browser sessions to the same server.
void start_control_channel(App& display, const config::Config& cfg, const config::Path& dir,
                           std::shared_ptr<cs::Shared> shared, std::shared_ptr<app::Proxy> proxy,
                           std::shared_ptr<audit::AuditLog> audit_log,
                           std::shared_ptr<cs::Media> media, const relay::Relay* relay) {
  const std::string_view trimmed = base::trim(cfg.hostname);
  std::optional<std::string_view> address;
  if (!trimmed.empty()) {
    address = trimmed;
  }
  auto pair = admin::tls::self_signed(dir, address);
  if (!pair) {
    say(fmt::format("server: control channel not started: {}", pair.error()));
    return;
  }
  auto tls = cs::tls_config(pair->cert, pair->key);
  if (!tls) {
    say(fmt::format("server: control channel not started: {}", tls.error()));
    return;
  }
  auto server = cs::Server::create(*tls, std::move(shared), App::start_control(std::move(proxy)),
                                   std::move(media), cs::Limits{}, std::move(audit_log));
  auto port = cs::start(boost::asio::ip::address_v4::any(), cfg.ports.control, server);
  if (!port) {
    say(fmt::format("server: control channel not started: {}", port.error()));
    return;
  }
  say(fmt::format("server: presenters connect on port {}", *port));
  if (relay != nullptr) {
    relay->set_browser_handler(std::make_shared<server::browser::Handler>(server));
  }
  display.set_control(std::move(server), *port);
}

void restrict_dir(const config::Path& dir, bool created) {
  if (auto r = config::restrict_data_dir(dir, created); !r) {
    say(fmt::format("server: data directory not restricted to this account: {}",
                    r.error().message()));
  }
}

int run(const Cli& cli) {
  const config::Path dir = cli.data_dir ? *cli.data_dir : config::data_dir();
  auto claim = config::claim_data_dir(dir);
  std::optional<config::DirLock> lock;
  if (claim && !*claim) {
    say(
        fmt::format("server: Mirravane Server is already running on this computer. Data "
                    "directory: {}",
                    dir.string()));
    return 1;
  }
  if (!claim && claim.error() == config::Errc::shared_dir) {
    say(
        fmt::format("server: {} is shared with other accounts (writable by others or sticky); "
                    "choose a data directory of your own with --data-dir",
                    dir.string()));
    return 1;
  }
  say(fmt::format("server: data directory {}", dir.string()));
  if (!claim) {
    say(fmt::format("server: can't check for another server on this data directory: {}",
                    claim.error().message()));
  } else {
    lock = std::move(**claim);
  }
  restrict_dir(dir, lock && lock->created_dir());

  auto shell = app::SdlShell::create();
  if (!shell) {
    say(fmt::format("server: {}", shell.error().text()));
    return 1;
  }
  auto loaded = config::Config::load_effective(dir);
  if (!loaded) {
    say(fmt::format("server: {}: {}", (dir / "config.json").string(), loaded.error().message()));
    return 1;
  }
  if (loaded->warning) {
    say(fmt::format("server: {}", *loaded->warning));
  }
  const base::Instant now = std::chrono::steady_clock::now();
  auto audit_log = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir));
  json::Value started = json::Value::object();
  started.add("version", json::Value::string(std::string(base::kVersion)));
  audit_log->record("server_started", std::move(started));
  const config::Config& cfg = loaded->config;
  auto volume =
      std::make_shared<std::atomic<std::uint8_t>>(std::min<std::uint8_t>(cfg.audio_volume, 100));
  pairing::code::CodeRotator rotator({cfg.code_length, cfg.code_rotation_secs, cfg.code_grace_secs},
                                     now);
  auto codecs = app::room_codecs(cfg.video_codecs, say, codec::decodable);
  auto shared = std::make_shared<cs::Shared>(
      std::move(rotator),
      session::Timeouts::from_secs(cfg.timeouts.pairing_secs, cfg.timeouts.heartbeat_secs,
                                   cfg.timeouts.not_sharing_secs),
      std::move(codecs));

  app::Init init;
  init.data_dir = dir;
  init.config = cfg;
  init.warning = loaded->warning;
  init.host_name = admin::host_name();
  init.addresses = host::addresses();
  init.stamps = app::config_stamps(dir);
  init.policy = config::policy::read();
  init.window_state = config::WindowState::load(dir);
  if (cli.stats) {
    init.stats.emplace(now);
    init.stats->report_line(now);  // primes the CPU counter
  }
  init.shared = shared;
  init.audit_log = audit_log;
  init.volume = volume;
  init.proxy = (*shell)->proxy();
  init.now = now;
  init.painter = std::make_unique<app::RenderPainter>();
  init.media_starter = app::media_pipeline(volume);
  auto display = std::make_unique<App>(std::move(init));
  shared->set_undecodable({});
  // The console (and with it the download page and the relay) lives as long as the process.
  auto console = admin::start(dir, audit_log);
  if (!console) {
    say(fmt::format("server: admin UI not started: {}", console.error()));
  } else {
    say(fmt::format("server: admin UI on https://localhost:{}/admin/", console->port));
    display->set_console(app::admin_console(*console));
  }
  if (auto media = display->start_media(cfg.ports.media); !media) {
    say(fmt::format("server: can't receive video: {}", media.error().text()));
    display->media_failed(cfg.ports.media);
  }
  start_control_channel(*display, cfg, dir, shared, (*shell)->proxy(), audit_log,
                        display->media_control(), console ? &console->state->relay : nullptr);

  (*shell)->run(*display);

  display->save_window_state();
  audit_log->record("server_stopped");
  auto fatal = display->take_fatal();
  if (fatal) {
    say(fmt::format("server: {}", fatal->text()));
  }
  std::fflush(stderr);
  // The control and media threads run until the process ends: leave without
  // running destructors they may still be using.
  std::_Exit(fatal ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 1 MiB and more (uploads, image work) get mappings of their own
  // and go back to the system when freed. glibc would raise this threshold
  // after the first big free, and a thread's arena then keeps tens of MB
  // that malloc_trim can't give back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    return exit->status;
  }
  return run(std::get<Cli>(parsed));
}

}  // namespace server

int main(int argc, char** argv) { return server::main(argc, argv); }
