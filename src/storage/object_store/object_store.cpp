/*
 * Supplies the default behaviour of the store interface, built on the few operations a back end
 * must implement. Reads go through get_opts, writes through put_opts, and copy, rename and bulk
 * removal combine these with remove. A prepared put is kept in memory by DeferredPut until
 * complete() runs it, while a streamed read fetches metadata first and then pulls pieces tied to
 * that same object state. The error builders and resolve_get_range give back ends common error
 * kinds, texts and range rules.
 */
#include "storage/object_store/object_store.h"

#include <unistd.h>

#include <algorithm>
#include <future>

#include "core/text_format.h"
#include "storage/object_store/spooled_object.h"

namespace tavrin {

StorageResult<PutResult> ObjectStore::put_spooled(const ObjectPath& location, SpooledObject& object,
                                                  const PutOptions& options) {
  return put_spooled_in_parts(*this, location, object, options);
}

StoreResult<GetResult> ObjectStore::get(const ObjectPath& location) {
  return get_opts(location, GetOptions{});
}

// Each range is a separate get_opts call, so here only an if_match or version in `options` holds
// them all to one state of the object. The first failure drops the results already read.
StoreResult<std::vector<GetResult>> ObjectStore::get_ranges(const ObjectPath& location,
                                                            std::span<const ByteRange> ranges,
                                                            const GetOptions& options) {
  std::vector<GetResult> out;
  out.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    GetOptions o = options;
    o.range = range;
    TRY_ASSIGN(GetResult r, get_opts(location, o));
    out.push_back(std::move(r));
  }
  return out;
}

StoreResult<GetResult> ObjectStore::get_range(const ObjectPath& location, ByteRange range) {
  GetOptions o;
  o.range = range;
  return get_opts(location, o);
}

StoreResult<ObjectMeta> ObjectStore::head(const ObjectPath& location) {
  GetOptions o;
  o.head = true;
  TRY_ASSIGN(auto r, get_opts(location, o));
  return std::move(r.meta);
}

StoreResult<PutResult> ObjectStore::put(const ObjectPath& location, SharedBytes payload) {
  return put_opts(location, std::move(payload), PutOptions::overwrite());
}

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_with_offset(const ObjectPath& prefix,
                                                                   const ObjectPath& offset) {
  TRY_ASSIGN(auto all, list(prefix));
  // The comparison is strict, so the object at `offset` itself is left out, and the last location
  // of one page can serve as the offset of the next. The whole prefix is listed before the filter
  // runs.
  std::erase_if(all, [&](const ObjectMeta& m) { return !(m.location.str() > offset.str()); });
  return all;
}

namespace {

// The default prepared put: the whole put happens at complete().
class DeferredPut final : public PreparedPut {
 public:
  DeferredPut(ObjectStore& store, ObjectPath location, SharedBytes payload, PutOptions options)
      : store_(store),
        location_(std::move(location)),
        payload_(std::move(payload)),
        options_(std::move(options)) {}

  const ObjectPath& location() const override { return location_; }
  StoreResult<PutResult> complete() override {
    if (done_)
      return std::unexpected(store_generic(store_.display(), "prepared put already completed"));
    // Set before the put because the payload is moved away by it. A put that fails therefore
    // cannot be tried again through this object.
    done_ = true;
    return store_.put_opts(location_, std::move(payload_), options_);
  }

 private:
  // A plain reference that does not keep the store alive.
  ObjectStore& store_;
  ObjectPath location_;
  SharedBytes payload_;
  PutOptions options_;
  bool done_ = false;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedPut>> ObjectStore::prepare_put(const ObjectPath& location,
                                                                   SharedBytes payload,
                                                                   const PutOptions& options) {
  // Nothing is checked against the store here; an outcome such as AlreadyExists shows up only at
  // complete().
  return std::unique_ptr<PreparedPut>(
      std::make_unique<DeferredPut>(*this, location, std::move(payload), options));
}

StoreResult<std::unique_ptr<PieceWisePut>> ObjectStore::begin_put(const ObjectPath&,
                                                                  const PutOptions&) {
  return std::unexpected(store_not_supported("a put written piece by piece"));
}

// The other puts are started before the first one runs on the calling thread, so three puts use
// two extra threads and overlap. Results are collected by index, whatever order the puts finish
// in. The pointers must be distinct, since DeferredPut reads and sets done_ without a lock.
std::vector<StoreResult<PutResult>> ObjectStore::complete_puts(std::span<PreparedPut* const> puts) {
  std::vector<std::future<StoreResult<PutResult>>> others;
  for (size_t i = 1; i < puts.size(); ++i) {
    others.push_back(std::async(std::launch::async, [p = puts[i]] { return p->complete(); }));
  }
  std::vector<StoreResult<PutResult>> out;
  out.reserve(puts.size());
  if (!puts.empty()) out.push_back(puts[0]->complete());
  for (auto& f : others) out.push_back(f.get());
  return out;
}

StoreResult<void> ObjectStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  // Update needs an expected tag or version, and copy has no parameter to carry one.
  if (mode == PutMode::Update) return std::unexpected(store_not_supported("copy in update mode"));
  TRY_ASSIGN(auto got, get(from));
  TRY(put_opts(to, std::move(got.bytes), PutOptions{mode, {}}));
  return {};
}

StoreResult<void> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  // The source is removed only after the copy succeeded. If the removal then fails, the caller
  // gets that error and the object exists at both locations.
  TRY(copy(from, to, mode));
  return remove(from);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then take over the -1 left
  // behind.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void OwnedFd::reset() {
  // 0 is a valid descriptor, so only negative values count as empty. Storing -1 afterwards keeps
  // the destructor from closing the same number twice, when it may already belong to another open
  // file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StoreResult<StreamedGet> ObjectStore::get_streamed(const ObjectPath& location,
                                                   const GetOptions& options, GetBodySink& sink,
                                                   uint64_t chunk_bytes) {
  if (chunk_bytes == 0) chunk_bytes = kStreamedGetChunkBytes;
  GetOptions head = options;
  head.head = true;
  // The range is dropped from the metadata request and resolved below against the size it returns,
  // so that the sink learns the clipped range before any byte arrives.
  head.range.reset();
  TRY_ASSIGN(GetResult first, get_opts(location, head));
  StreamedGet out;
  out.meta = std::move(first.meta);
  TRY_ASSIGN(out.range, resolve_get_range(location, options.range, out.meta.size));
  // Called for an empty range too, in which case append() is never called. A sink that stops the
  // transfer is a successful result with `stopped` set, not an error.
  if (!sink.begin(out.meta, out.range)) {
    out.stopped = true;
    return out;
  }
  // Every piece must come from the generation the metadata described.
  GetOptions piece;
  piece.if_match = options.if_match;
  piece.version = options.version;
  // A tag given by the caller is kept. Otherwise the tag just seen is used, even next to a
  // requested version, and the version seen serves only when there is neither a tag nor a
  // requested version.
  if (!piece.if_match && out.meta.e_tag) {
    piece.if_match = out.meta.e_tag;
  } else if (!piece.if_match && !piece.version) {
    piece.version = out.meta.version;
  }
  for (uint64_t at = out.range.start; at < out.range.end;) {
    // Taking the minimum with the remaining length clips the last piece and keeps the sum from
    // passing range.end. A range 0..10 with chunks of 4 is read as 0..4, 4..8 and 8..10.
    const uint64_t end = at + std::min(chunk_bytes, out.range.end - at);
    piece.range = ByteRange{at, end};
    TRY_ASSIGN(GetResult got, get_opts(location, piece));
    // get_opts may clip a range to the object's size, so a short piece can arrive without an
    // error. Passing it on would leave a gap in the body.
    if (got.range != *piece.range || got.bytes.size() != end - at) {
      return std::unexpected(store_generic(
          display(), fill("ranged GET of {} bytes {}..{} returned {} bytes",
                          {location.str(), dec(at), dec(end), dec(got.bytes.size())})));
    }
    if (!sink.append(got.bytes.span())) {
      out.stopped = true;
      return out;
    }
    at = end;
  }
  return out;
}

std::vector<StoreResult<void>> ObjectStore::remove_many(std::span<const ObjectPath> locations) {
  std::vector<StoreResult<void>> out;
  out.reserve(locations.size());
  for (const ObjectPath& l : locations) out.push_back(remove(l));
  return out;
}

// Callers tell outcomes apart by the kind; the text is for people. A non-empty detail is added
// after a colon, as in "Object at location a/b not found: detail".
ObjectStoreError store_not_found(const ObjectPath& location, std::string_view detail) {
  return {ObjectStoreErrorKind::NotFound,
          fill("Object at location {} not found{}",
               {location.str(), detail.empty() ? std::string() : ": " + std::string(detail)})};
}

ObjectStoreError store_already_exists(const ObjectPath& location) {
  return {ObjectStoreErrorKind::AlreadyExists,
          fill("Object at location {} already exists", {location.str()})};
}

ObjectStoreError store_precondition(const ObjectPath& location, std::string_view message) {
  return {ObjectStoreErrorKind::Precondition,
          fill("Request precondition failure for path {}: {}", {location.str(), message})};
}

ObjectStoreError store_generic(std::string_view store, std::string_view source) {
  return {ObjectStoreErrorKind::Generic, fill("Generic {} error: {}", {store, source})};
}

ObjectStoreError store_not_supported(std::string_view what) {
  return {ObjectStoreErrorKind::NotSupported, fill("Operation not supported: {}", {what})};
}

ObjectStoreError store_invalid_path(std::string_view path, std::string_view reason) {
  return {ObjectStoreErrorKind::InvalidPath,
          fill("invalid object path {}: {}", {debug_quoted(path), reason})};
}

// For an object of 10 bytes, 4..20 is clipped to 4..10, 10..12 fails because it starts at the end,
// and 6..4 fails as reversed.
StoreResult<ByteRange> resolve_get_range(const ObjectPath& location,
                                         const std::optional<ByteRange>& range, uint64_t size) {
  if (!range) return ByteRange{0, size};
  if (range->start > range->end) {
    return std::unexpected(ObjectStoreError{
        ObjectStoreErrorKind::Generic, fill("Range started at {} and ended at {} for {}",
                                            {dec(range->start), dec(range->end), location.str()})});
  }
  // Decided before the bounds check, so an empty range succeeds wherever it starts, even on an
  // empty object.
  if (range->start == range->end) return ByteRange{range->start, range->start};
  if (range->start >= size) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Generic,
                         fill("Wanted range starting at {}, but object {} was only {} bytes long",
                              {dec(range->start), location.str(), dec(size)})});
  }
  return ByteRange{range->start, std::min(range->end, size)};
}

}  // namespace tavrin
