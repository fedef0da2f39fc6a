// The node merge of a Nodes rewrite and the access-bundle rebuild of a
// Nodes SST that keeps its Parquet object. Both run on one thread, read
// inputs already fetched into memory and upload nothing: they return the
// objects still to upload with the descriptor fields they determine.
//
// Merge order: a k-way merge by (node id ascending, LSN descending, input
// index ascending); for each node id only the first row (the newest, the
// first listed on equal LSNs) is materialised, older versions are skipped
// by key. An input is decoded only once the merge reaches its min_key. The
// new SST, its node locator with exact records and its property pages hold
// the same rows at the same ordinals, tombstone rows included; side-cars,
// label postings and statistics see live rows only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "storage/compaction/planning.h"
#include "storage/flush/uploads.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/paths.h"
#include "storage/search/compaction/rewrite_base_feed.h"
#include "storage/sst/bloom.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvCompactionMergeChunkRows =
    "TAVRIN_COMPACTION_MERGE_CHUNK_ROWS";
inline constexpr uint64_t kDefaultCompactionMergeChunkRows = 16384;

namespace merge_msg {
inline constexpr std::string_view kEmptyInput =
    "manifest references an empty node compaction input";
// Corrupted at "<compaction-input>".
inline constexpr std::string_view kFirstKey = "node SST first key disagrees with manifest min_key";
inline constexpr std::string_view kOrdinalOverflow = "node property ordinal exceeds u64";
inline constexpr std::string_view kPagesRows =
    "compacted node property pages row count differs from Nodes SST";
inline constexpr std::string_view kPagesNotBound =
    "node property pages are not bound to their Nodes SST";
}  // namespace merge_msg

// Read at each call: optional "+" then digits, no trimming, within 64 bits;
// anything else and 0 give 16384.
uint64_t compaction_merge_chunk_rows(const Env& env = process_env());

struct NodeMergeInput {
  SharedBytes body;  // the whole Nodes SST
  NodeId min_key;    // from its descriptor
};

struct NodeMergeRequest {
  std::vector<NodeMergeInput> inputs;  // in plan order: on equal LSNs the first wins
  NamespaceLocation ns;
  std::string scope;
  NodeScopeSchema node_schema;  // side-cars: what the scope indexes
  LabelDef column_def;          // the typed columns the new SST is written with
  Schema schema;                // label definitions for the statistics
  LabelDict labels;
  Uuid output_id;
  uint32_t output_level = 1;
  bool drop_tombstones = false;
  // The indexes whose base segments the merge feeds (empty: no rebuild).
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
};

// Everything of a new Nodes SST but the upload: the descriptor lacks
// max_lsn, created_at and bloom, which the caller sets. Its locator carries
// no property pages when a row is beyond the pages' limits.
struct NodeMergeOutput {
  uint64_t row_count = 0;  // 0: every row was dropped; nothing else is set but search_bases
  SearchBaseBuilders search_bases;  // fed, unfinished, in descriptor order
  SstDescriptor descriptor;
  std::string name;  // the Parquet object's name
  SharedBytes body;
  std::optional<BloomFilter> bloom;
  std::vector<SstArtefact> artefacts;  // side-cars, label index, locator, pages
};

StorageResult<NodeMergeOutput> run_node_merge(NodeMergeRequest request,
                                              const Env& env = process_env());

// A new node locator (with exact records) and property pages for the
// Nodes SST `parent` whose body is given: every row, in row order. The two
// objects are named by `bundle_id` under the parent's level; the pages stay
// bound to the parent's id. A row beyond the pages' limits leaves the
// locator without pages (the pages builder still counts every row).
struct NodeBundleOutput {
  uint64_t locator_rows = 0;
  uint64_t pages_rows = 0;             // rows the pages builder took
  NodeLocatorDescriptor locator;       // carrying the property pages, if built
  std::vector<SstArtefact> artefacts;  // locator, then pages
};
StorageResult<NodeBundleOutput> rebuild_node_access_bundle(
    const NamespaceLocation& ns, const SstDescriptor& parent, SharedBytes body,
    std::span<const PropertyDef> declared, const Uuid& bundle_id, const Env& env = process_env());

}  // namespace tavrin
