/*
 * Stores and finds decoded search blocks in a shared cache, keyed by kind, path and block offset.
 * The object's version is not part of that key, so lookup() checks the identity and block
 * reference kept in the entry itself. The cache is held weakly and locked for the length of a
 * call; once it is gone, lookups miss and inserts are refused.
 */
#include "storage/cache/search_block_cache.h"

#include "core/text_format.h"

namespace tavrin {

std::string search_object_identity(const ObjectMeta& meta) {
  std::string out = dec(meta.size);
  out += ':';
  out += std::to_string(meta.last_modified_ns);
  // Lengths first, so no two tag/version pairs read alike.
  for (const auto* tag : {&meta.e_tag, &meta.version}) {
    out += ':';
    // An absent tag leaves only its colon, while an empty one adds "0=", so the two differ. Size
    // 10, time 5, tag "ab" and no version give "10:5:2=ab:".
    if (!*tag) continue;
    out += dec(uint64_t{(*tag)->size()});
    out += '=';
    out += **tag;
  }
  return out;
}

SearchBlockCache::SearchBlockCache(std::shared_ptr<SharedCache> cache, CacheKind kind,
                                   std::string path, std::string identity)
    : cache_(std::move(cache)),
      kind_(kind),
      path_(std::move(path)),
      identity_(std::make_shared<const std::string>(std::move(identity))) {}

SearchBlockCache SearchBlockCache::refined(std::string_view more) const {
  std::shared_ptr<SharedCache> cache = cache_.lock();
  // Also keeps a default-made handle, whose `identity_` is null, from reaching the dereference
  // below.
  if (!cache) return {};
  std::string identity = *identity_;
  identity += '/';
  identity += more;
  return SearchBlockCache(std::move(cache), kind_, path_, std::move(identity));
}

uint64_t SearchBlockCache::block_weight(uint64_t decoded_bytes) const {
  // The entry's own object and its share of the identity.
  constexpr uint64_t kOverhead = sizeof(CachedSearchBlockBase) + 64;
  // Saturates, since a wrapped sum would make a huge block look almost weightless.
  return decoded_bytes > UINT64_MAX - kOverhead ? UINT64_MAX : decoded_bytes + kOverhead;
}

CacheValueHandle SearchBlockCache::lookup(const SearchBlockId& id) const {
  std::shared_ptr<SharedCache> cache = cache_.lock();
  if (!cache || id.offset == 0) return nullptr;
  CacheValueHandle v = cache->get(kind_, path_, id.offset);
  // The cast gives null both for a miss and for a value of another type, so both end as a miss.
  const auto* block = dynamic_cast<const CachedSearchBlockBase*>(v.get());
  if (!block || !block->decoded_from(*identity_, id)) return nullptr;
  return v;
}

bool SearchBlockCache::insert(const SearchBlockId& id, CacheValueHandle value) const {
  std::shared_ptr<SharedCache> cache = cache_.lock();
  if (!cache || id.offset == 0) return false;
  return cache->insert_search_block(kind_, path_, id.offset, std::move(value));
}

}  // namespace tavrin
