/*
 * Turns flushed node rows into before and after index payloads and hands both sides to each
 * index's digest and builder. The row loop decodes a record once, then visits the states in order;
 * vector and text states take parallel paths through fingerprints, digest, key range and push.
 * Before-images carry label names while written records carry label ids, so each side has its own
 * label test. Rows must arrive in ascending NodeId order, because the key range takes the first
 * and last ids it is given as its bounds.
 */
#include "storage/search/flush/flush_feed.h"

#include <algorithm>
#include <cmath>

#include "core/write_record.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

// An absent payload gives an absent fingerprint rather than a number, so a node that enters or
// leaves the index compares unequal whatever its payload hashes to.
StorageResult<std::optional<uint64_t>> fingerprint_of(const std::optional<VectorV6Payload>& p) {
  if (!p) return std::optional<uint64_t>();
  TRY_ASSIGN(uint64_t fp, vector_payload_fingerprint(*p));
  return std::optional<uint64_t>(fp);
}

StorageResult<std::optional<uint64_t>> fingerprint_of(const std::optional<TextDocument>& d) {
  if (!d) return std::optional<uint64_t>();
  TRY_ASSIGN(uint64_t fp, validate_text_v4_push(*d));
  return std::optional<uint64_t>(fp);
}

// Reads row.previous without a test, so the caller must have checked that it is set.
bool has_label_name(const FlushedNodeRow& row, const std::string& label) {
  const auto& labels = row.previous->labels;
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// An index whose label has no id cannot be on any written node.
bool has_label_id(const NodeWriteRecord& record, const std::optional<uint32_t>& id) {
  return id && std::find(record.labels.begin(), record.labels.end(), *id) != record.labels.end();
}

StorageResult<void> feed_vector(VectorFeedIndex& state, const FlushedNodeRow& row,
                                const NodeWriteRecord& record) {
  std::optional<VectorV6Payload> before, after;
  if (row.previous) {
    before = extract_vector_payload(state, has_label_name(row, state.index.label),
                                    row.previous->properties);
  }
  if (row.record) {
    after = extract_vector_payload(state, has_label_id(record, state.label_id), record.properties);
  }
  TRY_ASSIGN(auto before_fp, fingerprint_of(before));
  TRY_ASSIGN(auto after_fp, fingerprint_of(after));
  // The digest takes every row, changed or not, so it covers the whole input even when the builder
  // ends up with nothing to write.
  hash_text_v4_push_record(state.push_digest, row.node_id, row.lsn, before_fp, after_fp);
  // Equal payloads have equal fingerprints; the builder records only a change.
  if (before_fp != after_fp) state.keys.add(row.node_id);
  return state.builder.push(before ? &*before : nullptr, after ? &*after : nullptr, row.node_id,
                            row.lsn);
}

StorageResult<void> feed_text(TextFeedIndex& state, const FlushedNodeRow& row,
                              const NodeWriteRecord& record) {
  TextV4Mutation m{std::nullopt, std::nullopt, row.node_id, row.lsn};
  if (row.previous && has_label_name(row, state.index.label)) {
    m.before = text_document_from_properties(state.index.properties, state.filter_properties, true,
                                             row.previous->properties);
  }
  if (row.record && has_label_id(record, state.label_id)) {
    m.after = text_document_from_properties(state.index.properties, state.filter_properties, true,
                                            record.properties);
  }
  TRY_ASSIGN(auto before_fp, fingerprint_of(m.before));
  TRY_ASSIGN(auto after_fp, fingerprint_of(m.after));
  // Tokens are counted only for a new or changed document. A node whose text goes from 3 to 5
  // tokens adds 5, not 2, and one that leaves the index adds nothing.
  if (m.after && (!m.before || before_fp != after_fp)) {
    const uint64_t tokens = tokenize_text(m.after->text).size();
    if (__builtin_add_overflow(state.live_token_count, tokens, &state.live_token_count)) {
      return std::unexpected(StorageError::invariant("FT4 live token count overflows"));
    }
  }
  hash_text_v4_push_record(state.push_digest, row.node_id, row.lsn, before_fp, after_fp);
  if (before_fp != after_fp) state.keys.add(row.node_id);
  return state.builder.push(m);
}

}  // namespace

std::map<std::string, FilterValue> collect_native_filter_values(
    const ValueMap& properties, std::span<const std::string> filter_properties) {
  std::map<std::string, FilterValue> out;
  for (const std::string& name : filter_properties) {
    const auto p = properties.find(name);
    if (p == properties.end()) continue;
    // A value with no filter form is skipped rather than failing the node, so the payload stays in
    // the index without that filter.
    if (auto value = FilterValue::from_value(p->second)) out.emplace(name, std::move(*value));
  }
  return out;
}

std::optional<VectorV6Payload> vector_index_payload(const VectorIndexDescriptor& index,
                                                    std::span<const std::string> filter_properties,
                                                    bool has_label, const ValueMap& properties) {
  if (!has_label || properties.empty()) return std::nullopt;
  const auto it = properties.find(index.property);
  if (it == properties.end()) return std::nullopt;
  VectorV6Payload payload;
  if (it->second.kind() == ValueKind::Vec) {
    payload.vector = it->second.as_vec();
  } else if (it->second.kind() == ValueKind::VecI8) {
    const VecI8& q = it->second.as_vec_i8();
    payload.vector.reserve(q.codes.size());
    // With scale 0.5 the codes 4 and -2 become 2.0 and -1.0. The finite check below sees these
    // products, so a non-finite scale is caught there.
    for (int8_t c : q.codes) payload.vector.push_back(static_cast<float>(c) * q.scale);
  } else {
    return std::nullopt;
  }
  if (payload.vector.size() != index.dim) return std::nullopt;
  bool all_zero = true;
  for (float x : payload.vector) {
    if (!std::isfinite(x)) return std::nullopt;
    all_zero = all_zero && x == 0.0f;
  }
  // Only cosine refuses an all-zero vector; -0.0 compares equal to 0.0 and counts as zero.
  if (index.metric == VectorMetric::Cosine && all_zero) return std::nullopt;
  payload.filters = collect_native_filter_values(properties, filter_properties);
  return payload;
}

std::optional<VectorV6Payload> extract_vector_payload(const VectorFeedIndex& state, bool has_label,
                                                      const ValueMap& properties) {
  return vector_index_payload(state.index, state.complete_filter_properties, has_label, properties);
}

StorageResult<std::vector<SearchFeedIndex>> search_flush_feed_rows(
    std::vector<SearchFeedIndex> states, const std::vector<FlushedNodeRow>& rows,
    std::shared_ptr<void> permit) {
  // One object is decoded into for every row to reuse its storage. At a tombstone it still holds
  // an earlier row's data, so the feeders read it only when row.record is set.
  NodeWriteRecord record;
  for (const FlushedNodeRow& row : rows) {
    if (row.record) {
      auto decoded = NodeWriteRecord::deserialize_into(*row.record, record);
      if (!decoded) return std::unexpected(StorageError(decoded.error()));
    }
    for (SearchFeedIndex& state : states) {
      TRY(std::visit(
          [&](auto& s) -> StorageResult<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, VectorFeedIndex>) {
              return feed_vector(s, row, record);
            } else {
              return feed_text(s, row, record);
            }
          },
          state));
    }
  }
  // Released here on success; on an error return the parameter's own destruction lets it go.
  permit.reset();
  return states;
}

}  // namespace tavrin
