// The builds of new search bases from Nodes data: one text v4 or vector v5
// base per BasePrefix plan, each fed the merged node winners in ascending
// NodeId order. For every winner, member or not, the build's winner proof
// records which node version it saw, so that the proof binds the whole Nodes
// stream the base was built from.
//
// Membership is the flush's own: a text document comes from
// text_document_from_properties and a vector payload from
// vector_index_payload (so an all-zero vector under cosine is no member), so
// a base holds exactly what flushed deltas would have held.
//
// Winner proof, one XXH3-64 stream (seed 0), no length prefixes anywhere,
// integers little-endian:
//   "Tavrin/SearchLsmBaseWinner/v1"
//   u8 index kind of the plan's state (0 vector, 1 text)
//   16 generation_id | index_name bytes | catalog_signature bytes
//   u64 coverage_digest of the plan
//   per owned event range: u64 start, u64 end
// then per distinct NodeId of the stream, in stream order:
//   16 NodeId | u64 LSN | u8 live | u8 has payload | [u64 payload fingerprint]
// Finished in its nonzero form (0 and 1 become 1).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "core/value.h"
#include "core/xxh3.h"
#include "storage/manifest/manifest.h"
#include "storage/search/compaction/plan.h"
#include "storage/sst/text/v4_external/text_v4_builder.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kBaseWinnerDomain = "Tavrin/SearchLsmBaseWinner/v1";

namespace base_feed_msg {
inline constexpr std::string_view kNoMemoryShare =
    "Search-LSM compaction has no build memory share";
inline constexpr std::string_view kTextCatalog =
    "text Search-LSM compaction catalog entry is missing or ambiguous";
inline constexpr std::string_view kVectorCatalog =
    "vector Search-LSM compaction catalog entry is missing or ambiguous";
inline constexpr std::string_view kRowCountOverflow = "FT4 Search-LSM base row count overflows";
inline constexpr std::string_view kTokenCountOverflow = "FT4 Search-LSM base token count overflows";
}  // namespace base_feed_msg

// Settings of a text base build: posting and dictionary block
// cardinalities and the page compression level.
inline constexpr uint64_t kTextBasePostingCardinality = 256;
inline constexpr uint64_t kTextBaseDictionaryCardinality = 128;
inline constexpr int32_t kTextBaseCompressionLevel = 3;

struct TextBaseBuild {
  TextV4ExternalBuilder builder;  // base mode
  Xxh3Hasher winner_proof;
  SearchLsmCompactionPlan plan;
  TextIndexDescriptor index;
  std::vector<std::string> filter_properties;  // native, sorted, distinct
  std::optional<uint32_t> label_id;            // none: no node carries the label id
  Uuid segment_id;                             // the output's id, drawn at set-up
  uint64_t row_count = 0;                      // documents pushed
  uint64_t token_count = 0;                    // their tokens
};

struct VectorBaseBuild {
  VectorV5ExternalBuilder builder;
  Xxh3Hasher winner_proof;
  SearchLsmCompactionPlan plan;
  VectorIndexDescriptor index;
  std::vector<std::string> filter_properties;
  std::optional<uint32_t> label_id;
};

using SearchBaseBuild = std::variant<VectorBaseBuild, TextBaseBuild>;

// One build per plan, in plan order, each with an equal share of the
// compaction's index-build memory and its own spool files. Errors: the
// share's and the build settings' (unchanged), Invariant kNoMemoryShare for
// no plan, Precondition kTextCatalog / kVectorCatalog when the plan's index
// is not declared exactly once, the builders' creation errors.
StorageResult<std::vector<SearchBaseBuild>> create_search_base_builds(
    const Manifest& manifest, std::vector<SearchLsmCompactionPlan> plans,
    const Env& env = process_env());

// The proof state with the plan's binding fed.
Xxh3Hasher seed_base_winner_proof(const SearchLsmCompactionPlan& plan);
// One winner's proof record: live with its fingerprint (or none for a live
// non-member), and a tombstone.
void feed_base_winner(Xxh3Hasher& proof, const NodeId& node_id, uint64_t lsn,
                      std::optional<uint64_t> fingerprint);
void feed_base_tombstone(Xxh3Hasher& proof, const NodeId& node_id, uint64_t lsn);

// The filter values a vector v5 base stores for a node: every filter
// property of the index, Null where absent. The format carries only strings
// and booleans: a value of another type (a property not holding its
// declared type) is left out rather than failing this and every later
// build of the index.
std::map<std::string, Value> vector_base_filter_values(std::span<const std::string> names,
                                                       const ValueMap& properties);

// Whether a node row is in the index's label: its label ids hold
// `label_id`, or it carries no label id at all and lies in a Nodes SST whose
// scope is the index's label.
bool node_has_index_label(std::optional<uint32_t> label_id, std::string_view index_label,
                          std::span<const uint32_t> labels, std::string_view scope);

// One merged node winner as a build sees it: its key, LSN, whether it is a
// tombstone, and for a live node its label ids and properties; `scope` is
// the scope of the Nodes SST it was read from.
struct BaseWinner {
  const NodeId& node_id;
  uint64_t lsn = 0;
  bool tombstone = false;
  std::span<const uint32_t> labels;
  const ValueMap& properties;
  std::string_view scope;
};

// Offers one winner to a build: feeds its proof record and pushes its
// document or vector when it is a member. Winners must come in strictly
// ascending NodeId order. Errors: the fingerprint and builder errors
// (unchanged), Invariant kRowCountOverflow / kTokenCountOverflow.
StorageResult<void> offer_base_winner(SearchBaseBuild& build, const BaseWinner& winner);

}  // namespace tavrin
