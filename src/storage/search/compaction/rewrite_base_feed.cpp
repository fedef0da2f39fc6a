/*
 * Creates the base builders for a set of vector and text indexes and feeds them rows. One memory
 * budget is split evenly over all the indexes before the first builder is made. The caller then
 * passes each live row to push_search_base_row, which offers it to the vector builders and after
 * them to the text builders. Vector rows are filtered here by label and payload, while a text
 * builder receives the labels and properties as they are.
 */
#include "storage/search/compaction/rewrite_base_feed.h"

#include <algorithm>
#include <map>

#include "storage/index_build_memory.h"
#include "storage/search/compaction/base_feed.h"
#include "storage/search/flush/flush_feed.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/settings.h"

namespace tavrin {

StorageResult<SearchBaseBuilders> create_search_base_builders(
    const Schema& schema, const LabelDict& labels, std::span<const VectorIndexDescriptor> vectors,
    std::span<const TextIndexDescriptor> texts, const Env& env) {
  SearchBaseBuilders out;
  // Both kinds count towards the split: three vector indexes and one text index make four shares.
  TRY_ASSIGN(std::optional<IndexBuildMemory> memory,
             index_build_memory_share(IndexBuildMemoryRule::Compaction,
                                      vectors.size() + texts.size(), env));
  if (!memory) return out;
  for (const VectorIndexDescriptor& index : vectors) {
    TRY_ASSIGN(VectorV5BuildConfig config, vector_v5_build_config_with_budget(memory->share, env));
    TRY_ASSIGN(VectorV5ExternalBuilder builder, VectorV5ExternalBuilder::create(std::move(config)));
    // The filter properties and label id are resolved once and kept beside the builder, so pushing
    // a row needs neither the schema nor the dictionary.
    out.vectors.push_back(VectorBaseBuilder{index, native_filter_properties(schema, index.label),
                                            labels.id_of(index.label), std::move(builder)});
  }
  // Leaving before the spool directory is looked up keeps a vector-only rewrite from failing on a
  // text setting.
  if (texts.empty()) return out;
  TRY_ASSIGN(std::optional<std::filesystem::path> spool, text_v3_compaction_spool_dir(env));
  for (const TextIndexDescriptor& index : texts) {
    TextV3BuilderConfig config;
    config.index_name = index.name;
    config.label_name = index.label;
    config.properties = index.properties;
    config.label_id = labels.id_of(index.label);
    config.memory_budget = memory->share;
    config.spool_directory = spool;
    TRY_ASSIGN(TextV3ExternalBuilder builder, TextV3ExternalBuilder::create(std::move(config)));
    out.texts.push_back(TextBaseBuilder{index, std::move(builder)});
  }
  return out;
}

StorageResult<void> push_vector_base_row(VectorBaseBuilder& b, const NodeId& id,
                                         std::span<const uint32_t> label_ids,
                                         const ValueMap& properties, std::string_view scope) {
  const bool member = node_has_index_label(b.label_id, b.index.label, label_ids, scope);
  std::optional<VectorV6Payload> payload =
      vector_index_payload(b.index, b.filter_properties, member, properties);
  // No payload means the row does not belong in this base; that is success, and the builder never
  // sees the row.
  if (!payload) return {};
  return b.builder.push(id, payload->vector,
                        vector_base_filter_values(b.filter_properties, properties));
}

// Stops at the first error. Builders earlier in the order have already taken the row by then, so
// pushing it again would feed it to them twice.
StorageResult<void> push_search_base_row(SearchBaseBuilders& builders, const NodeId& id,
                                         std::span<const uint32_t> label_ids,
                                         const ValueMap& properties, std::string_view scope) {
  for (VectorBaseBuilder& b : builders.vectors)
    TRY(push_vector_base_row(b, id, label_ids, properties, scope));
  for (TextBaseBuilder& b : builders.texts)
    TRY(b.builder.push_node(id, label_ids, properties, scope));
  return {};
}

}  // namespace tavrin
