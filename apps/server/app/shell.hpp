#pragma once
// What the App needs of the window system: one window, its monitors, and
// the events it delivers. SDL serves it in the program; tests use a fake.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/app/error.hpp"

namespace server::app {

struct Size {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

using Point = std::pair<std::int32_t, std::int32_t>;

// A monitor's rectangle in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

enum class Cursor { Arrow, Hand };

inline constexpr Size kDefaultSize{1280, 720};  // logical
inline constexpr Size kMinimumSize{640, 360};   // logical

struct WindowSpec {
  std::string title;
  std::optional<Point> position;  // outer top-left, physical; none: the system places it
  std::optional<Size> size;       // inner, physical; none: kDefaultSize logical
  bool maximized = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Size inner_size() const = 0;
  // Outer top-left in physical pixels; none when the system can't say.
  virtual std::optional<Point> outer_position() const = 0;
  virtual bool fullscreen() const = 0;
  virtual bool maximized() const = 0;
  virtual bool minimized() const = 0;
  // On: borderless full screen on the window's current monitor.
  virtual void set_fullscreen(bool on) = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_cursor(Cursor cursor) = 0;
  virtual void request_redraw() = 0;
  // A buffer of size.w * size.h pixels 0x00RRGGBB, row by row. It is not
  // cleared (a 4K clear costs milliseconds): every frame sets every pixel.
  virtual std::expected<std::span<std::uint32_t>, Error> frame(Size size) = 0;
  virtual std::expected<void, Error> present() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::expected<std::unique_ptr<Window>, Error> create_window(const WindowSpec& spec) = 0;
  // Ends the loop after the current turn.
  virtual void exit() = 0;
};

enum class Key { F11, Escape, Other };

struct WindowEvent {
  struct Resized {};
  struct Moved {};
  struct CloseRequested {};
  struct KeyPressed {
    Key key = Key::Other;
    bool repeat = false;
  };
  struct PointerMoved {
    double x = 0;
    double y = 0;
  };
  struct PointerLeft {};
  struct LeftPressed {};
  std::variant<Resized, Moved, CloseRequested, KeyPressed, PointerMoved, PointerLeft, LeftPressed>
      value;
};

}  // namespace server::app
