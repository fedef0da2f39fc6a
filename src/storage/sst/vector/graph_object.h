// Vector graph objects: a whole vector index in one read-only object (the
// system never writes them).
//
//   offset  size  field
//   0       8     magic "TAVRVG03" (5-element body) or "TAVRVG04" (6 elements)
//   8       rest  body; its encoding must use every remaining byte
//
// Body, in order (little-endian; counts and lengths u64):
//   1 dimension        u32
//   2 metric           text: "cosine", "dot", "dot-mips", "euclidean"
//   3 node_ids         count n, n x 16-byte NodeId in ordinal order
//   4 storage          u32 tag; 0 F32: count, per vector (count, f32...);
//                      1 Int8: rows (count, per row (count, i8...)),
//                      scales (count, f32...)
//   5 adjacency        count, per list (count, u32...); then entry u32
//   6 filter_postings  (v4 only) count, per property: name text, count,
//                      per value: key text, posting (u32 tag; 0 Sparse:
//                      count, u32 ordinals; 1 Dense: count, u64 words)
//
// decode_vector_graph_body validates everything the searches rely on:
// n < 2^32 unique NodeIds, one finite vector/row of the dimension per node,
// entry < n (or 0 when empty), adjacency without self-loops, duplicates or
// out-of-range neighbours, postings inside the corpus.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "core/vector_metric.h"
#include "storage/ann/beam_search.h"
#include "storage/ann/space.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kVectorGraphMagicV3 = "TAVRVG03";
inline constexpr std::string_view kVectorGraphMagicV4 = "TAVRVG04";

// Messages of the graph decoder (all reported as Invariant).
inline constexpr std::string_view kVgTooShort = "vector graph body too short for magic";
inline constexpr std::string_view kVgMagicMismatch = "vector graph magic mismatch: {}";
inline constexpr std::string_view kVgDecodeFailed = "vector graph decode failed: {}";
inline constexpr std::string_view kVgLegacyDecodeFailed = "legacy vector graph decode failed: {}";
inline constexpr std::string_view kVgUnknownMetric = "vector graph unknown metric: {}";
inline constexpr std::string_view kVgLengthMismatch = "vector graph body length mismatch";
inline constexpr std::string_view kVgOrdinalSpace = "vector graph exceeds the u32 ordinal space";
inline constexpr std::string_view kVgEmptyEntry = "empty vector graph has a non-zero entry point";
inline constexpr std::string_view kVgEntryRange = "vector graph entry out of range";
inline constexpr std::string_view kVgF32Dimension =
    "vector graph f32 vector {} has dimension {} (expected {})";
inline constexpr std::string_view kVgF32Component =
    "vector graph f32 vector {} has a non-finite component";
inline constexpr std::string_view kVgF32Norm = "vector graph f32 vector {} has a non-finite norm";
inline constexpr std::string_view kVgInt8Metric =
    "vector graph int8 storage requires the cosine metric";
inline constexpr std::string_view kVgInt8Scales = "vector graph int8 codes/scales mismatch";
inline constexpr std::string_view kVgInt8Dimension =
    "vector graph int8 code {} has dimension {} (expected {})";
inline constexpr std::string_view kVgInt8Scale = "vector graph int8 code {} has an invalid scale";
inline constexpr std::string_view kVgInt8ZeroScale =
    "vector graph int8 code {} has non-zero components at zero scale";
inline constexpr std::string_view kVgInt8Norm = "vector graph int8 code {} has a non-finite norm";
inline constexpr std::string_view kVgDuplicateIds = "vector graph contains duplicate node ids";
inline constexpr std::string_view kVgAdjExceeds = "vector graph adjacency {} exceeds the corpus";
inline constexpr std::string_view kVgAdjRange =
    "vector graph adjacency {} has an out-of-range neighbor";
inline constexpr std::string_view kVgAdjSelfLoop = "vector graph adjacency {} contains a self-loop";
inline constexpr std::string_view kVgAdjDuplicate =
    "vector graph adjacency {} contains a duplicate neighbor";
inline constexpr std::string_view kVgDenseExceeds =
    "vector graph dense filter posting exceeds corpus";
inline constexpr std::string_view kVgDenseBits =
    "vector graph dense filter posting has out-of-range bits";
inline constexpr std::string_view kVgSparseInvalid =
    "vector graph sparse filter posting is invalid";

// The rows under one filter value key: strictly ascending ordinals
// (Sparse) or bitmap words, bit b of word w = ordinal 64w + b (Dense).
struct GraphFilterPosting {
  bool dense = false;
  std::vector<uint32_t> ordinals;  // Sparse
  std::vector<uint64_t> words;     // Dense
};

// property -> value key ("b:0", "b:1", "s:<text>") -> posting.
using GraphFilterPostings = std::map<std::string, std::map<std::string, GraphFilterPosting>>;

// A decoded, validated graph; immutable and shared by concurrent searches.
struct LoadedVectorGraph {
  std::string metric_text;
  std::vector<NodeId> node_ids;
  ann::Adjacency adjacency;
  uint32_t entry = 0;
  ann::NavigationSpace space;
  GraphFilterPostings filter_postings;
  uint32_t dimension = 0;
  // 1 for "dot-mips": the searches append 0.0 to every navigation query.
  uint8_t augmented = 0;
  VectorMetric metric = VectorMetric::Cosine;

  uint32_t size() const { return static_cast<uint32_t>(node_ids.size()); }
};

// Decodes and validates a whole graph object (magic included).
StorageResult<LoadedVectorGraph> decode_vector_graph_body(ByteView object);

}  // namespace tavrin
