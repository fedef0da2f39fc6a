// ObjectStore: the interface every back end implements (local files, memory,
// and the cloud services). All methods are synchronous and thread-safe; a
// caller that must not block runs them on a worker thread. Errors are
// ObjectStoreError values whose kind tells the outcomes the protocols depend
// on (NotFound, AlreadyExists, Precondition) from plain failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/debug_text.h"
#include "core/result.h"
#include "core/shared_bytes.h"
#include "storage/object_store/object_path.h"
#include "storage/object_store_error.h"
#include "storage/storage_error.h"

namespace tavrin {

struct SpooledObject;

template <class T>
using StoreResult = Result<T, ObjectStoreError>;

// What a store reports about one object.
struct ObjectMeta {
  ObjectPath location;
  uint64_t size = 0;
  // Last modification, nanoseconds since the Unix epoch (UTC).
  int64_t last_modified_ns = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;

  bool operator==(const ObjectMeta&) const = default;
};

// A bounded byte range [start, end) of an object.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

struct GetOptions {
  // Absent: the whole object. A range with start < end must lie inside the
  // object (NotSatisfiable otherwise is reported as Generic with a clear text);
  // an end beyond the object is clipped to its size.
  std::optional<ByteRange> range;
  // Fails with Precondition unless the current entity tag equals this.
  std::optional<std::string> if_match;
  // Reads this version of the object (stores without versions: NotSupported
  // unless it names the current state, see each back end).
  std::optional<std::string> version;
  // Metadata only: the result carries no bytes.
  bool head = false;
  // The caller reads an object it found before and holds as immutable (a
  // pinned reader). A store may then answer from a handle it kept on that
  // very object without finding its key again, as long as the object is
  // still stored and unchanged; a deleted or replaced object answers as a
  // fresh GET does.
  bool pinned = false;
};

struct GetResult {
  ObjectMeta meta;
  // The range the bytes cover (the whole object when no range was asked).
  ByteRange range;
  SharedBytes bytes;
};

enum class PutMode : uint8_t {
  Overwrite = 0,  // replace whatever is there
  Create = 1,     // fail with AlreadyExists when the object exists (atomic)
  Update = 2,     // compare-and-swap on the expected entity tag / version
};

struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  bool operator==(const UpdateVersion&) const = default;
};

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  UpdateVersion expected;  // used by Update only
  // False: the object need not survive a crash, and a store that syncs
  // (the local store) skips its syncs. After a crash the key may hold the
  // previous object, no object or a truncated one, so only objects that
  // every reader verifies and can do without may be put this way. The put
  // stays atomic for readers of the running system.
  bool durable = true;

  static PutOptions overwrite() { return {}; }
  static PutOptions overwrite_best_effort() { return {PutMode::Overwrite, {}, false}; }
  static PutOptions create() { return {PutMode::Create, {}}; }
  static PutOptions update(UpdateVersion v) { return {PutMode::Update, std::move(v)}; }
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// One multipart upload. Parts are numbered by the caller from 0; they may be
// put concurrently from several threads and in any order. complete() joins
// parts 0..n-1 (all of them must have been put) into the object, which becomes
// visible only then; abort() discards everything. After complete() succeeded
// or abort() was called the upload is finished and further calls fail.
class MultipartUpload {
 public:
  MultipartUpload() = default;
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;
  virtual ~MultipartUpload() = default;

  virtual StoreResult<void> put_part(uint32_t part_number, SharedBytes data) = 0;
  // mode is Overwrite or Create; Create fails atomically with AlreadyExists
  // when an object exists at the location at the moment of completion.
  virtual StoreResult<PutResult> complete(PutMode mode = PutMode::Overwrite) = 0;
  virtual StoreResult<void> abort() = 0;
};

// A put staged ahead of the moment it takes effect (ObjectStore::prepare_put):
// the slow part of the put (for the local store, writing and syncing the
// file) runs while the caller does other work, and the object appears only
// at complete(). Dropping it uncompleted discards what was staged and
// leaves the store as it was. Must not outlive the store that made it.
class PreparedPut {
 public:
  PreparedPut() = default;
  PreparedPut(const PreparedPut&) = delete;
  PreparedPut& operator=(const PreparedPut&) = delete;
  virtual ~PreparedPut() = default;

  virtual const ObjectPath& location() const = 0;
  // Makes the put take effect, with the outcome put_opts would have had for
  // the same location, payload and options. A second call fails (Generic).
  virtual StoreResult<PutResult> complete() = 0;
};

// A put whose bytes are written piece by piece, at their offsets, while the
// caller still makes the rest (ObjectStore::begin_put), and then staged as
// prepare_put stages one. Dropping it unprepared discards what was written
// and leaves the store as it was. Must not outlive the store that made it.
class PieceWisePut {
 public:
  PieceWisePut() = default;
  PieceWisePut(const PieceWisePut&) = delete;
  PieceWisePut& operator=(const PieceWisePut&) = delete;
  virtual ~PieceWisePut() = default;

  // Writes `bytes` at `offset` of the object. Safe to call at once from
  // several threads for disjoint ranges. A failure is kept for prepare().
  virtual void write_at(uint64_t offset, ByteView bytes) = 0;
  // Stages the put of the object's `size` bytes, every one of which must
  // have been written by then; the object appears only when the result is
  // completed. Fails with the first failure of a write, or when the bytes
  // written do not end at `size`; nothing is left behind then. Once only:
  // a second call fails (Generic).
  virtual StoreResult<std::unique_ptr<PreparedPut>> prepare(uint64_t size) = 0;
};

// An open file descriptor, closed when dropped. Movable, not copyable.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Receives the body of a streamed GET (ObjectStore::get_streamed).
class GetBodySink {
 public:
  virtual ~GetBodySink() = default;
  // The object's metadata and the range about to be delivered, before any
  // byte of it. False stops the GET.
  virtual bool begin(const ObjectMeta& meta, const ByteRange& range) = 0;
  // The next bytes of the range, in order. False stops the GET.
  virtual bool append(std::span<const uint8_t> bytes) = 0;
  // Whether a store whose objects are local files may answer a whole-object
  // GET with the object's own file instead of delivering its bytes.
  virtual bool accepts_local_file() const { return false; }
};

struct StreamedGet {
  ObjectMeta meta;
  // The range the store says the body covers.
  ByteRange range;
  // The sink returned false; what was delivered up to then is all there is.
  bool stopped = false;
  // Set only when the sink accepts local files and the store keeps the
  // object as one: the object's own file, open read-only. No byte was
  // delivered to the sink then.
  OwnedFd local_file;
};

inline constexpr uint64_t kStreamedGetChunkBytes = 8ull << 20;

class ObjectStore {
 public:
  ObjectStore() = default;
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;
  virtual ~ObjectStore() = default;

  virtual StoreResult<GetResult> get_opts(const ObjectPath& location,
                                          const GetOptions& options) = 0;
  virtual StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                          const PutOptions& options) = 0;
  virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(
      const ObjectPath& location) = 0;
  // Deleting a missing object succeeds.
  virtual StoreResult<void> remove(const ObjectPath& location) = 0;
  // Every object at or below `prefix` (all objects for the empty prefix), in
  // ascending order of location.
  virtual StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) = 0;
  // One level below `prefix`: objects directly under it and the common
  // prefixes of deeper ones, each in ascending order.
  virtual StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) = 0;
  // The store's display text; never carries credentials.
  virtual std::string display() const = 0;

  // A GET whose body goes to `sink` in order, in pieces of at most
  // `chunk_bytes`, never held whole in memory. `options.head` is ignored.
  // The default reads the object's metadata once, then reads the range
  // piece by piece with ranged GETs pinned to the entity tag (or version) it
  // saw, so an object replaced meanwhile fails with Precondition rather than
  // mixing two bodies; a piece shorter or longer than asked is Generic.
  virtual StoreResult<StreamedGet> get_streamed(const ObjectPath& location,
                                                const GetOptions& options, GetBodySink& sink,
                                                uint64_t chunk_bytes = kStreamedGetChunkBytes);

  // Copies the object at `from` to `to`. `mode` is Overwrite or Create;
  // Create fails with AlreadyExists when `to` exists. The default reads the
  // object whole and puts it.
  virtual StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to,
                                 PutMode mode = PutMode::Overwrite);
  // Copies, then deletes `from`.
  virtual StoreResult<void> rename(const ObjectPath& from, const ObjectPath& to,
                                   PutMode mode = PutMode::Overwrite);
  // Deletes every location (a missing one succeeds): one result per
  // location, in order; a failure does not stop the others.
  virtual std::vector<StoreResult<void>> remove_many(std::span<const ObjectPath> locations);
  // The bytes of several ranges of one object, one result per range in
  // order, each as get_opts answers it with `options` (whose own range is
  // ignored). Fails as a whole. The default asks get_opts once per range;
  // a store that can serve them from one open does so.
  virtual StoreResult<std::vector<GetResult>> get_ranges(const ObjectPath& location,
                                                         std::span<const ByteRange> ranges,
                                                         const GetOptions& options);

  // Stages a put of `payload` at `location` with `options`; nothing is
  // visible until the result is completed, and an error here leaves nothing
  // behind. The default stages nothing: it keeps the payload and completes
  // with put_opts. A store whose puts do slow work before the object appears
  // does that work here, so a caller can overlap it with other writes and
  // still control the order in which objects appear.
  virtual StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location,
                                                                SharedBytes payload,
                                                                const PutOptions& options);
  // Begins a put at `location` with `options` whose bytes the caller writes
  // piece by piece as it makes them, so that the slow part of the put runs
  // while it is still making them. A store that gains nothing from it (the
  // default: every store whose put is not a local file) refuses it with
  // NotSupported; the caller then puts the bytes whole.
  virtual StoreResult<std::unique_ptr<PieceWisePut>> begin_put(const ObjectPath& location,
                                                               const PutOptions& options);
  // Completes prepared puts of this store, each with the outcome its own
  // complete() would have: one result per put, in order; a failure of one
  // does not stop the others. None of them is complete before the call
  // returns. The default completes them at once, the first on the calling
  // thread and each other on a thread of its own; a store that makes several
  // objects durable more cheaply together does so.
  virtual std::vector<StoreResult<PutResult>> complete_puts(std::span<PreparedPut* const> puts);

  // Puts the bytes of `object` (its prefix chunks, then each spool file from
  // its first byte to its end) at `location` with `options`, whose mode is
  // Create or Overwrite for a multipart-sized object. The bytes must make
  // exactly the object's declared length, else the call fails with the
  // Invariant the spooled reader reports and no object appears. The default
  // reads the object back in parts: one put_opts below one part size,
  // otherwise a multipart upload completed in the options' mode and aborted
  // on failure (see spooled_object.h). A store whose objects are local files
  // writes them from the spool files without reading them back. Consumes
  // nothing; the files' positions are undefined afterwards.
  virtual StorageResult<PutResult> put_spooled(const ObjectPath& location, SpooledObject& object,
                                               const PutOptions& options);

  // Conveniences over the methods above.
  StoreResult<GetResult> get(const ObjectPath& location);
  StoreResult<GetResult> get_range(const ObjectPath& location, ByteRange range);
  StoreResult<ObjectMeta> head(const ObjectPath& location);
  StoreResult<PutResult> put(const ObjectPath& location, SharedBytes payload);
  // Objects below `prefix` whose location sorts after `offset`.
  StoreResult<std::vector<ObjectMeta>> list_with_offset(const ObjectPath& prefix,
                                                        const ObjectPath& offset);
};

using ObjectStoreHandle = std::shared_ptr<ObjectStore>;

// Error builders with the texts every back end uses.
ObjectStoreError store_not_found(const ObjectPath& location, std::string_view detail = {});
ObjectStoreError store_already_exists(const ObjectPath& location);
ObjectStoreError store_precondition(const ObjectPath& location, std::string_view message);
ObjectStoreError store_generic(std::string_view store, std::string_view source);
ObjectStoreError store_not_supported(std::string_view what);
ObjectStoreError store_invalid_path(std::string_view path, std::string_view reason);

// Checks the options of a ranged get against an object of `size` bytes and
// returns the range to serve (the whole object when none was asked).
StoreResult<ByteRange> resolve_get_range(const ObjectPath& location,
                                         const std::optional<ByteRange>& range, uint64_t size);

}  // namespace tavrin
