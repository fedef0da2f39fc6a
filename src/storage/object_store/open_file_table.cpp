/*
 * Maps a path to an open descriptor and the file identity recorded when it was kept, evicting the
 * least recently used entry at capacity. find and keep stamp entries from one counter under the
 * mutex, and the lowest stamp is evicted. find checks nothing itself; kept_file_unchanged is the
 * separate test against a fresh status.
 */
#include "storage/object_store/open_file_table.h"

#include <algorithm>

namespace tavrin {

bool kept_file_unchanged(const OpenFileTable::Kept& kept, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == kept.dev && now.st_ino == kept.ino &&
         now.st_ctim.tv_sec == kept.ctime.tv_sec && now.st_ctim.tv_nsec == kept.ctime.tv_nsec;
}

std::optional<OpenFileTable::Kept> OpenFileTable::find(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_use = ++clock_;
  return it->second.kept;
}

std::shared_ptr<const OwnedFd> OpenFileTable::keep(const std::string& path, OwnedFd fd,
                                                   const struct stat& st, std::string e_tag) {
  auto shared = std::make_shared<const OwnedFd>(std::move(fd));
  // With capacity zero nothing is stored, and the returned pointer is the only owner.
  if (capacity_ == 0) return shared;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      // A read still holding the shared pointer keeps the evicted descriptor alive.
      entries_.erase(oldest);
    }
    it = entries_.emplace(path, Entry{}).first;
  }
  // Keeping a path again replaces its entry in place, without evicting another.
  it->second = Entry{Kept{shared, st.st_dev, st.st_ino, st.st_ctim, std::move(e_tag)}, ++clock_};
  return shared;
}

void OpenFileTable::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  entries_.erase(path);
}

void OpenFileTable::forget(const std::string& path, const std::shared_ptr<const OwnedFd>& fd) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end() && it->second.kept.fd == fd)
    entries_.erase(it);
}

size_t OpenFileTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavrin
