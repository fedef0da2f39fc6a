/*
 * Turns a stream of merged node versions into the input of new text and vector search bases.
 * Set-up creates one build per plan, each with its own builder and a hash already seeded with the
 * plan's identity. Each offered winner then goes through a membership test, adds one record to
 * that hash, and reaches the builder only if it yields a document or vector. The hash depends on
 * the order of its input, so the seed must come first and winners must follow in stream order. An
 * error can leave hash, counters and builder out of step, so a build that returned one must be
 * dropped.
 */
#include "storage/search/compaction/base_feed.h"

#include <algorithm>
#include <map>

#include "storage/index_build_memory.h"
#include "storage/search/flush/flush_feed.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/settings.h"
#include "storage/sst/text/v4_external/text_document.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

namespace m = base_feed_msg;

void put_u8(Xxh3Hasher& h, uint8_t v) { h.update(ByteView(&v, 1)); }
// Bytes are shifted out lowest first, so the hash does not depend on the host's byte order: 0x0102
// is fed as 02 01 followed by six zero bytes.
void put_u64(Xxh3Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(ByteView(b, sizeof b));
}
// The 25 bytes that live and tombstone records share: 16 of id, 8 of LSN and 1 live flag. The
// caller must add the payload flag to complete the record.
void put_record_head(Xxh3Hasher& h, const NodeId& id, uint64_t lsn, bool live) {
  h.update(ByteView(id.bytes()));
  put_u64(h, lsn);
  put_u8(h, live ? 1 : 0);
}

StorageResult<SearchBaseBuild> create_text_build(const Manifest& manifest,
                                                 SearchLsmCompactionPlan plan, uint64_t share,
                                                 const Env& env) {
  TRY_ASSIGN(
      const TextIndexDescriptor* index,
      find_declared_search_index(manifest.text_indexes, plan.state.index_name, m::kTextCatalog));
  std::vector<std::string> filters = native_filter_properties(manifest.schema, index->label);
  const Uuid segment_id = Uuid::now_v7();
  TRY_ASSIGN(TextV4BuildConfig config, TextV4BuildConfig::from_env(kTextBasePostingCardinality,
                                                                   kTextBaseDictionaryCardinality,
                                                                   kTextBaseCompressionLevel, env));
  // The share replaces whatever budget the environment gave, so that builds running side by side
  // divide the memory between them.
  config.memory_budget = share;
  TextV4SegmentBinding binding{plan.owned_event_ranges, filters, segment_id};
  TRY_ASSIGN(TextV4ExternalBuilder builder,
             TextV4ExternalBuilder::create(plan.state, std::move(binding), std::move(config),
                                           /*delta=*/false, std::nullopt));
  // The plan is still needed here and in the builder's creation above; it is moved into the build
  // only in the return statement.
  Xxh3Hasher proof = seed_base_winner_proof(plan);
  const std::optional<uint32_t> label_id = manifest.label_dict.id_of(index->label);
  // The descriptor is copied out of the manifest, so the build keeps no pointer into it.
  return SearchBaseBuild(TextBaseBuild{std::move(builder), std::move(proof), std::move(plan),
                                       *index, std::move(filters), label_id, segment_id});
}

StorageResult<SearchBaseBuild> create_vector_build(const Manifest& manifest,
                                                   SearchLsmCompactionPlan plan, uint64_t share,
                                                   const Env& env) {
  TRY_ASSIGN(const VectorIndexDescriptor* index,
             find_declared_search_index(manifest.vector_indexes, plan.state.index_name,
                                        m::kVectorCatalog));
  std::vector<std::string> filters = native_filter_properties(manifest.schema, index->label);
  // The share is already read: the variable is not parsed again under the
  // builder's stricter rule.
  TRY_ASSIGN(VectorV5BuildConfig config, vector_v5_build_config_with_budget(share, env));
  Xxh3Hasher proof = seed_base_winner_proof(plan);
  const std::optional<uint32_t> label_id = manifest.label_dict.id_of(index->label);
  // create() prepares the spool directory again under the new budget.
  TRY_ASSIGN(VectorV5ExternalBuilder builder, VectorV5ExternalBuilder::create(std::move(config)));
  return SearchBaseBuild(VectorBaseBuild{std::move(builder), std::move(proof), std::move(plan),
                                         *index, std::move(filters), label_id});
}

StorageResult<void> offer_text(TextBaseBuild& b, const BaseWinner& w) {
  // Membership is decided before the document is made, but a non-member still goes through the
  // call, which then yields no document.
  const bool member = node_has_index_label(b.label_id, b.index.label, w.labels, w.scope);
  std::optional<TextDocument> doc =
      text_document_from_properties(b.index.properties, b.filter_properties, member, w.properties);
  if (!doc) {
    feed_base_winner(b.winner_proof, w.node_id, w.lsn, std::nullopt);
    return {};
  }
  // Validation precedes the proof record, so a rejected document leaves no trace in the hash.
  TRY_ASSIGN(const uint64_t fp, validate_text_v4_push(*doc));
  feed_base_winner(b.winner_proof, w.node_id, w.lsn, fp);
  if (__builtin_add_overflow(b.row_count, 1, &b.row_count))
    return std::unexpected(StorageError::invariant(m::kRowCountOverflow));
  // Tokens are counted while the document is still here; the push below moves it into the builder.
  const uint64_t tokens = tokenize_text(doc->text).size();
  if (__builtin_add_overflow(b.token_count, tokens, &b.token_count))
    return std::unexpected(StorageError::invariant(m::kTokenCountOverflow));
  return b.builder.push(TextV4Mutation{std::nullopt, std::move(doc), w.node_id, w.lsn});
}

StorageResult<void> offer_vector(VectorBaseBuild& b, const BaseWinner& w) {
  const bool member = node_has_index_label(b.label_id, b.index.label, w.labels, w.scope);
  // A node with the right label can still yield no payload, for example an all-zero vector under
  // cosine. It is then recorded as live without a payload, just like a node of another label.
  const std::optional<VectorV6Payload> payload =
      vector_index_payload(b.index, b.filter_properties, member, w.properties);
  if (!payload) {
    feed_base_winner(b.winner_proof, w.node_id, w.lsn, std::nullopt);
    return {};
  }
  TRY_ASSIGN(const uint64_t fp, vector_payload_fingerprint(*payload));
  feed_base_winner(b.winner_proof, w.node_id, w.lsn, fp);
  return b.builder.push(w.node_id, payload->vector,
                        vector_base_filter_values(b.filter_properties, w.properties));
}

}  // namespace

StorageResult<std::vector<SearchBaseBuild>> create_search_base_builds(
    const Manifest& manifest, std::vector<SearchLsmCompactionPlan> plans, const Env& env) {
  // The memory is divided by the number of plans, so all of them must be passed in one call. An
  // error from any plan discards the builds already created.
  TRY_ASSIGN(const std::optional<IndexBuildMemory> memory,
             index_build_memory_share(IndexBuildMemoryRule::Compaction, plans.size(), env));
  if (!memory) return std::unexpected(StorageError::invariant(m::kNoMemoryShare));
  std::vector<SearchBaseBuild> builds;
  builds.reserve(plans.size());
  for (SearchLsmCompactionPlan& plan : plans) {
    // The kind is read before the plan is moved. Anything that is not text is built as a vector
    // base.
    if (plan.state.kind == SearchIndexKind::Text) {
      TRY_ASSIGN(SearchBaseBuild b,
                 create_text_build(manifest, std::move(plan), memory->share, env));
      builds.push_back(std::move(b));
    } else {
      TRY_ASSIGN(SearchBaseBuild b,
                 create_vector_build(manifest, std::move(plan), memory->share, env));
      builds.push_back(std::move(b));
    }
  }
  return builds;
}

// The order of these updates is part of the proof format: swapping two of them changes the digest
// for the same plan. The ranges are fed in plan order, without a count.
Xxh3Hasher seed_base_winner_proof(const SearchLsmCompactionPlan& plan) {
  Xxh3Hasher h;
  h.update(ByteView(kBaseWinnerDomain));
  put_u8(h, plan.state.kind == SearchIndexKind::Text ? 1 : 0);
  h.update(ByteView(plan.state.generation_id.bytes()));
  h.update(ByteView(plan.state.index_name));
  h.update(ByteView(plan.state.catalog_signature));
  put_u64(h, plan.coverage_digest);
  for (const SearchEventRange& r : plan.owned_event_ranges) {
    put_u64(h, r.start);
    put_u64(h, r.end);
  }
  return h;
}

void feed_base_winner(Xxh3Hasher& proof, const NodeId& node_id, uint64_t lsn,
                      std::optional<uint64_t> fingerprint) {
  put_record_head(proof, node_id, lsn, true);
  // The flag keeps a live non-member (1, 0) apart from a member (1, 1, fingerprint) and from a
  // tombstone (0, 0). Such a record takes 26 bytes, or 34 with the fingerprint.
  put_u8(proof, fingerprint ? 1 : 0);
  if (fingerprint) put_u64(proof, *fingerprint);
}

void feed_base_tombstone(Xxh3Hasher& proof, const NodeId& node_id, uint64_t lsn) {
  put_record_head(proof, node_id, lsn, false);
  put_u8(proof, 0);
}

std::map<std::string, Value> vector_base_filter_values(std::span<const std::string> names,
                                                       const ValueMap& properties) {
  std::map<std::string, Value> filters;
  for (const std::string& name : names) {
    const auto it = properties.find(name);
    const bool carried = it != properties.end() && (it->second.kind() == ValueKind::Str ||
                                                    it->second.kind() == ValueKind::Bool);
    // Each name gets an entry even without a usable value. With names a and b and properties a =
    // 7, b = "x", the result is a = Null, b = "x".
    filters.emplace(name, carried ? it->second : Value::null());
  }
  return filters;
}

bool node_has_index_label(std::optional<uint32_t> label_id, std::string_view index_label,
                          std::span<const uint32_t> labels, std::string_view scope) {
  if (label_id && std::find(labels.begin(), labels.end(), *label_id) != labels.end()) return true;
  // Rows written before nodes carried label ids name their label by scope.
  return labels.empty() && scope == index_label;
}

StorageResult<void> offer_base_winner(SearchBaseBuild& build, const BaseWinner& winner) {
  if (winner.tombstone) {
    // A tombstone changes only the proof. Nothing is pushed, because a base simply lacks the
    // deleted node. Both build types name the hash alike, so one lambda serves either.
    std::visit([&](auto& b) { feed_base_tombstone(b.winner_proof, winner.node_id, winner.lsn); },
               build);
    return {};
  }
  if (auto* text = std::get_if<TextBaseBuild>(&build)) return offer_text(*text, winner);
  return offer_vector(std::get<VectorBaseBuild>(build), winner);
}

}  // namespace tavrin
