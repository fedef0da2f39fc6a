// LocalFileObjectStore: a store whose objects are files under one directory
// (`file://` namespaces). One file per object; an object key's segments are
// the directories and the file name.
//
// Guarantees beyond the interface:
// - Every put is atomic and durable when it returns: the bytes go to a
//   temporary file under the hidden directory `.tavrin`, which is synced and
//   then linked (create mode: link(2) fails atomically when the key exists) or
//   renamed (overwrite and update mode) into place; the object's directory and
//   every directory the put created are synced up to the root. A put whose
//   options say it need not be durable skips every sync. A put that fails
//   after its object was linked or renamed into place (a directory sync, say)
//   sets `placed_not_durable` on its error: the object is visible, yet a
//   crash may still lose it. A put (overwrite or create mode) that fails
//   before its file is placed, or whose link or rename is refused with an
//   error that proves nothing changed (EPERM, EACCES, EROFS, ENOSPC and the
//   like), sets `placed_nothing`; after any other failure of the link or
//   rename (EIO, say) the key may hold the new object.
// - Update mode (compare-and-swap) holds an exclusive flock on
//   `.tavrin/cas.lock` around its check and write, across threads and
//   processes. It is safe only against other update-mode writers.
// - Every path is built from the canonical root (absolute, symbolic links
//   resolved at open), so a later change of the working directory changes
//   nothing; a key whose segment is empty, ".", "..", holds NUL, or whose first
//   segment begins with ".tavrin" is refused (InvalidPath): no key can reach
//   outside the root or into the store's own files.
// - No symbolic link below the root is ever followed: every operation
//   reaches its directory from the root opened at open, one component at a
//   time or by openat2 refusing links, and creates, links, renames, opens
//   and removes relative to it. A link met on the way fails the operation
//   (Generic, naming the link); a link at an object's own name reads as no
//   object. The root itself may be a link: it is resolved once, at open.
// - An object file is opened without blocking, so a FIFO or device at its
//   path reads as no object at once.
// - A prepared put (prepare_put, overwrite and create modes) writes its
//   temporary file at once; completing several together (complete_puts)
//   syncs all their files, then places them, then syncs each directory
//   once, so a caller can make several objects durable at the cost of about
//   one sync each and still choose the order in which they appear.
// - A spooled put (put_spooled) is a put like the others: its temporary file
//   is the object's one anonymous spool file linked in (given the mode and
//   group a new file of the store gets), or a copy of its prefix and spool
//   files, then synced and placed the same way.
// - A delete is durable when it returns: the object's directory is synced.
// - Listings never return entries whose location begins with ".tavrin".
// Entity tags are derived from inode, modification time (set by the store with
// nanosecond precision, strictly increasing per key for update-mode writes) and
// size; the store keeps no versions.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "storage/object_store/object_store.h"

namespace tavrin {

inline constexpr std::string_view kLocalStoreName = "LocalFileObjectStore";
inline constexpr std::string_view kLocalHiddenDir = ".tavrin";
inline constexpr std::string_view kLocalCasLockFile = "cas.lock";
// Details of the not-found answer for a key where something that is no
// object stands (reads and HEADs find nothing, yet a create-only write finds
// the key taken).
inline constexpr std::string_view kLinkStandsThere =
    "a symbolic link stands there (never followed beneath the store's root)";
inline constexpr std::string_view kDirectoryStandsThere = "a directory stands there";
inline constexpr std::string_view kSpecialFileStandsThere =
    "a special file (not a regular file) stands there";

class LocalFileObjectStore final : public ObjectStore {
 public:
  // Opens the store on an existing directory `root`. Creates `.tavrin` (and
  // its temporary-file directory) when missing. Errors are Generic with the
  // store name and the I/O failure.
  static StoreResult<std::shared_ptr<LocalFileObjectStore>> open(const std::filesystem::path& root);

  // The root as the caller wrote it (display only) and the canonical root that
  // every operation uses.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& canonical_root() const { return canonical_root_; }

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  // One open of the file for every range.
  StoreResult<std::vector<GetResult>> get_ranges(const ObjectPath& location,
                                                 std::span<const ByteRange> ranges,
                                                 const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  // Overwrite and create mode write the object file like a put, from the
  // spool files: an object that is one anonymous spool file on the store's
  // file system becomes the object file by a link (that spool file then is
  // the object: it must not be written afterwards); any other is copied into
  // the temporary file inside the kernel (copy_file_range, through a buffer
  // where that is refused). Update mode, and objects whose files are not
  // regular files, take the interface's default.
  StorageResult<PutResult> put_spooled(const ObjectPath& location, SpooledObject& object,
                                       const PutOptions& options) override;
  // Overwrite and create mode: the temporary file is written here and its
  // writeback started; completion syncs it (durable puts), links (create:
  // AlreadyExists when the key is taken by then) or renames it into place
  // and makes the entry durable. Update mode is the interface's default (the
  // whole put at completion).
  StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location,
                                                        SharedBytes payload,
                                                        const PutOptions& options) override;
  // Overwrite and create mode: the temporary file is written as the pieces
  // come, each piece's writeback started; prepare() then stages it as
  // prepare_put does. Update mode is refused (NotSupported).
  StoreResult<std::unique_ptr<PieceWisePut>> begin_put(const ObjectPath& location,
                                                       const PutOptions& options) override;
  // This store's prepared puts complete together on the calling thread:
  // every file is synced, then every entry placed, then each directory
  // synced once after all the links it covers; nothing is placed before all
  // the files are synced. Others complete one by one.
  std::vector<StoreResult<PutResult>> complete_puts(std::span<PreparedPut* const> puts) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  // A whole-object GET whose sink accepts local files gets the object's own
  // file and no bytes; any other is read piece by piece.
  StoreResult<StreamedGet> get_streamed(const ObjectPath& location, const GetOptions& options,
                                        GetBodySink& sink,
                                        uint64_t chunk_bytes = kStreamedGetChunkBytes) override;
  // "LocalFileObjectStore(<root as written>)".
  std::string display() const override;
  // A copy is written like a put: into a synced temporary file, then linked
  // (Create: atomically refused when `to` exists) or renamed into place, with
  // the directories synced. The source is never followed through a link.
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to,
                         PutMode mode = PutMode::Overwrite) override;

  // Directory syncs made by deletes so far (a delete syncs the directory it
  // removed the entry from, or found it absent from, so the object cannot
  // come back after a power loss; a sync failure fails the delete).
  uint64_t removal_syncs() const;

  // Internal: shared by the store and its multipart uploads.
  struct Shared;

 private:
  LocalFileObjectStore(std::filesystem::path root, std::shared_ptr<Shared> shared);

  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  std::shared_ptr<Shared> shared_;
};

// Sees every directory this file layer syncs (its path, once the sync has
// succeeded): tests install one to prove that each new entry is made durable.
// One observer at a time, process-wide; an empty function removes it.
using DirectorySyncObserver = std::function<void(const std::string& dir)>;
void set_directory_sync_observer(DirectorySyncObserver observer);

// The steps of this file layer that decide when a write is durable and
// when it becomes visible.
enum class FileStep : uint8_t {
  SyncFile,       // the sync of a temporary file; `path` is the object it becomes
  SyncDirectory,  // the sync of a directory; `path` is the directory
  Link,           // a temporary file linked into place; `path` is the new entry
  Rename,         // a temporary file renamed into place; `path` is the new entry
  // A spooled put: linking its spool file in as the temporary file (a
  // failure makes it copy instead), and each in-kernel copy of spool bytes
  // (EXDEV and the like make it copy through a buffer); `path` is the object.
  AdoptSpool,
  CopyRange,
  // Each piece of a put written piece by piece; `path` is the object.
  WritePiece,
};
// Runs before every step with the path it concerns; a nonzero errno it
// returns fails the step with that error instead of running it. Tests use it
// to check the order of the steps and to fail any one of them. One hook at a
// time, process-wide; an empty function removes it. The hook may be called
// from several threads at once.
using FileStepHook = std::function<int(FileStep step, const std::string& path)>;
void set_file_step_hook(FileStepHook hook);

// Creates `dir` and every missing parent (mode 0777 before the umask) and
// syncs the parent of each directory it created, so the new entries survive a
// crash. An existing directory is fine. Returns the errno of the first failure
// (0 on success) and its description in `error`.
int create_dir_all_durable(const std::filesystem::path& dir, std::string* error);

}  // namespace tavrin
