// Spooled uploads. Builders of large outputs write them to spool files and
// describe the result as a SpooledObject: in-memory prefix chunks followed by
// spool files, with a declared total length. upload_spooled_object hands it to
// the store (ObjectStore::put_spooled). The default put reads it back part by
// part: one create-only PUT when it is smaller than one part, otherwise a
// multipart upload (at most 8 parts in flight, within the S3 part and size
// limits whatever the back end); the local store writes the file from the
// spool files directly. Either way the object is then verified with a HEAD.
// Every byte is checked against the declared length, and a failed upload is
// aborted, so nothing half-made is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/object_store/object_store.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kSpoolMinPartBytes = 5ull << 20;  // 5 MiB
inline constexpr uint64_t kSpoolMaxParts = 10'000;
inline constexpr uint64_t kSpoolMaxPartBytes = 5ull << 30;    // 5 GiB
inline constexpr uint64_t kSpoolMaxObjectBytes = 5ull << 40;  // 5 TiB
inline constexpr uint64_t kSpoolPartsInFlight = 8;

// An open spool file: anonymous (O_TMPFILE) or named by mkstemp; created
// with mode 0600, never under a predictable name; a named file is removed when
// the SpoolFile is destroyed. Not copyable.
class SpoolFile {
 public:
  // An anonymous file in `dir` (falls back to a named file that is unlinked at
  // once where O_TMPFILE is unsupported).
  static StorageResult<SpoolFile> create_anonymous(const std::filesystem::path& dir);
  // A named file in `dir`, for writers that need a path.
  static StorageResult<SpoolFile> create_named(const std::filesystem::path& dir);
  // Adopts an open descriptor (and optionally the path to remove on drop).
  static SpoolFile adopt(int fd, std::filesystem::path remove_on_drop = {});

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  int fd() const { return fd_; }
  // Empty for an anonymous file.
  const std::filesystem::path& path() const { return path_; }
  // Appends all of `bytes` at the file's position.
  StorageResult<void> write_all(std::span<const uint8_t> bytes);
  // Removes a named file's name now, leaving it anonymous. A failed unlink is
  // an Io error (the name would outlive the process holding spooled bytes);
  // the file keeps its name then. Nothing to do for an anonymous file.
  StorageResult<void> detach_name();

 private:
  SpoolFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

struct SpooledObject {
  std::vector<SharedBytes> prefix;
  std::vector<SpoolFile> files;
  uint64_t length = 0;  // the descriptor length

  static SpooledObject from_parts(std::vector<SharedBytes> prefix, std::vector<SpoolFile> files,
                                  uint64_t length);
};

// Reads a SpooledObject back in parts. The object's files must not be read
// by anyone else meanwhile.
class SpooledObjectReader {
 public:
  // Positions every spool file at its first byte (Io on failure).
  static StorageResult<SpooledObjectReader> open(SpooledObject& object);

  // The next min(largest, length - produced) bytes, or none once the object
  // has been handed out whole and its end verified. Invariant errors when the
  // content disagrees with the declared length.
  StorageResult<std::optional<SharedBytes>> next_part(uint64_t largest);

  uint64_t produced() const { return produced_; }
  bool finished() const { return finished_; }

 private:
  explicit SpooledObjectReader(SpooledObject* o) : object_(o) {}
  StorageResult<size_t> copy_out(uint8_t* out, size_t n);
  StorageResult<void> end_check();

  SpooledObject* object_;
  size_t chunk_ = 0;         // current prefix chunk
  size_t chunk_offset_ = 0;  // read position in it
  size_t file_ = 0;          // current spool file
  uint64_t produced_ = 0;
  bool finished_ = false;
};

// Part size and count for an object of `length` bytes, or the Invariant error
// that forbids the upload.
struct SpooledUploadPlan {
  uint64_t part_size = 0;
  uint64_t part_count = 0;  // 0 for the single-PUT path
  bool single_put = false;
};
StorageResult<SpooledUploadPlan> plan_spooled_upload(uint64_t length);

// Uploads `object` to `location` through store.put_spooled: in create mode
// below one part size, in overwrite mode otherwise (a multipart upload
// replaces an object already there); verifies with a HEAD. Objects beyond the
// S3 limits are refused first. Consumes the object's files.
StorageResult<void> upload_spooled_object(ObjectStore& store, const ObjectPath& location,
                                          SpooledObject object);

// ObjectStore::put_spooled's default: reads `object` back with a
// SpooledObjectReader; below one part size one put_opts with `options`,
// otherwise a multipart upload of parts in flight on the worker pool, completed
// in `options.mode` and aborted on any failure.
StorageResult<PutResult> put_spooled_in_parts(ObjectStore& store, const ObjectPath& location,
                                              SpooledObject& object, const PutOptions& options);

// The size of each spool file of `object` (from its first byte to its end),
// when its prefix and files hold exactly the declared length. Otherwise the
// error reading the object back gives (same kind, text and counts), found by
// reading it; Io when a file cannot be examined.
StorageResult<std::vector<uint64_t>> measure_spooled_object(SpooledObject& object);

// HEAD `location` and require the same location and `expected_size`.
StorageResult<void> verify_uploaded_object(ObjectStore& store, const ObjectPath& location,
                                           uint64_t expected_size);

// Holds a multipart upload in progress; aborts it when dropped uncompleted
// (synchronously, ignoring the outcome).
class MultipartUploadGuard {
 public:
  MultipartUploadGuard(ObjectPath location, std::unique_ptr<MultipartUpload> upload)
      : location_(std::move(location)), upload_(std::move(upload)) {}
  MultipartUploadGuard(const MultipartUploadGuard&) = delete;
  MultipartUploadGuard& operator=(const MultipartUploadGuard&) = delete;
  ~MultipartUploadGuard() { abort(); }

  // Precondition: the upload is still held. Thread-safe with itself.
  MultipartUpload& upload() { return *upload_; }
  bool holds_upload() const { return upload_ != nullptr; }
  // Completes the held upload; on success releases it. On failure it stays
  // held so it can still be aborted. Invariant error when already released.
  StorageResult<PutResult> complete(PutMode mode = PutMode::Overwrite);
  // Aborts a held upload (errors ignored) and releases it.
  void abort();

 private:
  ObjectPath location_;
  std::unique_ptr<MultipartUpload> upload_;
};

}  // namespace tavrin
