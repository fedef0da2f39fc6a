// MERGE of one row: the pattern match (single nodes through the cheapest
// candidate path, relationships walked from the head of the first one),
// else CREATE of the whole pattern, then the ON MATCH or ON CREATE items;
// and the relationship batch that answers every row's endpoint probe with
// one read.
#include <algorithm>

#include "core/profile.h"
#include "core/text_format.h"
#include "query/exec/write_ops.h"
#include "storage/query_limits.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_point_lookup.h"

namespace tavrin {

namespace {

using NodeElement = CreateElement::Node;
using RelElement = CreateElement::Relationship;

}  // namespace

// Picks one candidate source, from narrow to broad: the id, a unique key, a string equality index,
// then the label or full scan. The loop at the end rechecks labels, id and pattern properties for
// whichever source was used, so a source may return too many nodes but must not leave out a match.
QueryResult<std::vector<NodeValue>> find_merge_node_matches(WriteContext& cx,
                                                            std::span<const std::string> labels,
                                                            const EvaluatedProperties& props,
                                                            const NodeOverlay* overlay) {
  std::vector<NodeValue> candidates;
  const std::string first_label = labels.empty() ? std::string() : labels[0];
  // An id in the pattern rules out the other sources. If the node with that id lacks a pattern
  // label or property, the result is empty, and the MERGE then goes on to create_node, which finds
  // the id taken and reports the conflict.
  if (props.id) {
    auto snapshot = cx.session.snapshot_with_staged();
    auto found = labels.empty() ? snapshot->lookup_node_by_id(*props.id)
                                : snapshot->lookup_node(first_label, *props.id);
    if (!found) return fail_storage(std::move(found).error());
    if (*found) candidates.push_back(NodeValue::from_view(**found));
  } else {
    ManifestView manifest = cx.session.manifest();
    const Schema& schema = manifest.manifest().schema;
    TRY_ASSIGN(auto holders, find_unique_key_holders(cx.session, schema, labels, props.stored));
    // An engaged answer with an empty set is still an answer: nobody holds the key, so nothing is
    // read and the pattern has no match. Only a disengaged answer, where no unique key could be
    // used, goes on to the index or the scan.
    if (holders) {
      std::vector<NodeId> fetch;
      for (const NodeId& id : holders->second) {
        // The overlay carries nodes as earlier rows of the batch left them, so a hit saves the
        // snapshot read for that id. Ids it does not know are collected and fetched together.
        if (overlay) {
          if (auto it = overlay->find(id); it != overlay->end()) {
            candidates.push_back(it->second);
            continue;
          }
        }
        fetch.push_back(id);
      }
      if (!fetch.empty()) {
        auto found = cx.session.snapshot_with_staged()->batch_lookup_nodes("", fetch);
        if (!found) return fail_storage(std::move(found).error());
        for (const NodeViewPtr& n : *found)
          if (n) candidates.push_back(NodeValue::from_view(*n));
      }
    } else {
      // An indexed, not unique property holding a string picks the
      // equality index; otherwise the label is scanned.
      std::optional<std::pair<std::string, std::string>> indexed;
      // The first usable property of the first label that has one is enough, because the remaining
      // properties are compared in the final loop.
      for (const std::string& label : labels) {
        auto def = schema.labels.find(label);
        if (def == schema.labels.end()) continue;
        for (const PropertyDef& p : def->second.properties) {
          if (!p.indexed || p.unique) continue;
          auto it = props.stored.find(p.name);
          // Numbers are left to the scan: properties_match takes 1 and 1.0 as equal, and this
          // branch would look up just the one stored form.
          if (it == props.stored.end() || it->second.kind() != ValueKind::Str) continue;
          indexed.emplace(label, p.name);
          break;
        }
        if (indexed) break;
      }
      auto snapshot = cx.session.snapshot_with_staged();
      StorageResult<std::vector<NodeView>> found =
          indexed
              ? snapshot->lookup_nodes_by_property(indexed->first, indexed->second,
                                                   props.stored.at(indexed->second))
              : snapshot->scan_label(labels.empty() ? std::optional<std::string_view>()
                                                    : std::optional<std::string_view>(first_label));
      if (!found) return fail_storage(std::move(found).error());
      for (const NodeView& n : *found) candidates.push_back(NodeValue::from_view(n));
    }
  }
  std::vector<NodeValue> out;
  // The first label at most has narrowed the candidates so far, so a pattern (:A:B) still needs B
  // tested here. Matches are moved out, which is fine because candidates is not read again.
  for (NodeValue& c : candidates) {
    bool labelled = true;
    for (const std::string& l : labels)
      labelled = labelled && std::find(c.labels.begin(), c.labels.end(), l) != c.labels.end();
    if (!labelled) continue;
    if (props.id && c.id != *props.id) continue;
    if (!properties_match(props.values, c.properties)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Every way the pattern exists for `row`; empty when it does not.
QueryResult<Rows> match_merge_pattern(const std::vector<CreateElement>& pattern, const Row& row,
                                      WriteContext& cx, const EvaluatedProperties* prepared,
                                      const NodeOverlay* overlay,
                                      const RelationshipMap* relationships) {
  if (pattern.empty()) return fail_runtime(std::string(kMergeEmpty));
  std::map<std::string, const NodeElement*> nodes;
  std::vector<const RelElement*> rels;
  const NodeElement* first_node = nullptr;
  // Splits the pattern into nodes by alias and relationships in pattern order. The pointers refer
  // into the pattern, which has to stay unchanged while they are used.
  for (const CreateElement& e : pattern) {
    if (e.tag() == CreateElement::Tag::Node) {
      const auto& n = std::get<NodeElement>(e.element);
      nodes[n.alias] = &n;
      if (!first_node) first_node = &n;
    } else {
      rels.push_back(&std::get<RelElement>(e.element));
    }
  }
  auto match_node = [&](const NodeElement& el,
                        const Row& r) -> QueryResult<std::vector<NodeValue>> {
    EvaluatedProperties props;
    // Prepared properties belong to the first node element alone, and the address comparison
    // identifies it. Other nodes have their own expressions evaluated here; execute_create follows
    // the same convention.
    if (prepared && &el == first_node) {
      props = *prepared;
    } else {
      TRY_ASSIGN(props, evaluate_node_pattern_properties(el.properties, el.spread, r, cx.params,
                                                         std::nullopt));
    }
    return find_merge_node_matches(cx, el.labels, props, overlay);
  };
  if (rels.empty()) {
    if (nodes.size() != 1) return fail_runtime(std::string(kMergeEmpty));
    const auto& [alias, el] = *nodes.begin();
    TRY_ASSIGN(std::vector<NodeValue> found, match_node(*el, row));
    Rows out;
    for (NodeValue& n : found)
      out.push_back(Row::with(row, alias, RuntimeValue::node(std::move(n))));
    return out;
  }
  const std::string& head = rels[0]->left;
  Rows current;
  // A head described by the pattern is searched for, and each node found starts its own partial
  // row. Otherwise the row must already bind the head to a node; a null or unbound head is an
  // error, not a missing match.
  if (auto it = nodes.find(head); it != nodes.end()) {
    TRY_ASSIGN(std::vector<NodeValue> found, match_node(*it->second, row));
    for (NodeValue& n : found)
      current.push_back(Row::with(row, head, RuntimeValue::node(std::move(n))));
    if (current.empty()) return current;
  } else if (auto b = row.find(head); b != row.end() && b->second.is(RuntimeKind::Node)) {
    current.push_back(row);
  } else {
    return fail_runtime(fill(kMergeHead, {head}));
  }
  // Matching stages nothing, so one snapshot stays current for all relationships of the pattern.
  auto snapshot = cx.session.snapshot_with_staged();
  // Walks the pattern one relationship at a time: current holds the partial matches so far and
  // next their extensions. Two heads with three fitting edges each give six rows. The tail bound
  // in one step can be the left end of the next, as b is in (a)-[:R]->(b)-[:S]->(c).
  for (const RelElement* rel : rels) {
    const std::string& tail_var = rel->right;
    const NodeElement* tail_el = nullptr;
    std::optional<NodeValue> tail_bound;
    if (auto it = nodes.find(tail_var); it != nodes.end()) {
      tail_el = it->second;
    } else if (auto b = row.find(tail_var); b != row.end() && b->second.is(RuntimeKind::Node)) {
      tail_bound = b->second.as_node();
    } else {
      return fail_runtime(fill(kMergeTail, {tail_var}));
    }
    Rows next;
    for (const Row& r : current) {
      // Evaluated once per partial row, because an expression may use a variable that an earlier
      // step bound to a different node in each row. An _id on a relationship is refused with
      // kMergeRelId.
      TRY_ASSIGN(EvaluatedProperties rel_props,
                 evaluate_node_pattern_properties(rel->properties, rel->spread, r, cx.params,
                                                  kMergeRelId));
      EvaluatedProperties tail_props;
      if (tail_el) {
        TRY_ASSIGN(tail_props,
                   evaluate_node_pattern_properties(tail_el->properties, tail_el->spread, r,
                                                    cx.params, std::nullopt));
      }
      auto h = r.find(rel->left);
      if (h == r.end() || !h->second.is(RuntimeKind::Node)) continue;
      const NodeId head_id = h->second.as_node().id;
      if (rel->direction == Direction::Both) return fail_runtime(std::string(kMergeUndirected));
      const bool out_dir = rel->direction == Direction::Outgoing;
      auto bind = [&](const Row& base, const NodeValue& tail, const RelValue& value) {
        Row out = Row::with(base, tail_var, RuntimeValue::node(tail));
        if (rel->alias) out.insert_or_assign(*rel->alias, RuntimeValue::rel(value));
        next.push_back(std::move(out));
      };
      if (tail_bound) {
        // The stored direction follows the arrow, not the reading order: for (a)<-[:R]-(b) the
        // head is a, but src is b and dst is a.
        const NodeId src = out_dir ? head_id : tail_bound->id;
        const NodeId dst = out_dir ? tail_bound->id : head_id;
        std::optional<RelValue> candidate;
        bool known = false;
        // The map has three answers. A key with a value is an existing relationship, a key with
        // nullopt is known to be absent, and a missing key says nothing, so only that last case
        // reads the snapshot.
        if (relationships) {
          if (auto it = relationships->find(RelKey{rel->edge_type, src, dst});
              it != relationships->end()) {
            known = true;
            candidate = it->second;
          }
        }
        if (!known) {
          // Without an alias to bind and without properties to compare, existence is all that
          // matters, so the lookup is told to leave the properties out.
          const bool with_properties = rel->alias.has_value() || !rel_props.values.empty();
          TRY_ASSIGN(auto found,
                     edge_point_lookup(*snapshot, rel->edge_type, src, dst, with_properties));
          if (found)
            candidate = rel_value_from_edge(
                EdgeView{found->edge_type, found->src, found->dst, found->properties, 0});
        }
        if (!candidate) continue;
        if (!properties_match(rel_props.values, candidate->properties)) continue;
        bind(r, *tail_bound, *candidate);
        continue;
      }
      // With the tail still open, the head's edges of this type are walked in the arrow's
      // direction and the node at the far end of each is tested against the tail element. One
      // partial row can therefore grow into several.
      auto edges = edge_lookup_via_sst(*snapshot, rel->edge_type, head_id,
                                       out_dir ? EdgeDirection::Out : EdgeDirection::In);
      if (!edges) return fail_storage(std::move(edges).error());
      const std::string tail_label = tail_el->labels.empty() ? std::string() : tail_el->labels[0];
      for (const EdgeRow& e : *edges) {
        const NodeId neighbour = out_dir ? e.dst : e.src;
        auto found = snapshot->lookup_node(tail_label, neighbour);
        if (!found) return fail_storage(std::move(found).error());
        // The neighbour may not exist under the tail's first label. That edge is passed over and
        // the walk goes on.
        if (!*found) continue;
        NodeValue tail = NodeValue::from_view(**found);
        bool labelled = true;
        for (const std::string& l : tail_el->labels)
          labelled =
              labelled && std::find(tail.labels.begin(), tail.labels.end(), l) != tail.labels.end();
        if (!labelled) continue;
        if (tail_props.id && tail.id != *tail_props.id) continue;
        if (!properties_match(tail_props.values, tail.properties)) continue;
        RelValue value =
            rel_value_from_edge(EdgeView{e.edge_type, e.src, e.dst, e.properties, e.lsn});
        if (!properties_match(rel_props.values, value.properties)) continue;
        bind(r, tail, value);
      }
    }
    current = std::move(next);
    // One relationship without a match ends the search, even when the steps before it matched.
    // MERGE then creates the pattern's unbound parts afresh instead of reusing a partial match.
    if (current.empty()) return current;
  }
  return current;
}

// Brings the batch's maps up to date after a row has been written, so that later rows are matched
// against that write and not against what was read when the maps were built. Either map may be
// null, and without a key the relationship map is left alone.
QueryResult<void> refresh_merge_maps(const std::vector<CreateElement>& pattern, const Row& row,
                                     WriteContext& cx, const RelKey* key, NodeOverlay* overlay,
                                     RelationshipMap* relationships) {
  if (overlay) {
    for (const CreateElement& e : pattern) {
      if (e.tag() != CreateElement::Tag::Node) continue;
      auto it = row.find(std::get<NodeElement>(e.element).alias);
      if (it != row.end() && it->second.is(RuntimeKind::Node))
        overlay->insert_or_assign(it->second.as_node().id, it->second.as_node());
    }
  }
  if (relationships && key) {
    // Relationships are read back from the session, because an ON MATCH or ON CREATE item may have
    // changed the properties since the match. If nothing is staged for the key, the map's entry
    // still holds and stays as it is.
    auto staged = cx.session.staged_edge(key->edge_type, key->src, key->dst);
    if (!staged) return fail_storage(std::move(staged).error());
    if (staged->state == WriterSession::StagedState::Tombstone) {
      relationships->insert_or_assign(*key, std::nullopt);
    } else if (staged->state == WriterSession::StagedState::Upsert) {
      relationships->insert_or_assign(*key, RelValue{key->edge_type, key->src, key->dst,
                                                     stored_to_runtime_map(staged->properties)});
    }
  }
  return {};
}

}  // namespace

// Exactly one branch runs. Each match yields one output row after the ON MATCH items, so three
// matches give three rows; with no match the pattern is created and yields one row after the ON
// CREATE items.
QueryResult<Rows> execute_merge_row(const ops::Merge& merge, Row row, WriteContext& cx,
                                    const EvaluatedProperties* prepared, const RelKey* key,
                                    NodeOverlay* overlay, RelationshipMap* relationships) {
  TRY_ASSIGN(Rows matched,
             match_merge_pattern(merge.items, row, cx, prepared, overlay, relationships));
  Rows out;
  if (!matched.empty()) {
    for (Row& m : matched) {
      // The items run before the maps are refreshed, otherwise the overlay would keep the node as
      // it was before them. When two matches bind the same node, the second sees the first one's
      // changes, because execute_set_item reloads its target from the session.
      TRY_ASSIGN(m, execute_set_clause(merge.on_match, std::move(m), cx));
      TRY(refresh_merge_maps(merge.items, m, cx, key, overlay, relationships));
      out.push_back(std::move(m));
    }
    return out;
  }
  // The match only read the row, so it can be moved here. Passing prepared on keeps the first
  // node's expressions from being evaluated a second time.
  TRY_ASSIGN(Row created, execute_create(merge.items, std::move(row), cx, prepared));
  TRY_ASSIGN(created, execute_set_clause(merge.on_create, std::move(created), cx));
  TRY(refresh_merge_maps(merge.items, created, cx, key, overlay, relationships));
  out.push_back(std::move(created));
  return out;
}

// Returns one key per row, in row order, and a map with the state of each distinct key. A
// disengaged answer means that the batch does not apply, which is no error: it takes a single
// directed relationship, at least one row, and both endpoints bound to nodes in each row.
QueryResult<std::optional<std::pair<std::vector<RelKey>, RelationshipMap>>>
prepare_bound_relationship_merge_batch(const std::vector<CreateElement>& pattern, const Rows& rows,
                                       WriterSession& session) {
  using Answer = std::optional<std::pair<std::vector<RelKey>, RelationshipMap>>;
  ProfileSpan span("writer::prepare_bound_relationship_merge_batch");
  const RelElement* rel = nullptr;
  std::vector<std::string_view> node_vars;
  for (const CreateElement& e : pattern) {
    if (e.tag() == CreateElement::Tag::Node) {
      node_vars.push_back(std::get<NodeElement>(e.element).alias);
    } else {
      if (rel) return Answer();
      rel = &std::get<RelElement>(e.element);
    }
  }
  if (!rel || rel->direction == Direction::Both) return Answer();
  // An endpoint that the pattern itself describes has to be searched for or created per row, so
  // there is no fixed pair to probe in advance.
  for (std::string_view v : node_vars)
    if (v == rel->left || v == rel->right) return Answer();
  if (rows.empty()) return Answer();
  std::vector<RelKey> keys;
  std::vector<EdgePointPair> pairs;
  keys.reserve(rows.size());
  pairs.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 1024 == 0) TRY(check_query_interrupt());
    auto h = rows[i].find(rel->left);
    auto t = rows[i].find(rel->right);
    // A single unsuitable row turns down the whole batch. This happens before the read, so no
    // lookup is wasted on a partial batch.
    if (h == rows[i].end() || t == rows[i].end() || !h->second.is(RuntimeKind::Node) ||
        !t->second.is(RuntimeKind::Node))
      return Answer();
    const NodeId head = h->second.as_node().id, tail = t->second.as_node().id;
    const bool out_dir = rel->direction == Direction::Outgoing;
    // The ends are oriented exactly as match_merge_pattern does it, or its search in the map would
    // miss. An incoming relationship with head 1 and tail 2 gives src 2 and dst 1.
    RelKey key{rel->edge_type, out_dir ? head : tail, out_dir ? tail : head};
    pairs.push_back(EdgePointPair{key.src, key.dst});
    keys.push_back(std::move(key));
  }
  auto snapshot = session.snapshot_with_staged();
  auto found = batch_edge_point_lookup(*snapshot, rel->edge_type, pairs, true);
  if (!found) return fail_storage(std::move(found).error());
  // Answers are assigned to keys by position. With a different count, the loop below could read
  // past the end or attach an edge to the wrong key.
  if (found->size() != pairs.size()) {
    return fail_runtime(
        fill(kRelBatchCount, {dec(uint64_t{found->size()}), dec(uint64_t{pairs.size()})}));
  }
  RelationshipMap map;
  // Rows that share a pair write the same key again with an answer from the same snapshot, so the
  // map may end up smaller than the list of keys.
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& f = (*found)[i];
    if (f) {
      map.insert_or_assign(keys[i], rel_value_from_edge(EdgeView{f->edge_type, f->src, f->dst,
                                                                 f->properties, f->lsn}));
    } else {
      // Absence is recorded explicitly. If the key were left out, match_merge_pattern would treat
      // it as unknown and issue its own lookup for that row.
      map.insert_or_assign(keys[i], std::nullopt);
    }
  }
  return Answer(std::pair(std::move(keys), std::move(map)));
}

}  // namespace tavrin
