/*
 * Condenses a manifest into the PlannerStatistics record and caches the latest one.
 * collect_planner_statistics first seeds labels and edge types from the schema, then folds in
 * every SST descriptor, and last derives the values that need complete totals: average degrees,
 * non-null counts and distinct counts. The small merge helpers create entries on demand and
 * combine the extremes and sketches of many SSTs into one value per property. StatisticsCache
 * returns the stored record while the manifest pointer stays equal and otherwise runs the whole
 * collection again.
 */
#include "query/plan/optimize/cost/statistics.h"

#include <cstring>
#include <utility>

#include "storage/sst/hll.h"

namespace tavrin {
namespace {

// Tests against the room left above b, because a + b itself could wrap before being compared.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Strictly less, only between values of one kind; floats by IEEE less-than.
bool scalar_less(const PredicateScalar& a, const PredicateScalar& b) {
  // The variant index identifies the kind. Mixed kinds are not less in either direction, and the
  // merge functions below rely on that to settle such pairs. The check also ensures that each
  // std::get on `b` matches the kind of `a`.
  if (a.value.index() != b.value.index()) return false;
  switch (a.kind()) {
    case PredicateScalarKind::Bool:
      return !std::get<0>(a.value) && std::get<0>(b.value);
    case PredicateScalarKind::Int32:
      return std::get<1>(a.value) < std::get<1>(b.value);
    case PredicateScalarKind::Int64:
      return std::get<2>(a.value) < std::get<2>(b.value);
    case PredicateScalarKind::Float32:
      return std::get<3>(a.value) < std::get<3>(b.value);
    case PredicateScalarKind::Float64:
      return std::get<4>(a.value) < std::get<4>(b.value);
    case PredicateScalarKind::Utf8:
      return std::get<5>(a.value) < std::get<5>(b.value);
    case PredicateScalarKind::LargeUtf8:
      return std::get<6>(a.value) < std::get<6>(b.value);
    case PredicateScalarKind::Binary:
      return std::get<7>(a.value) < std::get<7>(b.value);
    case PredicateScalarKind::Date32:
      return std::get<8>(a.value) < std::get<8>(b.value);
    case PredicateScalarKind::TimestampMicros:
      return std::get<9>(a.value) < std::get<9>(b.value);
  }
  return false;
}

std::optional<PredicateScalar> to_predicate_scalar(const std::optional<StatScalar>& s) {
  if (!s) return std::nullopt;
  return PredicateScalar{s->value};
}

// Folds one SST's figures into the running entry. It leaves the unique and indexed flags alone,
// since those come from the schema.
void merge_stat(PropertyStatistics& p, uint64_t null_count, const std::optional<StatScalar>& min,
                const std::optional<StatScalar>& max) {
  p.null_count = sat_add(p.null_count, null_count);
  p.min = merge_min_scalar(std::move(p.min), to_predicate_scalar(min));
  p.max = merge_max_scalar(std::move(p.max), to_predicate_scalar(max));
}

// A missing sketch is passed on as an empty view rather than skipped. The values of that SST are
// then uncounted, so the property's merged distinct count has to become unknown instead of too
// low.
void fold_sketch(PropertyHllMap& sketches, const std::string& label, const std::string& property,
                 const std::optional<std::vector<uint8_t>>& bytes) {
  std::optional<ByteView> view;
  if (bytes) view = ByteView(bytes->data(), bytes->size());
  merge_property_hll(sketches, {label, property}, view);
}

// Creates the entry on first use, so labels found only in SSTs are counted as well. The reference
// stays valid while further labels are added, because std::map does not move its elements.
LabelStatistics& label_entry(PlannerStatistics& s, const std::string& name) {
  auto it = s.labels.find(name);
  if (it == s.labels.end()) it = s.labels.emplace(name, LabelStatistics{name, 0, {}}).first;
  return it->second;
}

EdgeTypeStatistics& edge_entry(PlannerStatistics& s, const std::string& name) {
  auto it = s.edge_types.find(name);
  if (it == s.edge_types.end()) {
    EdgeTypeStatistics e;
    e.name = name;
    it = s.edge_types.emplace(name, std::move(e)).first;
  }
  return it->second;
}

}  // namespace

// An absent side yields the other one. Current survives only if strictly less, so a tie returns
// the incoming value.
std::optional<PredicateScalar> merge_min_scalar(std::optional<PredicateScalar> current,
                                                const std::optional<PredicateScalar>& incoming) {
  if (!current) return incoming;
  if (!incoming) return current;
  if (scalar_less(*current, *incoming)) return current;
  return incoming;
}

std::optional<PredicateScalar> merge_max_scalar(std::optional<PredicateScalar> current,
                                                const std::optional<PredicateScalar>& incoming) {
  if (!current) return incoming;
  if (!incoming) return current;
  if (scalar_less(*current, *incoming)) return incoming;
  return current;
}

PlannerStatistics collect_planner_statistics(const Manifest& manifest) {
  PlannerStatistics s;
  const Schema& schema = manifest.schema;
  // Declared labels and properties get entries even when no SST mentions them, so the planner sees
  // a count of zero and the declared flags rather than an unknown name.
  for (const auto& [name, def] : schema.labels) {
    LabelStatistics& l = label_entry(s, name);
    for (const auto& p : def.properties) {
      PropertyStatistics ps;
      ps.unique = p.unique;
      ps.indexed = p.indexed;
      l.properties.emplace(p.name, std::move(ps));
    }
  }
  for (const auto& [name, def] : schema.edge_types) {
    EdgeTypeStatistics& e = edge_entry(s, name);
    e.src_label = def.src_label;
    e.dst_label = def.dst_label;
  }

  // Totals gathered over all SSTs. Sums and key counts are kept apart per direction because
  // averages cannot be averaged: 10 edges on 1 key and 10 on 9 keys make 20 / 10 = 2, not the mean
  // of 10 and 1.1.
  PropertyHllMap sketches;
  std::map<std::string, uint64_t> out_sum, out_keys, in_sum, in_keys;
  const auto& dict = manifest.label_dict.names();
  for (const SstDescriptor& d : manifest.ssts) {
    switch (d.kind) {
      case SstKind::Nodes: {
        uint64_t live = d.row_count;
        // Tombstones are rows that mark deletions, so 100 rows with 30 tombstones leave 70. The
        // comparison keeps the unsigned subtraction from wrapping when there are as many
        // tombstones as rows or more.
        if (const auto* n = std::get_if<NodesSstStats>(&d.kind_specific))
          live = d.row_count > n->tombstone_count ? d.row_count - n->tombstone_count : 0;
        s.total_nodes = sat_add(s.total_nodes, live);
        // A label index splits the SST's nodes by label through dictionary ids. Without one, all
        // live rows are credited to the label named by the SST's scope.
        if (d.label_index && !d.label_index->per_label_counts.empty()) {
          for (const auto& [id, count] : d.label_index->per_label_counts) {
            if (id >= dict.size()) continue;
            LabelStatistics& l = label_entry(s, dict[id]);
            l.node_count = sat_add(l.node_count, count);
          }
        } else {
          LabelStatistics& l = label_entry(s, d.scope);
          l.node_count = sat_add(l.node_count, live);
        }
        for (const auto& st : d.per_label_property_stats) {
          if (st.label_id >= dict.size()) continue;
          const std::string& label = dict[st.label_id];
          merge_stat(label_entry(s, label).properties[st.property], st.null_count, st.min, st.max);
          fold_sketch(sketches, label, st.property, st.ndv_estimate);
        }
        if (!d.property_stats.empty()) {
          LabelStatistics& l = label_entry(s, d.scope);
          for (const auto& st : d.property_stats) {
            std::string name = st.name;
            // These statistics carry column names, where a property has the prefix "prop_". It is
            // removed so that prop_age merges into the same entry as the declared property age.
            if (name.size() >= 5 && name.compare(0, 5, "prop_") == 0) name.erase(0, 5);
            merge_stat(l.properties[name], st.null_count, st.min, st.max);
            fold_sketch(sketches, d.scope, name, st.ndv_estimate);
          }
        }
        break;
      }
      case SstKind::EdgesFwd:
      case SstKind::EdgesInv: {
        uint64_t live = d.row_count, keys = 0, max_degree = 0, sum_degree = 0;
        if (const auto* e = std::get_if<EdgesSstStats>(&d.kind_specific)) {
          live = d.row_count > e->tombstone_count ? d.row_count - e->tombstone_count : 0;
          keys = e->key_count;
          max_degree = e->degree_histogram.max_degree;
          sum_degree = e->degree_histogram.sum_degree;
        }
        EdgeTypeStatistics& t = edge_entry(s, d.scope);
        // Only forward SSTs add to edge_count and total_edges, so an edge stored in both
        // directions is counted once. Inverse SSTs supply just the in-degrees.
        if (d.kind == SstKind::EdgesFwd) {
          t.edge_count = sat_add(t.edge_count, live);
          if (auto it = schema.edge_types.find(d.scope); it != schema.edge_types.end()) {
            t.src_label = it->second.src_label;
            t.dst_label = it->second.dst_label;
          }
          // The maximum is the largest degree recorded by any single SST; degrees of one key in
          // different SSTs are not added up.
          if (t.max_out_degree < max_degree) t.max_out_degree = max_degree;
          out_sum[d.scope] += sum_degree;
          out_keys[d.scope] += keys;
          s.total_edges = sat_add(s.total_edges, live);
        } else {
          if (t.max_in_degree < max_degree) t.max_in_degree = max_degree;
          in_sum[d.scope] += sum_degree;
          in_keys[d.scope] += keys;
        }
        break;
      }
      case SstKind::VectorGraph:
      case SstKind::TextIndex:
        break;
    }
  }
  // A type with no recorded keys keeps its average of 0.0 rather than dividing by zero.
  for (const auto& [type, sum] : out_sum)
    if (uint64_t k = out_keys[type]; k != 0)
      edge_entry(s, type).avg_out_degree = static_cast<double>(sum) / static_cast<double>(k);
  for (const auto& [type, sum] : in_sum)
    if (uint64_t k = in_keys[type]; k != 0)
      edge_entry(s, type).avg_in_degree = static_cast<double>(sum) / static_cast<double>(k);
  // Has to follow the SST loop, since node and null counts are complete only then. 100 nodes with
  // 15 nulls give 85. A property without SST statistics has no nulls recorded and so counts as
  // present on every node.
  for (auto& [name, l] : s.labels)
    for (auto& [key, p] : l.properties)
      p.non_null_count = l.node_count > p.null_count ? l.node_count - p.null_count : 0;
  // Sketches are estimated only after merging, so a value present in several SSTs counts once,
  // which adding up per-SST estimates would not achieve. An empty sketch leaves distinct_count
  // absent, and the selectivity code then uses its defaults.
  for (const auto& [pair, sketch] : sketches) {
    if (!sketch) continue;
    auto l = s.labels.find(pair.first);
    if (l == s.labels.end()) continue;
    auto p = l->second.properties.find(pair.second);
    if (p == l->second.properties.end()) continue;
    p->second.distinct_count = sketch->estimate();
  }
  s.indexes = schema.indexes;
  s.vector_indexes = manifest.vector_indexes;
  return s;
}

std::shared_ptr<const PlannerStatistics> StatisticsCache::get(const ManifestView& view) {
  return get(view.pointer(), view.manifest());
}

// `pointer` must identify `manifest`: on a hit the manifest is not looked at, and the record
// stored under an equal pointer is returned.
std::shared_ptr<const PlannerStatistics> StatisticsCache::get(const ManifestPointer& pointer,
                                                              const Manifest& manifest) {
  {
    std::lock_guard lock(mu_);
    if (key_ && *key_ == pointer && value_) return value_;
  }
  // Built outside the lock: two threads missing at once both build the same
  // record, and either copy is correct.
  auto built = std::make_shared<const PlannerStatistics>(collect_planner_statistics(manifest));
  // The last builder to finish replaces the single entry, even if its manifest is the older one.
  // That costs at most another build, because each caller receives the record it built itself.
  std::lock_guard lock(mu_);
  key_ = pointer;
  value_ = built;
  return built;
}

}  // namespace tavrin
