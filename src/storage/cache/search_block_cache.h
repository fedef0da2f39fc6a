// SearchBlockCache: verified, decoded blocks of one search index object
// (vector pages, text dictionary and posting blocks) kept in the shared
// search-index cache, so a repeated query skips the read, the checksum, the
// decompression and the decoding of every block it touched before.
//
// Entries live in the object's own kind (TextIndex or VectorIndex) under the
// object path, with the block's offset as the ordinal (offset 0 is the
// opened object's own entry; no block starts there). Each entry carries the
// identity of the object version and the block reference it was decoded
// from: a lookup whose identity or reference differs answers nothing, so an
// object replaced under the same path never answers from its old blocks.
// Entries weigh their decoded bytes and compete under the search-index
// budget with the opened objects; a block is offered only after every check
// of its own bytes passed.
//
// A handle is cheap to copy and may be used by any number of threads. It
// holds its cache weakly: the cached objects carry handles, and a strong one
// would keep the cache (and all it holds) alive forever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/cache/cache.h"
#include "storage/object_store/object_store.h"

namespace tavrin {

// What a cached block was decoded from: its place and its stored form.
struct SearchBlockId {
  uint64_t offset = 0;
  uint64_t stored_len = 0;
  uint64_t raw_len = 0;
  uint32_t crc32 = 0;
  bool operator==(const SearchBlockId&) const = default;
};

// The identity of one object version as its store describes it (size,
// modification time, entity tag, version); a replaced object gets another.
std::string search_object_identity(const ObjectMeta& meta);

// A cached block: the shared decoded value and what it was decoded from.
class CachedSearchBlockBase : public CacheValue {
 public:
  CachedSearchBlockBase(std::shared_ptr<const std::string> identity, SearchBlockId id,
                        uint64_t weight)
      : identity_(std::move(identity)), id_(id), weight_(weight) {}
  bool decoded_from(const std::string& identity, const SearchBlockId& id) const {
    return id_ == id && *identity_ == identity;
  }
  uint64_t value_weight() const override { return weight_; }

 private:
  std::shared_ptr<const std::string> identity_;
  SearchBlockId id_;
  uint64_t weight_;
};

template <class T>
class CachedSearchBlock final : public CachedSearchBlockBase {
 public:
  CachedSearchBlock(std::shared_ptr<const std::string> identity, SearchBlockId id, uint64_t weight,
                    std::shared_ptr<const T> value)
      : CachedSearchBlockBase(std::move(identity), id, weight), value_(std::move(value)) {}
  const std::shared_ptr<const T>& value() const { return value_; }

 private:
  std::shared_ptr<const T> value_;
};

class SearchBlockCache {
 public:
  // Caches nothing.
  SearchBlockCache() = default;
  // Blocks of the object at `path` (the shared cache's key of the object) in
  // `kind`, TextIndex or VectorIndex; `identity` names the object version.
  SearchBlockCache(std::shared_ptr<SharedCache> cache, CacheKind kind, std::string path,
                   std::string identity);

  // The same object, with `more` (say, a footer checksum) added to its
  // identity.
  SearchBlockCache refined(std::string_view more) const;

  bool enabled() const { return !cache_.expired(); }

  // The decoded block `id` holds, or null: absent, evicted, decoded from
  // another version or reference, or of another type.
  template <class T>
  std::shared_ptr<const T> find(const SearchBlockId& id) const {
    const CacheValueHandle v = lookup(id);
    const auto* block = dynamic_cast<const CachedSearchBlock<T>*>(v.get());
    return block ? block->value() : nullptr;
  }

  // Offers the verified decoded block `id`, weighing `decoded_bytes`. A
  // refusal (budget, registry) is no error; the caller uses its value.
  template <class T>
  bool offer(const SearchBlockId& id, std::shared_ptr<const T> value,
             uint64_t decoded_bytes) const {
    if (!value) return false;
    return insert(id, std::make_shared<const CachedSearchBlock<T>>(
                          identity_, id, block_weight(decoded_bytes), std::move(value)));
  }

 private:
  uint64_t block_weight(uint64_t decoded_bytes) const;
  CacheValueHandle lookup(const SearchBlockId& id) const;
  bool insert(const SearchBlockId& id, CacheValueHandle value) const;

  std::weak_ptr<SharedCache> cache_;
  CacheKind kind_ = CacheKind::VectorIndex;
  std::string path_;
  std::shared_ptr<const std::string> identity_;
};

}  // namespace tavrin
