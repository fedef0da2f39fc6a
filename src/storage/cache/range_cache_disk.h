// The range cache's disk tier: a block engine over one data file in the cache
// directory, and the directory lock that keeps a directory to one process.
//
// The directory must be owned by the process's user and writable by nobody
// else; every file in it is opened without following symbolic links, created
// exclusively (mode 0600) when missing, and must be a regular file of this
// user with one link. A directory or file that fails these checks is an Io
// error (the cache then stays off; reads go to the store).
//
// Data file ".tavrin-range-cache.blocks", `capacity` bytes cut into blocks of
// `block_bytes`. Blocks are filled in turn; when all are used the oldest is
// reclaimed whole (its entries leave the index). Layout, all integers
// little-endian:
//
//   block header (at each block start)
//   | off | size | field                                   |
//   |   0 |    8 | magic "TAVRRCB2"                        |
//   |   8 |    8 | block sequence number (from 1)          |
//   |  16 |    4 | CRC-32 of bytes 0..16                   |
//   |  20 |   12 | zero                                    |
//   entry (packed after the header, until the block ends or a record fails)
//   | off | size | field                                               |
//   |   0 |    4 | magic "TRCE" (live) or "TRCX" (removed)             |
//   |   4 |    4 | key length k                                        |
//   |   8 |    4 | value length v                                      |
//   |  12 |    4 | CRC-32 of (sequence, file offset, key, value)       |
//   |  16 |    8 | sequence number of the block                        |
//   |  24 |    k | key                                                 |
//   |24+k |    v | value                                               |
//
// The checksum binds an entry to its block's sequence number, to its own
// position in the file and to its key, so leftovers of a reclaimed block, a
// record copied to another place and a record filed under another key are
// all misses. A removed entry is marked "TRCX" in place (the tombstone log):
// recovery walks past it and drops its key, so a removal outlives a restart.
// Reopening a directory rebuilds the index from the blocks in sequence order.
// Writes go through two write buffers and one flusher thread; when both
// buffers are busy a new entry is dropped (the disk tier is best effort).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "storage/cache/range_cache_error.h"

namespace tavrin {

inline constexpr std::string_view kRangeCacheLockFile = ".tavrin-range-cache.lock";
inline constexpr std::string_view kRangeCacheDataFile = ".tavrin-range-cache.blocks";
inline constexpr uint64_t kDiskBlockHeaderBytes = 32;
inline constexpr uint64_t kDiskEntryHeaderBytes = 24;

// An exclusive, non-blocking flock on the directory's lock file (0600),
// released when the last handle is dropped.
class CacheDirectoryLock {
 public:
  explicit CacheDirectoryLock(int fd) : fd_(fd) {}
  ~CacheDirectoryLock();
  CacheDirectoryLock(const CacheDirectoryLock&) = delete;
  CacheDirectoryLock& operator=(const CacheDirectoryLock&) = delete;

 private:
  int fd_;
};

// Io when the directory or the lock file fails the ownership checks or
// cannot be opened; DirectoryBusy (naming `dir`) when the lock cannot be
// taken at once.
Result<std::shared_ptr<CacheDirectoryLock>, RangeCacheError> lock_cache_directory(
    const std::filesystem::path& dir);

class DiskTier {
 public:
  struct Options {
    std::filesystem::path dir;
    uint64_t capacity = 0;     // multiple of block_bytes after rounding; >= 8 blocks
    uint64_t block_bytes = 0;  // multiple of 4096
    uint64_t write_buffer_bytes = 0;
  };
  struct Stats {
    uint64_t entries = 0;
    uint64_t written = 0;
    uint64_t dropped = 0;
    uint64_t reclaimed_blocks = 0;
    uint64_t tombstones = 0;
  };

  // Opens (creating when missing) the data file and recovers its index.
  // Precondition: the caller holds the directory lock.
  static Result<std::unique_ptr<DiskTier>, RangeCacheError> open(const Options& options);
  ~DiskTier();
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;

  // The stored value of `key`, verified; none on a miss or a bad record.
  std::optional<SharedBytes> lookup(const std::string& key);
  // Queues `key` -> `value` for writing (dropped when the buffers are full or
  // the entry cannot fit a block).
  void insert(const std::string& key, const SharedBytes& value);
  // Forgets `key`, drops a queued write of it, and marks its stored record
  // removed on disk (by the flusher, so the mark survives a restart).
  void remove(const std::string& key);
  // Waits until every queued entry and removal is written.
  void flush();
  Stats stats() const;

 private:
  struct Loc {
    uint32_t block;
    uint64_t offset;  // of the entry header within the file
    uint32_t key_len;
    uint32_t value_len;
  };
  struct Kill {
    uint32_t block;
    uint64_t seq;     // the block's sequence number when the record was live
    uint64_t offset;  // of the entry header within the file
  };
  using Batch = std::vector<std::pair<std::string, uint64_t>>;  // key, offset in buffer
  explicit DiskTier(const Options& o);
  Result<void, RangeCacheError> recover();
  void flusher_loop();
  void write_buffer(std::vector<uint8_t>& buf, Batch& entries);
  void write_kills(const std::vector<Kill>& kills);
  void start_block_locked();

  Options options_;
  int fd_ = -1;
  uint32_t block_count_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Loc> index_;        // guarded by mutex_
  std::vector<uint64_t> block_seq_;                   // guarded by mutex_; 0 = unused
  std::vector<std::vector<std::string>> block_keys_;  // guarded by mutex_
  uint32_t current_block_ = 0;                        // guarded by mutex_
  uint64_t current_offset_ = 0;                       // guarded by mutex_; within block
  uint64_t next_seq_ = 1;                             // guarded by mutex_
  // Write buffer: `filling_` takes new entries while the flusher writes the
  // previous one. A removed key's queued entry keeps its bytes but loses its
  // key (empty), so it is never written.
  std::vector<uint8_t> filling_;     // guarded by mutex_
  Batch filling_entries_;            // guarded by mutex_
  std::vector<Kill> pending_kills_;  // guarded by mutex_
  // Keys removed while the flusher writes the batch that holds them.
  std::unordered_set<std::string> removed_in_flight_;  // guarded by mutex_
  bool flushing_ = false;                              // guarded by mutex_
  bool stop_ = false;                                  // guarded by mutex_
  Stats stats_;                                        // guarded by mutex_
  std::thread flusher_;
};

}  // namespace tavrin
