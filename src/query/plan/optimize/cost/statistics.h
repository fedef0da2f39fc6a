// Planner statistics: the one summary of stored data the planner reads,
// gathered from a manifest (never from the store, the memtable or a staged
// batch). Node counts per label, per-property null counts, extremes and
// distinct-value estimates, edge counts and average and maximum degrees per
// edge type, and copies of the declared property and vector indexes.
//
// The record is a pure function of the manifest, so StatisticsCache keeps the
// last one built per manifest version: planning a query against an unchanged
// manifest costs a lookup instead of a pass over every SST descriptor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_view.h"
#include "storage/sst/predicates.h"

namespace tavrin {

struct PropertyStatistics {
  std::optional<uint64_t> distinct_count;  // non-null values; absent when unknown
  std::optional<PredicateScalar> min;
  std::optional<PredicateScalar> max;
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;
  bool unique = false;   // declared unique for the label
  bool indexed = false;  // declared with an equality index for the label
  bool operator==(const PropertyStatistics&) const = default;
};

struct LabelStatistics {
  std::string name;
  uint64_t node_count = 0;
  std::map<std::string, PropertyStatistics, std::less<>> properties;
  bool operator==(const LabelStatistics&) const = default;
};

struct EdgeTypeStatistics {
  std::string name;
  std::optional<std::string> src_label;  // as declared; absent when undeclared
  std::optional<std::string> dst_label;
  uint64_t edge_count = 0;
  double avg_out_degree = 0.0;
  uint64_t max_out_degree = 0;
  double avg_in_degree = 0.0;
  uint64_t max_in_degree = 0;
  bool operator==(const EdgeTypeStatistics&) const = default;
};

struct PlannerStatistics {
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<IndexDef> indexes;
  std::map<std::string, LabelStatistics, std::less<>> labels;
  std::map<std::string, EdgeTypeStatistics, std::less<>> edge_types;
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  bool operator==(const PlannerStatistics&) const = default;
};

// Builds the statistics of `manifest`. Never fails: a label id outside the
// dictionary is skipped, a missing, damaged or differently precise sketch
// makes that distinct count unknown, counts saturate and never wrap.
PlannerStatistics collect_planner_statistics(const Manifest& manifest);

// The minimum and maximum of two scalars as the statistics merge them: only
// values of one kind are ordered; for a pair of differing kinds the minimum
// takes the incoming value and the maximum keeps the current one.
std::optional<PredicateScalar> merge_min_scalar(std::optional<PredicateScalar> current,
                                                const std::optional<PredicateScalar>& incoming);
std::optional<PredicateScalar> merge_max_scalar(std::optional<PredicateScalar> current,
                                                const std::optional<PredicateScalar>& incoming);

// Statistics of the manifest version a view holds, built once per version.
// Thread-safe; the returned record is immutable and outlives the cache entry.
class StatisticsCache {
 public:
  std::shared_ptr<const PlannerStatistics> get(const ManifestView& view);
  // Builds afresh when `manifest` is not the one cached under `pointer`.
  std::shared_ptr<const PlannerStatistics> get(const ManifestPointer& pointer,
                                               const Manifest& manifest);

 private:
  std::mutex mu_;
  std::optional<ManifestPointer> key_;
  std::shared_ptr<const PlannerStatistics> value_;
};

}  // namespace tavrin
