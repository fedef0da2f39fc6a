// Object files of a local store kept open for reads: a bounded table of
// descriptors keyed by the file's path, with the identity (device, inode)
// and change time the file had when it was kept. The store answers a read
// through a kept descriptor only while the path still names that same,
// unchanged file (kept_file_unchanged), so a deleted, replaced, truncated
// or relinked object reads exactly as a fresh open of the path reads it;
// what it saves is the open, the descriptor flags and the close. A pinned
// read (an immutable object found before) skips the path walk too: the kept
// file answers while it is still linked and unchanged.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/object_store/object_store.h"

namespace tavrin {

// Descriptors one local store keeps open at most.
inline constexpr size_t kKeptObjectFiles = 64;

class OpenFileTable {
 public:
  explicit OpenFileTable(size_t capacity = kKeptObjectFiles) : capacity_(capacity) {}
  OpenFileTable(const OpenFileTable&) = delete;
  OpenFileTable& operator=(const OpenFileTable&) = delete;

  // A kept descriptor, shared with the table (a read holds it while the
  // table may drop it), and the file's identity when it was kept.
  struct Kept {
    std::shared_ptr<const OwnedFd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    // The entity tag the store derived from the status at keep time: it
    // holds while the change time does (size and mtime move it).
    std::string e_tag;
  };
  // The descriptor kept for `path`, if any (unchecked).
  std::optional<Kept> find(const std::string& path);
  // Keeps `fd`, opened on the regular file `path` whose status is `st` and
  // entity tag `e_tag`,
  // closing the least recently used descriptor when the table is full.
  // Returns the descriptor, shared with the table.
  std::shared_ptr<const OwnedFd> keep(const std::string& path, OwnedFd fd, const struct stat& st,
                                      std::string e_tag);
  // Drops the descriptor kept for `path`: any, or only `fd` (another thread
  // may have kept a fresh one meanwhile).
  void forget(const std::string& path);
  void forget(const std::string& path, const std::shared_ptr<const OwnedFd>& fd);
  size_t size() const;

 private:
  struct Entry {
    Kept kept;
    uint64_t last_use = 0;
  };

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  uint64_t clock_ = 0;                              // guarded by mutex_
};

// Whether `now` (the path's status, links not followed) is the status of
// the file `kept` was opened on, unchanged since it was kept: a regular
// file, the same device and inode (the kept descriptor holds the inode, so
// its number cannot have been reused), the same change time.
bool kept_file_unchanged(const OpenFileTable::Kept& kept, const struct stat& now);

}  // namespace tavrin
