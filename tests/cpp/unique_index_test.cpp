/*
 * Checks how property values become keys and how the index tracks which nodes claim them, one
 * table per label and list of property names. A complete table, built from a full scan, decides
 * every key, while one built from lookup answers decides only keys it has learned about and
 * otherwise leaves the probe undecided. Claims and releases update the existing tables and are
 * logged, so that a rollback can undo them until a commit makes them permanent. Tables built while
 * node writes were staged are dropped by a rollback instead. The last test runs random sequences
 * of these calls against a simple model.
 */
#include "storage/unique_index/unique_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/node_view.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The number goes into the last byte, so ids sort in the order of n. The model relies on this when
// it lists holders from a map ordered by n.
NodeId id_of(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

// Lookup answers recorded under the single name "k" end up in the same table as this list.
const std::vector<std::string> kK = {"k"};

// The optional is dereferenced without a test, so v must be a value that has a key: not null, NaN,
// a vector, a list or a map.
UniqueKey key_of(const Value& v) { return UniqueKey{*UniqueKeyPart::of(v)}; }

ValueMap props(const Value& v) { return ValueMap{{"k", v}}; }

std::vector<std::string_view> label_list(std::initializer_list<std::string_view> l) { return l; }

TEST(UniqueKeyPart, key_equality_table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Type and value both count: 1 and 1.0 differ, as do Date 5 and DateTime 5. The two zeros are
  // the one pair with different bits that must be equal.
  std::vector<Case> cases = {
      {"1 vs 1.0", Value::i64(1), Value::f64(1.0), false},
      {"+0.0 vs -0.0", Value::f64(0.0), Value::f64(-0.0), true},
      {"1.0 vs 1.0", Value::f64(1.0), Value::f64(1.0), true},
      {"Date vs DateTime with the same number", Value::date(5), Value::date_time(5), false},
      {"Date vs I64", Value::date(5), Value::i64(5), false},
      {"Str vs Bytes with the same bytes", Value::str("ab"), Value::bytes({'a', 'b'}), false},
      {"Str is case sensitive", Value::str("Ab"), Value::str("ab"), false},
      {"Str is not trimmed", Value::str("ab "), Value::str("ab"), false},
      {"Bool vs I64 1", Value::boolean(true), Value::i64(1), false},
      {"negative Date", Value::date(-1), Value::date(-1), true},
      {"DateTime", Value::date_time(-7), Value::date_time(-7), true},
  };
  for (const Case& c : cases) {
    auto a = UniqueKeyPart::of(c.a);
    auto b = UniqueKeyPart::of(c.b);
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(*a == *b, c.equal) << c.name;
    // Equal keys must hash alike or a hash table would miss them. This matters for +0.0 and -0.0,
    // whose bits differ.
    if (c.equal) {
      EXPECT_EQ(UniqueKeyHash()(UniqueKey{*a}), UniqueKeyHash()(UniqueKey{*b})) << c.name;
    }
  }
  // These values make no key at all, so they can neither claim anything nor conflict with
  // anything.
  for (const Value& v :
       {Value::null(), Value::f64(nan), Value::vec({1.0f}), Value::vec_i8(VecI8{{1}, 1.0f}),
        Value::list({Value::i64(1)}), Value::map({})})
    EXPECT_FALSE(UniqueKeyPart::of(v)) << v.debug_string();
}

TEST(UniqueKeyPart, keys_of_values_and_properties) {
  Value a = Value::str("x"), b = Value::i64(2), n = Value::null();
  std::vector<const Value*> vals = {&a, &b};
  EXPECT_EQ(unique_key_of_values(vals)->size(), 2u);
  // One null takes away the key of the whole combination; there is no partial key.
  std::vector<const Value*> with_null = {&a, &n};
  EXPECT_FALSE(unique_key_of_values(with_null));
  // With no values nothing lacks a key, so the result is an empty key and not a missing one.
  EXPECT_EQ(unique_key_of_values({}), UniqueKey{});
  ValueMap m = {{"a", a}, {"b", b}};
  std::vector<std::string> names = {"b", "a"};
  auto k = unique_key_of_properties(m, names);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], *UniqueKeyPart::of(b));  // the order of names, not of the map
  // A property that is absent counts like a null: no key.
  std::vector<std::string> missing = {"a", "c"};
  EXPECT_FALSE(unique_key_of_properties(m, missing));
}

// A complete table over nodes 1..3 with keys "a", "b" and none.
UniqueClaims complete_table() {
  UniqueClaims t;
  // Complete means that a key not found here is held by nobody. That is why node 3 needs no entry.
  t.complete = true;
  t.claim_key(id_of(1), key_of(Value::str("a")));
  t.claim_key(id_of(2), key_of(Value::str("b")));
  return t;
}

TEST(UniqueIndex, probe_without_table_is_undecided_and_complete_table_decides) {
  UniqueIndex idx;
  // The outer star unwraps the storage result. The nullopt inside means undecided, which is
  // different from free.
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), std::nullopt), std::nullopt);
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), false));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), std::nullopt),
            (ClaimProbe{false, id_of(1)}));
  // Node 1 asks about the key it holds itself, so nobody else is in the way.
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), id_of(1)), ClaimProbe{});
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("zz")), id_of(1)), ClaimProbe{});
  EXPECT_EQ(**idx.lookup_claimant("L", kK, key_of(Value::str("b"))), std::vector<NodeId>{id_of(2)});
  // The complete table knows that nobody holds "zz", so it returns an empty list, where an unknown
  // key would give nullopt.
  EXPECT_EQ(**idx.lookup_claimant("L", kK, key_of(Value::str("zz"))), std::vector<NodeId>{});
  // Another label is another table.
  EXPECT_EQ(*idx.probe("M", kK, key_of(Value::str("a")), std::nullopt), std::nullopt);
}

TEST(UniqueIndex, integer_and_float_of_equal_value_do_not_conflict) {
  UniqueIndex idx;
  // An empty complete table is enough to start from: claim_node adds to tables that exist.
  ASSERT_TRUE(idx.install_complete("L", kK, UniqueClaims{}, false));
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::i64(7))));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::f64(7.0)), id_of(2)), ClaimProbe{});
  // Stored as -0.0 and probed as 0.0 in the next line, which must find it.
  ASSERT_TRUE(idx.claim_node(id_of(2), label_list({"L"}), props(Value::f64(-0.0))));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::f64(0.0)), id_of(3)), (ClaimProbe{false, id_of(2)}));
  // NaN makes no key: claims nothing and gives up the old key.
  ASSERT_TRUE(idx.claim_node(id_of(2), label_list({"L"}),
                             props(Value::f64(std::numeric_limits<double>::quiet_NaN()))));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::f64(0.0)), id_of(3)), ClaimProbe{});
}

TEST(UniqueIndex, null_or_missing_value_releases_the_key) {
  UniqueIndex idx;
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), false));
  // claim_node replaces the node's earlier key in the table, so a write without a usable value
  // works as a release of "a".
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::null())));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), id_of(9)), ClaimProbe{});
  ASSERT_TRUE(idx.claim_node(id_of(2), label_list({"L"}), ValueMap{}));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("b")), id_of(9)), ClaimProbe{});
  // A node that lost the label gives up its key too.
  ASSERT_TRUE(idx.claim_node(id_of(4), label_list({"L"}), props(Value::str("c"))));
  // The same value under another label: the L table has to notice that node 4 no longer belongs to
  // it, though it isn't named in the call.
  ASSERT_TRUE(idx.claim_node(id_of(4), label_list({"M"}), props(Value::str("c"))));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("c")), id_of(9)), ClaimProbe{});
}

TEST(UniqueIndex, two_claimants_of_one_key_report_each_other) {
  UniqueIndex idx;
  ASSERT_TRUE(idx.install_complete("L", kK, UniqueClaims{}, false));
  ASSERT_TRUE(idx.claim_node(id_of(5), label_list({"L"}), props(Value::str("x"))));
  // The claim is not refused although node 5 holds the key. The index records both, and it is the
  // probe that reports the conflict.
  ASSERT_TRUE(idx.claim_node(id_of(3), label_list({"L"}), props(Value::str("x"))));
  UniqueKey x = key_of(Value::str("x"));
  EXPECT_EQ(*idx.probe("L", kK, x, id_of(5)), (ClaimProbe{false, id_of(3)}));
  EXPECT_EQ(*idx.probe("L", kK, x, id_of(3)), (ClaimProbe{false, id_of(5)}));
  // With no asking node nobody is left out, and the smallest id is named, so the answer doesn't
  // depend on the order of the claims.
  EXPECT_EQ(*idx.probe("L", kK, x, std::nullopt), (ClaimProbe{false, id_of(3)}));  // smallest id
  EXPECT_EQ(**idx.lookup_claimant("L", kK, x), (std::vector<NodeId>{id_of(3), id_of(5)}));
  ASSERT_TRUE(idx.release_node(id_of(3)));
  EXPECT_EQ(*idx.probe("L", kK, x, id_of(5)), ClaimProbe{});
  // Releasing one of two holders must leave the other one's claim in place.
  EXPECT_EQ(**idx.lookup_claimant("L", kK, x), std::vector<NodeId>{id_of(5)});
}

TEST(UniqueIndex, incomplete_table_knows_only_what_it_has_seen) {
  UniqueIndex idx;
  // "a" is known to be held and "b" is known to be free; nothing has been asked about "c". The
  // three probes below give the three possible answers.
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {{"a", id_of(1)},
                                                                        {"b", std::nullopt}};
  ASSERT_TRUE(idx.record_lookup_answers("L", "k", answers, false));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), id_of(2)), (ClaimProbe{false, id_of(1)}));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("b")), id_of(2)), ClaimProbe{});
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("c")), id_of(2)), std::nullopt);
  EXPECT_EQ(*idx.lookup_claimant("L", kK, key_of(Value::str("c"))), std::nullopt);
  // Rewriting the same value keeps the claim and does not leave it released.
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::str("a"))));
  auto t = *idx.table("L", kK);
  ASSERT_TRUE(t);
  // released holds keys that are known to have no holder. A key that was let go and claimed again
  // by the same write must not stay there.
  EXPECT_FALSE(t->released.contains(key_of(Value::str("a"))));
  EXPECT_EQ(t->claimants.at(key_of(Value::str("a"))), Claimant{id_of(1)});
  // Moving to another known value frees the old one.
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::str("b"))));
  // Node 1 was the only holder found for "a", so after its move the table can call "a" free
  // without a new read.
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), id_of(2)), ClaimProbe{});
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("b")), id_of(2)), (ClaimProbe{false, id_of(1)}));
  // Known keys are not overwritten by later answers.
  std::vector<std::pair<std::string, std::optional<NodeId>>> stale = {{"b", std::nullopt}};
  ASSERT_TRUE(idx.record_lookup_answers("L", "k", stale, false));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("b")), id_of(2)), (ClaimProbe{false, id_of(1)}));
}

TEST(UniqueIndex, incomplete_table_does_not_vouch_for_keys_it_never_looked_up) {
  // Node 7 holds "c" in the committed data, which no lookup has asked
  // about. Node 1 writing "c" must not make the table answer "free apart
  // from node 1": the check has to go to the data.
  UniqueIndex idx;
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {{"a", id_of(1)}};
  ASSERT_TRUE(idx.record_lookup_answers("L", "k", answers, false));
  // "c" was never looked up, so the table learns of one holder only, and others may exist.
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::str("c"))));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("c")), id_of(1)), std::nullopt);
  // Its old key is free now.
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), id_of(2)), ClaimProbe{});
}

TEST(UniqueIndex, lookup_answers_leave_a_complete_table_alone) {
  UniqueIndex idx;
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), false));
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {{"a", id_of(7)},
                                                                        {"q", id_of(8)}};
  // The answers contradict the table on "a" and name a holder for "q". Neither may change what the
  // scan established.
  ASSERT_TRUE(idx.record_lookup_answers("L", "k", answers, true));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("a")), std::nullopt),
            (ClaimProbe{false, id_of(1)}));
  EXPECT_EQ(*idx.probe("L", kK, key_of(Value::str("q")), std::nullopt), ClaimProbe{});
}

TEST(UniqueIndex, drop_incomplete_keeps_complete_tables) {
  UniqueIndex idx;
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), false));
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {{"a", id_of(1)}};
  ASSERT_TRUE(idx.record_lookup_answers("M", "k", answers, false));
  ASSERT_TRUE(idx.drop_incomplete());
  EXPECT_EQ(*idx.table_count(), 1u);
  // The table for M is gone, so its probe is undecided again and must not read as free.
  EXPECT_EQ(*idx.probe("M", kK, key_of(Value::str("a")), std::nullopt), std::nullopt);
  // Tests the inner optional: the complete table still gives a decision.
  EXPECT_TRUE(*idx.probe("L", kK, key_of(Value::str("a")), std::nullopt));
  ASSERT_TRUE(idx.reset());
  EXPECT_EQ(*idx.table_count(), 0u);
}

TEST(UniqueIndex, rollback_removes_tables_built_during_the_batch) {
  UniqueIndex idx;
  // The last argument says that node writes were staged when the table was built. It alone decides
  // here, since the test makes no claims.
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), true));
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {{"a", id_of(1)}};
  ASSERT_TRUE(idx.record_lookup_answers("M", "k", answers, true));
  ASSERT_TRUE(idx.rollback());
  EXPECT_EQ(*idx.table_count(), 0u);
  // Without staged node writes the same tables outlive a rollback.
  ASSERT_TRUE(idx.install_complete("L", kK, complete_table(), false));
  ASSERT_TRUE(idx.record_lookup_answers("M", "k", answers, false));
  ASSERT_TRUE(idx.rollback());
  // Both kinds of table survive, so it is the flag and not completeness that counts in a rollback.
  EXPECT_EQ(*idx.table_count(), 2u);
}

TEST(UniqueIndex, rollback_restores_prior_keys_and_released_state) {
  UniqueIndex idx;
  std::vector<std::pair<std::string, std::optional<NodeId>>> answers = {
      {"a", id_of(1)}, {"b", std::nullopt}, {"c", id_of(3)}};
  ASSERT_TRUE(idx.record_lookup_answers("L", "k", answers, false));
  ASSERT_TRUE(idx.install_complete("", kK, complete_table(), false));
  // Both are copies, so the claims below can't change them.
  UniqueClaims incomplete_before = **idx.table("L", kK);
  UniqueClaims complete_before = **idx.table("", kK);

  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::str("b"))));  // a -> b
  ASSERT_TRUE(idx.claim_node(id_of(2), label_list({"L"}), props(Value::str("c"))));  // joins c
  // Node 3 was the looked-up holder of "c" and node 2 has just joined it. The rollback has to
  // bring node 3 back and take node 2 out.
  ASSERT_TRUE(idx.release_node(id_of(3)));
  ASSERT_TRUE(idx.claim_node(id_of(9), label_list({"L"}), props(Value::str("a"))));
  // Node 9 had no key before the batch, so undoing must end with none, and not with the "a" from
  // its first write.
  ASSERT_TRUE(idx.claim_node(id_of(9), label_list({"L"}), props(Value::str("z"))));  // twice
  EXPECT_NE((**idx.table("L", kK)).claimants, incomplete_before.claimants);

  ASSERT_TRUE(idx.rollback());
  UniqueClaims incomplete_after = **idx.table("L", kK);
  UniqueClaims complete_after = **idx.table("", kK);
  EXPECT_EQ(incomplete_after.claimants, incomplete_before.claimants);
  EXPECT_EQ(incomplete_after.node_keys, incomplete_before.node_keys);
  // released has to be restored as well: "b" was known to be free before node 1 took it, and would
  // otherwise become undecided.
  EXPECT_EQ(incomplete_after.released, incomplete_before.released);
  EXPECT_EQ(complete_after.claimants, complete_before.claimants);
  EXPECT_EQ(complete_after.node_keys, complete_before.node_keys);
  EXPECT_TRUE(complete_after.released.empty());
  // The undo log is gone: a second rollback changes nothing.
  ASSERT_TRUE(idx.claim_node(id_of(1), label_list({"L"}), props(Value::str("b"))));
  // After the commit this claim is the new starting point, so the rollback that follows must leave
  // node 1 on "b".
  ASSERT_TRUE(idx.commit_staged());
  ASSERT_TRUE(idx.rollback());
  auto holders = *idx.lookup_claimant("L", kK, key_of(Value::str("b")));
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, std::vector<NodeId>{id_of(1)});
}

// Model: the key each node holds by the latest write, staged and committed.
// Complete tables must answer every probe exactly as the model says; tables
// built from lookups must never contradict it when they decide.
struct ClaimModel {
  // One entry per node, so a new write replaces the old label and value, as in the index.
  std::map<uint8_t, std::pair<std::string, Value>> committed;  // node -> (label, value)
  // The full view with staged writes applied, not just the changes: commit and rollback copy one
  // whole map over the other.
  std::map<uint8_t, std::pair<std::string, Value>> staged;

  std::vector<NodeId> holders(const std::string& table_label, const UniqueKey& key) const {
    std::vector<NodeId> out;
    for (const auto& [n, lv] : staged) {
      // A table with an empty label takes nodes of every label; others take only their own.
      if (!table_label.empty() && lv.first != table_label) continue;
      auto part = UniqueKeyPart::of(lv.second);
      // Null has no key, so a node with that value is never a holder.
      if (part && UniqueKey{*part} == key) out.push_back(id_of(n));
    }
    return out;  // ascending ids
  }
  // Plays the part of the label scan from which a complete table is built. Nodes without a key are
  // included and drop out when the keys are made.
  std::vector<NodeView> scan(const std::string& table_label) const {
    std::vector<NodeView> out;
    for (const auto& [n, lv] : staged) {
      if (!table_label.empty() && lv.first != table_label) continue;
      NodeView v;
      v.id = id_of(n);
      v.labels = {lv.first};
      v.properties = props(lv.second);
      out.push_back(std::move(v));
    }
    return out;
  }
};

TEST(UniqueIndex, claims_follow_a_model_under_random_claim_release_commit_rollback) {
  // Writes below use the labels L and M. M has no table of its own, so a write under M takes a
  // node out of the L table.
  const std::vector<std::string> table_labels = {"L", ""};
  // Holds pairs that look alike but must stay apart, 1 and 1.0 and Date 3 and DateTime 3, and a
  // null that makes no key.
  const std::vector<Value> values = {Value::str("a"), Value::str("b"),    Value::i64(1),
                                     Value::f64(1.0), Value::f64(-0.0),   Value::null(),
                                     Value::date(3),  Value::date_time(3)};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    // The sequence of mt19937 is fixed for a given seed, so the seed and step in a failure message
    // are enough to replay it.
    std::mt19937 rng(seed);
    UniqueIndex idx;
    ClaimModel model;
    bool staged_node_writes = false;
    // The tables as they were when nothing was staged; a rollback returns
    // each surviving table to exactly that.
    std::map<std::string, std::optional<UniqueClaims>> clean;
    // Compares completeness and released too, since both decide whether a missing key counts as
    // free or unknown.
    auto same = [](const UniqueClaims& a, const UniqueClaims& b) {
      return a.claimants == b.claimants && a.node_keys == b.node_keys && a.released == b.released &&
             a.complete == b.complete;
    };
    // Builds the table from the staged view, as a real check would see it, and passes the flag so
    // that a rollback knows whether to drop it.
    auto install = [&](const std::string& label, bool complete) {
      if (complete) {
        UniqueClaims t;
        t.complete = true;
        for (const NodeView& v : model.scan(label))
          if (auto k = unique_key_of_properties(v.properties, kK)) t.claim_key(v.id, std::move(*k));
        ASSERT_TRUE(idx.install_complete(label, kK, std::move(t), staged_node_writes));
        return;
      }
      // Lookups of string values, answered from the staged view; only
      // values the model holds at most once (a lookup names one holder).
      std::vector<std::pair<std::string, std::optional<NodeId>>> answers;
      // No value in the test is "c", so its answer is always nobody, which records a key as known
      // to be free.
      for (const char* s : {"a", "b", "c"}) {
        auto h = model.holders(label, key_of(Value::str(s)));
        if (h.size() > 1) continue;
        answers.emplace_back(s, h.empty() ? std::nullopt : std::optional<NodeId>(h[0]));
      }
      ASSERT_TRUE(idx.record_lookup_answers(label, "k", answers, staged_node_writes));
    };
    // Eight nodes share a handful of values, so several holders of one key come up often.
    for (int step = 0; step < 400; ++step) {
      uint8_t node = static_cast<uint8_t>(rng() % 8);
      // Five of the twelve outcomes write a node. Release, commit, rollback and the two ways of
      // building a table have one each, and the last does nothing but repeat the checks.
      switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
          std::string label = rng() % 3 ? "L" : "M";
          const Value& v = values[rng() % values.size()];
          model.staged[node] = {label, v};
          std::vector<std::string_view> labels = {label};
          ASSERT_TRUE(idx.claim_node(id_of(node), labels, props(v)));
          staged_node_writes = true;
          break;
        }
        case 5:
          // The node may not exist. The release must still succeed, and it counts as a staged
          // write, like a tombstone.
          model.staged.erase(node);
          ASSERT_TRUE(idx.release_node(id_of(node)));
          staged_node_writes = true;
          break;
        case 6:
          // What was staged becomes the state that later rollbacks return to.
          model.committed = model.staged;
          ASSERT_TRUE(idx.commit_staged());
          staged_node_writes = false;
          break;
        case 7:
          model.staged = model.committed;
          ASSERT_TRUE(idx.rollback());
          staged_node_writes = false;
          for (const std::string& label : table_labels) {
            auto now = *idx.table(label, kK);
            if (now) {
              // A table still present after a rollback must have existed when nothing was staged.
              // One built later in the batch would have no snapshot here.
              ASSERT_TRUE(clean[label]) << "seed " << seed << " step " << step;
              ASSERT_TRUE(same(*now, *clean[label])) << "seed " << seed << " step " << step;
            }
          }
          break;
        case 8:
          install(table_labels[rng() % 2], true);
          break;
        case 9:
          install(table_labels[rng() % 2], false);
          break;
        case 10:
          // Dropping is rare, about once in 48 steps, so tables built from lookups live long
          // enough to be tested through many writes.
          if (rng() % 4 == 0) {
            ASSERT_TRUE(idx.drop_incomplete());
          }
          break;
        default:
          break;
      }
      // Taken after each step with nothing staged, so the snapshot is the state just before the
      // next batch begins.
      if (!staged_node_writes)
        for (const std::string& label : table_labels) clean[label] = *idx.table(label, kK);
      for (const std::string& label : table_labels) {
        auto table = *idx.table(label, kK);
        for (const Value& v : values) {
          auto part = UniqueKeyPart::of(v);
          if (!part) continue;
          UniqueKey key{*part};
          std::vector<NodeId> truth = model.holders(label, key);
          auto claimed = *idx.lookup_claimant(label, kK, key);
          // A complete table has no excuse for not knowing. One built from lookups, or no table,
          // may decline, and the key is then skipped.
          if (table && table->complete) {
            ASSERT_TRUE(claimed) << "seed " << seed << " step " << step;
          }
          if (!claimed) continue;
          // Whenever the index does answer, the list must be exact, in ascending order and with
          // every holder, so a claim missed or kept too long shows up at once.
          ASSERT_EQ(*claimed, truth) << "seed " << seed << " step " << step << " label '" << label
                                     << "' " << v.debug_string();
          for (uint8_t asking = 0; asking < 8; ++asking) {
            // A key whose holders are known must also be decided by the probe, so the inner
            // optional is expected to be set.
            auto p = **idx.probe(label, kK, key, id_of(asking));
            ClaimProbe want;
            // The expected answer is the first holder other than the asking node. With holders 3
            // and 5, node 3 is told 5, and everyone else is told 3.
            for (const NodeId& h : truth)
              if (h != id_of(asking)) {
                want = ClaimProbe{false, h};
                break;
              }
            ASSERT_EQ(p, want) << "seed " << seed << " step " << step;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
