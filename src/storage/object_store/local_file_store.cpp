#include "storage/object_store/local_file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/debug_text.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "storage/file_copy.h"
#include "storage/object_store/open_file_table.h"
#include "storage/object_store/spooled_object.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTmpDir = "tmp";

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* s = strerror_r(e, buf, sizeof buf);
  return fill("{} (os error {})", {s, dec(static_cast<int64_t>(e))});
}

ObjectStoreError io_error(std::string_view what, const std::string& path, int e) {
  return store_generic(kLocalStoreName, fill("{} {}: {}", {what, path, errno_text(e)}));
}

// A failure once the entry is linked or renamed into place: readers may see
// the object, but a crash may still lose it.
ObjectStoreError not_durable(ObjectStoreError e) {
  e.placed_not_durable = true;
  return e;
}

// A put that failed before its file was placed: the key is as it was.
ObjectStoreError placed_nothing(ObjectStoreError e) {
  e.placed_nothing = true;
  return e;
}

// Whether a failed link(2) or rename(2) with errno `e` was refused before
// the directory changed. EIO and the errors not named here may come after
// the entry was made (a network file system may have done the work before
// its answer was lost), so they prove nothing.
bool refused_unchanged(int e) {
  switch (e) {
    case EPERM:
    case EACCES:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EMLINK:
    case EXDEV:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string etag_of(const struct stat& st) {
  return hex_digits(static_cast<uint64_t>(st.st_ino)) + "-" +
         hex_digits(static_cast<uint64_t>(mtime_ns(st))) + "-" +
         hex_digits(static_cast<uint64_t>(st.st_size));
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A full sync of file data and metadata; F_FULLFSYNC where the platform has it.
int full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
    if (fsync(fd) == 0) return 0;
#endif
    if (errno != EINTR) return errno;
  }
}

std::mutex g_sync_observer_mutex;
DirectorySyncObserver g_sync_observer;  // guarded by g_sync_observer_mutex

std::mutex g_step_hook_mutex;
std::shared_ptr<const FileStepHook> g_step_hook;  // guarded by g_step_hook_mutex
// Set while a hook is installed, so that steps without one take no lock.
std::atomic<bool> g_step_hook_set{false};

int run_step_hook(FileStep step, const std::string& path) {
  if (!g_step_hook_set.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const FileStepHook> hook;
  {
    std::lock_guard lock(g_step_hook_mutex);
    hook = g_step_hook;
  }
  return hook ? (*hook)(step, path) : 0;
}

// Syncs the temporary file `fd` that becomes the object file `dest`.
int sync_temp_file(int fd, const std::string& dest) {
  if (int rc = run_step_hook(FileStep::SyncFile, dest); rc != 0) return rc;
  return full_sync(fd);
}

// Syncs the open directory `fd` at `path` (the path names it to the step
// hook and the sync observer).
int sync_dir_fd(int fd, const std::string& path) {
  if (int rc = run_step_hook(FileStep::SyncDirectory, path); rc != 0) return rc;
  int rc = full_sync(fd);
  if (rc == 0) {
    std::lock_guard lock(g_sync_observer_mutex);
    if (g_sync_observer) g_sync_observer(path);
  }
  return rc;
}

int sync_dir_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return errno;
  int rc = sync_dir_fd(fd, path);
  ::close(fd);
  return rc;
}

// ---- directories beneath the root, reached without following links ----

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Set once openat2 turned out to be missing (kernels before 5.6).
std::atomic<bool> g_no_openat2{false};

// Whether a failed directory open of `name` in `dir` (errno `e`) met a
// symbolic link there.
bool failed_on_link(int dir, const char* name, int e) {
  struct stat st;
  return (e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

// Opens the directory `rel` ("a/b", "" for the root itself) beneath the
// directory `root_fd` one component at a time, following no symbolic link.
// Returns the descriptor, or -errno; a symbolic link met gives -ELOOP and
// its path relative to the root in `link`.
int walk_open_dir(int root_fd, std::string_view rel, std::string* link) {
  int cur = ::openat(root_fd, ".", kDirOpenFlags);
  if (cur < 0) return -errno;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string name(rel.substr(i, j - i));
    int next = ::openat(cur, name.c_str(), kDirOpenFlags | O_NOFOLLOW);
    if (next < 0) {
      int e = errno;
      if (failed_on_link(cur, name.c_str(), e)) {
        e = ELOOP;
        if (link) *link = std::string(rel.substr(0, j));
      }
      ::close(cur);
      return -e;
    }
    ::close(cur);
    cur = next;
    i = j + 1;
  }
  return cur;
}

// As walk_open_dir, in one system call where the kernel resolves the path
// itself (openat2 refusing every link and every escape from `root_fd`).
int open_dir_beneath(int root_fd, std::string_view rel, std::string* link) {
#if defined(__linux__) && defined(SYS_openat2)
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = kDirOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    for (int attempt = 0; attempt < 4; ++attempt) {
      long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      const int e = errno;
      if (e == EAGAIN || e == EINTR) continue;  // a rename raced the lookup
      if (e == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
      // ELOOP: the walk names the link; ENOSYS, EPERM (a filter), E2BIG and
      // EINVAL (an older open_how): the walk does the work.
      if (e == ELOOP || e == ENOSYS || e == EPERM || e == E2BIG || e == EINVAL) break;
      return -e;
    }
  }
#endif
  return walk_open_dir(root_fd, rel, link);
}

ObjectStoreError symlink_error(std::string_view what, const std::string& path) {
  return store_generic(
      kLocalStoreName,
      fill("{} {}: is a symbolic link (never followed beneath the store's root)", {what, path}));
}

std::string random_name() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back to time and pid, still unique enough for
      // O_EXCL creation (a collision only retries).
      uint64_t t = static_cast<uint64_t>(now_ns()) ^ (static_cast<uint64_t>(getpid()) << 32);
      std::memcpy(b, &t, 8);
      std::memcpy(b + 8, &t, 8);
      break;
    }
    got += static_cast<size_t>(n);
  }
  return hex_encode(ByteView(b, sizeof b));
}

int write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Large aligned buffers (a bulk load's WAL segment, say) are written past
// the page cache, straight to the device: copying them into the cache and
// writing that back later costs more than the write itself on a busy cache,
// and the sync that follows then has little left to do. Only where the file
// system takes direct writes; the rest, and any file system that refuses,
// goes through write(2).
constexpr size_t kDirectWriteMin = size_t{32} << 20;
constexpr size_t kDirectAlign = 4096;  // a multiple of every common logical block size
constexpr size_t kDirectChunk = size_t{64} << 20;

// write_all of `n` bytes that land at file offset `at` (the file's position).
int write_all_at(int fd, const uint8_t* data, size_t n, uint64_t at) {
#ifdef O_DIRECT
  if (n >= kDirectWriteMin && at % kDirectAlign == 0 &&
      reinterpret_cast<uintptr_t>(data) % kDirectAlign == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
      const size_t direct = n / kDirectAlign * kDirectAlign;
      size_t done = 0;
      int rc = 0;
      while (done < direct) {
        ssize_t w = ::write(fd, data + done, std::min(direct - done, kDirectChunk));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          rc = w < 0 ? errno : 0;
          break;
        }
        done += static_cast<size_t>(w);
        // A short write leaves the position unaligned: the rest goes through the cache.
        if (done % kDirectAlign != 0) break;
      }
      (void)::fcntl(fd, F_SETFL, flags);
      // EINVAL: no direct writes on this file system (or not of this alignment).
      if (rc != 0 && rc != EINVAL) return rc;
      data += done;
      n -= done;
    }
  }
#else
  (void)at;
#endif
  return write_all(fd, data, n);
}

// Writes `n` bytes at file offset `at` without moving the file's position
// (several threads may write disjoint ranges of one file at once); 0 or the
// errno.
int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return 0;
}

// Validates an object key and returns its segments.
StoreResult<std::vector<std::string_view>> key_segments(const ObjectPath& location) {
  const std::string& raw = location.str();
  if (raw.empty()) return std::unexpected(store_invalid_path(raw, "empty location"));
  if (raw.find('\0') != std::string::npos) {
    return std::unexpected(store_invalid_path(raw, "location contains NUL"));
  }
  std::vector<std::string_view> segs;
  std::string_view s = raw;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    std::string_view seg =
        s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty()) return std::unexpected(store_invalid_path(raw, "empty path segment"));
    if (seg == "." || seg == "..") {
      return std::unexpected(store_invalid_path(raw, "relative path segment"));
    }
    segs.push_back(seg);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (segs.front().substr(0, kLocalHiddenDir.size()) == kLocalHiddenDir) {
    return std::unexpected(store_invalid_path(raw, "location is reserved for the store"));
  }
  return segs;
}

bool hidden(std::string_view location) {
  return location.substr(0, kLocalHiddenDir.size()) == kLocalHiddenDir;
}

// Holds an exclusive flock on the lock file; released on destruction.
class CasLock {
 public:
  CasLock() = default;
  CasLock(const CasLock&) = delete;
  CasLock& operator=(const CasLock&) = delete;
  ~CasLock() {
    if (fd_ >= 0) {
      (void)flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // `dir` is the open directory holding the lock file, `path` its path.
  StoreResult<void> acquire(int dir, const std::string& path) {
    fd_ = ::openat(dir, std::string(kLocalCasLockFile).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return std::unexpected(io_error("cannot open lock file", path, errno));
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(io_error("cannot lock", path, e));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// Temporary files left by a process that died mid-put, in the open
// directory `dir`. Anything older than a day cannot belong to a put still
// running.
void remove_stale_temporaries(int dir) {
  constexpr int64_t kStaleNs = 24ll * 3600 * 1'000'000'000;
  int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return;
  }
  int64_t now = now_ns();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".tmp") continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        now - mtime_ns(st) > kStaleNs) {
      ::unlinkat(dir, e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

void set_directory_sync_observer(DirectorySyncObserver observer) {
  std::lock_guard lock(g_sync_observer_mutex);
  g_sync_observer = std::move(observer);
}

void set_file_step_hook(FileStepHook hook) {
  std::lock_guard lock(g_step_hook_mutex);
  g_step_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_step_hook = hook ? std::make_shared<const FileStepHook>(std::move(hook)) : nullptr;
}

int create_dir_all_durable(const fs::path& dir, std::string* error) {
  fs::path abs = dir.is_absolute() ? dir : fs::current_path() / dir;
  std::vector<fs::path> chain;
  for (fs::path p = abs.lexically_normal(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::reverse(chain.begin(), chain.end());
  for (const fs::path& p : chain) {
    if (::mkdir(p.c_str(), 0777) == 0) {
      int rc = sync_dir_path(p.parent_path().string());
      if (rc != 0) {
        if (error)
          *error = fill("cannot sync directory {}: {}", {p.parent_path().string(), errno_text(rc)});
        return rc;
      }
      continue;
    }
    int e = errno;
    if (e == EEXIST) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (error) *error = fill("{} exists and is not a directory", {p.string()});
      return ENOTDIR;
    }
    if (error) *error = fill("cannot create directory {}: {}", {p.string(), errno_text(e)});
    return e;
  }
  return 0;
}

namespace {

// What write_temp does to make the temporary file durable.
enum class TempSync : uint8_t {
  None,   // nothing: the put need not be durable
  Now,    // a full sync before it returns
  Start,  // only starts writing the data back; the caller syncs it later
};

// Starts writing the file's data back without waiting for it, so that the
// sync that follows later finds it written (and its blocks allocated in an
// earlier journal commit, which that sync then need not wait for). A hint:
// failures show up in the later sync.
void start_writeback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int set_mtime(int fd, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mtime / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = mtime % 1'000'000'000;
  return futimens(fd, ts) != 0 ? errno : 0;
}

// Appends `length` bytes of `in` from `offset` at the position of `out`
// (see copy_file_bytes); `dest` is the object file `out` becomes (for the
// step hook).
int copy_spool_bytes(int in, uint64_t offset, uint64_t length, int out, const std::string& dest) {
  return copy_file_bytes(in, offset, out, std::nullopt, length,
                         [&dest] { return run_step_hook(FileStep::CopyRange, dest); });
}

// The mode open(2) gives a file created with 0666 under the process's
// current umask, read without changing it; nothing when it cannot be read.
std::optional<mode_t> new_file_mode() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nUmask:");
  if (!at) return std::nullopt;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(at + 8, &end, 8);
  if (end == at + 8 || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

struct LocalFileObjectStore::Shared {
  std::string root;  // canonical, no trailing "/"
  // The root, opened once at open: every path below it is reached from
  // here one directory at a time, and no symbolic link is followed on the
  // way (the root itself may be one; it was resolved at open).
  OwnedFd root_fd;
  dev_t tmp_dev = 0;  // the file system of the temporary-file directory
  // The group its new files get when it is set-group-ID.
  std::optional<gid_t> tmp_group;

  std::mutex durable_mutex;
  // Directories (relative to the root) whose entry in their parent is known
  // to be synced.
  std::unordered_set<std::string> durable_dirs;  // guarded by durable_mutex
  // Directory syncs made by deletes.
  std::atomic<uint64_t> directory_syncs{0};
  // Object files kept open for ranged and whole reads.
  mutable OpenFileTable open_files;

  std::string path_of(const std::vector<std::string_view>& segs, size_t count) const {
    std::string p = root;
    for (size_t i = 0; i < count; ++i) {
      p.push_back('/');
      p.append(segs[i]);
    }
    return p;
  }
  std::string tmp_dir() const {
    return root + "/" + std::string(kLocalHiddenDir) + "/" + std::string(kTmpDir);
  }

  // Opens the directory `path` (the root or a path built below it) without
  // following any link below the root. Returns the descriptor, or -errno;
  // a link met gives -ELOOP and its path in `link`.
  int open_dir(const std::string& path, std::string* link) const {
    std::string_view rel;
    if (path.size() > root.size()) rel = std::string_view(path).substr(root.size() + 1);
    std::string rel_link;
    int fd = open_dir_beneath(root_fd.get(), rel, &rel_link);
    if (fd < 0 && !rel_link.empty() && link) *link = root + "/" + rel_link;
    return fd;
  }
  // The error of a failed open_dir: `neg` is what it returned.
  static ObjectStoreError dir_error(std::string_view what, const std::string& path, int neg,
                                    const std::string& link) {
    if (!link.empty()) return symlink_error(what, link);
    return io_error(what, path, -neg);
  }
  StoreResult<OwnedFd> open_dir_or_error(const std::string& path, std::string_view what) const {
    std::string link;
    int fd = open_dir(path, &link);
    if (fd < 0) return std::unexpected(dir_error(what, path, fd, link));
    return OwnedFd(fd);
  }

  // A path below the root as its directory (opened as open_dir does) and
  // its name in that directory; `err` and `link` tell why the directory
  // could not be opened.
  struct Entry {
    OwnedFd dir;
    std::string name;
    int err = 0;
    std::string link;
  };
  Entry entry_of(const std::string& path) const {
    Entry e;
    const size_t slash = path.rfind('/');
    e.name = path.substr(slash + 1);
    int fd = open_dir(path.substr(0, slash), &e.link);
    if (fd < 0) {
      e.err = -fd;
    } else {
      e.dir = OwnedFd(fd);
    }
    return e;
  }
  // Opens the file `path` below the root with `flags`, following no link;
  // returns the descriptor or -errno.
  int open_file(const std::string& path, int flags) const {
    Entry e = entry_of(path);
    if (!e.dir.valid()) return -e.err;
    int fd = ::openat(e.dir.get(), e.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  // Removes the file `path` below the root where it can be reached.
  void unlink_quietly(const std::string& path) const {
    Entry e = entry_of(path);
    if (e.dir.valid()) ::unlinkat(e.dir.get(), e.name.c_str(), 0);
  }
  // Syncs the directory `path` (the root or below it).
  int sync_dir(const std::string& path) const {
    std::string link;
    int fd = open_dir(path, &link);
    if (fd < 0) return -fd;
    int rc = sync_dir_fd(fd, path);
    ::close(fd);
    return rc;
  }

  // Opens the directory of the first `count` segments, creating each
  // missing one (mkdir, never through a link) and marking it in `created`
  // (one flag per segment).
  StoreResult<OwnedFd> make_dirs(const std::vector<std::string_view>& segs, size_t count,
                                 std::vector<bool>* created) const {
    const std::string target = path_of(segs, count);
    std::string link;
    int fd = open_dir(target, &link);
    if (fd >= 0) return OwnedFd(fd);
    if (fd != -ENOENT)
      return std::unexpected(dir_error("cannot create directory", target, fd, link));
    OwnedFd cur(::openat(root_fd.get(), ".", kDirOpenFlags));
    if (!cur.valid()) return std::unexpected(io_error("cannot open", root, errno));
    for (size_t i = 0; i < count; ++i) {
      const std::string name(segs[i]);
      for (int attempt = 0;; ++attempt) {
        int next = ::openat(cur.get(), name.c_str(), kDirOpenFlags | O_NOFOLLOW);
        if (next >= 0) {
          cur = OwnedFd(next);
          break;
        }
        int e = errno;
        const std::string d = path_of(segs, i + 1);
        if (e == ENOENT && attempt == 0) {
          if (::mkdirat(cur.get(), name.c_str(), 0777) == 0) {
            (*created)[i] = true;
          } else if (errno != EEXIST) {
            return std::unexpected(io_error("cannot create directory", d, errno));
          }
          continue;
        }
        if (failed_on_link(cur.get(), name.c_str(), e))
          return std::unexpected(symlink_error("cannot create directory", d));
        return std::unexpected(io_error("cannot create directory", d, e));
      }
    }
    return cur;
  }

  // Creates a synced temporary file holding `data` with its mtime set.
  // A byte range of a file: `length` bytes from `offset`.
  struct FileRange {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Creates an empty temporary file under a fresh random name; returns its
  // descriptor and its path.
  StoreResult<std::pair<int, std::string>> create_temp() const {
    TRY_ASSIGN(OwnedFd dir, open_dir_or_error(tmp_dir(), "cannot create temporary file in"));
    std::string path;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string name = random_name() + ".tmp";
      path = tmp_dir() + "/" + name;
      int fd = ::openat(dir.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) return std::pair{fd, std::move(path)};
      if (errno != EEXIST) {
        return std::unexpected(io_error("cannot create temporary file", path, errno));
      }
    }
    return std::unexpected(io_error("cannot create temporary file", path, EEXIST));
  }

  // Ends the writing of the temporary file `fd` at `path` (`rc`: the errno of
  // the writing, 0 when it succeeded): sets its mtime, syncs it as asked and
  // closes it. On any failure the file is removed. `dest` is the object file
  // it is meant to become.
  StoreResult<std::string> finish_temp(int fd, std::string path, int rc, const std::string& dest,
                                       int64_t mtime, TempSync sync) const {
    if (rc == 0) rc = settle_temp(fd, dest, mtime, sync);
    ::close(fd);
    if (rc != 0) {
      unlink_quietly(path);
      return std::unexpected(io_error("cannot write temporary file", path, rc));
    }
    return path;
  }

  // Sets the mtime of the written temporary file `fd` and syncs it as
  // asked; returns 0 or the errno.
  static int settle_temp(int fd, const std::string& dest, int64_t mtime, TempSync sync) {
    int rc = set_mtime(fd, mtime);
    if (rc == 0 && sync == TempSync::Now) rc = sync_temp_file(fd, dest);
    if (rc == 0 && sync == TempSync::Start) start_writeback(fd);
    return rc;
  }

  // Creates a temporary file holding `parts` then `part_files`, its mtime set
  // and synced as asked; `dest` is the object file it is meant to become.
  StoreResult<std::string> write_temp(const std::string& dest,
                                      const std::vector<SharedBytes>& parts,
                                      const std::vector<FileRange>& part_files, int64_t mtime,
                                      TempSync sync = TempSync::Now) const {
    TRY_ASSIGN(auto created, create_temp());
    auto [fd, path] = std::move(created);
    int rc = 0;
    uint64_t at = 0;
    for (const SharedBytes& b : parts) {
      if ((rc = write_all_at(fd, b.data(), b.size(), at)) != 0) break;
      at += b.size();
    }
    for (const FileRange& f : part_files) {
      if (rc != 0) break;
      // Non-blocking: whatever sits at the path, the open returns at once.
      int in = open_file(f.path, O_RDONLY | O_NONBLOCK);
      if (in < 0) {
        rc = -in;
        break;
      }
      rc = copy_spool_bytes(in, f.offset, f.length, fd, dest);
      ::close(in);
    }
    return finish_temp(fd, std::move(path), rc, dest, mtime, sync);
  }

  // Writes a spooled object of `sizes` (its files' sizes) into a new
  // temporary file: the prefix with write(2), each spool file copied inside
  // the kernel. Same outcome as write_temp.
  StoreResult<std::string> write_temp_from_spool(const std::string& dest,
                                                 const SpooledObject& object,
                                                 const std::vector<uint64_t>& sizes, int64_t mtime,
                                                 TempSync sync) const {
    TRY_ASSIGN(auto created, create_temp());
    auto [fd, path] = std::move(created);
    int rc = 0;
    for (const SharedBytes& b : object.prefix) {
      if ((rc = write_all(fd, b.data(), b.size())) != 0) break;
    }
    for (size_t i = 0; rc == 0 && i < object.files.size(); ++i) {
      rc = copy_spool_bytes(object.files[i].fd(), 0, sizes[i], fd, dest);
    }
    return finish_temp(fd, std::move(path), rc, dest, mtime, sync);
  }

  // Makes the spooled object's one anonymous spool file a temporary file of
  // the store by linking it in (no byte is copied): its mode becomes that of
  // a file the store creates, its mtime is set and it is synced as asked.
  // Nothing (and no error) when that cannot be done: the object has a
  // prefix or several files, the file has a name or lives on another file
  // system, or the link is refused; the caller copies then. An error once
  // the file is linked removes the link.
  StoreResult<std::optional<std::string>> adopt_spool_file(const std::string& dest,
                                                           const SpooledObject& object,
                                                           int64_t mtime, TempSync sync) const {
    if (object.files.size() != 1) return std::nullopt;
    for (const SharedBytes& b : object.prefix) {
      if (!b.empty()) return std::nullopt;
    }
    const int fd = object.files[0].fd();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_dev != tmp_dev)
      return std::nullopt;
    // The object keeps the spool file's group: only where a file created
    // here would get that group too.
    if (st.st_gid != tmp_group.value_or(::getegid())) return std::nullopt;
    const std::optional<mode_t> mode = new_file_mode();
    if (!mode) return std::nullopt;
    if (run_step_hook(FileStep::AdoptSpool, dest) != 0) return std::nullopt;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string link;
    int dir_fd = open_dir(tmp_dir(), &link);
    if (dir_fd < 0) return std::nullopt;  // the copy reports it
    OwnedFd dir(dir_fd);
    std::string path;
    bool linked = false;
    for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
      const std::string name = random_name() + ".tmp";
      path = tmp_dir() + "/" + name;
      if (::linkat(AT_FDCWD, proc.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        linked = true;
      } else if (errno != EEXIST) {
        return std::nullopt;
      }
    }
    if (!linked) return std::nullopt;
    int rc = ::fchmod(fd, *mode) != 0 ? errno : 0;
    if (rc == 0) rc = settle_temp(fd, dest, mtime, sync);
    if (rc != 0) {
      unlink_quietly(path);
      return std::unexpected(io_error("cannot write temporary file", path, rc));
    }
    return path;
  }

  // Syncs the temporary file at `tmp` that becomes the object file `dest`.
  int sync_temp_path(const std::string& tmp, const std::string& dest) const {
    if (int rc = run_step_hook(FileStep::SyncFile, dest); rc != 0) return rc;
    int fd = open_file(tmp, O_RDONLY);
    if (fd < 0) return -fd;
    int rc = full_sync(fd);
    ::close(fd);
    return rc;
  }

  // Moves the temporary file into place (link for Create, rename otherwise),
  // then makes the new entry and every new directory durable (unless `sync`
  // is false: then no directory is synced or recorded as durable, so a later
  // durable put below them still syncs them). The temporary file is gone
  // afterwards whatever happens.
  StoreResult<PutResult> place(const std::string& tmp, const ObjectPath& location,
                               const std::vector<std::string_view>& segs, PutMode mode,
                               bool sync = true) {
    TRY_ASSIGN(Placed placed, move_into_place(tmp, location, segs, mode));
    if (sync) {
      if (auto durable = make_entry_durable(segs, placed.created, nullptr); !durable) {
        return std::unexpected(not_durable(std::move(durable.error())));
      }
    }
    return placed.result;
  }

  // A temporary file moved into place, its entry not yet made durable.
  struct Placed {
    PutResult result;
    std::vector<bool> created;  // per directory level below the root: made here
  };

  // The first half of place(): creates the missing directories and links
  // or renames the temporary file into place; the temporary file is gone
  // afterwards whatever happens.
  StoreResult<Placed> move_into_place(const std::string& tmp, const ObjectPath& location,
                                      const std::vector<std::string_view>& segs, PutMode mode) {
    Entry from = entry_of(tmp);
    if (!from.dir.valid()) {
      return std::unexpected(
          placed_nothing(dir_error("cannot open temporary file", tmp, -from.err, from.link)));
    }
    struct Unlink {
      const Entry& e;
      bool active = true;
      ~Unlink() {
        if (active) ::unlinkat(e.dir.get(), e.name.c_str(), 0);
      }
    } cleanup{from};
    std::vector<bool> created(segs.size(), false);
    auto dir = make_dirs(segs, segs.size() - 1, &created);
    if (!dir) return std::unexpected(placed_nothing(std::move(dir.error())));
    const std::string name(segs.back());
    std::string final_path = path_of(segs, segs.size());
    auto failed = [&](std::string_view what, int e) {
      ObjectStoreError err = io_error(what, final_path, e);
      return std::unexpected(refused_unchanged(e) ? placed_nothing(std::move(err)) : err);
    };
    if (mode == PutMode::Create) {
      int e = run_step_hook(FileStep::Link, final_path);
      if (e == 0 && ::linkat(from.dir.get(), from.name.c_str(), dir->get(), name.c_str(), 0) != 0)
        e = errno;
      if (e != 0) {
        if (e == EEXIST) return std::unexpected(store_already_exists(location));
        return failed("cannot link", e);
      }
    } else {
      int e = run_step_hook(FileStep::Rename, final_path);
      if (e == 0 && ::renameat(from.dir.get(), from.name.c_str(), dir->get(), name.c_str()) != 0)
        e = errno;
      if (e != 0) return failed("cannot rename into", e);
      cleanup.active = false;
    }
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(not_durable(io_error("cannot stat", final_path, errno)));
    }
    return Placed{PutResult{etag_of(st), std::nullopt}, std::move(created)};
  }

  // The second half of place(): the new file's entry lives in its directory;
  // each directory's entry lives in its parent. Syncs upwards until a
  // directory whose entry is known durable. A directory in `synced` was
  // synced after this entry was placed (by the caller's batch) and is not
  // synced again; each directory synced here is added to it.
  StoreResult<void> make_entry_durable(const std::vector<std::string_view>& segs,
                                       const std::vector<bool>& created,
                                       std::set<std::string>* synced) {
    auto sync_dir = [&](const std::string& dir) -> StoreResult<void> {
      if (synced && synced->count(dir)) return {};
      if (int rc = this->sync_dir(dir); rc != 0) {
        if (rc == ELOOP) return std::unexpected(symlink_error("cannot sync directory", dir));
        return std::unexpected(io_error("cannot sync directory", dir, rc));
      }
      if (synced) synced->insert(dir);
      return {};
    };
    TRY(sync_dir(path_of(segs, segs.size() - 1)));
    for (size_t i = segs.size() - 1; i-- > 0;) {
      std::string rel(path_of(segs, i + 1).substr(root.size() + 1));
      if (!created[i]) {
        std::lock_guard lock(durable_mutex);
        if (durable_dirs.count(rel)) break;
      }
      TRY(sync_dir(path_of(segs, i)));
      std::lock_guard lock(durable_mutex);
      durable_dirs.insert(std::move(rel));
    }
    return {};
  }
};

namespace {

// A multipart upload of the local store. Each part is written once, straight
// into one temporary file at part number x S, S being the size of the first
// part put (every part but the last has that size when an object is cut
// evenly, as spooled uploads cut it); completion syncs that file once and
// links or renames it into place. A part that does not fit that layout goes
// to a temporary file of its own, and completion then assembles a new file
// from the pieces (the uncommon slow path).
class LocalMultipartUpload final : public MultipartUpload {
 public:
  LocalMultipartUpload(std::shared_ptr<LocalFileObjectStore::Shared> shared, ObjectPath location,
                       std::vector<std::string> segs)
      : shared_(std::move(shared)), location_(std::move(location)), segs_(std::move(segs)) {}
  ~LocalMultipartUpload() override { discard(); }

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    uint64_t offset = 0;
    bool in_place = false;
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return std::unexpected(finished_error());
      if (fd_ < 0) TRY(open_assembly_locked());
      if (part_size_ == 0) part_size_ = data.size();
      in_place =
          part_size_ != 0 && data.size() <= part_size_ && part_number <= UINT64_MAX / part_size_;
      if (in_place) {
        offset = uint64_t{part_number} * part_size_;
        fd = fd_;
        ++writing_;
      }
    }
    if (in_place) {
      const int rc = pwrite_all(fd, data.data(), data.size(), offset);
      std::lock_guard lock(mutex_);
      if (--writing_ == 0) idle_.notify_all();
      if (rc != 0) return std::unexpected(io_error("cannot write temporary file", assembly_, rc));
      if (finished_) return std::unexpected(finished_error());
      drop_side_locked(part_number);
      sizes_[part_number] = data.size();
      return {};
    }
    TRY_ASSIGN(std::string tmp, shared_->write_temp(object_file(), {data}, {}, now_ns()));
    std::lock_guard lock(mutex_);
    if (finished_) {
      shared_->unlink_quietly(tmp);
      return std::unexpected(finished_error());
    }
    drop_side_locked(part_number);
    side_[part_number] = Side{tmp, data.size()};
    sizes_.erase(part_number);
    return {};
  }

  StoreResult<PutResult> complete(PutMode mode) override {
    if (mode == PutMode::Update) return std::unexpected(store_not_supported("multipart update"));
    std::unique_lock lock(mutex_);
    if (finished_) return std::unexpected(finished_error());
    idle_.wait(lock, [&] { return writing_ == 0; });
    // Parts 0..k-1, each once, in place or in a file of its own.
    std::vector<std::pair<uint32_t, bool>> order;  // part, in place
    {
      auto a = sizes_.begin();
      auto b = side_.begin();
      uint32_t expect = 0;
      while (a != sizes_.end() || b != side_.end()) {
        const bool take_a = b == side_.end() || (a != sizes_.end() && a->first < b->first);
        const uint32_t n = take_a ? a->first : b->first;
        if (n != expect) {
          return std::unexpected(store_generic(
              kLocalStoreName, fill("multipart upload is missing part {}", {dec(expect)})));
        }
        order.push_back({n, take_a});
        if (take_a) {
          ++a;
        } else {
          ++b;
        }
        ++expect;
      }
    }
    bool uniform = side_.empty();
    for (size_t i = 0; uniform && i < order.size(); ++i) {
      const uint64_t size = sizes_.at(order[i].first);
      uniform = i + 1 < order.size() ? size == part_size_ : size <= part_size_;
    }
    finished_ = true;  // no part may be put from here on
    std::string tmp;
    if (order.empty()) {
      lock.unlock();
      TRY_ASSIGN(tmp, shared_->write_temp(object_file(), {}, {}, now_ns()));
    } else if (uniform) {
      const uint64_t total = (order.size() - 1) * part_size_ + sizes_.at(order.back().first);
      const int fd = fd_;
      tmp = assembly_;
      lock.unlock();
      int rc = ::ftruncate(fd, static_cast<off_t>(total)) != 0 ? errno : 0;
      if (rc == 0) rc = set_mtime(fd, now_ns());
      if (rc == 0) rc = sync_temp_file(fd, object_file());
      if (rc != 0) {
        discard();
        return std::unexpected(io_error("cannot write temporary file", tmp, rc));
      }
      std::lock_guard relock(mutex_);
      assembly_.clear();  // place() owns the file now
    } else {
      std::vector<LocalFileObjectStore::Shared::FileRange> pieces;
      for (auto [n, in_place] : order) {
        if (in_place) {
          pieces.push_back({assembly_, uint64_t{n} * part_size_, sizes_.at(n)});
        } else {
          pieces.push_back({side_.at(n).path, 0, side_.at(n).size});
        }
      }
      lock.unlock();
      auto assembled = shared_->write_temp(object_file(), {}, pieces, now_ns());
      if (!assembled) {
        discard();
        return std::unexpected(assembled.error());
      }
      tmp = std::move(*assembled);
    }
    std::vector<std::string_view> segs(segs_.begin(), segs_.end());
    auto r = shared_->place(tmp, location_, segs, mode);
    discard();
    return r;
  }

  StoreResult<void> abort() override {
    discard();
    return {};
  }

 private:
  struct Side {
    std::string path;
    uint64_t size = 0;
  };

  std::string object_file() const {
    return shared_->path_of(std::vector<std::string_view>(segs_.begin(), segs_.end()),
                            segs_.size());
  }
  static ObjectStoreError finished_error() {
    return store_generic(kLocalStoreName, "multipart upload is finished");
  }
  static int pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t off) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      off += static_cast<uint64_t>(w);
      n -= static_cast<size_t>(w);
    }
    return 0;
  }
  StoreResult<void> open_assembly_locked() {
    TRY_ASSIGN(auto created, shared_->create_temp());
    fd_ = created.first;
    assembly_ = std::move(created.second);
    return {};
  }
  void drop_side_locked(uint32_t part_number) {
    auto it = side_.find(part_number);
    if (it == side_.end()) return;
    shared_->unlink_quietly(it->second.path);
    side_.erase(it);
  }
  void discard() {
    std::unique_lock lock(mutex_);
    finished_ = true;
    idle_.wait(lock, [&] { return writing_ == 0; });
    for (auto& [n, f] : side_) shared_->unlink_quietly(f.path);
    side_.clear();
    sizes_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!assembly_.empty()) shared_->unlink_quietly(assembly_);
    assembly_.clear();
  }

  std::shared_ptr<LocalFileObjectStore::Shared> shared_;
  ObjectPath location_;
  std::vector<std::string> segs_;
  std::mutex mutex_;
  std::condition_variable idle_;        // signalled when writing_ drops to 0
  int fd_ = -1;                         // guarded by mutex_; the assembly file
  std::string assembly_;                // guarded by mutex_; its path, empty once handed on
  uint64_t part_size_ = 0;              // guarded by mutex_; S, from the first part put
  uint32_t writing_ = 0;                // guarded by mutex_; in-place writes running
  std::map<uint32_t, uint64_t> sizes_;  // guarded by mutex_; parts in place and their sizes
  std::map<uint32_t, Side> side_;       // guarded by mutex_; parts in files of their own
  bool finished_ = false;               // guarded by mutex_
};

}  // namespace

LocalFileObjectStore::LocalFileObjectStore(fs::path root, std::shared_ptr<Shared> shared)
    : root_(std::move(root)), canonical_root_(shared->root), shared_(std::move(shared)) {}

StoreResult<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(
    const fs::path& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return std::unexpected(io_error("cannot resolve", root.string(), errno));
  std::string canon(real);
  ::free(real);
  struct stat st;
  if (::stat(canon.c_str(), &st) != 0)
    return std::unexpected(io_error("cannot stat", canon, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error("not a directory:", canon, ENOTDIR));
  auto shared = std::make_shared<Shared>();
  shared->root = canon == "/" ? std::string() : canon;
  shared->root_fd = OwnedFd(::open(canon.c_str(), kDirOpenFlags));
  if (!shared->root_fd.valid()) return std::unexpected(io_error("cannot open", canon, errno));
  // The store's own directories, created the way a put creates an object's.
  const std::vector<std::string_view> tmp_segs{kLocalHiddenDir, kTmpDir};
  std::vector<bool> created(tmp_segs.size(), false);
  TRY_ASSIGN(OwnedFd tmp, shared->make_dirs(tmp_segs, tmp_segs.size(), &created));
  for (size_t i = 0; i < tmp_segs.size(); ++i) {
    if (!created[i]) continue;
    const std::string parent = shared->path_of(tmp_segs, i);
    if (int rc = shared->sync_dir(parent); rc != 0)
      return std::unexpected(io_error("cannot sync directory", parent, rc));
  }
  if (::fstat(tmp.get(), &st) != 0)
    return std::unexpected(io_error("cannot stat", shared->tmp_dir(), errno));
  shared->tmp_dev = st.st_dev;
  if (st.st_mode & S_ISGID) shared->tmp_group = st.st_gid;
  remove_stale_temporaries(tmp.get());
  return std::shared_ptr<LocalFileObjectStore>(new LocalFileObjectStore(root, std::move(shared)));
}

std::string LocalFileObjectStore::display() const {
  // The debug form of the handle: type name, then its root field with the
  // path quoted and escaped.
  return "LocalFileObjectStore { root: " + debug_quoted(root_.string()) + " }";
}

namespace {

// An object's file opened for a GET, with the metadata and range it answers.
struct OpenedObject {
  OwnedFd fd;                           // opened for this GET alone
  std::shared_ptr<const OwnedFd> kept;  // or the store's kept descriptor
  std::string path;
  ObjectMeta meta;
  ByteRange range;

  int descriptor() const { return kept ? kept->get() : fd.get(); }
};

// Opens the file of `location` at `o.path` into `o.fd` without following a
// link, and its status into `st`; anything but a regular file is no object.
StoreResult<void> open_regular_file(const LocalFileObjectStore::Shared& shared,
                                    const ObjectPath& location, OpenedObject& o, struct stat& st) {
  LocalFileObjectStore::Shared::Entry entry = shared.entry_of(o.path);
  if (!entry.link.empty()) return std::unexpected(symlink_error("cannot open", entry.link));
  // Non-blocking, so that a FIFO or a device where the file belongs cannot
  // hold the open; the descriptor is made blocking once it is known to be a
  // regular file.
  int e = entry.err;
  if (e == 0) {
    o.fd = OwnedFd(::openat(entry.dir.get(), entry.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!o.fd.valid()) e = errno;
  }
  if (e != 0) {
    // Not an object, but not nothing either: the text says what stands there.
    if (e == ELOOP) return std::unexpected(store_not_found(location, kLinkStandsThere));
    if (e == ENOENT || e == ENOTDIR) {
      return std::unexpected(store_not_found(location, errno_text(e)));
    }
    return std::unexpected(io_error("cannot open", o.path, e));
  }
  if (::fstat(o.fd.get(), &st) != 0) return std::unexpected(io_error("cannot stat", o.path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(store_not_found(
        location, S_ISDIR(st.st_mode) ? kDirectoryStandsThere : kSpecialFileStandsThere));
  }
  const int flags = ::fcntl(o.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(o.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_error("cannot open", o.path, errno));
  return {};
}

// Whether a GET reads through the store's kept descriptors (Keep) or opens
// a descriptor of its own (Own: a streamed GET may hand its file over).
enum class FileUse : uint8_t { Own, Keep };

// Opens the object's file (never through a link), checks the options
// against it and resolves the range. With FileUse::Keep the store's kept
// descriptor of an unchanged file answers without an open, and a file
// opened here is kept for the next read.
StoreResult<OpenedObject> open_object_file(const LocalFileObjectStore::Shared& shared,
                                           const ObjectPath& location, const GetOptions& options,
                                           FileUse use = FileUse::Own) {
  TRY_ASSIGN(auto segs, key_segments(location));
  OpenedObject o;
  o.path = shared.path_of(segs, segs.size());
  struct stat st;
  if (use == FileUse::Keep) {
    if (auto kept = shared.open_files.find(o.path)) {
      bool unchanged;
      if (options.pinned) {
        // A pinned reader found this object before: the kept file answers
        // while it is still linked somewhere (deleted or replaced, it has
        // no link left) and unchanged, with one stat and no path walk.
        unchanged =
            ::fstat(kept->fd->get(), &st) == 0 && st.st_nlink > 0 && kept_file_unchanged(*kept, st);
      } else {
        // The path must still name the kept file, reached as an open would
        // reach it (no link followed): one directory open and one stat
        // instead of the file's open, flags and close.
        LocalFileObjectStore::Shared::Entry entry = shared.entry_of(o.path);
        unchanged = entry.dir.valid() &&
                    ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    kept_file_unchanged(*kept, st);
      }
      if (unchanged) {
        o.kept = std::move(kept->fd);
        o.meta.e_tag = std::move(kept->e_tag);
      } else {
        shared.open_files.forget(o.path, kept->fd);
      }
    }
  }
  if (!o.kept) {
    TRY(open_regular_file(shared, location, o, st));
    o.meta.e_tag = etag_of(st);
    if (use == FileUse::Keep)
      o.kept = shared.open_files.keep(o.path, std::move(o.fd), st, *o.meta.e_tag);
  }
  o.meta.location = location;
  o.meta.size = static_cast<uint64_t>(st.st_size);
  o.meta.last_modified_ns = mtime_ns(st);
  if (options.if_match && *options.if_match != *o.meta.e_tag) {
    return std::unexpected(store_precondition(
        location, fill("If-Match {} does not match {}",
                       {debug_quoted(*options.if_match), debug_quoted(*o.meta.e_tag)})));
  }
  if (options.version) return std::unexpected(store_not_supported("local files keep no versions"));
  TRY_ASSIGN(o.range, resolve_get_range(location, options.range, o.meta.size));
  return o;
}

// Reads [at, at + n) into `out`; fewer bytes when the file is shorter.
StoreResult<size_t> read_at(const OpenedObject& o, uint64_t at, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(o.descriptor(), out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("cannot read", o.path, errno));
    }
    if (r == 0) break;  // the file shrank: report what is there
    got += static_cast<size_t>(r);
  }
  return got;
}

// The bytes of `range` as one owned buffer (fewer when the file shrank).
StoreResult<SharedBytes> read_range(const OpenedObject& o, const ByteRange& range) {
  // Not zero-filled first: the read overwrites it, and only what was read
  // is handed out.
  const uint64_t length = range.length();
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(length);
  TRY_ASSIGN(size_t got, read_at(o, range.start, buf.get(), length));
  const uint8_t* data = buf.get();
  return SharedBytes::from_owner(std::move(buf), data, got);
}

}  // namespace

StoreResult<GetResult> LocalFileObjectStore::get_opts(const ObjectPath& location,
                                                      const GetOptions& options) {
  TRY_ASSIGN(OpenedObject o, open_object_file(*shared_, location, options, FileUse::Keep));
  GetResult r;
  r.meta = o.meta;
  r.range = o.range;
  if (options.head) return r;
  TRY_ASSIGN(r.bytes, read_range(o, r.range));
  return r;
}

StoreResult<std::vector<GetResult>> LocalFileObjectStore::get_ranges(
    const ObjectPath& location, std::span<const ByteRange> ranges, const GetOptions& options) {
  TRY_ASSIGN(OpenedObject o, open_object_file(*shared_, location, options, FileUse::Keep));
  std::vector<GetResult> out;
  out.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    GetResult r;
    r.meta = o.meta;
    TRY_ASSIGN(r.range, resolve_get_range(location, range, r.meta.size));
    TRY_ASSIGN(r.bytes, read_range(o, r.range));
    out.push_back(std::move(r));
  }
  return out;
}

StoreResult<PutResult> LocalFileObjectStore::put_opts(const ObjectPath& location,
                                                      SharedBytes payload,
                                                      const PutOptions& options) {
  TRY_ASSIGN(auto segs, key_segments(location));
  if (options.mode != PutMode::Update) {
    auto tmp = shared_->write_temp(shared_->path_of(segs, segs.size()), {payload}, {}, now_ns(),
                                   options.durable ? TempSync::Now : TempSync::None);
    if (!tmp) return std::unexpected(placed_nothing(std::move(tmp.error())));
    return shared_->place(*tmp, location, segs, options.mode, options.durable);
  }
  CasLock lock;
  const std::string hidden_dir = shared_->root + "/" + std::string(kLocalHiddenDir);
  TRY_ASSIGN(OwnedFd hidden_fd, shared_->open_dir_or_error(hidden_dir, "cannot open lock file in"));
  TRY(lock.acquire(hidden_fd.get(), hidden_dir + "/" + std::string(kLocalCasLockFile)));
  std::optional<std::string> cur_tag;
  int64_t cur_mtime = 0;
  auto h = head(location);
  if (h) {
    cur_tag = h->e_tag;
    cur_mtime = h->last_modified_ns;
  } else if (h.error().kind != ObjectStoreErrorKind::NotFound) {
    return std::unexpected(h.error());
  }
  const UpdateVersion& want = options.expected;
  // Local files keep no versions, so the current version is always absent.
  bool match = (!want.e_tag || (cur_tag && *cur_tag == *want.e_tag)) && !want.version;
  if (!match) {
    return std::unexpected(store_precondition(
        location, fill("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                       {debug_optional(want.e_tag), debug_optional(want.version),
                        debug_optional(cur_tag), "None"})));
  }
  // A strictly later mtime makes the new entity tag differ from every earlier
  // one of this key even when the file system reuses the inode.
  TRY_ASSIGN(std::string tmp,
             shared_->write_temp(shared_->path_of(segs, segs.size()), {payload}, {},
                                 std::max(now_ns(), cur_mtime + 1),
                                 options.durable ? TempSync::Now : TempSync::None));
  return shared_->place(tmp, location, segs, PutMode::Overwrite, options.durable);
}

StorageResult<PutResult> LocalFileObjectStore::put_spooled(const ObjectPath& location,
                                                           SpooledObject& object,
                                                           const PutOptions& options) {
  if (options.mode == PutMode::Update) return ObjectStore::put_spooled(location, object, options);
  for (const SpoolFile& f : object.files) {
    struct stat st;
    if (::fstat(f.fd(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return ObjectStore::put_spooled(location, object, options);  // no size to go by
    }
  }
  TRY_ASSIGN(auto segs, key_segments(location));
  TRY_ASSIGN(std::vector<uint64_t> sizes, measure_spooled_object(object));
  const std::string dest = shared_->path_of(segs, segs.size());
  const int64_t mtime = now_ns();
  const TempSync sync = options.durable ? TempSync::Now : TempSync::None;
  TRY_ASSIGN(std::optional<std::string> tmp, shared_->adopt_spool_file(dest, object, mtime, sync));
  if (!tmp) {
    TRY_ASSIGN(tmp, shared_->write_temp_from_spool(dest, object, sizes, mtime, sync));
  }
  TRY_ASSIGN(PutResult put, shared_->place(*tmp, location, segs, options.mode, options.durable));
  return put;
}

namespace {

// A put whose temporary file is written, its writeback started; completion
// syncs it (when durable), moves it into place and makes the entry durable.
class LocalPreparedPut final : public PreparedPut {
 public:
  LocalPreparedPut(std::shared_ptr<LocalFileObjectStore::Shared> shared, ObjectPath location,
                   std::vector<std::string> segs, std::string tmp, PutMode mode, bool durable)
      : shared_(std::move(shared)),
        location_(std::move(location)),
        segs_(std::move(segs)),
        tmp_(std::move(tmp)),
        mode_(mode),
        durable_(durable) {}
  ~LocalPreparedPut() override {
    if (!tmp_.empty()) shared_->unlink_quietly(tmp_);
  }

  const ObjectPath& location() const override { return location_; }
  StoreResult<PutResult> complete() override {
    LocalPreparedPut* self = this;
    return std::move(complete_together(*shared_, std::span<LocalPreparedPut* const>(&self, 1))[0]);
  }

  const LocalFileObjectStore::Shared* shared() const { return shared_.get(); }

  // Completes puts of one store together: every file is synced first (their
  // syncs share journal commits), then every entry placed, then each
  // directory synced once, after all the links it must cover.
  static std::vector<StoreResult<PutResult>> complete_together(
      LocalFileObjectStore::Shared& shared, std::span<LocalPreparedPut* const> puts) {
    std::vector<std::optional<StoreResult<PutResult>>> out(puts.size());
    for (size_t i = 0; i < puts.size(); ++i) {
      LocalPreparedPut& p = *puts[i];
      if (p.tmp_.empty()) {
        out[i] = std::unexpected(store_generic(kLocalStoreName, "prepared put already completed"));
      } else if (p.durable_) {
        if (int rc = shared.sync_temp_path(p.tmp_, shared.path_of(p.segs(), p.segs_.size()));
            rc != 0) {
          out[i] =
              std::unexpected(placed_nothing(io_error("cannot write temporary file", p.tmp_, rc)));
          shared.unlink_quietly(p.tmp_);
          p.tmp_.clear();
        }
      }
    }
    std::vector<std::optional<LocalFileObjectStore::Shared::Placed>> placed(puts.size());
    for (size_t i = 0; i < puts.size(); ++i) {
      if (out[i]) continue;
      LocalPreparedPut& p = *puts[i];
      const std::string tmp = std::exchange(p.tmp_, std::string());
      auto moved = shared.move_into_place(tmp, p.location_, p.segs(), p.mode_);
      if (!moved) {
        out[i] = std::unexpected(moved.error());
      } else {
        placed[i] = std::move(*moved);
      }
    }
    std::set<std::string> synced;
    for (size_t i = 0; i < puts.size(); ++i) {
      if (out[i]) continue;
      out[i] = placed[i]->result;
      if (!puts[i]->durable_) continue;
      auto durable = shared.make_entry_durable(puts[i]->segs(), placed[i]->created, &synced);
      if (!durable) out[i] = std::unexpected(not_durable(durable.error()));
    }
    std::vector<StoreResult<PutResult>> results;
    results.reserve(out.size());
    for (auto& r : out) results.push_back(std::move(*r));
    return results;
  }

 private:
  std::vector<std::string_view> segs() const {
    return std::vector<std::string_view>(segs_.begin(), segs_.end());
  }

  std::shared_ptr<LocalFileObjectStore::Shared> shared_;
  ObjectPath location_;
  std::vector<std::string> segs_;
  std::string tmp_;  // empty once completed
  PutMode mode_;
  bool durable_;
};

// A put whose temporary file is written piece by piece as the caller makes
// its bytes: pieces aligned to kDirectAlign (in the file and in memory) go
// straight to the device where the file system takes direct writes (as
// write_all_at's large writes do: through the cache, a bulk load's segment
// makes the kernel throttle the threads that write it), the others through
// the cache with their writeback started at once. prepare() closes the file
// and hands it to a LocalPreparedPut.
class LocalPieceWisePut final : public PieceWisePut {
 public:
  LocalPieceWisePut(std::shared_ptr<LocalFileObjectStore::Shared> shared, ObjectPath location,
                    std::vector<std::string> segs, int fd, std::string tmp, PutMode mode,
                    bool durable)
      : shared_(std::move(shared)),
        location_(std::move(location)),
        segs_(std::move(segs)),
        fd_(fd),
        tmp_(std::move(tmp)),
        mode_(mode),
        durable_(durable) {
#ifdef O_DIRECT
    // The same file opened again (not by its name, which could be another
    // file's by now) for the direct writes.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    direct_fd_ = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
#endif
    direct_.store(direct_fd_ >= 0, std::memory_order_relaxed);
  }
  ~LocalPieceWisePut() override {
    if (direct_fd_ >= 0) ::close(direct_fd_);
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) shared_->unlink_quietly(tmp_);
  }

  void write_at(uint64_t offset, ByteView bytes) override {
    if (failed_.load(std::memory_order_relaxed) != 0 || bytes.empty()) return;
    if (fd_ < 0) {
      fail(EBADF);
      return;
    }
    if (int rc = run_step_hook(FileStep::WritePiece, shared_->path_of(segs(), segs_.size()));
        rc != 0) {
      fail(rc);
      return;
    }
    const bool aligned = offset % kDirectAlign == 0 && bytes.size() % kDirectAlign == 0 &&
                         reinterpret_cast<uintptr_t>(bytes.data()) % kDirectAlign == 0;
    if (aligned && direct_.load(std::memory_order_relaxed)) {
      const int rc = pwrite_all(direct_fd_, bytes.data(), bytes.size(), offset);
      if (rc == 0) return;
      // EINVAL: no direct writes here after all; what the failed write left
      // is written again below.
      if (rc != EINVAL) {
        fail(rc);
        return;
      }
      direct_.store(false, std::memory_order_relaxed);
    }
    if (int rc = pwrite_all(fd_, bytes.data(), bytes.size(), offset); rc != 0) {
      fail(rc);
      return;
    }
#ifdef __linux__
    // The piece goes to the disk while the caller makes the next ones, so
    // that the sync at completion finds little left to write.
    (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
#endif
  }

  StoreResult<std::unique_ptr<PreparedPut>> prepare(uint64_t size) override {
    if (fd_ < 0) return std::unexpected(store_generic(kLocalStoreName, "put already prepared"));
    if (direct_fd_ >= 0) ::close(std::exchange(direct_fd_, -1));
    const int fd = std::exchange(fd_, -1);
    std::string path = std::exchange(tmp_, std::string());
    const std::string dest = shared_->path_of(segs(), segs_.size());
    int rc = failed_.load(std::memory_order_relaxed);
    struct stat st;
    if (rc == 0 && ::fstat(fd, &st) != 0) rc = errno;
    // Bytes written beyond the object's end would become part of it.
    if (rc == 0 && static_cast<uint64_t>(st.st_size) != size) rc = EIO;
    TRY_ASSIGN(std::string tmp,
               shared_->finish_temp(fd, std::move(path), rc, dest, now_ns(), TempSync::Start));
    return std::unique_ptr<PreparedPut>(std::make_unique<LocalPreparedPut>(
        shared_, location_, segs_, std::move(tmp), mode_, durable_));
  }

 private:
  void fail(int rc) {
    int none = 0;
    failed_.compare_exchange_strong(none, rc, std::memory_order_relaxed);
  }
  std::vector<std::string_view> segs() const {
    return std::vector<std::string_view>(segs_.begin(), segs_.end());
  }

  std::shared_ptr<LocalFileObjectStore::Shared> shared_;
  ObjectPath location_;
  std::vector<std::string> segs_;
  int fd_;                          // -1 once prepared
  int direct_fd_ = -1;              // fd_'s file, opened for direct writes (-1: none)
  std::atomic<bool> direct_{true};  // false once the file system refused one
  std::string tmp_;                 // empty once prepared
  PutMode mode_;
  bool durable_;
  std::atomic<int> failed_{0};  // the errno of the first failed write
};

}  // namespace

StoreResult<std::unique_ptr<PreparedPut>> LocalFileObjectStore::prepare_put(
    const ObjectPath& location, SharedBytes payload, const PutOptions& options) {
  // An update is decided under the compare-and-swap lock, with an mtime
  // taken from the object it replaces: nothing of it can be staged.
  if (options.mode == PutMode::Update) {
    return ObjectStore::prepare_put(location, std::move(payload), options);
  }
  TRY_ASSIGN(auto segs, key_segments(location));
  TRY_ASSIGN(std::string tmp, shared_->write_temp(shared_->path_of(segs, segs.size()), {payload},
                                                  {}, now_ns(), TempSync::Start));
  return std::unique_ptr<PreparedPut>(std::make_unique<LocalPreparedPut>(
      shared_, location, std::vector<std::string>(segs.begin(), segs.end()), std::move(tmp),
      options.mode, options.durable));
}

StoreResult<std::unique_ptr<PieceWisePut>> LocalFileObjectStore::begin_put(
    const ObjectPath& location, const PutOptions& options) {
  // An update is decided under the compare-and-swap lock: nothing of it can
  // be written ahead.
  if (options.mode == PutMode::Update) return ObjectStore::begin_put(location, options);
  TRY_ASSIGN(auto segs, key_segments(location));
  TRY_ASSIGN(auto created, shared_->create_temp());
  auto [fd, tmp] = std::move(created);
  return std::unique_ptr<PieceWisePut>(std::make_unique<LocalPieceWisePut>(
      shared_, location, std::vector<std::string>(segs.begin(), segs.end()), fd, std::move(tmp),
      options.mode, options.durable));
}

std::vector<StoreResult<PutResult>> LocalFileObjectStore::complete_puts(
    std::span<PreparedPut* const> puts) {
  std::vector<LocalPreparedPut*> mine;
  std::vector<size_t> at;
  std::vector<std::optional<StoreResult<PutResult>>> out(puts.size());
  for (size_t i = 0; i < puts.size(); ++i) {
    auto* p = dynamic_cast<LocalPreparedPut*>(puts[i]);
    if (p && p->shared() == shared_.get()) {
      mine.push_back(p);
      at.push_back(i);
    } else {
      out[i] = puts[i]->complete();
    }
  }
  auto done = LocalPreparedPut::complete_together(*shared_, mine);
  for (size_t k = 0; k < mine.size(); ++k) out[at[k]] = std::move(done[k]);
  std::vector<StoreResult<PutResult>> results;
  results.reserve(out.size());
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(
    const ObjectPath& location) {
  TRY_ASSIGN(auto segs, key_segments(location));
  std::vector<std::string> owned(segs.begin(), segs.end());
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<LocalMultipartUpload>(shared_, location, std::move(owned)));
}

StoreResult<void> LocalFileObjectStore::copy(const ObjectPath& from, const ObjectPath& to,
                                             PutMode mode) {
  if (mode == PutMode::Update) return std::unexpected(store_not_supported("copy in update mode"));
  TRY_ASSIGN(auto to_segs, key_segments(to));
  // The source as a get sees it: a regular file reached without a link.
  TRY_ASSIGN(OpenedObject source, open_object_file(*shared_, from, GetOptions{}));
  TRY_ASSIGN(std::string tmp, shared_->write_temp(shared_->path_of(to_segs, to_segs.size()), {},
                                                  {{source.path, 0, source.meta.size}}, now_ns()));
  TRY(shared_->place(tmp, to, to_segs, mode));
  return {};
}

StoreResult<void> LocalFileObjectStore::remove(const ObjectPath& location) {
  TRY_ASSIGN(auto segs, key_segments(location));
  std::string path = shared_->path_of(segs, segs.size());
  shared_->open_files.forget(path);
  LocalFileObjectStore::Shared::Entry entry = shared_->entry_of(path);
  if (!entry.link.empty()) return std::unexpected(symlink_error("cannot delete", entry.link));
  int e = entry.err;
  if (e == 0 && ::unlinkat(entry.dir.get(), entry.name.c_str(), 0) != 0) e = errno;
  if (e != 0 && e != ENOENT && e != ENOTDIR)
    return std::unexpected(io_error("cannot delete", path, e));
  // Without a directory there is no entry to make durable.
  if (!entry.dir.valid()) return {};
  // Until its directory is synced the removed entry can come back after a
  // power loss, and a repair on open could adopt an object its writer had
  // deleted. A delete that finds nothing syncs too: an earlier delete may
  // have unlinked the entry and failed its sync.
  std::string dir = shared_->path_of(segs, segs.size() - 1);
  shared_->directory_syncs.fetch_add(1, std::memory_order_relaxed);
  if (int rc = sync_dir_fd(entry.dir.get(), dir); rc != 0) {
    return std::unexpected(io_error("cannot sync directory", dir, rc));
  }
  return {};
}

uint64_t LocalFileObjectStore::removal_syncs() const {
  return shared_->directory_syncs.load(std::memory_order_relaxed);
}

namespace {

// Appends every regular file below the open directory `dir` (which it
// takes over) as a location `rel_prefix` + name, skipping hidden store
// entries at the root. Links are neither listed nor followed.
int walk(int dir, const std::string& rel_prefix, std::vector<std::string>* out) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    int e = errno;
    ::close(dir);
    return e;
  }
  const int fd = ::dirfd(d);
  int rc = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = rel_prefix.empty() ? std::string(name) : rel_prefix + "/" + std::string(name);
    if (hidden(rel)) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, e->d_name, kDirOpenFlags | O_NOFOLLOW);
      int r = sub < 0 ? errno : walk(sub, rel, out);
      if (r != 0 && r != ENOENT) rc = r;
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(std::move(rel));
    }
  }
  ::closedir(d);
  return rc;
}

// The directory a listing of `prefix` reads, at `base`: none when nothing
// is there or the prefix names a file (then `is_file` is set). A link on
// the way, or at the prefix itself, is an error.
StoreResult<OwnedFd> open_listed_dir(const LocalFileObjectStore::Shared& shared,
                                     const ObjectPath& prefix, std::string* base, bool* is_file) {
  *is_file = false;
  *base = shared.root;
  if (prefix.empty()) return shared.open_dir_or_error(*base, "cannot list");
  TRY_ASSIGN(auto segs, key_segments(prefix));
  *base = shared.path_of(segs, segs.size());
  LocalFileObjectStore::Shared::Entry entry = shared.entry_of(*base);
  if (!entry.link.empty()) return std::unexpected(symlink_error("cannot list", entry.link));
  int e = entry.err;
  struct stat st;
  if (e == 0 && ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    e = errno;
  if (e == ENOENT || e == ENOTDIR) return OwnedFd();
  if (e != 0) return std::unexpected(io_error("cannot list", *base, e));
  if (S_ISLNK(st.st_mode)) return std::unexpected(symlink_error("cannot list", *base));
  *is_file = S_ISREG(st.st_mode);
  if (!S_ISDIR(st.st_mode)) return OwnedFd();
  OwnedFd dir(::openat(entry.dir.get(), entry.name.c_str(), kDirOpenFlags | O_NOFOLLOW));
  if (!dir.valid()) {
    e = errno;
    if (e == ENOENT || e == ENOTDIR) return OwnedFd();
    if (e == ELOOP) return std::unexpected(symlink_error("cannot list", *base));
    return std::unexpected(io_error("cannot list", *base, e));
  }
  return dir;
}

}  // namespace

StoreResult<std::vector<ObjectMeta>> LocalFileObjectStore::list(const ObjectPath& prefix) {
  std::vector<std::string> keys;
  std::string base;
  bool is_file = false;
  TRY_ASSIGN(OwnedFd dir, open_listed_dir(*shared_, prefix, &base, &is_file));
  if (is_file) keys.push_back(prefix.str());
  if (dir.valid()) {
    int rc = walk(dir.release(), prefix.str(), &keys);
    if (rc != 0 && rc != ENOENT && rc != ENOTDIR)
      return std::unexpected(io_error("cannot list", base, rc));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ObjectMeta> out;
  for (auto& k : keys) {
    auto h = head(ObjectPath::from_raw(k));
    if (h)
      out.push_back(std::move(*h));
    else if (h.error().kind != ObjectStoreErrorKind::NotFound &&
             h.error().kind != ObjectStoreErrorKind::InvalidPath) {
      return std::unexpected(h.error());
    }
  }
  return out;
}

StoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  std::string base;
  bool is_file = false;
  TRY_ASSIGN(OwnedFd dir, open_listed_dir(*shared_, prefix, &base, &is_file));
  ListResult out;
  if (!dir.valid()) return out;
  DIR* d = ::fdopendir(dir.get());
  if (!d) return std::unexpected(io_error("cannot list", base, errno));
  const int fd = dir.release();
  std::vector<std::string> files, dirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? std::string(name) : prefix.str() + "/" + std::string(name);
    if (hidden(rel)) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      dirs.push_back(std::move(rel));
    else if (S_ISREG(st.st_mode))
      files.push_back(std::move(rel));
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (auto& dname : dirs) out.common_prefixes.push_back(ObjectPath::from_raw(dname));
  for (auto& f : files) {
    auto h = head(ObjectPath::from_raw(f));
    if (h)
      out.objects.push_back(std::move(*h));
    else if (h.error().kind != ObjectStoreErrorKind::NotFound &&
             h.error().kind != ObjectStoreErrorKind::InvalidPath) {
      return std::unexpected(h.error());
    }
  }
  return out;
}

// ---- streamed gets ----

StoreResult<StreamedGet> LocalFileObjectStore::get_streamed(const ObjectPath& location,
                                                            const GetOptions& options,
                                                            GetBodySink& sink,
                                                            uint64_t chunk_bytes) {
  TRY_ASSIGN(OpenedObject o, open_object_file(*shared_, location, options));
  StreamedGet out;
  out.meta = o.meta;
  out.range = o.range;
  if (!sink.begin(out.meta, out.range)) {
    out.stopped = true;
    return out;
  }
  if (sink.accepts_local_file() && out.range == ByteRange{0, out.meta.size}) {
    out.local_file = std::move(o.fd);
    return out;
  }
  if (chunk_bytes == 0) chunk_bytes = kStreamedGetChunkBytes;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(chunk_bytes, out.range.length())));
  for (uint64_t at = out.range.start; at < out.range.end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), out.range.end - at));
    TRY_ASSIGN(size_t got, read_at(o, at, buf.data(), want));
    if (got == 0) break;  // the file shrank: the sink sees what is there
    if (!sink.append(std::span<const uint8_t>(buf.data(), got))) {
      out.stopped = true;
      return out;
    }
    at += got;
  }
  return out;
}

}  // namespace tavrin
