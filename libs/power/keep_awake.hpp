#pragma once
// Keeps the display from sleeping while a presenter is connected. The system
// switch is one global on/off, so holders are counted: the display sleeps
// again only when the last holder lets go.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace power {

struct Error {
  enum class Kind { refused };
  Kind kind = Kind::refused;
  std::string text;
  const std::string& message() const { return text; }
};

// The system's switch.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual std::expected<void, Error> inhibit(std::string_view reason) = 0;
  virtual void allow() = 0;
};

// Counts the holders of one inhibitor.
class Registry {
 public:
  explicit Registry(Inhibitor& inhibitor) : inhibitor_(inhibitor) {}
  // The program's registry, over SDL's screen-saver switch.
  static Registry& system();

  std::expected<void, Error> acquire(std::string_view reason);
  void release();
  std::uint32_t holders() const;

 private:
  Inhibitor& inhibitor_;
  mutable std::mutex mutex_;
  std::uint32_t holders_ = 0;
};

// One holder; letting go of it (drop or move-assign) releases its hold.
class KeepAwake {
 public:
  static std::expected<KeepAwake, Error> start(std::string_view reason);
  static std::expected<KeepAwake, Error> start(std::string_view reason, Registry& registry);

  KeepAwake(KeepAwake&& other) noexcept : registry_(other.registry_) { other.registry_ = nullptr; }
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake();

 private:
  explicit KeepAwake(Registry* registry) : registry_(registry) {}
  Registry* registry_;
};

}  // namespace power
