// The search base builders a Nodes rewrite feeds from its merged winners:
// one text v3 and one vector v5 builder per index, each with an equal share
// of the compaction's index build memory. Rows arrive in ascending NodeId
// order, live rows only; a row outside an index, or without a usable value,
// is skipped without error. Vector membership is the flush's own
// (vector_index_payload), so a base never holds a node that the deltas
// would suppress, such as an all-zero vector under cosine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/sst/text/v3_external/text_v3_builder.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/storage_error.h"

namespace tavrin {

struct VectorBaseBuilder {
  VectorIndexDescriptor index;
  std::vector<std::string> filter_properties;  // ascending, no duplicates
  std::optional<uint32_t> label_id;            // none when the dictionary lacks the label
  VectorV5ExternalBuilder builder;
};

struct TextBaseBuilder {
  TextIndexDescriptor index;
  TextV3ExternalBuilder builder;
};

// In descriptor order, vectors and texts apart.
struct SearchBaseBuilders {
  std::vector<VectorBaseBuilder> vectors;
  std::vector<TextBaseBuilder> texts;
  bool empty() const { return vectors.empty() && texts.empty(); }
};

// One builder per index. Without an index nothing is read from the
// environment. Errors: the memory share's (Precondition), the text spool
// directory's (Precondition), the builders' own; builders made before the
// error are dropped with their spool files.
StorageResult<SearchBaseBuilders> create_search_base_builders(
    const Schema& schema, const LabelDict& labels, std::span<const VectorIndexDescriptor> vectors,
    std::span<const TextIndexDescriptor> texts, const Env& env = process_env());

// Feeds one live row to one vector builder.
StorageResult<void> push_vector_base_row(VectorBaseBuilder& b, const NodeId& id,
                                         std::span<const uint32_t> label_ids,
                                         const ValueMap& properties, std::string_view scope);

// Feeds one live row to every builder, vectors first.
StorageResult<void> push_search_base_row(SearchBaseBuilders& builders, const NodeId& id,
                                         std::span<const uint32_t> label_ids,
                                         const ValueMap& properties, std::string_view scope);

}  // namespace tavrin
