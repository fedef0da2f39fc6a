// The search flush: every flush brings each text and vector index of the
// namespace up to date with the flushed node rows. Per index it resolves
// the working Search-LSM state (reuse, a fresh generation or an adopted
// legacy base), feeds the flushed rows and their before-images to a delta
// builder, and finishes it into a delta segment or a proof that the flush
// changed nothing for the index; then it records the flush's one event and
// coverage entry and writes a new compatibility barrier.
//
// Nothing is uploaded or published here: the outcome lists the objects,
// descriptors and states, and the flush uploads them with its own objects
// and publishes one manifest version. Any failure abandons the whole flush.
//
// The feed and finish run under the process-wide FlushBuildGate, one task
// at a time; before-images are read outside it, in chunks of at most 512
// ids and a quarter of the build memory.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/flush/flush_driver.h"
#include "storage/flush/node_build.h"
#include "storage/flush/uploads.h"
#include "storage/ingest/staged_text_guard.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/search/flush/flush_feed.h"
#include "storage/search/lsm/max_segments_env.h"

namespace tavrin {

inline constexpr uint64_t kSearchFlushChunkIds = 512;
inline constexpr uint64_t kSearchFlushMutationOverhead = 64;
inline constexpr uint16_t kSearchFlushClassifierVersion = 1;

namespace search_flush_msg {
// Invariant.
inline constexpr std::string_view kNoNodes = "search flush requires one non-empty Nodes SST";
inline constexpr std::string_view kRowCount = "search flush Nodes descriptor/row count diverged";
inline constexpr std::string_view kCommittedInvalid =
    "committed Search-LSM state is invalid before node flush: {}";
inline constexpr std::string_view kLookupCardinality =
    "search before-image batch returned the wrong cardinality";
inline constexpr std::string_view kPreparedInvalid = "prepared search flush is invalid: {}";
inline constexpr std::string_view kBarrierEncode = "search barrier encode failed: {}";
// Precondition.
inline constexpr std::string_view kNotInteger = "{} must be an exact integer: {}";
inline constexpr std::string_view kAtLeast = "{} must be at least {}";
inline constexpr std::string_view kIdentity =
    "search catalog identity for '{}' is missing or ambiguous";
inline constexpr std::string_view kAdoption = "legacy search adoption failed: {}";
inline constexpr std::string_view kEventsExhausted = "search event sequence exhausted u64";
inline constexpr std::string_view kChunkOverflow = "search lookup chunk accounting overflows";
inline constexpr std::string_view kSegmentCap =
    "search index '{}' has {} active segments and {}={}; compact it before flushing another delta";
}  // namespace search_flush_msg

// The settings of one flush with `indexes` search indexes (read in this
// order; see the messages above and index_build_memory_share).
struct SearchFlushSettings {
  uint64_t max_segments = 8;  // 2 ..= 32
  uint64_t memory = 0;        // TAVRIN_INDEX_BUILD_MEMORY_BYTES
  uint64_t builder_share = 0;
  uint64_t chunk_budget = 0;  // bytes of one before-image chunk
};
StorageResult<SearchFlushSettings> read_search_flush_settings(uint64_t indexes,
                                                              const Env& env = process_env());

// One search index of the flush, in build order (vectors, then texts, each
// in manifest order).
struct SearchFlushBuild {
  SearchLsmState state;     // the working state
  SearchEventRange events;  // [s, s+1), s = the state's next_event_seq
  SearchFeedIndex feed;     // builder, descriptor, filters, label id, classifier stream
};

struct SearchFlushOutcome {
  std::vector<SstArtefact> uploads;  // per index: its delta (if any), then its barrier
  std::vector<SstDescriptor> new_ssts;
  std::vector<SearchLsmState> new_states;
  std::set<Uuid> superseded_sst_ids;  // old barriers to drop
};

// The classifier stream of an index before its first row: the domain text,
// the version and the kind byte. The feed adds every row; an index whose
// delta is empty records the stream's nonzero digest as its proof.
Xxh3Hasher start_search_flush_classifier(SearchIndexKind kind);

// Finishes every build into a delta or a proven-empty record, records the
// event and coverage entry and a new barrier per index. `permit` is held
// until the call returns. Errors: the builders', kSegmentCap
// (Precondition), kBarrierEncode (Invariant).
StorageResult<SearchFlushOutcome> search_flush_finish_artifacts(
    std::vector<SearchFlushBuild> builds, const SstDescriptor& nodes, const NamespaceLocation& ns,
    uint64_t max_segments, std::set<Uuid> superseded, std::shared_ptr<void> permit = nullptr);

// Completes one index: next_event_seq = s+1, the coverage entry, a fresh
// barrier (superseding the previous one), and its upload, descriptor and
// state appended to `out`.
StorageResult<void> write_search_barrier(SearchLsmState state, SearchEventRange events,
                                         CoverageDisposition disposition,
                                         const SstDescriptor& nodes, const NamespaceLocation& ns,
                                         SearchFlushOutcome& out);

struct SearchFlushInputs {
  const ManifestView& committed;            // the version the flush started from
  const Manifest& working;                  // the flush's copy, to be published
  const SstDescriptor& nodes;               // the flushed Nodes SST
  std::span<const FlushNodeRow> mutations;  // its rows, ascending NodeIds
  const NamespaceHandle& ns;
  // Before-images: the committed SSTs' nodes (no memtable).
  SstNodeReads& before_images;
  const Env& env = process_env();
  FlushBuildGate& gate = global_flush_build_gate();
};

// The whole search flush; the empty outcome when the namespace has no
// search index (then no setting is read and no gate taken).
StorageResult<SearchFlushOutcome> flush_search_lsm(const SearchFlushInputs& in);

// The flush hook running flush_search_lsm; its before-images come from
// `before_images` over the flushed manifest version.
class SearchLsmFlushHook final : public SearchFlushHook {
 public:
  SearchLsmFlushHook(NamespaceHandle ns, std::shared_ptr<SstNodeReads> before_images,
                     const Env& env = process_env(),
                     FlushBuildGate& gate = global_flush_build_gate());
  StorageResult<SearchFlushResult> flush(const Memtable& table, const BuiltSst& nodes,
                                         const ManifestView& base) override;

 private:
  NamespaceHandle ns_;
  std::shared_ptr<SstNodeReads> before_images_;
  const Env& env_;
  FlushBuildGate& gate_;
};

// The search flush hook a client's flush uses: SearchLsmFlushHook, or
// NoSearchFlush when TAVRIN_EXPERIMENTAL_SEARCH_FLUSH is "0".
std::shared_ptr<SearchFlushHook> default_search_flush_hook(const NamespaceHandle& ns,
                                                           const Env& env = process_env());

}  // namespace tavrin
