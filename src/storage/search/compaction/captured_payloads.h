// What a compaction re-derives from the captured Nodes state: the vector
// payload a DeltaRun winner must carry, checked against the winner's
// fingerprint, and the order in which a base rebuild visits the captured
// Nodes SSTs. Membership is the flush's own (vector_index_payload), so a
// node the flush suppressed, such as an all-zero vector under cosine, is no
// member here either.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/node_view.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/vector/v6/builder.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace captured_msg {
inline constexpr std::string_view kCapturedNodesLabel = "<captured-nodes-snapshot>";
inline constexpr std::string_view kFingerprintDisagrees =
    "vector payload for NodeId {} fingerprints to {}, source winner requires {}";
inline constexpr std::string_view kNonCanonicalSuppression =
    "suppression for NodeId {} has a non-canonical fingerprint";
inline constexpr std::string_view kMembershipDisagrees =
    "vector membership for NodeId {} disagrees with its source winner";
}  // namespace captured_msg

// "0x" and the lower-case hexadecimal digits, without leading zeros.
std::string compaction_fingerprint_text(uint64_t fingerprint);

// The payload a live `winner` must carry, or none for a suppression the
// captured state confirms; `captured` is the node's record, null when it
// has none. Corrupted (captured_msg) when the captured state and the winner
// disagree (at kCapturedNodesLabel), or a suppression carries another
// fingerprint than the canonical one (at the version tables' label); the fingerprint routine's
// errors pass unchanged.
StorageResult<std::optional<VectorV6Payload>> reconcile_vector_winner(
    const VectorIndexDescriptor& index, std::span<const std::string> filter_properties,
    const SearchVersionRecord& winner, const NodeView* captured);

// The Nodes SSTs among `manifest_ssts`, ordered by min_key (unsigned bytes),
// equal keys kept in manifest order.
std::vector<SstDescriptor> captured_node_inputs(std::span<const SstDescriptor> manifest_ssts);

}  // namespace tavrin
