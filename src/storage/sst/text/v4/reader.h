// Reading a text v4 segment (layout in format.h) by byte ranges: opening,
// the trailer and footer checks, the footer's validation against the
// catalog record and the object's own layout, and the block readers the
// search and the delta compaction use (stored blocks, posting blocks,
// dictionary blocks through a small per-segment cache, filter postings,
// document records). Every failure is a StorageError Invariant ("text v4
// ...") except the range source's, the binding check's and the content
// digest's own errors, passed through. A reader never repairs or skips
// damage: the first failed check ends the operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/search_block_cache.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/text/v4/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kTextV4DictionaryCacheBlocks = 16;
inline constexpr size_t kTextV4DocumentBatch = 512;

using TextV4TermBlock = std::shared_ptr<const std::vector<TextV4TermEntry>>;

// An opened segment: immutable but for its dictionary block cache, which
// all searches of the segment share (guarded by its mutex, never held
// across a read). Shared by pointer; not copyable.
class TextV4Segment {
 public:
  TextV4Segment(TextV4Footer footer, uint64_t footer_offset, std::shared_ptr<RangeSource> source,
                SearchBlockCache blocks = {})
      : footer_(std::move(footer)),
        footer_offset_(footer_offset),
        source_(std::move(source)),
        blocks_(std::move(blocks)) {}
  TextV4Segment(const TextV4Segment&) = delete;
  TextV4Segment& operator=(const TextV4Segment&) = delete;

  const TextV4Footer& footer() const { return footer_; }
  uint64_t footer_offset() const { return footer_offset_; }  // the end of the payload blocks
  RangeSource& source() const { return *source_; }
  // Where decoded posting blocks of this object version are shared across
  // searches (caches nothing unless the segment was opened with one).
  const SearchBlockCache& blocks() const { return blocks_; }

  // Cached blocks, for tests of the cache's bound.
  size_t cached_blocks() const;

 private:
  friend StorageResult<TextV4TermBlock> read_text_v4_dictionary_block(
      const TextV4Segment& segment, const TextV4DictionaryBlockRef& ref);

  TextV4Footer footer_;
  uint64_t footer_offset_;
  std::shared_ptr<RangeSource> source_;
  SearchBlockCache blocks_;
  mutable std::mutex cache_mutex_;
  mutable std::map<uint64_t, TextV4TermBlock> cache_;  // guarded by cache_mutex_
};

// Opens the `size`-byte object behind `source` and validates it against
// the index `generation` and the manifest's `catalog` record of it.
// `blocks` is the object version's block cache (bound to this footer here).
StorageResult<std::shared_ptr<TextV4Segment>> open_text_v4_segment(
    std::shared_ptr<RangeSource> source, uint64_t size, const SearchLsmState& generation,
    const SearchSegmentRef& catalog, const SearchBlockCache& blocks = {});

// The footer length and CRC-32 from the 20 trailer bytes.
StorageResult<std::pair<uint64_t, uint32_t>> check_text_v4_trailer(ByteView trailer);

// Version, binding, content digest, statistics and the layout check with
// the payload ending at `footer_offset`.
StorageResult<void> validate_text_v4_footer(const TextV4Footer& footer, uint64_t footer_offset,
                                            const SearchLsmState& generation,
                                            const SearchSegmentRef& catalog);

// The raw bytes of a stored block; `label` is "posting block", "dictionary
// block" or "filter posting block".
StorageResult<std::vector<uint8_t>> read_text_v4_block(ByteView stored, const SearchBlockRef& ref,
                                                       std::string_view label);

struct TextV4Posting {
  uint64_t ordinal = 0;
  uint32_t document_length = 0;
  std::vector<uint32_t> positions;  // ascending; their number is the tf
  bool operator==(const TextV4Posting&) const = default;
};

// The postings of a raw posting block, checked against its directory entry.
StorageResult<std::vector<TextV4Posting>> decode_text_v4_posting_block(
    ByteView raw, const PostingBlockMeta& meta);

// The cache identity of a stored block.
SearchBlockId text_v4_block_id(const SearchBlockRef& ref);

// One filter property's directory against the segment's document count.
StorageResult<void> check_text_v4_filter_directory(const FilterDirectoryEntry& property,
                                                   uint64_t document_count);

// The ordinals of a raw filter posting.
StorageResult<FilterOrdinals> decode_text_v4_filter_posting(ByteView raw, uint64_t cardinality,
                                                            FilterPostingEncoding encoding,
                                                            uint64_t document_count);

// The byte range of document record `ordinal`.
StorageResult<ByteRange> text_v4_document_entry(const TextV4Footer& footer, uint64_t ordinal);

// The records of `ordinals`, in their order, read 512 at a time in batches.
StorageResult<std::vector<TextV4DocumentRecord>> read_text_v4_document_records(
    const TextV4Segment& segment, std::span<const uint64_t> ordinals);

// The checked entries of one dictionary block, through the segment's cache
// (at most 16 blocks; a seventeenth empties it first).
StorageResult<TextV4TermBlock> read_text_v4_dictionary_block(const TextV4Segment& segment,
                                                             const TextV4DictionaryBlockRef& ref);
// Block `index` of the sparse dictionary.
StorageResult<TextV4TermBlock> load_text_v4_dictionary_block(const TextV4Segment& segment,
                                                             uint64_t index);

}  // namespace tavrin
