// Reading a text v3 segment (layout in format.h) by byte ranges: opening and
// validating the footer, and fetching, verifying, decompressing and decoding
// single dictionary and posting blocks. Every field read from the object is
// checked before it is used; every failure is a StorageError Invariant
// ("text v3 ...") except the range source's own errors, passed through.
//
// Opening reads the magic and the tail in one request and then exactly the
// footer. A TextV3Segment is immutable and shared by concurrent searches;
// each search owns one TextV3Dictionary, the cache through which every
// dictionary block is read, decoded and checked at most once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/search_block_cache.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/text/v3/format.h"
#include "storage/storage_error.h"

namespace tavrin::text_v3 {

struct TextV3Segment {
  Footer footer;
  uint64_t data_end = 0;  // where the footer starts; every block ends at or before it
  std::shared_ptr<RangeSource> source;
  // Where verified decoded dictionary and posting blocks are kept across
  // searches (nothing by default). Blocks it serves are charged to the
  // search's reservation as read ones.
  SearchBlockCache blocks;
};

// Opens the segment of `object_length` bytes behind `source`. With `pool`,
// the footer's read and decoding are charged to it while they run (what a
// footer of that length can take at most, reserved before it is read), so a
// hostile footer is refused with QueryWorkspaceExceeded rather than grown.
// `blocks` caches the segment's decoded blocks (its identity is narrowed to
// the footer's checksum here).
StorageResult<TextV3Segment> open_text_v3_segment(std::shared_ptr<RangeSource> source,
                                                  uint64_t object_length,
                                                  SearchWorkspacePool* pool = nullptr,
                                                  const SearchBlockCache& blocks = {});

// Workspace label of the footer reservation.
inline constexpr const char* kFooterWorkspaceLabel = "text v3 footer decoding";
// The most memory reading and decoding a footer of `footer_len` bytes takes:
// the bytes, the directory vector (records of at least 36 bytes, capacity at
// most twice the count) and the terms' own buffers.
uint64_t text_v3_footer_decode_bound(uint64_t footer_len);

// "text v3 {label} range returned {got} bytes, expected {expected}" unless equal.
StorageResult<void> expect_probe_length(uint64_t got, uint64_t expected, std::string_view label);

// The footer's own rules and its directory against the data section
// [8, data_end).
StorageResult<void> validate_text_v3_footer(const Footer& footer, uint64_t data_end);

// Lengths within the format's limits and [offset, offset + stored_len)
// inside [8, data_end); `label` names the block kind in messages.
StorageResult<void> check_text_v3_block_ref(const BlockRef& ref, uint64_t data_end,
                                            std::string_view label);

// Workspace label of a block decode that its reservation cannot hold.
inline constexpr const char* kBlockWorkspaceLabel = "text v3 block decoding";

// The raw bytes of the block `ref` from its `stored` bytes: length, CRC-32,
// raw-length limit, decompression and the decompressed length are checked.
// The decompressed buffer is charged to `charge`, the caller's workspace
// reservation: a block whose raw_len + 1 bytes exceed it is refused with
// QueryWorkspaceExceeded before anything is sized.
StorageResult<std::vector<uint8_t>> decode_text_v3_block(ByteView stored, const BlockRef& ref,
                                                         std::string_view label,
                                                         const SearchWorkspaceLease& charge);

// The in-memory variant: the block `ref` of a whole `object` whose footer
// starts at `data_end`, charged as decode_text_v3_block.
StorageResult<std::vector<uint8_t>> read_text_v3_block(ByteView object, uint64_t data_end,
                                                       const BlockRef& ref, std::string_view label,
                                                       const SearchWorkspaceLease& charge);

// The entries of the dictionary block named by `ref` against the directory
// record, the segment's `doc_count` and `data_end`.
StorageResult<void> check_text_v3_dictionary_block(std::span<const TermEntry> entries,
                                                   const DictionaryBlockRef& ref,
                                                   uint64_t doc_count, uint64_t data_end);

// The block's postings against the four summary fields of its reference.
StorageResult<void> check_text_v3_posting_block_meta(std::span<const Posting> postings,
                                                     const PostingBlockRef& ref);

// The block cache's name of the block `ref`.
SearchBlockId text_v3_block_id(const BlockRef& ref);
// What decoded dictionary entries and postings hold in memory, roughly.
uint64_t text_v3_entries_bytes(const std::vector<TermEntry>& entries);
uint64_t text_v3_postings_bytes(const std::vector<Posting>& postings);

// Whether some adjacent pair is not strictly increasing.
bool has_non_increasing_pair(std::span<const uint64_t> values);
bool has_non_increasing_string_pair(std::span<const std::string> values);

// Index of the first directory record whose last term is >= `key`
// (byte-wise), or the directory's size when there is none.
size_t first_dictionary_block_ending_at_or_after(const Footer& footer, std::string_view key);

// The dictionary cache of one search; its block decodes are charged to
// `charge`. `segment` and `charge` must outlive it. Not shared between
// threads.
class TextV3Dictionary {
 public:
  using Block = std::shared_ptr<const std::vector<TermEntry>>;

  TextV3Dictionary(const TextV3Segment& segment, const SearchWorkspaceLease& charge)
      : segment_(&segment), charge_(&charge) {}
  TextV3Dictionary(const TextV3Dictionary&) = delete;
  TextV3Dictionary& operator=(const TextV3Dictionary&) = delete;

  // The checked entries of directory block `index`, read on first use.
  StorageResult<Block> load_block(size_t index);
  // The entry of `term`, or nullopt when the segment does not hold it.
  StorageResult<std::optional<TermEntry>> lookup(std::string_view term);

  size_t blocks_loaded() const { return cache_.size(); }

 private:
  const TextV3Segment* segment_;
  const SearchWorkspaceLease* charge_;
  std::map<size_t, Block> cache_;
};

}  // namespace tavrin::text_v3
