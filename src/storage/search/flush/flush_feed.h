// The row feeder of the search flush: for each flushed node, in ascending
// NodeId order, works out what every vector and text index saw of it before
// and after the flush, feeds both sides into the index's push digest and
// pushes them to the index's delta builder. Runs as one blocking task that owns
// the index states; the first error ends it and drops every state (builders
// and their scratch files with them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "core/xxh3.h"
#include "storage/sst/text/v4_external/text_v4_builder.h"
#include "storage/sst/vector/v6/builder.h"

namespace tavrin {

// One node row of the flush.
struct FlushedNodeRow {
  // The committed version the node had before this flush's write.
  struct Previous {
    std::vector<std::string> labels;  // label names
    ValueMap properties;
  };
  NodeId node_id;
  uint64_t lsn = 0;
  std::optional<std::string> record;  // NodeWriteRecord bytes; none for a tombstone
  std::optional<Previous> previous;
};

// The NodeIds of the first and last rows that gave an index a version.
struct FeedKeyRange {
  std::optional<NodeId> min;
  NodeId max;
  void add(const NodeId& id) {
    if (!min) min = id;
    max = id;
  }
};

// One vector index of the flush.
struct VectorFeedIndex {
  VectorV6ExternalBuilder builder;
  VectorIndexDescriptor index;
  std::vector<std::string> complete_filter_properties;  // ascending, no duplicates
  std::optional<uint32_t> label_id;  // none when the label dictionary lacks the label
  Xxh3Hasher push_digest;            // started and finished by the search flush
  FeedKeyRange keys;
};

// One text index of the flush.
struct TextFeedIndex {
  TextV4ExternalBuilder builder;
  TextIndexDescriptor index;
  std::vector<std::string> filter_properties;  // ascending, no duplicates
  std::optional<uint32_t> label_id;            // none when the label dictionary lacks the label
  Xxh3Hasher push_digest;                      // started and finished by the search flush
  uint64_t live_token_count = 0;               // tokens of the new or changed documents
  FeedKeyRange keys;
};

// The indexes in the search flush's order (vectors first, then texts).
using SearchFeedIndex = std::variant<VectorFeedIndex, TextFeedIndex>;

// The native filter values of a node: each listed name the node holds with
// a value a filter can carry (finite floats, -0.0 as +0.0), ascending by
// name; a name listed twice gives one entry.
std::map<std::string, FilterValue> collect_native_filter_values(
    const ValueMap& properties, std::span<const std::string> filter_properties);

// Membership of a node in a vector index, the one rule of the flush and of
// every compaction: the node's payload, or none when the node does not
// have the label, lacks the property, or holds a value that is not a vector
// of the index's dimension with finite components. An all-zero vector under
// cosine has no direction to score and is no member either. A VecI8 value
// is dequantized as code x scale in f32.
std::optional<VectorV6Payload> vector_index_payload(const VectorIndexDescriptor& index,
                                                    std::span<const std::string> filter_properties,
                                                    bool has_label, const ValueMap& properties);

// vector_index_payload for `state`'s index and filters.
std::optional<VectorV6Payload> extract_vector_payload(const VectorFeedIndex& state, bool has_label,
                                                      const ValueMap& properties);

// Feeds every row to every state, in order; returns the states, ready to be
// finished. `permit` (the search flush's semaphore permits) is held until
// the feed ends, whatever the outcome. Errors: the record decoder's (Json),
// the fingerprints', the builders' and Invariant "FT4 live token count
// overflows".
StorageResult<std::vector<SearchFeedIndex>> search_flush_feed_rows(
    std::vector<SearchFeedIndex> states, const std::vector<FlushedNodeRow>& rows,
    std::shared_ptr<void> permit = nullptr);

}  // namespace tavrin
