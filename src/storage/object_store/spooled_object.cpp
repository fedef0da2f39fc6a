/*
 * Sends an object held as in-memory chunks followed by spool files to an object store, checking
 * its bytes against the declared length on the way. SpooledObjectReader walks the chunks and then
 * the files, cutting parts that put_spooled_in_parts sends as one put or as a multipart upload on
 * the worker pool. upload_spooled_object plans the upload, hands the object to the store's
 * put_spooled and confirms the result with a HEAD. Reading moves the files' own offsets, so an
 * object can serve only one reader at a time.
 */
#include "storage/object_store/spooled_object.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/text_format.h"
#include "core/worker_pool.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

// Uses the pointer strerror_r returns, because the GNU form may return a static string and leave
// buf untouched.
std::string os_text(int e) {
  char buf[256];
  return fill("{} (os error {})", {strerror_r(e, buf, sizeof buf), dec(static_cast<int64_t>(e))});
}

StorageError length_mismatch(uint64_t length, uint64_t observed, std::string_view reason) {
  return StorageError::invariant(
      fill("spooled object length disagrees with descriptor: expected {} bytes, observed at least "
           "{}: {}",
           {dec(length), dec(observed), reason}));
}

// Adding the remainder test avoids the overflow that a + b - 1 could cause. For 10 and 4 it gives
// 2 + 1 = 3, for 8 and 4 just 2; b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// ---- SpoolFile ----

StorageResult<SpoolFile> SpoolFile::create_anonymous(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpoolFile(fd, {});
  int e = errno;
  // These three codes can mean that the kernel or file system does not support O_TMPFILE, so the
  // named fallback is tried. Other errors, such as a missing directory or no permission, are
  // returned at once.
  if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
    return std::unexpected(StorageError::io(
        fill("cannot create spool file in {}: {}", {dir.string(), os_text(e)}), e));
  }
#endif
  TRY_ASSIGN(SpoolFile named, create_named(dir));
  // If the unlink fails, named still holds its path, and its destructor closes the file and tries
  // the removal once more.
  TRY(named.detach_name());
  return named;
}

StorageResult<void> SpoolFile::detach_name() {
  if (path_.empty()) return {};
  if (::unlink(path_.c_str()) != 0) {
    int e = errno;
    return std::unexpected(
        StorageError::io(fill("cannot unlink spool file {}: {}", {path_.string(), os_text(e)}), e));
  }
  // Cleared only after the unlink worked, so the destructor does not later remove another file
  // that has taken the name.
  path_.clear();
  return {};
}

StorageResult<SpoolFile> SpoolFile::create_named(const std::filesystem::path& dir) {
  // mkostemp overwrites the six X characters in place, so tmpl holds the real file name afterwards
  // and can serve as the path to remove.
  std::string tmpl = (dir / "tavrin-spool-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    int e = errno;
    return std::unexpected(StorageError::io(
        fill("cannot create spool file in {}: {}", {dir.string(), os_text(e)}), e));
  }
  return SpoolFile(fd, tmpl);
}

// Takes ownership of fd, which the destructor closes. With an empty path no file is removed.
SpoolFile SpoolFile::adopt(int fd, std::filesystem::path remove_on_drop) {
  return SpoolFile(fd, std::move(remove_on_drop));
}

// The source is emptied explicitly because a moved-from path has no guaranteed value; a leftover
// name would make the source's destructor unlink the file now owned here.
SpoolFile::SpoolFile(SpoolFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.path_.clear();
}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this != &o) {
    this->~SpoolFile();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
}

// Continues after short writes and retries interrupted ones. On an error part of the bytes may
// already be in the file, and the offset has moved past them.
StorageResult<void> SpoolFile::write_all(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return std::unexpected(
          StorageError::io(fill("cannot write spool file: {}", {os_text(e)}), e));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The length is taken as declared and not compared with the parts here; a disagreement surfaces
// when the object is measured or read.
SpooledObject SpooledObject::from_parts(std::vector<SharedBytes> prefix,
                                        std::vector<SpoolFile> files, uint64_t length) {
  return SpooledObject{std::move(prefix), std::move(files), length};
}

// ---- reader ----

StorageResult<SpooledObjectReader> SpooledObjectReader::open(SpooledObject& object) {
  // Writing leaves each offset at the end of its file, so every file is rewound first. Opening a
  // second reader would rewind the files under the first one.
  for (const SpoolFile& f : object.files) {
    if (::lseek(f.fd(), 0, SEEK_SET) < 0) {
      int e = errno;
      return std::unexpected(StorageError::io(fill("cannot seek spool file: {}", {os_text(e)}), e));
    }
  }
  return SpooledObjectReader(&object);
}

// Copies up to n bytes from the prefix and then the files; returns how many.
StorageResult<size_t> SpooledObjectReader::copy_out(uint8_t* out, size_t n) {
  size_t got = 0;
  auto& prefix = object_->prefix;
  while (got < n && chunk_ < prefix.size()) {
    const SharedBytes& c = prefix[chunk_];
    // An empty chunk gives take 0 and is stepped over below, since its offset already equals its
    // size.
    size_t take = std::min(n - got, c.size() - chunk_offset_);
    if (take > 0) std::memcpy(out + got, c.data() + chunk_offset_, take);
    got += take;
    chunk_offset_ += take;
    if (chunk_offset_ == c.size()) {
      ++chunk_;
      chunk_offset_ = 0;
    }
  }
  auto& files = object_->files;
  while (got < n && file_ < files.size()) {
    ssize_t r = ::read(files[file_].fd(), out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return std::unexpected(StorageError::io(fill("cannot read spool file: {}", {os_text(e)}), e));
    }
    if (r == 0) {
      // Zero bytes means the end of this file, so the copy goes on with the next one, and a part
      // may span several files. A result below n therefore means that all sources are used up.
      ++file_;
      continue;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

StorageResult<void> SpooledObjectReader::end_check() {
  // One more than the bytes handed out, because a leftover byte proves at least that many; it
  // saturates instead of wrapping to zero.
  uint64_t observed = produced_ == UINT64_MAX ? UINT64_MAX : produced_ + 1;
  auto& prefix = object_->prefix;
  if (chunk_ < prefix.size() && chunk_offset_ < prefix[chunk_].size()) {
    return std::unexpected(
        length_mismatch(object_->length, observed, "prefix contains trailing bytes"));
  }
  // The current chunk was checked above, so the scan starts after it. Empty chunks left over are
  // harmless and pass.
  for (size_t i = chunk_ + (chunk_ < prefix.size() ? 1 : 0); i < prefix.size(); ++i) {
    if (!prefix[i].empty()) {
      return std::unexpected(
          length_mismatch(object_->length, observed, "prefix contains trailing chunks"));
    }
  }
  auto& files = object_->files;
  while (file_ < files.size()) {
    uint8_t b;
    // Reading one byte is enough to tell an exhausted file from one with data left.
    ssize_t r = ::read(files[file_].fd(), &b, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return std::unexpected(StorageError::io(fill("cannot read spool file: {}", {os_text(e)}), e));
    }
    if (r > 0) {
      return std::unexpected(
          length_mismatch(object_->length, observed, "spool file contains trailing bytes"));
    }
    ++file_;
  }
  return {};
}

// Returns up to largest bytes, and nothing once the object is finished. A length of 10 with
// largest 4 gives parts of 4, 4 and 2. Largest must be above zero, or the caller gets empty parts
// and makes no progress.
StorageResult<std::optional<SharedBytes>> SpooledObjectReader::next_part(uint64_t largest) {
  if (finished_) return std::optional<SharedBytes>();
  const uint64_t length = object_->length;
  if (produced_ > length) {
    return std::unexpected(
        StorageError::invariant("spooled object produced more bytes than its descriptor"));
  }
  // Reached without a preceding part only for a zero-length object, whose sources must still prove
  // empty.
  if (produced_ == length) {
    TRY(end_check());
    finished_ = true;
    return std::optional<SharedBytes>();
  }
  uint64_t n = std::min(largest, length - produced_);
  if (n > SIZE_MAX)
    return std::unexpected(StorageError::invariant("spooled part does not fit in memory"));
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  TRY_ASSIGN(size_t got, copy_out(buf.data(), buf.size()));
  // With length 10, largest 4 and only 7 bytes stored, the second call gets 3 of 4 bytes and
  // reports 4 + 3 = 7 observed.
  if (got < n) {
    return std::unexpected(
        length_mismatch(length, produced_ + got, "spool ended before the descriptor length"));
  }
  if (produced_ > UINT64_MAX - n) {
    return std::unexpected(StorageError::invariant("spooled object byte count exceeds u64"));
  }
  produced_ += n;
  // The end check runs before the last part is handed out, so an object with trailing bytes fails
  // here and its last part is never uploaded.
  if (produced_ == length) {
    TRY(end_check());
    finished_ = true;
  }
  return std::optional<SharedBytes>(SharedBytes::from_vector(std::move(buf)));
}

// ---- upload ----

StorageResult<SpooledUploadPlan> plan_spooled_upload(uint64_t length) {
  auto too_big = [&] {
    return StorageError::invariant(fill("spooled object length {} exceeds the S3 object limit {}",
                                        {dec(length), dec(kSpoolMaxObjectBytes)}));
  };
  if (length > kSpoolMaxObjectBytes) return std::unexpected(too_big());
  // The smallest part size that keeps the count within kSpoolMaxParts, but at least the minimum.
  // One byte more than kSpoolMaxParts minimum-sized parts can hold raises the part size by one
  // byte.
  uint64_t part = std::max(ceil_div(length, kSpoolMaxParts), kSpoolMinPartBytes);
  if (part == 0 || kSpoolPartsInFlight == 0) {
    return std::unexpected(
        StorageError::invariant("spooled multipart part size and concurrency must be non-zero"));
  }
  if (part > kSpoolMaxPartBytes) {
    return std::unexpected(
        StorageError::invariant(fill("spooled multipart part size {} exceeds the S3 limit {}",
                                     {dec(part), dec(kSpoolMaxPartBytes)})));
  }
  uint64_t parts = ceil_div(length, part);
  if (parts > kSpoolMaxParts) {
    return std::unexpected(StorageError::invariant(
        fill("spooled object would require {} multipart parts, above the S3 limit {}",
             {dec(parts), dec(kSpoolMaxParts)})));
  }
  SpooledUploadPlan plan;
  plan.part_size = part;
  // An object exactly one part long goes up as a multipart upload with a single part; only a
  // shorter one, including an empty one, uses a plain put.
  plan.single_put = length < part;
  plan.part_count = plan.single_put ? 0 : parts;
  return plan;
}

StorageResult<void> verify_uploaded_object(ObjectStore& store, const ObjectPath& location,
                                           uint64_t expected_size) {
  TRY_ASSIGN(ObjectMeta meta, store.head(location));
  if (meta.location != location || meta.size != expected_size) {
    return std::unexpected(StorageError::invariant(fill(
        "uploaded object verification failed for {}: HEAD returned {} with {} bytes, expected {}",
        {location.str(), meta.location.str(), dec(meta.size), dec(expected_size)})));
  }
  return {};
}

StorageResult<PutResult> MultipartUploadGuard::complete(PutMode mode) {
  if (!upload_)
    return std::unexpected(StorageError::invariant("multipart upload guard used after completion"));
  // A failed completion returns here with upload_ still set, so the caller can still abort it.
  TRY_ASSIGN(PutResult r, upload_->complete(mode));
  upload_.reset();
  return r;
}

// Does nothing after a successful complete or an earlier abort, so it can be called again.
void MultipartUploadGuard::abort() {
  if (!upload_) return;
  (void)upload_->abort();  // best effort: the upload already failed or was given up
  upload_.reset();
}

StorageResult<void> upload_spooled_object(ObjectStore& store, const ObjectPath& location,
                                          SpooledObject object) {
  TRY_ASSIGN(SpooledUploadPlan plan, plan_spooled_upload(object.length));
  // The two forms ask for different modes: create for a single put, overwrite for a multipart
  // upload.
  PutOptions options = plan.single_put ? PutOptions::create() : PutOptions::overwrite();
  TRY(store.put_spooled(location, object, options));
  return verify_uploaded_object(store, location, object.length);
}

// Compares the sizes with the declared length without reading data, and returns one size per file
// in order. Only on a disagreement is the object read back, to obtain a precise error.
StorageResult<std::vector<uint64_t>> measure_spooled_object(SpooledObject& object) {
  uint64_t total = 0;
  bool overflow = false;
  for (const SharedBytes& c : object.prefix) {
    // Tested before the addition, which may wrap; the flag remembers the wrap even if the wrapped
    // total happens to equal the length.
    overflow |= total > UINT64_MAX - c.size();
    total += c.size();
  }
  std::vector<uint64_t> sizes;
  sizes.reserve(object.files.size());
  for (const SpoolFile& f : object.files) {
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) {
      int e = errno;
      return std::unexpected(StorageError::io(fill("cannot stat spool file: {}", {os_text(e)}), e));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size reported for anything but a regular file says nothing about its bytes, so such a
    // file also forces the slow path.
    overflow |= !S_ISREG(st.st_mode) || total > UINT64_MAX - size;
    total += size;
    sizes.push_back(size);
  }
  if (!overflow && total == object.length) return sizes;
  // The reader words the disagreement; reading the object back finds it.
  TRY_ASSIGN(SpooledUploadPlan plan, plan_spooled_upload(object.length));
  TRY_ASSIGN(SpooledObjectReader reader, SpooledObjectReader::open(object));
  for (;;) {
    TRY_ASSIGN(auto part, reader.next_part(plan.part_size));
    if (!part) break;
  }
  // The files changed between the two looks.
  return std::unexpected(length_mismatch(object.length, total, "spool files changed size"));
}

StorageResult<PutResult> put_spooled_in_parts(ObjectStore& store, const ObjectPath& location,
                                              SpooledObject& object, const PutOptions& options) {
  TRY_ASSIGN(SpooledUploadPlan plan, plan_spooled_upload(object.length));
  TRY_ASSIGN(SpooledObjectReader reader, SpooledObjectReader::open(object));
  if (plan.single_put) {
    // The length is below part_size here, so one call yields the whole object, or nothing when the
    // length is zero, which becomes an empty payload.
    TRY_ASSIGN(auto part, reader.next_part(plan.part_size));
    SharedBytes payload = part ? std::move(*part) : SharedBytes();
    if (!reader.finished()) {
      // The reader has handed out the declared length; this read runs the end check.
      TRY_ASSIGN(auto extra, reader.next_part(1));
      if (extra)
        return std::unexpected(
            StorageError::invariant("spooled single-PUT byte count disagrees with descriptor"));
    }
    if (payload.size() != object.length || reader.produced() != object.length) {
      return std::unexpected(
          StorageError::invariant("spooled single-PUT byte count disagrees with descriptor"));
    }
    TRY_ASSIGN(PutResult put, store.put_opts(location, std::move(payload), options));
    return put;
  }

  // Only options.mode applies to a multipart upload, and it is used at completion; the other
  // options go no further than the single put.
  TRY_ASSIGN(auto up, store.put_multipart(location));
  MultipartUploadGuard guard(location, std::move(up));
  MultipartUpload* upload = &guard.upload();
  std::optional<StorageError> failure;
  // Parts go up on the worker pool (never a thread per part: the pool cannot
  // fail to start a task, and runs it inline when it has no free worker), each
  // under the caller's query context.
  std::deque<TaskFuture<StoreResult<void>>> in_flight;
  auto settle_oldest = [&] {
    auto r = in_flight.front().get();
    in_flight.pop_front();
    // Only the first failure settled is kept, since it is the one returned to the caller.
    if (!r && !failure) failure = StorageError(r.error());
  };
  uint32_t part_number = 0;
  for (;;) {
    // A part that already failed ends the loop early.
    while (!in_flight.empty() && in_flight.front().ready()) {
      settle_oldest();
    }
    if (failure) break;
    auto part = reader.next_part(plan.part_size);
    if (!part) {
      failure = part.error();
      break;
    }
    if (!*part) break;
    uint64_t size = (*part)->size();
    // The reader has already counted this part, so the test is true for the final one. With length
    // 10 and part size 4, the third part has 2 bytes and brings the count to 10.
    bool last = reader.produced() == object.length;
    if ((!last && size != plan.part_size) || (last && size > plan.part_size)) {
      failure = StorageError::invariant("spooled multipart produced an invalid part size");
      break;
    }
    // Waits for the oldest part when the window is full, which limits memory to
    // kSpoolPartsInFlight parts plus the one just read.
    if (in_flight.size() >= kSpoolPartsInFlight) {
      settle_oldest();
      if (failure) break;
    }
    // The number is captured by value at submission, so parts keep their object order, counted
    // from 0, even if they finish out of order.
    in_flight.push_back(global_worker_pool().submit(
        bind_query_context([upload, n = part_number, bytes = std::move(**part)]() mutable {
          return upload->put_part(n, std::move(bytes));
        })));
    ++part_number;
  }
  while (!in_flight.empty()) settle_oldest();
  if (failure) {
    guard.abort();
    return std::unexpected(std::move(*failure));
  }
  if (reader.produced() != object.length || !reader.finished()) {
    guard.abort();
    return std::unexpected(
        StorageError::invariant("spooled multipart byte count disagrees with descriptor"));
  }
  auto done = guard.complete(options.mode);
  if (!done) {
    // complete keeps the upload when it fails, so this abort still reaches it.
    guard.abort();
    return std::unexpected(done.error());
  }
  return std::move(*done);
}

}  // namespace tavrin
