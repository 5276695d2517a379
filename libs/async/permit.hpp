#pragma once
// A counting pool of permits taken without waiting; a permit goes back when
// it is released or destroyed.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace async {

class PermitPool;

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : pool_(std::move(o.pool_)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; later calls do nothing.
  void release();
  bool held() const { return pool_ != nullptr; }

 private:
  friend class PermitPool;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<PermitPool> pool_;
};

class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  static std::shared_ptr<PermitPool> create(std::size_t permits);
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(); }

 private:
  friend class Permit;
  explicit PermitPool(std::size_t n) : available_(n) {}
  std::atomic<std::size_t> available_;
};

}  // namespace async
