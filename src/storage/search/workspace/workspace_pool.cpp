/*
 * Permits are counted under one mutex, while the byte statistics sit in atomics that admission
 * does not read. acquire turns a request into whole permits, rejects what exceeds the pool, and
 * otherwise takes free permits at once or queues a Waiter on its own stack. Dropping a lease
 * returns its permits through the pool's release, which lets grant_from_head pass them on in
 * arrival order. The granting thread subtracts the permits for the waiter, so a woken waiter just
 * builds its lease.
 */
#include "storage/search/workspace/workspace_pool.h"

#include <algorithm>
#include <chrono>

#include "storage/cancel.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// How often a waiter whose query can be cancelled looks at its flag: the
// flag is set from outside without a notification.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

}  // namespace

SearchWorkspaceLease& SearchWorkspaceLease::operator=(SearchWorkspaceLease&& other) noexcept {
  if (this != &other) {
    // The old reservation goes back first because its fields are about to be overwritten. Clearing
    // other afterwards leaves one owner for the permits.
    release();
    pool_ = other.pool_;
    permits_ = other.permits_;
    bytes_ = other.bytes_;
    other.pool_ = nullptr;
    other.permits_ = 0;
    other.bytes_ = 0;
  }
  return *this;
}

void SearchWorkspaceLease::release() {
  if (pool_ != nullptr) pool_->release(permits_, bytes_);
  pool_ = nullptr;
  permits_ = 0;
  bytes_ = 0;
}

// Division drops a partial permit: 10000 bytes give 2 permits and a capacity of 8192.
// permits_total_ must stay declared before the two members computed from it.
SearchWorkspacePool::SearchWorkspacePool(uint64_t configured_bytes)
    : permits_total_(std::min(configured_bytes / kWorkspacePermitBytes, kWorkspaceMaxPermits)),
      capacity_(permits_total_ * kWorkspacePermitBytes),
      free_permits_(permits_total_) {}

SearchWorkspacePool& SearchWorkspacePool::global(const Env& env) {
  // Leaked: leases may be released by threads that outlive static destruction.
  static SearchWorkspacePool* pool = new SearchWorkspacePool(
      env_u64_or_default(kEnvSearchWorkspaceMaxBytes, kWorkspaceDefaultBytes, env));
  return *pool;
}

SearchWorkspaceLease SearchWorkspacePool::granted(uint32_t permits, uint64_t bytes) {
  const uint64_t total = reserved_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t seen = high_water_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (seen < total &&
         !high_water_.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
  grants_.fetch_add(1, std::memory_order_relaxed);
  return SearchWorkspaceLease(permits == 0 ? nullptr : this, permits, bytes);
}

StorageResult<SearchWorkspaceLease> SearchWorkspacePool::acquire(const char* operation,
                                                                 uint64_t bytes) {
  // Rounds up without an addition that could overflow near the u64 maximum: 4097 bytes need 1 + 1
  // = 2 permits, 8192 need 2.
  const uint64_t permits = (bytes / kWorkspacePermitBytes) + (bytes % kWorkspacePermitBytes != 0);
  if (bytes > kWorkspaceMaxPermits * kWorkspacePermitBytes || permits > permits_total_) {
    rejections_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(StorageError::query_workspace_exceeded(operation, bytes, capacity_));
  }
  const uint64_t reserved = permits * kWorkspacePermitBytes;
  if (permits == 0) return granted(0, 0);

  std::unique_lock lock(mutex_);
  // An empty queue is required too, or a small newcomer would overtake the waiter at the head.
  if (queue_.empty() && free_permits_ >= permits) {
    free_permits_ -= permits;
    lock.unlock();
    return granted(static_cast<uint32_t>(permits), reserved);
  }
  waits_.fetch_add(1, std::memory_order_relaxed);
  Waiter me{permits};
  // The queue points into this stack frame, so the entry must be gone before returning:
  // grant_from_head pops it on a grant, and the give-up path erases it.
  auto pos = queue_.insert(queue_.end(), &me);
  const std::optional<QueryContext> ctx = current_query_context();
  const bool cancellable = ctx && ctx->cancel;
  const auto deadline = ctx ? ctx->deadline : std::nullopt;
  while (!me.granted) {
    if (query_stop_reason() != QueryStop::None) break;
    if (cancellable) {
      auto until = std::chrono::steady_clock::now() + kCancelPoll;
      if (deadline) until = std::min(until, *deadline);
      me.cv.wait_until(lock, until);
    } else if (deadline) {
      me.cv.wait_until(lock, *deadline);
    } else {
      me.cv.wait(lock);
    }
  }
  // A grant wins over a stop that arrives at the same time. The permits are already subtracted
  // then, and the lease has to carry them.
  if (!me.granted) {
    // Give up the place; those behind may now fit.
    queue_.erase(pos);
    grant_from_head();
    lock.unlock();
    return std::unexpected(query_stop_reason() == QueryStop::Cancelled ? StorageError::cancelled()
                                                                       : StorageError::timeout());
  }
  lock.unlock();
  return granted(static_cast<uint32_t>(permits), reserved);
}

void SearchWorkspacePool::grant_from_head() {
  while (!queue_.empty() && queue_.front()->permits <= free_permits_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    free_permits_ -= w->permits;
    w->granted = true;
    // Notifying under the mutex keeps the Waiter alive, since its thread cannot return and destroy
    // cv before it gets the lock back.
    w->cv.notify_one();
  }
}

void SearchWorkspacePool::release(uint32_t permits, uint64_t bytes) {
  // Lowered before the permits are freed, so their next holder does not push the high-water mark
  // above the capacity.
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  free_permits_ += permits;
  grant_from_head();
}

SearchWorkspaceStats SearchWorkspacePool::stats() const {
  return {reserved_.load(), high_water_.load(), grants_.load(), waits_.load(), rejections_.load()};
}

size_t SearchWorkspacePool::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tavrin
