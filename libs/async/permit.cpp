/*
 * Hands out permits by lowering an atomic count and raises it again on release; a held Permit
 * shares ownership of its pool.
 */
#include "async/permit.hpp"

namespace async {

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
  }
  return *this;
}

void Permit::release() {
  if (!pool_) {
    return;
  }
  pool_->available_.fetch_add(1);
  pool_.reset();
}

std::shared_ptr<PermitPool> PermitPool::create(std::size_t permits) {
  return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::optional<Permit> PermitPool::try_acquire() {
  auto n = available_.load();
  while (n > 0) {
    // A failed exchange reloads `n`, so the loop ends once none are left.
    if (available_.compare_exchange_weak(n, n - 1)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace async
