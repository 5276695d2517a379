#pragma once
// The room display's state on the main thread and the window loop's handler:
// control events, the window and its input, frames and the periodic work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "config/policy.hpp"
#include "config/window.hpp"
#include "control/server.hpp"
#include "power/keep_awake.hpp"
#include "protocol/gateway.hpp"
#include "protocol/message.hpp"
#include "server/app/console.hpp"
#include "server/app/media_side.hpp"
#include "server/app/painter.hpp"
#include "server/app/shell.hpp"
#include "server/app/user_event.hpp"
#include "server/stats/stats.hpp"
#include "session/session.hpp"

namespace server::app {

using Path = std::filesystem::path;
using FileTime = std::filesystem::file_time_type;

// Modification times of "config.json" and "managed.json".
struct Stamps {
  std::optional<FileTime> config;
  std::optional<FileTime> managed;
  friend bool operator==(const Stamps&, const Stamps&) = default;
};
Stamps config_stamps(const Path& dir);

// The background image in use and its modification time.
struct BackgroundStamp {
  Path path;
  std::optional<FileTime> time;
  friend bool operator==(const BackgroundStamp&, const BackgroundStamp&) = default;
};
std::optional<BackgroundStamp> background_stamp(const Path& dir);

// Which of the wanted codecs this build decodes (codec::decodable; tests give their own).
using Decodable = std::function<std::vector<media_types::codec::VideoCodec>(
    std::span<const media_types::codec::VideoCodec>)>;

// The configured codecs this room can decode, each other one logged; all
// that the build decodes when none is usable.
std::vector<media_types::codec::VideoCodec> room_codecs(
    const std::vector<media_types::codec::VideoCodec>& configured, const Decodable& decodable);

// The view size presenters are told for a window of this size.
Size view_for_window(Size inner);

// The outside world the App asks; the program's by default, fakes in tests.
struct Probes {
  std::function<std::vector<std::string>()> addresses;
  std::function<config::policy::Policy()> policy;
  std::function<Stamps(const Path&)> stamps;
  std::function<std::expected<config::Loaded, std::error_code>(const Path&)> load;
  std::function<std::expected<power::KeepAwake, power::Error>(std::string_view)> keep_awake;
  Decodable decodable;
  static Probes system();
};

using PresenterInfo = protocol::gateway::PresenterInfo;

struct Init {
  Path data_dir;
  config::Config config;
  std::optional<std::string> warning;
  config::policy::Policy policy;
  Stamps stamps;
  std::shared_ptr<control::server::Shared> shared;
  std::shared_ptr<audit::AuditLog> audit_log;
  std::shared_ptr<std::atomic<std::uint8_t>> volume;
  std::shared_ptr<Proxy> proxy;
  std::string host_name;
  std::vector<std::string> addresses;
  std::optional<config::WindowState> window_state;
  std::optional<stats::Stats> stats;
  base::Instant now;
  std::unique_ptr<Painter> painter;
  MediaStarter media_starter;
  Probes probes = Probes::system();
};

enum class Button { Hidden, Shown, Hovered };

class App {
 public:
  explicit App(Init init);

  // Loop handler operations.
  void resumed(Shell& shell, base::Instant now);
  void window_event(const WindowEvent& event, base::Instant now);
  void user_event(UserEvent event, base::Instant now);
  // The periodic work; returns the instant of the next wake-up.
  base::Instant on_timer(base::Instant now);
  void redraw(base::Instant now);

  // The control server's event callback: posts into the loop from any thread.
  static control::server::EventSink start_control(std::shared_ptr<Proxy> proxy);

  std::expected<void, Error> start_media(std::uint16_t port);
  // Ends the media threads and joins them; control's media commands are
  // dropped from then on.
  void stop_media();
  // The port that could not be bound at start; retried every second.
  void media_failed(std::uint16_t port) { failed_media_port_ = port; }
  std::shared_ptr<control::server::Media> media_control() const {
    return media_ ? media_->control() : nullptr;
  }
  void set_control(std::shared_ptr<control::server::Server> server, std::uint16_t port);
  // The running console; also reads whether its password is set and reports the video.
  void set_console(std::unique_ptr<Console> console);
  // Ends the console's thread, and with it the download page and the relay.
  void stop_console();
  void end_session(base::Instant now);
  void send_view();
  void report_video();
  void toggle_fullscreen();
  void note_geometry();
  void update_end_button();
  void save_window_state();
  void reload_background();

  std::optional<Error> take_fatal() { return std::exchange(fatal_, std::nullopt); }
  void set_fatal(Error error);

  // Read by the program and tests.
  const config::Config& config() const { return config_; }
  const std::optional<std::pair<std::string, session::State>>& session() const { return session_; }
  bool held() const { return held_; }
  Button button() const { return button_; }
  const std::optional<Size>& view() const { return view_; }
  const std::optional<PresenterInfo>& presenter_info() const { return presenter_info_; }
  const std::optional<std::uint16_t>& failed_media_port() const { return failed_media_port_; }
  bool password_unset() const { return password_unset_; }
  // The record the relay reports to the gateway.
  protocol::gateway::Health health() const;
  // The idle screen as the next idle frame would show it.
  IdleFrame idle_frame(base::Instant now);

 private:
  void on_control(control::server::Event event);
  void on_paired(const control::server::Event::Paired& paired);
  void on_ended();
  std::string title() const;
  std::string room() const;
  std::vector<std::string> notices() const;
  void publish_presence();
  void hide_button();
  void one_second_check(base::Instant now);
  void reload(base::Instant now, bool policy_changed);
  void apply_rotator_settings(base::Instant now);
  base::Instant next_wake(base::Instant now);
  std::optional<WindowSpec> restored_spec(const std::vector<Monitor>& monitors, bool& used);
  void left_press(base::Instant now);
  bool draw_video(Pixels px, Size size);

  Path data_dir_;
  config::Config config_;
  std::optional<std::string> warning_;
  config::policy::Policy policy_;
  Stamps stamps_;
  std::optional<BackgroundStamp> background_stamp_;
  Size background_target_{3840, 2160};
  std::string host_name_;
  std::vector<std::string> addresses_;

  std::shared_ptr<control::server::Shared> shared_;
  std::shared_ptr<control::server::Server> control_server_;
  std::shared_ptr<MediaSide> media_;
  // The admin console (and through it the relay); none when it didn't start.
  std::unique_ptr<Console> console_;
  bool password_unset_ = false;
  std::shared_ptr<audit::AuditLog> audit_log_;
  std::shared_ptr<std::atomic<std::uint8_t>> volume_;
  std::shared_ptr<Proxy> proxy_;
  std::optional<std::uint16_t> control_port_;
  std::optional<std::uint16_t> failed_media_port_;
  MediaStarter media_starter_;

  std::optional<std::pair<std::string, session::State>> session_;
  std::optional<PresenterInfo> presenter_info_;
  std::optional<media_types::codec::VideoCodec> session_codec_;
  bool held_ = false;
  std::optional<power::KeepAwake> keep_awake_;
  bool session_fullscreen_ = false;

  Shell* shell_ = nullptr;
  std::unique_ptr<Window> window_;
  std::optional<Size> view_;
  std::optional<config::WindowState> window_state_;
  bool window_state_dirty_ = false;
  std::optional<std::pair<double, double>> pointer_;
  struct Click {
    base::Instant at;
    double x = 0;
    double y = 0;
  };
  std::optional<Click> last_click_;
  Button button_ = Button::Hidden;
  bool button_drawn_ = false;

  base::Instant settings_due_;
  base::Instant addresses_due_;
  std::optional<stats::Stats> stats_;
  base::Instant stats_due_;
  std::optional<base::Instant> resize_settle_;
  std::uint64_t last_secs_left_ = 0;
  std::optional<Error> fatal_;

  std::unique_ptr<Painter> painter_;
  Probes probes_;
};

}  // namespace server::app
