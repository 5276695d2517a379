// The room display program: start-up in a fixed order, the window loop, and
// shutdown with its exit status.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "admin/host.hpp"
#include "admin/start.hpp"
#include "admin/tls/tls.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "codec/decoders.hpp"
#include "config/data_dir.hpp"
#include "config/policy.hpp"
#include "config/window.hpp"
#include "control/server.hpp"
#include "control/start.hpp"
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

// The control channel: the display's own certificate, the server and its
// listener on every address. The relay, when the console runs, hands its
// browser sessions to the same server. The running control port, stopped
// at the end; none when it didn't start.
std::optional<cs::Service> start_control_channel(App& display, const config::Config& cfg,
                                                 const config::Path& dir,
                                                 std::shared_ptr<cs::Shared> shared,
                                                 std::shared_ptr<app::Proxy> proxy,
                                                 std::shared_ptr<audit::AuditLog> audit_log,
                                                 std::shared_ptr<cs::Media> media,
                                                 const relay::Relay* relay) {
  const std::string_view trimmed = base::trim(cfg.hostname);
  std::optional<std::string_view> address;
  if (!trimmed.empty()) {
    address = trimmed;
  }
  auto pair = admin::tls::self_signed(dir, address);
  if (!pair) {
    base::log("server", fmt::format("control channel not started: {}", pair.error()));
    return std::nullopt;
  }
  auto tls = cs::tls_config(pair->cert, pair->key);
  if (!tls) {
    base::log("server", fmt::format("control channel not started: {}", tls.error()));
    return std::nullopt;
  }
  auto server = cs::Server::create(*tls, std::move(shared), App::start_control(std::move(proxy)),
                                   std::move(media), cs::Limits{}, std::move(audit_log));
  auto service = cs::start(boost::asio::ip::address_v4::any(), cfg.ports.control, server);
  if (!service) {
    base::log("server", fmt::format("control channel not started: {}", service.error()));
    return std::nullopt;
  }
  const std::uint16_t port = service->port();
  base::log("server", fmt::format("presenters connect on port {}", port));
  if (relay != nullptr) {
    relay->set_browser_handler(std::make_shared<server::browser::Handler>(server));
  }
  display.set_control(std::move(server), port);
  return std::move(*service);
}

void restrict_dir(const config::Path& dir, bool created) {
  if (auto r = config::restrict_data_dir(dir, created); !r) {
    base::log("server", fmt::format("data directory not restricted to this account: {}",
                                    r.error().message()));
  }
}

// The data directory's lock for this process, when it could be taken.
struct Claimed {
  std::optional<config::DirLock> lock;
};

// Claims the data directory. Nothing when another server holds it or it is
// shared with other accounts; a claim that can't be checked goes on unlocked.
std::optional<Claimed> claim_dir(const config::Path& dir) {
  auto claim = config::claim_data_dir(dir);
  if (claim && !*claim) {
    base::log("server", fmt::format("Mirravane Server is already running on this computer. Data "
                                    "directory: {}",
                                    dir.string()));
    return std::nullopt;
  }
  if (!claim && claim.error() == config::Errc::shared_dir) {
    base::log("server",
              fmt::format("{} is shared with other accounts (writable by others or sticky); "
                          "choose a data directory of your own with --data-dir",
                          dir.string()));
    return std::nullopt;
  }
  base::log("server", fmt::format("data directory {}", dir.string()));
  if (!claim) {
    base::log("server", fmt::format("can't check for another server on this data directory: {}",
                                    claim.error().message()));
    return Claimed{};
  }
  return Claimed{std::move(**claim)};
}

// The settings in effect; nothing when "config.json" can't be read.
std::optional<config::Loaded> load_settings(const config::Path& dir) {
  auto loaded = config::Config::load_effective(dir);
  if (!loaded) {
    base::log("server",
              fmt::format("{}: {}", (dir / "config.json").string(), loaded.error().message()));
    return std::nullopt;
  }
  if (loaded->warning) {
    base::log("server", *loaded->warning);
  }
  return std::move(*loaded);
}

std::shared_ptr<audit::AuditLog> open_audit_log(const config::Path& dir) {
  auto audit_log = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir));
  json::Value started = json::Value::object();
  started.add("version", json::Value::string(std::string(base::kVersion)));
  audit_log->record("server_started", std::move(started));
  return audit_log;
}

// What the control server shares with the display: the pairing code, the time
// limits and the codecs this build can decode.
std::shared_ptr<cs::Shared> control_state(const config::Config& cfg, base::Instant now) {
  pairing::code::CodeRotator rotator({cfg.code_length, cfg.code_rotation_secs, cfg.code_grace_secs},
                                     now);
  auto codecs = app::room_codecs(cfg.video_codecs, codec::decodable);
  return std::make_shared<cs::Shared>(
      std::move(rotator),
      session::Timeouts::from_secs(cfg.timeouts.pairing_secs, cfg.timeouts.heartbeat_secs,
                                   cfg.timeouts.not_sharing_secs),
      std::move(codecs));
}

std::unique_ptr<App> make_display(const Cli& cli, const config::Path& dir,
                                  const config::Loaded& loaded, base::Instant now,
                                  std::shared_ptr<cs::Shared> shared,
                                  std::shared_ptr<audit::AuditLog> audit_log,
                                  std::shared_ptr<std::atomic<std::uint8_t>> volume,
                                  const app::SdlShell& shell) {
  app::Init init;
  init.data_dir = dir;
  init.config = loaded.config;
  init.warning = loaded.warning;
  init.host_name = base::host_name();
  init.addresses = host::addresses();
  init.stamps = app::config_stamps(dir);
  init.policy = config::policy::read();
  init.window_state = config::WindowState::load(dir);
  if (cli.stats) {
    init.stats.emplace(now);
    init.stats->report(now);  // primes the CPU counter
  }
  init.shared = std::move(shared);
  init.audit_log = std::move(audit_log);
  init.volume = volume;
  init.proxy = shell.proxy();
  init.now = now;
  init.painter = std::make_unique<app::RenderPainter>();
  init.media_starter = app::media_pipeline(std::move(volume));
  return std::make_unique<App>(std::move(init));
}

// Starts the console, and with it the download page and the relay, and hands
// it to the App, which holds its only handle: the App's stop ends its thread.
// The relay, for the browser sessions; none without a console.
const relay::Relay* start_console(const config::Path& dir,
                                  std::shared_ptr<audit::AuditLog> audit_log, App& display) {
  auto console = admin::start(dir, std::move(audit_log));
  if (!console) {
    base::log("server", fmt::format("admin UI not started: {}", console.error()));
    return nullptr;
  }
  base::log("server", fmt::format("admin UI on https://localhost:{}/admin/", console->port));
  const relay::Relay* relay = &console->state->relay;
  display.set_console(app::admin_console(std::move(*console)));
  return relay;
}

// A port that can't be bound now is retried while the display runs.
void start_media(App& display, std::uint16_t port) {
  if (auto media = display.start_media(port); !media) {
    base::log("server", fmt::format("can't receive video: {}", media.error().text()));
    display.media_failed(port);
  }
}

// No presenter is served once "server_stopped" is written. The media thread
// stops before the console's: ending its session wakes what a browser session
// on the console's thread waits on, while that thread runs.
int shut_down(App& display, std::optional<cs::Service>& control, audit::AuditLog& audit_log) {
  if (control) {
    control->stop();
  }
  display.save_window_state();
  display.stop_media();
  display.stop_console();
  audit_log.record("server_stopped");
  auto fatal = display.take_fatal();
  if (fatal) {
    base::log("server", fatal->text());
  }
  return fatal ? 1 : 0;
}

int run(const Cli& cli) {
  const config::Path dir = cli.data_dir ? *cli.data_dir : config::data_dir();
  const auto claimed = claim_dir(dir);
  if (!claimed) {
    return 1;
  }
  restrict_dir(dir, claimed->lock && claimed->lock->created_dir());
  auto shell = app::SdlShell::create();
  if (!shell) {
    base::log("server", shell.error().text());
    return 1;
  }
  const auto loaded = load_settings(dir);
  if (!loaded) {
    return 1;
  }
  const config::Config& cfg = loaded->config;
  const base::Instant now = std::chrono::steady_clock::now();
  auto audit_log = open_audit_log(dir);
  auto volume =
      std::make_shared<std::atomic<std::uint8_t>>(std::min<std::uint8_t>(cfg.audio_volume, 100));
  auto shared = control_state(cfg, now);
  auto display = make_display(cli, dir, *loaded, now, shared, audit_log, volume, **shell);
  shared->set_undecodable({});
  const relay::Relay* relay = start_console(dir, audit_log, *display);
  start_media(*display, cfg.ports.media);
  auto control = start_control_channel(*display, cfg, dir, shared, (*shell)->proxy(), audit_log,
                                       display->media_control(), relay);
  (*shell)->run(*display);
  return shut_down(*display, control, *audit_log);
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
