/*
 * Answers a one-hop existence test by set lookup in place of running its plan. edge_probe_shape
 * accepts or refuses the plan, and an EdgeProbe built from the shape takes rows through joined,
 * which reads storage only for sources it has not kept. A source's number in sources_ is its index
 * in partners_, so both must grow together.
 */
#include "query/exec/edge_probe.h"

#include <algorithm>

#include "core/env_switch.h"
#include "query/exec/expand.h"

namespace tavrin {

namespace {

bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (std::find(have.begin(), have.end(), l) == have.end()) return false;
  }
  return true;
}

ForcibleSwitch edge_probe_switch{kEnvEdgeProbe};

bool binds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool edge_probe_enabled() { return edge_probe_switch.on(); }

void set_edge_probe_enabled(std::optional<bool> on) { edge_probe_switch.force(on); }

std::optional<EdgeProbeShape> edge_probe_shape(const LogicalPlan& subquery) {
  if (!subquery.is<ops::Expand>()) return std::nullopt;
  const auto& x = subquery.as<ops::Expand>();
  // An optional Expand yields a row even without a match, and a bound relationship, path or count
  // must reach the row, so a yes or no cannot stand for them.
  if (!x.target_bound || x.length || x.rel || x.path || x.optional || x.pattern_rels || x.degree ||
      x.shortest != ShortestPathMode::None || !x.input->is<ops::Argument>()) {
    return std::nullopt;
  }
  const auto& bindings = x.input->as<ops::Argument>().bindings;
  if (!binds(bindings, x.source) || !binds(bindings, x.target)) return std::nullopt;
  return EdgeProbeShape{x.source, x.target, x.target_labels, x.edge_types,
                        static_cast<uint8_t>(x.direction)};
}

QueryResult<void> EdgeProbe::resolve_types() {
  if (types_) return {};
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot_, shape_.edge_types));
  types_ = std::move(types);
  return {};
}

QueryResult<std::optional<bool>> EdgeProbe::joined(const Row& row) {
  using Answer = std::optional<bool>;
  auto src = row.find(shape_.source);
  auto dst = row.find(shape_.target);
  if (src == row.end() || dst == row.end()) return Answer();
  const RuntimeValue& s = src->second;
  const RuntimeValue& t = dst->second;
  if (!(s.is(RuntimeKind::Node) || s.is_null()) || !(t.is(RuntimeKind::Node) || t.is_null()))
    return Answer();
  // A null end (an OPTIONAL MATCH that found nothing) joins nothing.
  if (s.is_null() || t.is_null()) return Answer(false);
  // Labels come from the row's own node value, so a mismatch costs no read.
  if (!has_all_labels(t.as_node().labels, shape_.target_labels)) return Answer(false);
  TRY(resolve_types());
  const NodeId& source = s.as_node().id;
  const NodeId& target = t.as_node().id;
  const uint32_t n = sources_.find(source);
  if (n != NodeIdIndex::kAbsent) return Answer(partners_[n].find(target) != NodeIdIndex::kAbsent);
  // The cap is compared before a source is read, so the last set kept may pass it: with a cap of
  // 10 and 9 kept, a source of 50 partners is still kept, making 59, and later new sources take
  // the point read.
  if (kept_ >= cap_) {
    TRY_ASSIGN(auto edges,
               fetch_edge_points_for_types(snapshot_, source, target, *types_, shape_.dir, 0));
    return Answer(!edges.empty());
  }
  NodeIdIndex partners;
  for (const auto& type : *types_) {
    TRY_ASSIGN(auto ids, snapshot_.expand_partners(source, type, shape_.dir));
    for (const NodeId& id : ids) partners.insert(id);
  }
  // The table's slots: two per partner at most, about 24 bytes each.
  TRY(charge_.charge(64 + 48 * partners.size()));
  kept_ += partners.size();
  // Searched before the set is moved away. An empty set is kept too, so a source without partners
  // is not read again.
  const bool found = partners.find(target) != NodeIdIndex::kAbsent;
  sources_.insert(source);
  partners_.push_back(std::move(partners));
  return Answer(found);
}

}  // namespace tavrin
