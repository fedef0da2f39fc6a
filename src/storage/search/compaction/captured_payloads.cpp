/*
 * Checks vector winners against the captured node records and selects the Nodes descriptors in key
 * order. reconcile_vector_winner rebuilds the payload from the record, then compares membership
 * and fingerprint with the winner, so a disagreement surfaces as a corruption error and not as a
 * wrong row. compaction_fingerprint_text renders the fingerprints for those errors.
 */
#include "storage/search/compaction/captured_payloads.h"

#include <algorithm>

#include "core/text_format.h"
#include "storage/search/compaction/source_merge.h"
#include "storage/search/flush/flush_feed.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"

namespace tavrin {

namespace {

namespace m = captured_msg;

StorageError fault(std::string_view label, std::string detail) {
  return StorageError::corrupted(std::string(label), std::move(detail));
}

}  // namespace

std::string compaction_fingerprint_text(uint64_t fingerprint) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Digits come out lowest first: 0x1a3 pushes 3, a, 1 and is reversed below. The body runs once
  // even for zero, which gives 0x0.
  do {
    digits.push_back(kHex[fingerprint & 0xF]);
    fingerprint >>= 4;
  } while (fingerprint != 0);
  std::reverse(digits.begin(), digits.end());
  return "0x" + digits;
}

StorageResult<std::optional<VectorV6Payload>> reconcile_vector_winner(
    const VectorIndexDescriptor& index, std::span<const std::string> filter_properties,
    const SearchVersionRecord& winner, const NodeView* captured) {
  std::optional<VectorV6Payload> payload;
  // A missing record leaves `payload` empty, just like a record that is no member of the index.
  if (captured) {
    const bool has_label = std::find(captured->labels.begin(), captured->labels.end(),
                                     index.label) != captured->labels.end();
    payload = vector_index_payload(index, filter_properties, has_label, captured->properties);
  }
  const std::string node = compaction_node_id_text(winner.node_id);
  const bool live = winner.operation.is_live();
  if (live && payload) {
    TRY_ASSIGN(const uint64_t fp, vector_payload_fingerprint(*payload));
    if (fp != winner.payload_fingerprint) {
      return std::unexpected(fault(
          m::kCapturedNodesLabel, fill(m::kFingerprintDisagrees,
                                       {node, compaction_fingerprint_text(fp),
                                        compaction_fingerprint_text(winner.payload_fingerprint)})));
    }
    return payload;
  }
  if (!live && !payload) {
    if (winner.payload_fingerprint != kCanonicalSuppressionFingerprint) {
      return std::unexpected(
          fault(delta_run_msg::kVersionTablesLabel, fill(m::kNonCanonicalSuppression, {node})));
    }
    return std::optional<VectorV6Payload>();
  }
  // Only the mixed cases get here: a live winner whose node yields no payload, or a suppression
  // whose node still yields one.
  return std::unexpected(fault(m::kCapturedNodesLabel, fill(m::kMembershipDisagrees, {node})));
}

std::vector<SstDescriptor> captured_node_inputs(std::span<const SstDescriptor> manifest_ssts) {
  std::vector<SstDescriptor> out;
  for (const SstDescriptor& d : manifest_ssts) {
    if (d.kind == SstKind::Nodes) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const SstDescriptor& a, const SstDescriptor& b) {
    return a.min_key < b.min_key;
  });
  return out;
}

}  // namespace tavrin
