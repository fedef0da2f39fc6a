/*
 * Runs a logical plan while keeping rows in a compressed form: an arena of tuples, each holding a
 * few bindings and the index of its parent, plus a list of leaf indices with one entry per row. A
 * row is read by walking from its leaf up to the root, so rows that extend the same prefix share
 * it. FactorExecutor recurses over the plan and passes these arenas from operator to operator,
 * flattening them to plain rows for operators that need whole rows and handing what it does not
 * treat itself to the row executor. Operators append tuples and then replace the leaf list, so a
 * dropped row costs only its leaf entry. Growth of each arena is charged to the query's memory
 * budget, and long loops stop on interrupts and on the row cap. The sorted-list merges and
 * intersections serve the multiway join, which binds one variable at a time.
 */
#include "query/exec/factor.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "core/text_format.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/join_key.h"
#include "query/exec/node_id_index.h"
#include "query/exec/pattern_exists.h"
#include "query/exec/pushdown.h"
#include "query/exec/query_memory.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "storage/query_limits.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

// Wraps the error in std::unexpected, so that a plain `return runtime(...)` converts to a
// QueryResult of whatever type the calling function returns.
Unexpected runtime(std::string m) { return Unexpected(QueryError::runtime(std::move(m))); }
Unexpected from_storage(StorageError e) {
  return Unexpected(QueryError::from_storage(std::move(e)));
}

SharedName shared(std::string_view s) { return std::make_shared<const std::string>(s); }

}  // namespace

// One row without columns: the root tuple at index 0 and a leaf pointing at it. Crossing it with
// another result leaves that result's rows as they are, whereas an empty leaf list would wipe them
// out.
FactorizedResult FactorizedResult::unit() {
  FactorizedResult r;
  r.tuples.push_back(FactorTuple{});
  r.leaves.push_back(0);
  return r;
}

// Walks from tuple i up to the root. emplace keeps a name that is already there, so the binding
// nearest the leaf wins over an ancestor's binding of the same name, as in lookup. Variable-length
// expansion depends on this, since each hop binds the target name again.
Row FactorizedResult::materialize(const std::vector<FactorTuple>& tuples, uint32_t i) {
  Row row;
  std::optional<uint32_t> at = i;
  while (at) {
    const FactorTuple& t = tuples[*at];
    for (const auto& b : t.bindings) row.emplace(*b.name, b.value);
    at = t.parent;
  }
  return row;
}

// Adds a tuple and returns its index without making it a row: the caller decides whether the index
// goes into a leaf list. Tuples refer to each other by index because push_back may move the
// vector's storage, so no reference to an element of `tuples` may be kept across this call.
uint32_t FactorizedResult::append(std::vector<FactorBinding> bindings,
                                  std::optional<uint32_t> parent) {
  tuples.push_back(FactorTuple{std::move(bindings), parent});
  return static_cast<uint32_t>(tuples.size() - 1);
}

// Gives the value of one name without building the row, or nullptr when no tuple on the chain
// binds it. A name bound to null gives a pointer to a null value instead, and callers treat the
// two cases differently.
const RuntimeValue* FactorizedResult::lookup(uint32_t i, std::string_view name) const {
  std::optional<uint32_t> at = i;
  while (at) {
    const FactorTuple& t = tuples[*at];
    for (const auto& b : t.bindings) {
      if (*b.name == name) return &b.value;
    }
    at = t.parent;
  }
  return nullptr;
}

// Charges what was added since the last call. Growth remembers how many leaves and tuples are
// already counted, so repeated calls do not pay twice. When a filter shrinks 1000 charged leaves
// to 200, for instance, 800 * 4 = 3200 bytes are given back. The interrupt is tested before the
// budget.
QueryResult<void> FactorizedResult::charge_growth() {
  if (!growth_) growth_ = std::make_unique<Growth>();
  Growth& g = *growth_;
  // A replaced leaf list may be shorter: its bytes go back.
  if (leaves.size() < g.leaves) {
    g.charge.give_back((g.leaves - leaves.size()) * sizeof(uint32_t));
  } else {
    g.charge.add((leaves.size() - g.leaves) * sizeof(uint32_t));
  }
  g.leaves = leaves.size();
  uint64_t bytes = 0;
  // Starts at the first tuple not yet counted. Counted tuples are not measured again, so a value
  // changed in place after its charge would go unnoticed. The min keeps the start inside the
  // vector should it ever be shorter than the remembered count.
  for (size_t i = std::min(g.tuples, tuples.size()); i < tuples.size(); ++i) {
    bytes += sizeof(FactorTuple);
    for (const auto& b : tuples[i].bindings)
      bytes += sizeof(FactorBinding) - sizeof(RuntimeValue) + approximate_value_bytes(b.value);
  }
  g.tuples = tuples.size();
  g.charge.add(bytes);
  TRY(check_query_interrupt());
  return g.charge.check();
}

namespace factor {

// Builds one full row per leaf entry in leaf order, so an index listed twice gives two equal rows.
// Shared prefixes are copied into each row, which can make the result far larger than the arena.
// Neither the budget nor interrupts are looked at here.
Rows flatten(const FactorizedResult& result) {
  Rows rows;
  rows.reserve(result.leaves.size());
  for (uint32_t leaf : result.leaves)
    rows.push_back(FactorizedResult::materialize(result.tuples, leaf));
  return rows;
}

// The same rows as flatten, with each one noted against the budget as soon as it is built, so that
// expanding a small arena into many wide rows stops early instead of after the fact.
QueryResult<Rows> flatten_within_budget(const FactorizedResult& result) {
  Rows rows;
  rows.reserve(result.leaves.size());
  RowsGrowth growth;
  for (uint32_t leaf : result.leaves) {
    rows.push_back(FactorizedResult::materialize(result.tuples, leaf));
    TRY(growth.note(rows));
  }
  return rows;
}

// Returns complete rows rather than a list of names, at the full cost of flattening the result.
QueryResult<Rows> output_column_names(const FactorizedResult& result) {
  return flatten_within_budget(result);
}

// Puts each row into a tuple of its own below an empty root, so nothing is shared between rows.
// Three rows give tuples 0 to 3 and the leaves 1, 2, 3, which is why one tuple more than the row
// count is reserved. Without rows only the root remains and the leaf list is empty.
FactorizedResult from_rows(Rows rows) {
  FactorizedResult r;
  r.tuples.reserve(rows.size() + 1);
  r.tuples.push_back(FactorTuple{});
  r.leaves.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<FactorBinding> b;
    b.reserve(row.size());
    for (auto& [k, v] : row) b.push_back(FactorBinding{std::move(v), shared(k)});
    r.leaves.push_back(r.append(std::move(b), 0));
  }
  return r;
}

// Extends the left arena by one tuple per pair, in the order of the left rows and, within each, of
// the right ones. Left leaves {1, 2} and right leaves {1, 2, 3} give six tuples, three below each
// left leaf. The left prefix stays shared, while the right row's bindings are copied into each
// pair. If either side has no rows the result has none.
QueryResult<FactorizedResult> cross_product(FactorizedResult left, FactorizedResult right) {
  if (left.leaves.empty() || right.leaves.empty()) {
    left.leaves.clear();
    return left;
  }
  uint64_t n;
  // A product that overflows is set to the largest count, so the cap judges a huge number and not
  // the small one left after wrapping. The byte count below is treated the same way.
  if (__builtin_mul_overflow(uint64_t{left.leaves.size()}, uint64_t{right.leaves.size()}, &n))
    n = UINT64_MAX;
  TRY(check_row_cap(n));
  // The leaf list is sized up front: it must fit before it is allocated.
  uint64_t leaf_bytes;
  if (__builtin_mul_overflow(n, uint64_t{sizeof(uint32_t)}, &leaf_bytes)) leaf_bytes = UINT64_MAX;
  QueryMemoryCharge leaves_charge;
  TRY(leaves_charge.charge(leaf_bytes));
  std::vector<uint32_t> leaves;
  leaves.reserve(static_cast<size_t>(n));
  uint64_t made = 0;
  for (uint32_t l : left.leaves) {
    for (uint32_t r : right.leaves) {
      // The new leaf list has its own charge, taken above. This call accounts for the tuples
      // appended to the left arena by the last 1024 pairs.
      if (++made % 1024 == 0) TRY(left.charge_growth());
      Row row = FactorizedResult::materialize(right.tuples, r);
      std::vector<FactorBinding> b;
      for (auto& [k, v] : row) {
        // On a name both sides bind, the left value is kept and the right one is left out.
        if (left.lookup(l, k) == nullptr) b.push_back(FactorBinding{std::move(v), shared(k)});
      }
      leaves.push_back(left.append(std::move(b), l));
    }
  }
  left.leaves = std::move(leaves);
  return left;
}

}  // namespace factor

namespace walker {

// Extends each leaf by the relationships found from its source, breadth first, one tuple per hop,
// so that paths with a common beginning share its tuples. Work goes leaf by leaf, and output rows
// keep the order of the input rows. A leaf that reaches nothing disappears unless the expansion is
// optional, in which case it continues with nulls.
QueryResult<FactorizedResult> execute_expand_factor(FactorizedResult input, const ExpandArgs& a,
                                                    SnapshotReads& snapshot) {
  ProfileSpan span(profile_labels::kWalkerExecuteExpandFactor);
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot, a.edge_types));
  uint32_t min = 1, max = 1;
  if (a.length) {
    min = a.length->min;
    // The largest uint32_t stands for a range without an upper end. It is replaced because `d <=
    // max` in the depth loop could never turn false with it, and only an empty frontier would end
    // the walk.
    max = a.length->max == 4294967295u ? kOpenRangeDepth : a.length->max;
  }
  std::vector<std::string> sorted_labels = a.target_labels;
  std::sort(sorted_labels.begin(), sorted_labels.end());
  sorted_labels.erase(std::unique(sorted_labels.begin(), sorted_labels.end()), sorted_labels.end());
  // Each name is allocated once here and shared by the tuples that bind it. For the two optional
  // names a null pointer also serves below as the sign that the binding is not wanted.
  const SharedName target_name = shared(a.target);
  const SharedName rel_name = a.rel ? shared(*a.rel) : nullptr;
  const SharedName pattern_name = a.pattern_rels ? shared(*a.pattern_rels) : nullptr;
  // The end of one path under construction. `tuple` is the arena entry whose chain spells the
  // path, and `rel_keys` holds the relationships it has used, including those that earlier hops of
  // the pattern brought along.
  struct Frame {
    NodeId node;
    uint32_t tuple;
    std::vector<RelKey> rel_keys;
  };
  std::vector<uint32_t> out;
  // Lives across all leaves, so a node reached from many sources is judged once and its outcome
  // reused.
  TargetMemo memo;
  // Takes the old leaves out, which leaves the arena's own list empty while tuples are appended.
  // The new list grows in `out`, is counted by `charge`, and is put in place at the end.
  const std::vector<uint32_t> leaves = std::move(input.leaves);
  // Checks the rows already emitted plus those the current leaf may still add.
  auto cap = [&](uint64_t pending) { return check_row_cap(out.size() + pending); };
  // The arena's new tuples, the kept leaves and the frontier being built
  // count against the budget; each frame holds its path's relationship keys.
  QueryMemoryCharge held;
  auto charge = [&](size_t frames, uint32_t depth) -> QueryResult<void> {
    // Drops the previous estimate and charges the current one, since frontiers shrink as well as
    // grow. Ten frames at depth 3 count as 10 * (sizeof(Frame) + 3 * sizeof(RelKey)) besides the
    // output leaves.
    held.release();
    held.add(out.size() * sizeof(uint32_t) + frames * (sizeof(Frame) + depth * sizeof(RelKey)));
    TRY(input.charge_growth());
    return held.check();
  };
  // A single hop reads ahead for a chunk of leaves: their edge lists, and
  // their targets in one view, recorded in the memo; a view per leaf would
  // pay the read's fixed cost for a handful of nodes. Reading stops at the
  // first leaf whose source is not a node, which then fails in turn.
  constexpr size_t kReadAheadLeaves = 1024;
  const bool read_ahead = max == 1 && !a.target_bound;
  // Edge lists of the current chunk by leaf offset. With ahead_first at 1024, leaf 1500 finds its
  // list in slot 476. A slot is empty for a null source and again once its list has been taken.
  std::vector<std::optional<std::vector<EdgeRow>>> ahead;
  size_t ahead_first = 0;
  auto read_chunk = [&](size_t first) -> QueryResult<void> {
    ahead.clear();
    ahead_first = first;
    std::vector<NodeId> candidates;
    NodeIdIndex seen;
    const size_t end = std::min(leaves.size(), first + kReadAheadLeaves);
    for (size_t j = first; j < end; ++j) {
      const RuntimeValue* src = input.lookup(leaves[j], a.source);
      if (src == nullptr || !expandable_source(*src)) break;
      if (src->is_null()) {
        ahead.emplace_back();
        continue;
      }
      const NodeId& node = src->as_node().id;
      TRY_ASSIGN(auto list, fetch_edges_for_types(snapshot, node, types, a.dir, a.rel_mode));
      for (const auto& e : list) {
        const NodeId& t = far_end(e, node, a.dir);
        // Only nodes that the memo lacks and this chunk has not met yet are collected, so the view
        // is asked for each new target once. When none are new, no view is read.
        if (memo.find(t) == nullptr && seen.insert(t).second) candidates.push_back(t);
      }
      ahead.push_back(std::move(list));
    }
    if (candidates.empty()) return {};
    TRY_ASSIGN(TargetView view,
               snapshot.expand_target_view(a.target_labels, candidates, a.existence_only, true));
    for (const NodeId& t : candidates) {
      TRY_ASSIGN(auto outcome, accept_expand_target(a, max, sorted_labels, t, view, snapshot));
      memo.insert(t, outcome);
    }
    return {};
  };
  for (size_t leaf_at = 0; leaf_at < leaves.size(); ++leaf_at) {
    const uint32_t leaf = leaves[leaf_at];
    if (read_ahead && leaf_at % kReadAheadLeaves == 0) TRY(read_chunk(leaf_at));
    TRY(check_query_interrupt());
    TRY(cap(0));
    // Settles the account at the first leaf and after each 1024 leaves. No frontier exists between
    // leaves, hence the zeros.
    if (leaf_at % 1024 == 0) TRY(charge(0, 0));
    const RuntimeValue* src = input.lookup(leaf, a.source);
    if (src == nullptr) return runtime(fill(kExpandSourceUnbound, {a.source}));
    if (!expandable_source(*src)) return runtime(fill(kExpandSourceNotNode, {a.source}));
    const RuntimeValue source_value = *src;
    // A null source reaches nothing.
    const NodeId source = src->is_null() ? NodeId() : source_value.as_node().id;
    // Once this is false, both the zero-hop match and the walk are skipped, and the leaf goes
    // straight to the optional branch at the end.
    bool acceptable = !src->is_null();
    std::optional<NodeId> bound;
    // The target already has a value, so the expansion only tests whether that node can be
    // reached. A node lacking one of the labels, or a null, is a normal miss. A name that is not
    // bound or holds another kind of value is an error.
    if (a.target_bound) {
      const RuntimeValue* t = input.lookup(leaf, a.target);
      if (t != nullptr && t->is(RuntimeKind::Node)) {
        bound = t->as_node().id;
        for (const auto& l : a.target_labels) {
          const auto& have = t->as_node().labels;
          if (std::find(have.begin(), have.end(), l) == have.end()) acceptable = false;
        }
      } else if (t != nullptr && t->is_null()) {
        acceptable = false;
      } else {
        std::string got = t == nullptr ? "None" : "Some(" + t->debug_string() + ")";
        return runtime(fill(kExpandTargetNotNode, {a.target, got}));
      }
    }
    // Relationships already used by earlier hops of the same pattern. They seed the first frame,
    // so the repetition test below also covers them. Without such a binding the list starts empty.
    std::vector<RelKey> pattern_keys;
    if (a.pattern_rels) {
      if (const RuntimeValue* p = input.lookup(leaf, *a.pattern_rels))
        pattern_keys = decode_pattern_rels(*p);
    }
    std::vector<uint32_t> results;
    // A range starting at 0 also matches the source itself, provided it carries the target labels
    // and is the bound target where there is one. The tuple is appended even without bindings, to
    // give this match an index of its own.
    if (min == 0 && acceptable && (!bound || *bound == source)) {
      bool labelled = true;
      for (const auto& l : a.target_labels) {
        const auto& have = source_value.as_node().labels;
        if (std::find(have.begin(), have.end(), l) == have.end()) labelled = false;
      }
      if (labelled) {
        std::vector<FactorBinding> b;
        if (!a.target_bound) b.push_back(FactorBinding{source_value, target_name});
        results.push_back(input.append(std::move(b), leaf));
      }
    }
    std::vector<Frame> frontier;
    if (acceptable) frontier.push_back(Frame{source, leaf, std::move(pattern_keys)});
    // Each round extends all paths of length d - 1 by one relationship. With a range of 2 to 3,
    // paths of length 1 are built and carried on but not emitted, while those of lengths 2 and 3
    // are.
    for (uint32_t d = 1; d <= max && !frontier.empty(); ++d) {
      TRY(check_query_interrupt());
      TRY(cap(results.size() + frontier.size()));
      TRY(charge(frontier.size(), d));
      std::vector<std::vector<EdgeRow>> groups;
      groups.reserve(frontier.size());
      std::vector<NodeId> candidates;
      std::unordered_set<NodeId> seen;
      for (const auto& f : frontier) {
        std::vector<EdgeRow> list;
        // Reading ahead happens for single hops only, so the frontier is one frame and its list
        // can be moved out. The slot is then cleared so that a moved-from list is not taken for an
        // empty one.
        const size_t slot = leaf_at - ahead_first;
        if (read_ahead && slot < ahead.size() && ahead[slot]) {
          list = std::move(*ahead[slot]);
          ahead[slot].reset();
        } else if (a.target_bound && max == 1) {
          if (bound) {
            TRY_ASSIGN(list, fetch_edge_points_for_types(snapshot, f.node, *bound, types, a.dir,
                                                         a.rel_mode));
          }
        } else {
          TRY_ASSIGN(list, fetch_edges_for_types(snapshot, f.node, types, a.dir, a.rel_mode));
        }
        if (!a.target_bound) {
          for (const auto& e : list) {
            const NodeId& t = far_end(e, f.node, a.dir);
            if (memo.find(t) == nullptr && seen.insert(t).second) candidates.push_back(t);
          }
        }
        // Pushed for each frame even when its list is empty: groups[g] must belong to frontier[g]
        // in the loop below.
        groups.push_back(std::move(list));
      }
      TargetView view;
      // Without candidates every target is in the memo, which answers
      // before any view is read.
      if (!a.target_bound && !(read_ahead && candidates.empty())) {
        TRY_ASSIGN(
            view, snapshot.expand_target_view(a.target_labels, candidates, a.existence_only, true));
      }
      std::vector<Frame> next;
      uint64_t counted = 0;
      for (size_t g = 0; g < groups.size(); ++g) {
        const Frame& f = frontier[g];
        for (const auto& e : groups[g]) {
          // One node with many edges can keep a single depth busy for long, so the interrupt, the
          // cap and the budget are also checked every 4096 edges.
          if (++counted % 4096 == 0) {
            TRY(check_query_interrupt());
            TRY(cap(results.size() + next.size()));
            TRY(charge(frontier.size() + next.size(), d));
          }
          const NodeId& tid = far_end(e, f.node, a.dir);
          // A path may visit a node again but not use a relationship twice. The keys hold the
          // stored source and destination, so walking a relationship forwards and then back over
          // it in an undirected pattern gives the same key and is refused. This also ends walks
          // around a cycle.
          bool repeated = false;
          for (const auto& k : f.rel_keys)
            repeated |= k.src == e.src && k.dst == e.dst && k.edge_type == e.edge_type;
          if (repeated) continue;
          AcceptedTarget target;
          if (!a.target_bound) {
            TRY_ASSIGN(auto t,
                       accept_expand_target(a, max, sorted_labels, tid, view, snapshot, memo));
            // An empty outcome drops the edge altogether, so the walk does not go on through that
            // node either. This differs from an outcome whose `passes` is false, which is carried
            // on below but not emitted.
            if (!t) continue;
            target = std::move(*t);
          }
          std::vector<RelKey> keys = f.rel_keys;
          keys.push_back(RelKey{e.edge_type, e.src, e.dst});
          std::vector<FactorBinding> b;
          if (rel_name)
            b.push_back(FactorBinding{RuntimeValue::rel(rel_value_from_row(e)), rel_name});
          // Each hop binds the target name in its own tuple. On a path of three hops the chain
          // holds three such bindings, and the deepest, the path's end, is the one a reader sees.
          if (!a.target_bound) b.push_back(FactorBinding{std::move(target.value), target_name});
          if (pattern_name) b.push_back(FactorBinding{encode_pattern_rels(keys), pattern_name});
          // The parent is the previous hop's tuple and not the leaf, so paths that branch later
          // share what comes before.
          const uint32_t idx = input.append(std::move(b), f.tuple);
          if (d >= std::max<uint32_t>(min, 1) && target.passes && acceptable &&
              (!bound || tid == *bound)) {
            results.push_back(idx);
          }
          // Carried on whether or not it was a result: a path that is still too short, or whose
          // end fails the test, can reach a match further out.
          next.push_back(Frame{tid, idx, std::move(keys)});
        }
      }
      frontier = std::move(next);
    }
    if (!results.empty()) {
      for (uint32_t r : results) out.push_back(r);
    } else if (a.optional) {
      std::vector<FactorBinding> b;
      if (rel_name) b.push_back(FactorBinding{RuntimeValue::null(), rel_name});
      if (!a.target_bound) b.push_back(FactorBinding{RuntimeValue::null(), target_name});
      out.push_back(input.append(std::move(b), leaf));
    }
  }
  input.leaves = std::move(out);
  return input;
}

}  // namespace walker

// Merges ascending lists into one ascending list without repeats, keeping each list's next id in a
// min-heap: {1, 3} and {1, 2} become {1, 2, 3}. The result must stay sorted because
// leapfrog_intersect searches it by order.
std::vector<NodeId> merge_partner_lists(std::vector<std::vector<NodeId>> lists) {
  using Entry = std::pair<NodeId, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  std::vector<size_t> pos(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) heap.push({lists[i][0], i});
  std::vector<NodeId> out;
  while (!heap.empty()) {
    // Copied because the pops below remove the entry that top() refers to.
    const NodeId v = heap.top().first;
    out.push_back(v);
    // Pops every entry equal to v and advances its list, so an id found in several lists, or
    // repeated within one, is output once.
    while (!heap.empty() && heap.top().first == v) {
      const size_t i = heap.top().second;
      heap.pop();
      if (++pos[i] < lists[i].size()) heap.push({lists[i][pos[i]], i});
    }
  }
  return out;
}

namespace {

// Ids compared as two integers: their byte order, without the library call
// per comparison that comparing the bytes costs (most of an intersection).
bool id_less(const NodeId& a, const NodeId& b) {
  return a.high() != b.high() ? a.high() < b.high() : a.low() < b.low();
}
bool id_equal(const NodeId& a, const NodeId& b) {
  return a.high() == b.high() && a.low() == b.low();
}

// A position in one ascending list that only moves forward. key() may be called only while
// at_end() is false.
struct LeapfrogCursor {
  const std::vector<NodeId>* list = nullptr;
  size_t pos = 0;
  bool at_end() const { return pos >= list->size(); }
  const NodeId& key() const { return (*list)[pos]; }
  // Gallops forward, then binary-searches the first key not less than k.
  void seek(const NodeId& k) {
    if (at_end() || !id_less(key(), k)) return;
    // Throughout the search list[lo] is less than k. From pos 0 in a list where entry i has the
    // value i, seeking 10 probes 1, 2, 4, 8 and 16, and then searches entries 9 to 15 for it. The
    // cost grows with the distance moved and not with the list's length.
    size_t lo = pos, step = 1, hi = pos + 1;
    while (hi < list->size() && id_less((*list)[hi], k)) {
      lo = hi;
      step *= 2;
      hi = pos + step;
    }
    // Doubling may have overshot the end. If nothing in the remaining stretch reaches k, the
    // search returns hi, which is either the probe already known to be not less than k or the end
    // of the list.
    hi = std::min(hi, list->size());
    pos = static_cast<size_t>(std::lower_bound(list->begin() + static_cast<ptrdiff_t>(lo + 1),
                                               list->begin() + static_cast<ptrdiff_t>(hi), k,
                                               id_less) -
                              list->begin());
  }
};

}  // namespace

// Writes the ids common to all lists to `out`, in ascending order. Each list must itself be
// ascending. `out` is cleared first but keeps its capacity for the next call. No lists at all, or
// any empty list, give an empty result.
void leapfrog_intersect(std::span<const std::vector<NodeId>* const> lists,
                        std::vector<NodeId>& out) {
  out.clear();
  if (lists.empty()) return;
  // At most a few lists (one per pattern edge into the variable): cursors
  // on the stack, so an intersection allocates nothing but its output.
  constexpr size_t kInline = 8;
  LeapfrogCursor inline_cursors[kInline];
  std::vector<LeapfrogCursor> heap_cursors;
  LeapfrogCursor* cursors = inline_cursors;
  if (lists.size() > kInline) {
    heap_cursors.resize(lists.size());
    cursors = heap_cursors.data();
  }
  const size_t n = lists.size();
  for (size_t i = 0; i < n; ++i) {
    if (lists[i]->empty()) return;
    cursors[i] = LeapfrogCursor{lists[i], 0};
  }
  if (n == 1) {
    out = *lists[0];
    return;
  }
  // Sorting by first key sets up the rotation: the cursor at p holds the smallest key and the one
  // before it, cyclically, the largest.
  std::stable_sort(cursors, cursors + n, [](const LeapfrogCursor& x, const LeapfrogCursor& y) {
    return id_less(x.key(), y.key());
  });
  size_t p = 0;
  // If the smallest key equals the largest, all cursors agree and the id is output. Otherwise the
  // smallest seeks to the largest and becomes the new largest, and the next cursor takes its turn.
  // With {1, 3, 5} and {3, 4, 5}, the first list jumps to 3, a match; the second steps to 4, the
  // first jumps to 5, the second follows, and 5 matches. The first exhausted list ends it, since
  // nothing more can be common.
  for (;;) {
    LeapfrogCursor& c = cursors[p];
    const NodeId m = cursors[(p + n - 1) % n].key();
    if (id_equal(c.key(), m)) {
      out.push_back(m);
      ++c.pos;
      if (c.at_end()) return;
      p = (p + 1) % n;
      continue;
    }
    c.seek(m);
    if (c.at_end()) return;
    p = (p + 1) % n;
  }
}

std::vector<NodeId> leapfrog_intersect(const std::vector<std::vector<NodeId>>& lists) {
  std::vector<const std::vector<NodeId>*> ptrs;
  for (const auto& l : lists) ptrs.push_back(&l);
  std::vector<NodeId> out;
  leapfrog_intersect(ptrs, out);
  return out;
}

namespace walker {

namespace {

// The partial binding of the join. `bound` and `values` are indexed by variable number, not by
// level, and are set and reset together.
struct JoinState {
  FactorizedResult result;
  std::vector<std::optional<NodeId>> bound;
  // Node values, shared by every tuple that binds the node.
  std::vector<std::optional<RuntimeValue>> values;
};

// Joins all pattern edges at once. Level l binds the variable ordering[l] to the nodes that are
// partners of all its neighbours bound so far, and recurses; below the last level, leaf() turns
// the complete binding into rows. The constructor's arguments other than the snapshot are kept by
// reference as well, so they must all outlive the object, and run() may be called once because it
// moves the result out.
class MultiwayJoin {
 public:
  MultiwayJoin(const std::vector<JoinVariable>& vars, const std::vector<JoinEdge>& edges,
               const std::vector<uint32_t>& ordering,
               const std::vector<std::string>& pattern_rels_out, SnapshotReads& snapshot)
      : vars_(vars),
        edges_(edges),
        ordering_(ordering),
        rels_out_(pattern_rels_out),
        snap_(snapshot) {
    for (const auto& name : rels_out_) out_names_.push_back(shared(name));
    for (const auto& v : vars_) var_names_.push_back(shared(v.name));
  }

  QueryResult<FactorizedResult> run() {
    if (vars_.empty()) return FactorizedResult::unit();
    if (ordering_.size() != vars_.size()) {
      return runtime(fill(kMultiwayOrderingLength,
                          {dec(uint64_t{ordering_.size()}), dec(uint64_t{vars_.size()})}));
    }
    // Plans are trusted, but an index outside `vars` must not read past it.
    for (uint32_t i : ordering_)
      if (i >= vars_.size()) return runtime(fill(kMultiwayBadIndex, {dec(uint64_t{i})}));
    for (const auto& e : edges_) {
      for (uint32_t i : {e.from_idx, e.to_idx})
        if (i >= vars_.size()) return runtime(fill(kMultiwayBadIndex, {dec(uint64_t{i})}));
    }
    // An edge of one type between two variables narrowed the later one's
    // candidates to its partners: every binding that reaches the leaf has
    // exactly that edge, so the leaf need not look it up again.
    for (const auto& e : edges_) {
      // An edge from a variable to itself is excluded because it narrows no level. With several
      // types the merged partner list no longer tells which of them exist, so the leaf has to
      // look.
      proven_.push_back(e.edge_types.size() == 1 && e.from_idx != e.to_idx &&
                        e.direction != Direction::Both);
      for (const auto& t : e.edge_types) type_index(t);
    }
    memo_.resize(vars_.size());
    levels_.resize(ordering_.size());
    // The empty root, at index 0, is the parent of every binding's tuple. It gets no leaf, so a
    // join without matches has no rows.
    state_.result.tuples.push_back(FactorTuple{});
    state_.bound.assign(vars_.size(), std::nullopt);
    state_.values.assign(vars_.size(), std::nullopt);
    TRY(level(0));
    return std::move(state_.result);
  }

 private:
  // Turns a complete binding into rows. Each pattern edge may be matched by several relationships,
  // one per type, and the binding counts once per combination: edges with 2 and 3 matching types
  // make 6 rows.
  QueryResult<void> leaf() {
    // The rows found so far and the caches count against the budget.
    if (++leaves_seen_ % 1024 == 0) {
      TRY(state_.result.charge_growth());
      TRY(structures_.check());
    }
    uint64_t m = 1;
    // Relationship keys are spelled out only where a choice matters: rows
    // carrying them, or two edges of one MATCH that could bind the same
    // relationship (same ends).
    const bool need_keys = !out_names_.empty() || may_share_keys();
    auto& found_keys = leaf_keys_;
    if (need_keys) {
      found_keys.resize(edges_.size());
      for (auto& k : found_keys) k.clear();
    }
    for (size_t i = 0; i < edges_.size(); ++i) {
      const JoinEdge& e = edges_[i];
      if (!state_.bound[e.from_idx]) return runtime(std::string(kMultiwayFromUnbound));
      if (!state_.bound[e.to_idx]) return runtime(std::string(kMultiwayToUnbound));
      if (e.direction == Direction::Both && !e.edge_types.empty())
        return runtime(std::string(kMultiwayUndirectedLeaf));
      // An incoming edge is stored the other way round, from to_idx to from_idx, so the ends are
      // swapped before the lookup.
      const bool out = e.direction == Direction::Outgoing;
      const NodeId& src = *state_.bound[out ? e.from_idx : e.to_idx];
      const NodeId& dst = *state_.bound[out ? e.to_idx : e.from_idx];
      uint64_t count = 0;
      if (proven_[i]) {
        count = 1;
        if (need_keys) found_keys[i].push_back(RelKey{e.edge_types[0], src, dst});
      } else {
        for (const auto& t : e.edge_types) {
          TRY_ASSIGN(auto found, snap_.edge_point(t, src, dst, 0));
          if (!found) continue;
          ++count;
          if (need_keys) found_keys[i].push_back(RelKey{t, src, dst});
        }
      }
      // The product saturates instead of wrapping, because a wrapped value could come out as 0 and
      // drop the binding. One edge without a match makes it 0 and ends the binding at once.
      if (__builtin_mul_overflow(m, count, &m)) m = UINT64_MAX;
      if (m == 0) return {};
    }
    std::vector<FactorBinding> b;
    b.reserve(vars_.size());
    for (size_t i = 0; i < vars_.size(); ++i) {
      if (!state_.values[i]) return runtime(fill(kMultiwayNotMaterialised, {vars_[i].name}));
      b.push_back(FactorBinding{*state_.values[i], var_names_[i]});
    }
    if (!out_names_.empty()) {
      // Each choice of relationships becomes its own row, carrying them to
      // the later hops of its MATCH.
      const uint32_t idx = state_.result.append(std::move(b), 0);
      std::vector<const RelKey*> chosen(edges_.size());
      for_each_choice(found_keys, chosen, 0, [&] {
        std::vector<FactorBinding> rels;
        // Gathers, for each output name, the chosen relationships of the edges that belong to that
        // name.
        for (size_t g = 0; g < out_names_.size(); ++g) {
          std::vector<RelKey> keys;
          for (size_t i = 0; i < edges_.size(); ++i)
            if (edges_[i].pattern_rels == rels_out_[g]) keys.push_back(*chosen[i]);
          rels.push_back(FactorBinding{encode_pattern_rels(keys), out_names_[g]});
        }
        state_.result.leaves.push_back(state_.result.append(std::move(rels), idx));
      });
      return {};
    }
    // The plain product also counts combinations that use one relationship twice. If two edges of
    // one MATCH can each be relationship A or B, the product is 4 but only A, B and B, A are
    // valid, so m becomes 2. Without a shared key the product is already right and nothing is
    // enumerated.
    if (need_keys && shares_keys(found_keys)) {
      m = 0;
      std::vector<const RelKey*> chosen(edges_.size());
      for_each_choice(found_keys, chosen, 0, [&] { ++m; });
    }
    if (m == 0) return {};
    const uint32_t idx = state_.result.append(std::move(b), 0);
    // Equal rows are the same tuple index listed m times, so multiplicity costs leaf entries and
    // not tuples.
    for (uint64_t k = 0; k < m; ++k) state_.result.leaves.push_back(idx);
    return {};
  }

  // Whether two edges of one MATCH join the same two nodes the same way
  // round in this binding, so they might bind one relationship.
  bool may_share_keys() const {
    for (size_t i = 0; i < edges_.size(); ++i)
      for (size_t j = i + 1; j < edges_.size(); ++j) {
        if (!same_match(i, j)) continue;
        // With an end still unbound the answer is yes, which merely makes the leaf collect keys.
        // The leaf itself reports the unbound variable.
        for (const JoinEdge* e : {&edges_[i], &edges_[j]})
          if (!state_.bound[e->from_idx] || !state_.bound[e->to_idx]) return true;
        const auto ends = [&](const JoinEdge& e) {
          const bool out = e.direction == Direction::Outgoing;
          return std::pair(*state_.bound[out ? e.from_idx : e.to_idx],
                           *state_.bound[out ? e.to_idx : e.from_idx]);
        };
        if (ends(edges_[i]) == ends(edges_[j])) return true;
      }
    return false;
  }

  // Two edges of one MATCH bind different relationships; edges of
  // different MATCH clauses may bind the same one.
  bool same_match(size_t i, size_t j) const {
    // Edges without pattern_rels are tested for presence first, since two empty values would
    // compare equal and be taken for one MATCH.
    return edges_[i].pattern_rels && edges_[i].pattern_rels == edges_[j].pattern_rels;
  }
  bool shares_keys(const std::vector<std::vector<RelKey>>& keys) const {
    for (size_t i = 0; i < keys.size(); ++i)
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (!same_match(i, j)) continue;
        for (const auto& a : keys[i])
          for (const auto& b : keys[j])
            if (a == b) return true;
      }
    return false;
  }
  // Calls `emit` once per choice of one relationship per pattern edge with
  // no relationship chosen twice within a MATCH; `chosen` holds the choice.
  template <class F>
  void for_each_choice(const std::vector<std::vector<RelKey>>& keys,
                       std::vector<const RelKey*>& chosen, size_t i, const F& emit) const {
    // Every edge has its relationship. `chosen` points into `keys`, so `emit` must not alter those
    // lists.
    if (i == keys.size()) {
      emit();
      return;
    }
    for (const auto& k : keys[i]) {
      bool used = false;
      // Compares with the choices of earlier edges only; entries of `chosen` from i onwards may be
      // left over from an earlier branch.
      for (size_t j = 0; j < i && !used; ++j) used = same_match(i, j) && *chosen[j] == k;
      if (used) continue;
      chosen[i] = &k;
      for_each_choice(keys, chosen, i + 1, emit);
    }
  }

  using PartnerList = std::shared_ptr<const std::vector<NodeId>>;

  // What one level holds while the levels below it run; kept from one entry
  // of the level to the next so that binding a variable allocates nothing
  // once the buffers have grown.
  struct LevelScratch {
    // One pattern edge to a neighbour that is already bound. `anchor` is that neighbour, and
    // `types` points at the edge's own type list inside edges_, so comparing pointers is enough to
    // recognise it on the next entry.
    struct Constraint {
      bool reverse;
      NodeId anchor;
      const std::vector<std::string>* types;
    };
    std::vector<Constraint> constraints;
    // The last entry's constraints and their lists: the inner levels of a
    // pattern keep most anchors from one binding to the next (in a
    // triangle, the first variable's list serves every second one).
    std::vector<Constraint> prev;
    std::vector<PartnerList> held;
    std::vector<const std::vector<NodeId>*> lists;
    std::vector<NodeId> keys;
  };

  QueryResult<void> level(size_t l) {
    if (l == ordering_.size()) return leaf();
    const uint32_t cur = ordering_[l];
    const JoinVariable& var = vars_[cur];
    // levels_ is sized in run() and not resized afterwards, so this reference holds while the
    // deeper levels run on their own entries.
    LevelScratch& sc = levels_[l];
    sc.constraints.clear();
    // Collects the edges that lead to bound variables. Edges to variables still unbound are left
    // for the level that binds their other end, so each edge between two variables constrains the
    // later one.
    for (const auto& e : edges_) {
      std::optional<LevelScratch::Constraint> c;
      if (e.from_idx == cur && e.to_idx != cur && state_.bound[e.to_idx]) {
        // `reverse` is true when the stored relationship runs from the variable being bound to the
        // anchor. That is an outgoing edge when this variable is its from end, and an incoming one
        // when it is its to end.
        c = LevelScratch::Constraint{e.direction == Direction::Outgoing, *state_.bound[e.to_idx],
                                     &e.edge_types};
      } else if (e.to_idx == cur && e.from_idx != cur && state_.bound[e.from_idx]) {
        c = LevelScratch::Constraint{e.direction == Direction::Incoming, *state_.bound[e.from_idx],
                                     &e.edge_types};
      }
      if (!c) continue;
      if (e.direction == Direction::Both) return runtime(std::string(kMultiwayUndirected));
      sc.constraints.push_back(*c);
    }
    // Without a bound neighbour there is nothing to intersect. At the first level the variable's
    // label is scanned instead, so it needs one. At a later level the pattern would be
    // disconnected, which is refused.
    if (sc.constraints.empty()) {
      if (l > 0) return runtime(fill(kMultiwayUnconnected, {var.name, dec(uint64_t{l})}));
      if (!var.label) return runtime(fill(kMultiwayNoLabel, {var.name}));
      auto nodes = snap_.scan_label(*var.label, var.predicates, std::nullopt);
      if (!nodes) return from_storage(std::move(nodes).error());
      // Held until the loop ends, because the scanned nodes stay in memory while all deeper levels
      // run. A scan of 1000 nodes counts as 256000 bytes.
      QueryMemoryCharge scanned;
      TRY(scanned.charge(nodes->size() * kNodeBytes));
      for (const auto& n : *nodes) {
        TRY(check_query_interrupt());
        state_.bound[cur] = n.id;
        state_.values[cur] = RuntimeValue::node(NodeValue::from_view(n));
        TRY(level(l + 1));
      }
    } else {
      sc.lists.clear();
      sc.held.resize(sc.constraints.size());
      for (size_t i = 0; i < sc.constraints.size(); ++i) {
        const auto& c = sc.constraints[i];
        // The list at position i is reused if the edge's types, the direction and the anchor are
        // all unchanged. This needs prev and held to describe the same entry, which is why prev is
        // replaced only after all lists are in place.
        const bool same = i < sc.prev.size() && sc.held[i] && sc.prev[i].types == c.types &&
                          sc.prev[i].reverse == c.reverse && sc.prev[i].anchor == c.anchor;
        if (same) {
          // The list of the last entry, still held.
        } else if (c.types->size() == 1) {
          TRY_ASSIGN(sc.held[i], partners((*c.types)[0], c.anchor, c.reverse));
        } else {
          // With several types their lists are merged, and a partner connected by two of them
          // appears once. The leaf later finds both relationships, so no row is lost.
          std::vector<std::vector<NodeId>> per_type;
          for (const auto& t : *c.types) {
            TRY_ASSIGN(PartnerList p, partners(t, c.anchor, c.reverse));
            per_type.push_back(*p);
          }
          sc.held[i] =
              std::make_shared<const std::vector<NodeId>>(merge_partner_lists(std::move(per_type)));
          TRY(check_fits(sc.held[i]->size() * sizeof(NodeId)));
        }
        sc.lists.push_back(sc.held[i].get());
      }
      sc.prev = sc.constraints;
      // One list is its own intersection: read it in place.
      const std::vector<NodeId>* keys = sc.lists[0];
      if (sc.lists.size() > 1) {
        // Written to this level's own buffer. The recursion below fills the buffers of other
        // levels, so the list stays intact while it is being walked.
        leapfrog_intersect(sc.lists, sc.keys);
        keys = &sc.keys;
      }
      if (keys == &sc.keys) TRY(check_fits(sc.keys.capacity() * sizeof(NodeId)));
      for (size_t i = 0; i < keys->size(); ++i) {
        if (i % 1024 == 1023) TRY(check_query_interrupt());
        const NodeId k = (*keys)[i];
        TRY_ASSIGN(std::shared_ptr<const NodeValue> node, candidate(cur, k));
        // A null means the node exists in the partner lists but fails the variable's label or
        // predicates.
        if (!node) continue;
        state_.bound[cur] = k;
        state_.values[cur] = RuntimeValue::node(std::move(node));
        TRY(level(l + 1));
      }
    }
    // Unbinds the variable before returning. Otherwise an earlier level would, on its next entry,
    // take the stale node for a bound neighbour and narrow its candidates by it.
    state_.bound[cur].reset();
    state_.values[cur].reset();
    return {};
  }

  // The node `k` as variable `cur` accepts it (label and predicates), or
  // null. Remembered per variable: on a skewed graph a few nodes are the
  // candidates of most bindings.
  QueryResult<std::shared_ptr<const NodeValue>> candidate(uint32_t cur, const NodeId& k) {
    NodeMemo& memo = memo_[cur];
    if (const uint32_t n = memo.index.find(k); n != NodeIdIndex::kAbsent) return memo.nodes[n];
    const JoinVariable& var = vars_[cur];
    auto found = var.label ? snap_.lookup_node(*var.label, k) : snap_.lookup_node_by_id(k);
    if (!found) return from_storage(std::move(found).error());
    std::shared_ptr<const NodeValue> node;
    if (*found && all_predicates_match(&(*found)->properties, var.predicates))
      node = std::make_shared<const NodeValue>(NodeValue::from_view(**found));
    // Rejected nodes are remembered too, as null pointers, so they are not looked up again. The
    // index number of an id is its position in `nodes`, so both must grow together. When the limit
    // shared by all variables is reached, further nodes are read from storage each time.
    if (memo_entries_ < kNodeMemoEntries) {
      ++memo_entries_;
      structures_.add(kNodeBytes);
      memo.index.insert(k);
      memo.nodes.push_back(node);
    }
    return node;
  }

  // Numbers types in the order they are first seen. A number never changes once given, so it can
  // serve as part of a cache slot.
  size_t type_index(const std::string& type) {
    for (size_t i = 0; i < types_.size(); ++i)
      if (types_[i] == type) return i;
    types_.push_back(type);
    return types_.size() - 1;
  }

  // Ids numbered in a flat table, their payloads in a vector by number: a
  // node-based hash map cost an allocation per entry and was a tenth of a
  // skewed join's time.
  struct PartnerTable {
    NodeIdIndex index;
    std::vector<PartnerList> lists;
  };
  struct NodeMemo {
    NodeIdIndex index;
    std::vector<std::shared_ptr<const NodeValue>> nodes;
  };

  // The sorted partners of an anchor, remembered: a deeper level asks for
  // the same anchor's list once per binding of the levels between, and on a
  // skewed graph the hubs' long lists are asked for by most bindings.
  QueryResult<PartnerList> partners(const std::string& type, const NodeId& anchor, bool reverse) {
    // Each type has two neighbouring slots, one per direction: type 3 uses slot 6 forwards and
    // slot 7 in reverse.
    const size_t slot = 2 * type_index(type) + (reverse ? 1 : 0);
    if (slot >= partners_.size()) partners_.resize(slot + 1);
    if (const uint32_t n = partners_[slot].index.find(anchor); n != NodeIdIndex::kAbsent)
      return partners_[slot].lists[n];
    auto p = snap_.sorted_partners(type, anchor, reverse);
    if (!p) return from_storage(std::move(p).error());
    auto list = std::make_shared<const std::vector<NodeId>>(std::move(*p));
    TRY(check_fits(list->size() * sizeof(NodeId)));
    // A list that would exceed the limit is returned without being cached, and a shorter one may
    // still fit later. The shared pointer keeps an uncached list alive for the level holding it.
    if (partner_ids_ + list->size() <= kPartnerCacheIds) {
      partner_ids_ += list->size();
      structures_.add(list->size() * sizeof(NodeId) + 64);
      partners_[slot].index.insert(anchor);
      partners_[slot].lists.push_back(list);
    }
    return list;
  }

  // A list held beside what the query holds must fit its budget.
  static QueryResult<void> check_fits(uint64_t bytes) {
    if (auto e = check_value_fits(bytes)) return runtime(std::move(*e));
    return {};
  }

  // A node value and its properties, as the caches and scans hold them.
  static constexpr uint64_t kNodeBytes = 256;
  // Counts ids and not lists, 4194304 of them over all types and directions, because one hub's
  // list can outweigh thousands of short ones.
  static constexpr uint64_t kPartnerCacheIds = uint64_t{1} << 22;
  // 262144 entries, shared by all variables.
  static constexpr uint64_t kNodeMemoEntries = uint64_t{1} << 18;
  std::vector<PartnerTable> partners_;  // by 2 * type index + reverse
  uint64_t partner_ids_ = 0;
  std::vector<std::string> types_;
  std::vector<NodeMemo> memo_;  // per variable
  uint64_t memo_entries_ = 0;
  std::vector<bool> proven_;
  std::vector<LevelScratch> levels_;
  std::vector<std::vector<RelKey>> leaf_keys_;
  const std::vector<JoinVariable>& vars_;
  const std::vector<JoinEdge>& edges_;
  const std::vector<uint32_t>& ordering_;
  const std::vector<std::string>& rels_out_;
  std::vector<SharedName> out_names_;
  std::vector<SharedName> var_names_;
  SnapshotReads& snap_;
  JoinState state_;
  // The partner lists and node values cached.
  QueryMemoryCharge structures_;
  uint64_t leaves_seen_ = 0;
};

}  // namespace

QueryResult<FactorizedResult> execute_multiway_join_factor(
    const std::vector<JoinVariable>& vars, const std::vector<JoinEdge>& edges,
    const std::vector<uint32_t>& ordering, SnapshotReads& snapshot,
    const std::vector<std::string>& rels_out) {
  ProfileSpan span(profile_labels::kWalkerExecuteMultiwayJoinFactor);
  MultiwayJoin join(vars, edges, ordering, rels_out, snapshot);
  return join.run();
}

}  // namespace walker

namespace {

// Deeper plans than the native stack allows run through the operator
// executor, which walks with an explicit stack.
constexpr uint64_t kFactorStackReserve = uint64_t{256} << 10;

// Evaluates a plan by recursion, an operator's inputs first. It holds references to the snapshot,
// the parameters and the footprint, which must outlive it.
class FactorExecutor {
 public:
  FactorExecutor(SnapshotReads& s, const Params& p, const PlanFootprint& f, DelegatedOperators* d)
      : snap_(s), params_(p), footprint_(f), delegated_(d) {}

  // The operator's result, its tuples charged to the query's memory budget.
  QueryResult<FactorizedResult> run(const LogicalPlan& plan, const Row* outer) {
    TRY_ASSIGN(FactorizedResult r, run_operator(plan, outer));
    TRY(r.charge_growth());
    return r;
  }

 private:
  QueryResult<FactorizedResult> run_operator(const LogicalPlan& plan, const Row* outer);
  // Leaves the operator with everything below it to the row executor. The rows that come back
  // share no prefixes any more.
  QueryResult<FactorizedResult> whole(const LogicalPlan& plan, const Row* outer) {
    TRY_ASSIGN(Rows rows, execute_operator(plan, snap_, params_, outer, footprint_, delegated_));
    return factor::from_rows(std::move(rows));
  }
  QueryResult<Rows> rows_of(const LogicalPlan& plan, const Row* outer) {
    TRY_ASSIGN(FactorizedResult r, run(plan, outer));
    return factor::flatten_within_budget(r);
  }
  QueryResult<FactorizedResult> top_n(const ops::TopN& op, const Row* outer);
  QueryResult<FactorizedResult> hash_join(const ops::HashJoin& op, const Row* outer);

  SnapshotReads& snap_;
  const Params& params_;
  const PlanFootprint& footprint_;
  DelegatedOperators* delegated_;
};

QueryResult<FactorizedResult> FactorExecutor::run_operator(const LogicalPlan& plan,
                                                           const Row* outer) {
  TRY(check_query_interrupt());
  // Tested at each operator, so a deep plan runs factorized at the top and switches to the other
  // executor at the depth where the stack gets short.
  if (native_stack_left() < kFactorStackReserve) return whole(plan, outer);
  switch (plan.tag()) {
    case PlanKind::NodeScan: {
      const auto& op = plan.as<ops::NodeScan>();
      auto nodes =
          snap_.scan_label(op.label ? std::optional<std::string_view>(*op.label) : std::nullopt,
                           op.predicates, op.projection);
      if (!nodes) return from_storage(std::move(nodes).error());
      FactorizedResult r = FactorizedResult::unit();
      // Keeps the root tuple as the common parent and removes the one empty row that unit() starts
      // with, which would otherwise appear in the scan's output.
      r.leaves.clear();
      const SharedName name = shared(op.alias);
      for (const auto& n : *nodes) {
        r.leaves.push_back(
            r.append({FactorBinding{RuntimeValue::node(NodeValue::from_view(n)), name}}, 0));
      }
      return r;
    }
    case PlanKind::NodeById: {
      const auto& op = plan.as<ops::NodeById>();
      TRY_ASSIGN(FactorizedResult r, run(*op.input, outer));
      const SharedName name = shared(op.alias);
      std::vector<uint32_t> leaves;
      for (uint32_t leaf : r.leaves) {
        Row row = FactorizedResult::materialize(r.tuples, leaf);
        auto v = evaluate(op.id, row, params_);
        if (!v) return Unexpected(QueryError::from_eval(std::move(v).error()));
        TRY_ASSIGN(std::vector<NodeId> ids, seek_node_ids(*v, op.text_only, op.listed, op.id.span));
        // The id expression can name several nodes, each giving a row below the same leaf. An id
        // without a node gives none, and a leaf without any hit is dropped.
        for (const NodeId& id : ids) {
          auto found = op.label ? snap_.lookup_node(*op.label, id) : snap_.lookup_node_by_id(id);
          if (!found) return from_storage(std::move(found).error());
          if (!*found) continue;
          leaves.push_back(r.append(
              {FactorBinding{RuntimeValue::node(NodeValue::from_view(**found)), name}}, leaf));
        }
      }
      r.leaves = std::move(leaves);
      return r;
    }
    case PlanKind::NodeByPropertyValue: {
      const auto& op = plan.as<ops::NodeByPropertyValue>();
      TRY_ASSIGN(FactorizedResult r, run(*op.input, outer));
      std::vector<RuntimeValue> values;
      values.reserve(r.leaves.size());
      // All values are computed first so that they can be matched in one call. One value is pushed
      // per leaf, in order, because matches[i] is read back as the nodes for leaf i.
      for (uint32_t leaf : r.leaves) {
        auto v = evaluate(op.value, FactorizedResult::materialize(r.tuples, leaf), params_);
        if (!v) return Unexpected(QueryError::from_eval(std::move(v).error()));
        values.push_back(std::move(*v));
      }
      TRY_ASSIGN(auto matches, match_property_values(op, values, snap_, false));
      const SharedName name = shared(op.alias);
      std::vector<uint32_t> leaves;
      for (size_t i = 0; i < r.leaves.size(); ++i) {
        for (const auto& n : matches[i]) {
          leaves.push_back(r.append(
              {FactorBinding{RuntimeValue::node(NodeValue::from_view(n)), name}}, r.leaves[i]));
        }
      }
      r.leaves = std::move(leaves);
      return r;
    }
    case PlanKind::Expand: {
      const auto& op = plan.as<ops::Expand>();
      TRY_ASSIGN(FactorizedResult input, run(*op.input, outer));
      TRY_ASSIGN(auto length, resolve_var_length_range(op.length, params_));
      walker::ExpandArgs args = walker::expand_args(op, length, footprint_);
      // The factorized walk handles plain expansions. A variable-length one that names its
      // relationships is excluded because that walk binds the name to the single relationship of
      // each hop, so a row would show only the last one.
      if (!op.degree && !op.path && op.shortest == ShortestPathMode::None &&
          (!op.length || !op.rel)) {
        return walker::execute_expand_factor(std::move(input), args, snap_);
      }
      args.existence_only = false;
      TRY_ASSIGN(Rows in, factor::flatten_within_budget(input));
      // Releases the arena now that its rows are copied out, so both forms are not held during the
      // expansion.
      input = FactorizedResult();
      TRY_ASSIGN(Rows rows, walker::execute_expand(args, std::move(in), snap_));
      return factor::from_rows(std::move(rows));
    }
    case PlanKind::Filter: {
      const auto& op = plan.as<ops::Filter>();
      TRY_ASSIGN(FactorizedResult r, run(*op.input, outer));
      std::vector<uint32_t> leaves;
      for (uint32_t leaf : r.leaves) {
        auto v = evaluate(op.predicate, FactorizedResult::materialize(r.tuples, leaf), params_);
        if (!v) return Unexpected(QueryError::from_eval(std::move(v).error()));
        // Only true keeps the row; false, null and values of other kinds drop it. The tuples stay
        // in the arena, and just the leaf entry goes.
        if (v->is(RuntimeKind::Bool) && v->as_bool()) leaves.push_back(leaf);
      }
      r.leaves = std::move(leaves);
      return r;
    }
    case PlanKind::Project: {
      const auto& op = plan.as<ops::Project>();
      // A distinct projection may have a shortcut that avoids running the input here. An empty
      // answer means there is none, and the general way follows.
      if (op.distinct) {
        TRY_ASSIGN(auto fast, try_execute_fast_path(std::nullopt, op, snap_, params_, outer,
                                                    footprint_, delegated_));
        if (fast) return factor::from_rows(std::move(*fast));
      }
      TRY_ASSIGN(Rows in, rows_of(*op.input, outer));
      std::vector<ProjectionRef> items;
      for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
      TRY_ASSIGN(Rows rows, project_row(in, items, !op.keep_input, params_));
      if (op.distinct) rows = group_rows_by_key(std::move(rows));
      return factor::from_rows(std::move(rows));
    }
    case PlanKind::DiscardResult: {
      // The input is run to its end, so its errors still surface, and then its rows are thrown
      // away.
      TRY(run(*plan.as<ops::DiscardResult>().input, outer));
      return factor::from_rows({});
    }
    case PlanKind::Distinct: {
      TRY_ASSIGN(Rows in, rows_of(*plan.as<ops::Distinct>().input, outer));
      return factor::from_rows(group_rows_by_key(std::move(in)));
    }
    case PlanKind::Aggregate: {
      const auto& op = plan.as<ops::Aggregate>();
      // Over a bare scan the operator executor may answer from node counts.
      if (op.input->is<ops::NodeScan>()) return whole(plan, outer);
      TRY_ASSIGN(Rows in, rows_of(*op.input, outer));
      TRY_ASSIGN(Rows rows, aggregate_plan_rows(op, std::move(in), params_));
      return factor::from_rows(std::move(rows));
    }
    case PlanKind::TopN:
      return top_n(plan.as<ops::TopN>(), outer);
    case PlanKind::Union: {
      const auto& op = plan.as<ops::Union>();
      TRY_ASSIGN(Rows rows, rows_of(*op.left, outer));
      TRY_ASSIGN(Rows right, rows_of(*op.right, outer));
      for (auto& r : right) rows.push_back(std::move(r));
      // Left rows come before right rows. Duplicates are removed across both sides together,
      // unless all of them are asked for.
      if (!op.all) rows = group_rows_by_key(std::move(rows));
      return factor::from_rows(std::move(rows));
    }
    case PlanKind::Empty:
      // One row without columns and not zero rows, so that an operator above it runs once.
      return FactorizedResult::unit();
    case PlanKind::CrossProduct: {
      const auto& op = plan.as<ops::CrossProduct>();
      TRY_ASSIGN(FactorizedResult left, run(*op.left, outer));
      TRY_ASSIGN(FactorizedResult right, run(*op.right, outer));
      return factor::cross_product(std::move(left), std::move(right));
    }
    case PlanKind::HashJoin:
      return hash_join(plan.as<ops::HashJoin>(), outer);
    case PlanKind::Argument: {
      TRY_ASSIGN(Row row, argument_row(plan.as<ops::Argument>(), outer));
      Rows rows;
      rows.push_back(std::move(row));
      return factor::from_rows(std::move(rows));
    }
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Foreach:
      return runtime(std::string(kWalkerWriteOperator));
    case PlanKind::MultiwayJoin: {
      const auto& op = plan.as<ops::MultiwayJoin>();
      if (!op.factorize_required) return runtime(std::string(kFactorMultiwayNotRequired));
      // The join starts from an empty binding and takes no values from an outer row, so a
      // correlated call is refused rather than answered without them.
      if (outer != nullptr) return runtime(std::string(kFactorMultiwayCorrelated));
      return walker::execute_multiway_join_factor(op.vars, op.edges, op.ordering, snap_,
                                                  op.pattern_rels_out);
    }
    case PlanKind::EdgeTypeCount: {
      const auto& op = plan.as<ops::EdgeTypeCount>();
      uint64_t total = 0;
      for (const auto& t : op.edge_types) {
        auto c = snap_.count_edges_of_type(t);
        if (!c) return from_storage(std::move(c).error());
        total += *c;
      }
      // There is exactly one row, even when the count is 0.
      Rows rows(1);
      rows[0].insert_or_assign(op.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
      return factor::from_rows(std::move(rows));
    }
    default:
      // Unwind, semi-joins, correlated sub-plans, seeks by tuple, vector
      // search and procedures: the operator executor's rows.
      return whole(plan, outer);
  }
}

QueryResult<FactorizedResult> FactorExecutor::top_n(const ops::TopN& op, const Row* outer) {
  TRY_ASSIGN(uint64_t skip, resolve_skip_limit_parameter(op.skip.value, params_, "SKIP"));
  TRY_ASSIGN(uint64_t limit, resolve_skip_limit_parameter(op.limit.value, params_, "LIMIT"));
  uint64_t c;
  // The number of rows needed from the front is skip + limit, or the largest value when the sum
  // overflows. SKIP 10 LIMIT 5 needs 15.
  if (__builtin_add_overflow(skip, limit, &c)) c = UINT64_MAX;
  std::optional<Rows> rows;
  // With sort keys, an ordered index may deliver the first c rows; if it cannot, rows stays empty
  // and the input is run in full below. Without keys any c rows will do, so the input is told to
  // stop after that many. Neither applies when there is no limit.
  if (limit != kAllRows && !op.keys.empty()) {
    TRY_ASSIGN(rows, top_n_from_ordered_index(*op.input, op.keys, snap_, c));
  } else if (limit != kAllRows) {
    TRY_ASSIGN(Rows r,
               execute_subplan(*op.input, snap_, params_, footprint_, outer, c, delegated_));
    rows = std::move(r);
  }
  if (!rows) {
    TRY_ASSIGN(Rows r, rows_of(*op.input, outer));
    rows = std::move(r);
  }
  if (!op.keys.empty()) {
    std::vector<SortKeySpec> keys;
    for (const auto& k : op.keys) keys.push_back(SortKeySpec{&k.expr, k.descending});
    // When all rows are needed they are sorted in place; otherwise only the first c are selected,
    // which avoids ordering the rest.
    if (c == UINT64_MAX || c >= rows->size()) {
      TRY(sort_rows(*rows, keys, params_));
    } else {
      TRY_ASSIGN(*rows, top_n_rows(std::move(*rows), keys, params_, c));
    }
  }
  Rows out;
  // Compares i - skip with the limit because skip + limit could overflow. The loop starts at skip,
  // so the difference cannot go below zero, and a skip beyond the last row gives an empty result.
  for (uint64_t i = skip; i < rows->size() && i - skip < limit; ++i)
    out.push_back(std::move((*rows)[i]));
  return factor::from_rows(std::move(out));
}

// Builds a table from the left side's rows and probes it with the right side's. The output extends
// the right arena, so right prefixes stay shared and the rows come in the order of the right
// input.
QueryResult<FactorizedResult> FactorExecutor::hash_join(const ops::HashJoin& op, const Row* outer) {
  TRY_ASSIGN(Rows build, rows_of(*op.left, outer));
  TRY(check_row_cap(build.size()));
  // The build side's rows and its table are held while the probe runs.
  QueryMemoryCharge held;
  std::unordered_map<std::string, std::vector<size_t>> table;
  std::vector<std::vector<RuntimeValue>> build_values(build.size());
  for (size_t i = 0; i < build.size(); ++i) {
    if (i % 1024 == 0) TRY(check_query_interrupt());
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, true, build[i], params_));
    // A row without a key can match nothing and is left out of the table; the probe side does the
    // same below.
    if (!key) continue;
    // The sizes must be read before the key and its values are moved away in the next two
    // statements.
    TRY(held.charge(approximate_row_bytes(build[i]) + key->key.size() +
                    key->values.size() * sizeof(RuntimeValue) + 96));
    table[std::move(key->key)].push_back(i);
    build_values[i] = std::move(key->values);
  }
  TRY_ASSIGN(FactorizedResult probe, run(*op.right, outer));
  std::vector<uint32_t> leaves;
  const std::vector<uint32_t> probe_leaves = probe.leaves;
  uint64_t probed = 0;
  for (uint32_t leaf : probe_leaves) {
    if (++probed % 1024 == 0) TRY(probe.charge_growth());
    Row row = FactorizedResult::materialize(probe.tuples, leaf);
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, false, row, params_));
    if (!key) continue;
    auto it = table.find(key->key);
    if (it == table.end()) continue;
    for (size_t bi : it->second) {
      // Equal key strings only select the candidates. The values themselves decide whether two
      // rows join.
      if (!join_values_equal(build_values[bi], key->values)) continue;
      std::vector<FactorBinding> b;
      for (const auto& [k, v] : build[bi]) {
        // A name that both sides have keeps the probe row's value.
        if (!row.contains(k)) b.push_back(FactorBinding{v, shared(k)});
      }
      // Appended before the residual condition is known, because the condition is evaluated on the
      // joined row. A rejected tuple stays in the arena without a leaf pointing at it.
      const uint32_t idx = probe.append(std::move(b), leaf);
      if (op.residual) {
        auto keep =
            evaluate(*op.residual, FactorizedResult::materialize(probe.tuples, idx), params_);
        if (!keep) return Unexpected(QueryError::from_eval(std::move(keep).error()));
        if (!keep->is(RuntimeKind::Bool) || !keep->as_bool()) continue;
      }
      leaves.push_back(idx);
    }
  }
  probe.leaves = std::move(leaves);
  return probe;
}

}  // namespace

// Runs the plan in whatever memory and pattern-existence scopes are already in force. Allocation
// failures leave it as exceptions, which execute() below turns into errors.
QueryResult<FactorizedResult> execute_boxed(const LogicalPlan& plan, SnapshotReads& snapshot,
                                            const Params& params, const Row* outer,
                                            const PlanFootprint& footprint,
                                            DelegatedOperators* delegated) {
  auto ex = std::make_unique<FactorExecutor>(snapshot, params, footprint, delegated);
  return ex->run(plan, outer);
}

// The entry point that sets up the scopes itself. `answers` holds a pointer to `existence` and is
// declared after it, so it is destroyed first.
QueryResult<FactorizedResult> execute(const LogicalPlan& plan, SnapshotReads& snapshot,
                                      const Params& params, const Row* outer,
                                      const PlanFootprint& footprint,
                                      DelegatedOperators* delegated) {
  QueryMemoryScope memory;
  SnapshotPatternExistence existence(snapshot, params, delegated);
  ScopedPatternExistence answers(&existence);
  try {
    return execute_boxed(plan, snapshot, params, outer, footprint, delegated);
  } catch (const std::bad_alloc&) {
    return runtime(std::string(kWalkerOutOfMemory));
  } catch (const std::length_error&) {
    return runtime(std::string(kWalkerOutOfMemory));
  }
}

}  // namespace tavrin
