// The plan of a Search-LSM full-text query: the index's active state, every
// segment opened (magic, trailer, footer checked against the catalog, its
// version table opened) and the memory the opened readers keep, charged
// against the search workspace capacity before any posting is read.
//
// Building a plan fails only with the errors that end a query; every doubt
// about the index (no usable state, an unverified barrier, inconsistent
// statistics, a missing, replaced or damaged object, a charge above the
// capacity) is the answer "not authoritative", counted by cause.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/text/v4/reader.h"
#include "storage/text/bm25.h"

namespace tavrin {

class Snapshot;

inline constexpr uint64_t kTextPlanBytesPerSegment = 176;

// The answer of a Search-LSM full-text query. Empty hits are an
// authoritative answer: nothing matches.
struct SearchLsmTextOutcome {
  enum class Kind : uint8_t {
    Hits,
    NotSearchLsm,      // no Search-LSM state: the caller's legacy path answers
    NotAuthoritative,  // the caller's exact path answers
  };
  Kind kind = Kind::NotAuthoritative;
  std::vector<ScoredTextHit> hits;  // best first; only for Hits

  static SearchLsmTextOutcome of_hits(std::vector<ScoredTextHit> h) {
    return {Kind::Hits, std::move(h)};
  }
  static SearchLsmTextOutcome not_search_lsm() { return {Kind::NotSearchLsm, {}}; }
  static SearchLsmTextOutcome not_authoritative() { return {Kind::NotAuthoritative, {}}; }
};

// One opened segment; the reader and the table are shared by reference
// count and live as long as the longest holder.
struct SearchLsmTextSegment {
  SearchSegmentRef ref;
  std::shared_ptr<TextV4Segment> reader;
  std::shared_ptr<const SearchVersionTable> versions;
};

struct SearchLsmTextPlan {
  SearchLsmState state;
  std::vector<SearchLsmTextSegment> segments;  // state order: base first
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
  uint64_t charge = 0;  // bytes the opened readers keep, saturating
};

// An object to open as a segment: its source and the exact size the
// catalog records for it.
struct TextSegmentObject {
  std::shared_ptr<RangeSource> source;
  uint64_t size = 0;
  SearchBlockCache blocks;  // the object version's shared block cache, if any
};
// Finds and opens a segment's object; none when the catalog does not name
// exactly one fitting object or the object is absent.
using TextSegmentOpener =
    std::function<StorageResult<std::optional<TextSegmentObject>>(const SearchSegmentRef&)>;

// Finds each segment's object through `snapshot`'s manifest (exactly one
// TextIndex descriptor with the segment's id, scoped to `index_name`) and
// opens it pinned to the recorded size. `snapshot` must outlive the opener.
TextSegmentOpener snapshot_text_segment_opener(const Snapshot& snapshot, std::string index_name);

// Sums the statistics of `state`, opens every segment through `open` in
// state order and charges its reader against `capacity`. None (not
// authoritative) on the doubts above; a segment's read and format errors
// come back as errors, for the caller's error rule to classify.
StorageResult<std::optional<SearchLsmTextPlan>> build_text_plan(const SearchLsmState& state,
                                                                const TextSegmentOpener& open,
                                                                uint64_t capacity);

// Opens one segment object: magic, trailer and footer checks against the
// catalog record `ref` of `state`, then its version table.
StorageResult<SearchLsmTextSegment> open_text_plan_segment(const TextSegmentObject& object,
                                                           const SearchLsmState& state,
                                                           const SearchSegmentRef& ref);

// The bytes an opened segment keeps while a query holds it: its dictionary
// block references, its filter directory and its version-table directory.
uint64_t text_segment_resident_bytes(const TextV4Segment& reader,
                                     const SearchVersionTable& versions);

// Resolution of index `index_name` on the snapshot's manifest, its barrier
// and the plan: the plan, or the outcome NotSearchLsm (a legacy index or
// an adopted legacy base) or NotAuthoritative. Errors are unclassified.
using TextPlanOrOutcome = std::variant<SearchLsmTextPlan, SearchLsmTextOutcome>;
StorageResult<TextPlanOrOutcome> plan_search_lsm_text(const Snapshot& snapshot,
                                                      std::string_view index_name,
                                                      uint64_t capacity);

// Fallback causes counted by the plan.
inline constexpr std::string_view kFallbackNotSearchLsm = "text_not_search_lsm";
inline constexpr std::string_view kFallbackUnresolved = "text_unresolved_state";
inline constexpr std::string_view kFallbackBarrier = "text_barrier_not_verified";
inline constexpr std::string_view kFallbackStatistics = "text_statistics_invalid";
inline constexpr std::string_view kFallbackSegmentObject = "text_segment_object_unusable";
inline constexpr std::string_view kFallbackPlanCapacity = "text_plan_over_capacity";

}  // namespace tavrin
