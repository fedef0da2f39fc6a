#include "storage/search/flush/flush_feed.h"

#include <algorithm>
#include <cmath>

#include "core/binary.h"
#include "core/write_record.h"

namespace tavrin {

namespace {

void feed_side(Xxh3Hasher& h, const std::optional<uint64_t>& fingerprint) {
  std::string b;
  BinaryWriter w(b);
  if (fingerprint) {
    w.u8(1);
    w.u64(*fingerprint);
  } else {
    w.u8(0);
  }
  h.update(ByteView(b));
}

StorageResult<std::optional<uint64_t>> fingerprint_of(const std::optional<VectorV6Payload>& p) {
  if (!p) return std::optional<uint64_t>();
  TRY_ASSIGN(uint64_t fp, vector_payload_fingerprint(*p));
  return std::optional<uint64_t>(fp);
}

}  // namespace

std::map<std::string, FilterValue> collect_native_filter_values(
    const ValueMap& properties, std::span<const std::string> filter_properties) {
  std::map<std::string, FilterValue> out;
  for (const std::string& name : filter_properties) {
    const auto p = properties.find(name);
    if (p == properties.end()) continue;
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
  if (index.metric == VectorMetric::Cosine && all_zero) return std::nullopt;
  payload.filters = collect_native_filter_values(properties, filter_properties);
  return payload;
}

std::optional<VectorV6Payload> extract_vector_payload(const VectorFeedIndex& state, bool has_label,
                                                      const ValueMap& properties) {
  return vector_index_payload(state.index, state.complete_filter_properties, has_label, properties);
}

StorageResult<std::vector<VectorFeedIndex>> search_flush_feed_rows(
    std::vector<VectorFeedIndex> states, const std::vector<FlushedNodeRow>& rows,
    std::shared_ptr<void> permit) {
  NodeWriteRecord record;
  for (const FlushedNodeRow& row : rows) {
    if (row.record) {
      auto decoded = NodeWriteRecord::deserialize_into(*row.record, record);
      if (!decoded) return std::unexpected(StorageError(decoded.error()));
    }
    std::string key;
    BinaryWriter kw(key);
    kw.bytes(ByteView(row.node_id.bytes().data(), 16));
    kw.u64(row.lsn);
    for (VectorFeedIndex& state : states) {
      std::optional<VectorV6Payload> before, after;
      if (row.previous) {
        const auto& labels = row.previous->labels;
        const bool had = std::find(labels.begin(), labels.end(), state.index.label) != labels.end();
        before = extract_vector_payload(state, had, row.previous->properties);
      }
      if (row.record) {
        // An index whose label has no id cannot be on any written node.
        const bool has = state.label_id && std::find(record.labels.begin(), record.labels.end(),
                                                     *state.label_id) != record.labels.end();
        after = extract_vector_payload(state, has, record.properties);
      }
      TRY_ASSIGN(auto before_fp, fingerprint_of(before));
      TRY_ASSIGN(auto after_fp, fingerprint_of(after));
      state.push_digest.update(ByteView(key));
      feed_side(state.push_digest, before_fp);
      feed_side(state.push_digest, after_fp);
      TRY(state.builder.push(before ? &*before : nullptr, after ? &*after : nullptr, row.node_id,
                             row.lsn));
    }
  }
  permit.reset();
  return states;
}

}  // namespace tavrin
