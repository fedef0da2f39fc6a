// SearchWorkspacePool: the one process-wide budget of search working memory
// (decoded postings, candidate lists, heaps, rerank buffers), shared by every
// client and query. A search estimates its memory, reserves it as a lease in
// 4 KiB permits and keeps the lease until the memory is gone.
//
// A request above the whole capacity fails at once with
// QueryWorkspaceExceeded. A request that fits the capacity but not the free
// part waits in a first-in, first-out queue: a large request at the head
// holds back smaller later ones until it is served. The wait has no time-out
// of its own; the calling thread's query deadline or cancellation
// (storage/cancel.h) ends it with Timeout or Cancelled and frees its place.
// Callers must not wait for workspace while holding a lease (the waits of
// two such queries could block each other); take one lease per operation.
//
// Capacity: TAVRIN_SEARCH_WORKSPACE_MAX_BYTES (default 256 MiB) read once
// when the global pool is made, divided into 4096-byte permits (at most
// 2^32 - 1), so values below 4096 give capacity 0 and zero-byte requests
// are the only ones that pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/env.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kWorkspacePermitBytes = 4096;
inline constexpr uint64_t kWorkspaceMaxPermits = UINT32_MAX;
inline constexpr uint64_t kWorkspaceDefaultBytes = 268435456;

class SearchWorkspacePool;

// One reservation; released exactly once, when dropped. Movable only.
class SearchWorkspaceLease {
 public:
  SearchWorkspaceLease() = default;
  SearchWorkspaceLease(SearchWorkspaceLease&& other) noexcept { *this = std::move(other); }
  SearchWorkspaceLease& operator=(SearchWorkspaceLease&& other) noexcept;
  SearchWorkspaceLease(const SearchWorkspaceLease&) = delete;
  SearchWorkspaceLease& operator=(const SearchWorkspaceLease&) = delete;
  ~SearchWorkspaceLease() { release(); }

  // The reserved amount: the request raised to a multiple of 4096.
  uint64_t bytes() const { return bytes_; }
  uint32_t permits() const { return permits_; }
  // Gives the reservation back now (idempotent).
  void release();

 private:
  friend class SearchWorkspacePool;
  SearchWorkspaceLease(SearchWorkspacePool* pool, uint32_t permits, uint64_t bytes)
      : pool_(pool), permits_(permits), bytes_(bytes) {}

  SearchWorkspacePool* pool_ = nullptr;  // null once released or for 0 bytes
  uint32_t permits_ = 0;
  uint64_t bytes_ = 0;
};

struct SearchWorkspaceStats {
  uint64_t reserved_bytes = 0;
  uint64_t high_water_bytes = 0;
  uint64_t grants = 0;
  uint64_t waits = 0;
  uint64_t rejections = 0;
};

class SearchWorkspacePool {
 public:
  // A pool of `configured_bytes` (rounded down to whole permits).
  explicit SearchWorkspacePool(uint64_t configured_bytes);
  SearchWorkspacePool(const SearchWorkspacePool&) = delete;
  SearchWorkspacePool& operator=(const SearchWorkspacePool&) = delete;

  // The process-wide pool, made on first use from `env` (the first caller's
  // environment wins); never closed or resized.
  static SearchWorkspacePool& global(const Env& env = process_env());

  // Reserves `bytes` for `operation` (a static label named in the error).
  // Leases must not outlive the pool.
  StorageResult<SearchWorkspaceLease> acquire(const char* operation, uint64_t bytes);

  uint64_t capacity() const { return capacity_; }
  SearchWorkspaceStats stats() const;
  // Requests queued now (for tests and diagnostics).
  size_t waiting() const;

 private:
  friend class SearchWorkspaceLease;
  struct Waiter {
    uint64_t permits;
    bool granted = false;
    std::condition_variable cv;
  };

  void release(uint32_t permits, uint64_t bytes);
  // Grants queued requests from the head while they fit. Needs mutex_.
  void grant_from_head();
  SearchWorkspaceLease granted(uint32_t permits, uint64_t bytes);

  const uint64_t permits_total_;
  const uint64_t capacity_;
  mutable std::mutex mutex_;
  uint64_t free_permits_;     // guarded by mutex_
  std::list<Waiter*> queue_;  // guarded by mutex_; arrival order
  std::atomic<uint64_t> reserved_{0}, high_water_{0}, grants_{0}, waits_{0}, rejections_{0};
};

}  // namespace tavrin
