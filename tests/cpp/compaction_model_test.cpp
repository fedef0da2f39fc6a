// Model check: random node and edge writes, commits, flushes and compaction
// passes with the edge merge installed (some racing a commit and a flush);
// after every step the committed graph, read through a snapshot, equals a
// plain map: nodes by id, by label, by an indexed and a unique property
// (single and batched lookups, numeric ranges through the scan shortcut),
// the out and in edges of every node, and each edge type's scan and count.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/compaction/planning.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/scan.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kIds = 300;
// The numbers of ids, "x" values and edge nodes are kept low so that random steps often rewrite
// the same keys. The edges have 24 * 24 (src, dst) pairs for each type, self-loops included.
constexpr int64_t kXs = 40;          // "x" values: small, so lookups hit
constexpr uint64_t kEdgeNodes = 24;  // edges join the first nodes
const char* const kLabels[] = {"A", "B", "C"};
const char* const kTypes[] = {"KNOWS", "LIKES"};

// The low half alone names the node, so the checks can turn a result back into the model's key
// with low(). The high half cycles through five values, so neighbours in i differ in it: node(7)
// has the halves 0xabc2 and 7.
NodeId node(uint64_t i) { return NodeId::from_halves(0xabc0 + i % 5, i); }
// The usual label of a node: 4 gives "B", as 4 % 3 is 1. label_of(i + 1) is a different label for
// each i, which both the writes and the lookups rely on.
std::string_view label_of(uint64_t i) { return kLabels[i % 3]; }

PropertyDef property(std::string name, DataTypeKind kind, bool unique, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

// A live node: its label (now and then not its usual one), its indexed "x"
// and its unique "u" (absent at times; it names the node, so no two nodes
// ever claim one value).
struct NodeState {
  std::string_view label;
  int64_t x = 0;
  std::optional<std::string> u;
  bool operator==(const NodeState&) const = default;
};
using Nodes = std::map<uint64_t, std::optional<NodeState>>;
using EdgeKey = std::pair<uint64_t, uint64_t>;  // (src, dst) low halves
using Edges = std::map<EdgeKey, std::optional<int64_t>>;

// Drives one writer session and mirrors it in plain maps. Writes go to the session and to the
// staged maps; a successful commit or flush moves the staged maps into the committed ones, and
// check compares those with a new snapshot. A compaction pass by itself changes no map, so one
// that alters what readers see fails the next check.
class Model {
 public:
  // Fatal gtest assertions cannot be used in a constructor, hence EXPECT here.
  explicit Model(uint64_t seed) : rng_(seed) {
    auto opened = WriterSession::open(NamespaceHandle{{"root", "ns"}, store_});
    EXPECT_TRUE(opened.has_value());
    session_ = std::move(*opened);
    // Extends a copy of the current schema and publishes it before the first write, so "x" is
    // indexed and "u" unique from the start.
    Schema schema = session_->manifest().manifest().schema;
    for (const char* label : kLabels)
      schema.labels[label] = LabelDef{label,
                                      {property("x", DataTypeKind::Int64, false, true),
                                       property("u", DataTypeKind::Utf8, true, false),
                                       property("s", DataTypeKind::Utf8, false, false)}};
    EXPECT_TRUE(session_->publish_manifest_update(std::move(schema)).has_value());
    // Small levels, so that passes reach level 2 and beyond.
    env_.set(std::string(kEnvCompactionBaseBytes), "4000");
    env_.set(std::string(kEnvCompactionLevelRatio), "2");
    // The test's last expectation, forward edge tables at level 2 or deeper, counts on this merge.
    options_.edge_rewrite = make_edge_rewrite();
  }

  // Stages 1 to 40 node writes and 0 to 19 edge writes. Ids may repeat within a batch; the later
  // write replaces the earlier staged entry, so the model expects the last one to win. Deletes
  // also hit nodes and edges that were never written.
  void stage_some() {
    const int n = 1 + static_cast<int>(rng_() % 40);
    for (int k = 0; k < n; ++k) {
      const uint64_t i = rng_() % kIds;
      if (rng_() % 5 == 0) {
        ASSERT_TRUE(session_->tombstone_node(node(i)).has_value());
        // A deletion is kept as an empty entry. Erasing the key instead would leave the older
        // committed state in place when the batch is published.
        staged_[i] = std::nullopt;
      } else {
        // About one write in eight uses the next label, so a node can move from one label to
        // another. The model holds one state for each id, so the old label must then stop
        // returning it.
        const std::string_view label = rng_() % 8 == 0 ? label_of(i + 1) : label_of(i);
        NodeState st{label, static_cast<int64_t>(rng_() % kXs), std::nullopt};
        ValueMap p;
        p.emplace("x", Value::i64(st.x));
        // Filler of 0 to 49 equal letters, which varies the row size. It is not part of NodeState
        // and no check compares it.
        p.emplace("s", Value::str(std::string(rng_() % 50, 'a' + static_cast<char>(st.x % 26))));
        // One write in four leaves "u" out. The new state replaces the old one whole, so the model
        // expects such an upsert to drop an earlier "u".
        if (rng_() % 4 != 0) {
          // Three variants for each id, such as "u12.0" to "u12.2", let a rewrite change the
          // value; the previous one must then find nothing.
          st.u = "u" + std::to_string(i) + "." + std::to_string(rng_() % 3);
          p.emplace("u", Value::str(*st.u));
        }
        auto r = session_->upsert_node(label, node(i), p, 1);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        staged_[i] = st;
      }
    }
    const int e = static_cast<int>(rng_() % 20);
    for (int k = 0; k < e; ++k) {
      const size_t t = rng_() % 2;
      // The ends are drawn without regard to whether those nodes are live, and deleting a node
      // leaves its edges in the model. Edge reads are thus expected not to depend on the state of
      // the nodes.
      const uint64_t a = rng_() % kEdgeNodes, b = rng_() % kEdgeNodes;
      if (rng_() % 4 == 0) {
        ASSERT_TRUE(session_->tombstone_edge(kTypes[t], node(a), node(b)).has_value());
        staged_edges_[t][{a, b}] = std::nullopt;
      } else {
        const int64_t w = static_cast<int64_t>(rng_() % 1000);
        ValueMap p;
        p.emplace("w", Value::i64(w));
        ASSERT_TRUE(session_->upsert_edge(kTypes[t], node(a), node(b), p, 1).has_value());
        staged_edges_[t][{a, b}] = w;
      }
    }
  }
  // On an error the assertion returns before publish_staged, so the committed maps take in only
  // what the session accepted.
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    publish_staged();
  }
  // The test also calls this straight after stage_some, with no commit between, so the model
  // expects a flush to make the pending writes readable as well.
  void flush() {
    auto r = session_->flush();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    publish_staged();
  }
  void compact() {
    auto r = run_compaction_pass(*session_, options_, env_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Summed up so that the test can demand that passes really took effect, not merely that they
    // returned without error.
    passes_ += r->applied;
  }
  // A pass whose prepare overlaps a commit and a flush.
  void racing_compact() {
    CompactionRun run = CompactionRun::capture(*session_, options_, env_);
    ASSERT_TRUE(run.prepare().has_value());
    // These writes land after the capture and prepare but before the install. The install
    // therefore meets a newer state than the one it was planned on, and the next check fails if it
    // loses any of them.
    stage_some();
    commit();
    flush();
    auto r = run.install(*session_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    passes_ += r->applied;
  }

  // Reads go through one snapshot, taken when nothing is staged. The step name serves only the
  // failure messages.
  void check(const char* step) {
    auto snap = session_->snapshot();
    for (const char* label : kLabels) {
      auto scanned = snap->scan_label(label);
      ASSERT_TRUE(scanned.has_value()) << step << ": " << scanned.error().to_string();
      std::map<uint64_t, int64_t> got, want;
      for (const NodeView& v : *scanned) got[v.id.low()] = v.properties.at("x").as_i64();
      for (const auto& [i, st] : committed_)
        if (st && st->label == label) want[i] = st->x;
      ASSERT_EQ(got, want) << step << " label " << label;
    }
    // Takes the ids 0, 7, up to 294. A step of 7 shares no factor with 3 or 5, so the sample meets
    // each label and each high half. Both labels that stage_some may have used are asked for.
    for (uint64_t i = 0; i < kIds; i += 7) {
      for (std::string_view label : {label_of(i), label_of(i + 1)}) {
        auto got = snap->lookup_node(label, node(i));
        ASSERT_TRUE(got.has_value()) << step << ": " << got.error().to_string();
        std::optional<NodeState> want = live(i);
        // A node living under the other label counts as absent here, so a stale row left under its
        // former label shows up as a mismatch.
        if (want && want->label != label) want.reset();
        ASSERT_EQ(got->has_value(), want.has_value()) << step << " id " << i << " " << label;
        if (want) {
          ASSERT_EQ((*got)->properties.at("x").as_i64(), want->x) << step << " id " << i;
        }
      }
    }
    check_properties(*snap, step);
    check_edges(*snap, step);
  }

  std::mt19937_64& rng() { return rng_; }
  uint64_t passes() const { return passes_; }
  uint64_t shortcut_answers() const { return shortcut_answers_; }
  const Manifest& manifest() { return session_->manifest().manifest(); }

 private:
  // Gives an empty result both for an id never written and for a deleted one; readers must not be
  // able to tell them apart.
  std::optional<NodeState> live(uint64_t i) const {
    auto it = committed_.find(i);
    return it == committed_.end() ? std::nullopt : it->second;
  }
  void publish_staged() {
    for (auto& [i, st] : staged_) committed_[i] = st;
    staged_.clear();
    for (size_t t = 0; t < 2; ++t) {
      for (auto& [k, w] : staged_edges_[t]) edges_[t][k] = w;
      staged_edges_[t].clear();
    }
  }
  static std::set<uint64_t> lows(const std::vector<NodeView>& views) {
    std::set<uint64_t> out;
    for (const auto& v : views) out.insert(v.id.low());
    return out;
  }

  void check_properties(const Snapshot& snap, const char* step) {
    for (const char* label : kLabels) {
      // The indexed "x": a few values each step, single and batched.
      std::vector<int64_t> xs;
      // Draws from 0 to 41 while writes use 0 to 39, so 40 and 41 test lookups that must come back
      // empty.
      for (int k = 0; k < 6; ++k) xs.push_back(static_cast<int64_t>(rng_() % (kXs + 2)));
      for (int64_t x : xs) {
        std::set<uint64_t> want;
        for (const auto& [i, st] : committed_)
          if (st && st->x == x && st->label == label) want.insert(i);
        auto got = snap.lookup_nodes_by_property(label, "x", Value::i64(x));
        ASSERT_TRUE(got.has_value()) << step << ": " << got.error().to_string();
        ASSERT_EQ(lows(*got), want) << step << " " << label << ".x = " << x;
      }
      // The unique "u": every node of the label read in one batch (with
      // values no node holds), a few singly.
      std::vector<std::string> us;
      std::vector<std::optional<uint64_t>> want;
      for (uint64_t i = 0; i < kIds; ++i) {
        // The generator is drawn anew for each id, so about one id in four, some 75 of the 300,
        // enters the batch.
        if (i % 4 != rng_() % 4) continue;
        us.push_back("u" + std::to_string(i) + "." + std::to_string(rng_() % 3));
        const auto st = live(i);
        // The suffix is a guess, so a live node may still be a miss: if node 12 holds "u12.1",
        // asking for "u12.2" must find nothing. An absent "u" equals no string.
        const bool hit = st && st->label == label && st->u == us.back();
        want.push_back(hit ? std::optional<uint64_t>(i) : std::nullopt);
      }
      us.push_back("nobody");
      want.push_back(std::nullopt);
      auto batch = snap.batch_lookup_nodes_by_property(label, "u", us);
      ASSERT_TRUE(batch.has_value()) << step << ": " << batch.error().to_string();
      // Answers are matched to keys by position, so the sizes must agree before the loop indexes
      // both.
      ASSERT_EQ(batch->size(), us.size());
      for (size_t k = 0; k < us.size(); ++k) {
        std::optional<uint64_t> got;
        if ((*batch)[k]) got = (*batch)[k]->id.low();
        ASSERT_EQ(got, want[k]) << step << " " << label << ".u = " << us[k] << " (batch)";
        // The single lookup repeats each fifth key and must agree with the same expectation as the
        // batch.
        if (k % 5 != 0) continue;
        auto one = snap.lookup_node_by_property(label, "u", Value::str(us[k]));
        ASSERT_TRUE(one.has_value()) << step << ": " << one.error().to_string();
        std::optional<uint64_t> single;
        if (*one) single = (*one)->id.low();
        ASSERT_EQ(single, want[k]) << step << " " << label << ".u = " << us[k];
      }
      // A narrow numeric range on "x": the shortcut, when it answers, and
      // the scan equal the model.
      const int64_t lo = static_cast<int64_t>(rng_() % kXs);
      const std::vector<PropertyPredicate> range = {
          PropertyPredicate::compare("x", PredicateKind::Ge, PredicateScalar::int64(lo)),
          PropertyPredicate::compare("x", PredicateKind::Lt, PredicateScalar::int64(lo + 2))};
      std::set<uint64_t> in_range;
      for (const auto& [i, st] : committed_)
        if (st && st->x >= lo && st->x < lo + 2 && st->label == label) in_range.insert(i);
      auto fast = numeric_range_shortcut(snap, label, range, std::nullopt);
      ASSERT_TRUE(fast.has_value()) << step << ": " << fast.error().to_string();
      // An empty answer means that the shortcut declined, which is allowed; the plain scan below
      // is checked either way. Counting the answers lets the test reject a run in which it
      // declined each time.
      if (*fast) {
        ++shortcut_answers_;
        ASSERT_EQ(lows(**fast), in_range)
            << step << " " << label << " shortcut x in [" << lo << ", " << lo + 2 << ")";
      }
      auto scanned = snap.scan_label(label, range);
      ASSERT_TRUE(scanned.has_value()) << step << ": " << scanned.error().to_string();
      ASSERT_EQ(lows(*scanned), in_range)
          << step << " " << label << " scan x in [" << lo << ", " << lo + 2 << ")";
    }
  }

  // Compares the type's scan, its count and the lookups from both ends with one map of live edges,
  // so the three ways of reading must also agree with each other.
  void check_edges(const Snapshot& snap, const char* step) {
    for (size_t t = 0; t < 2; ++t) {
      const char* type = kTypes[t];
      std::map<EdgeKey, int64_t> want;
      for (const auto& [k, w] : edges_[t])
        if (w) want[k] = *w;
      const auto row_w = [](const EdgeRow& r) { return r.properties.at("w").as_i64(); };
      auto scanned = scan_edge_type(snap, type);
      ASSERT_TRUE(scanned.has_value()) << step << ": " << scanned.error().to_string();
      std::map<EdgeKey, int64_t> got;
      for (const EdgeRow& r : *scanned) got[{r.src.low(), r.dst.low()}] = row_w(r);
      ASSERT_EQ(got, want) << step << " scan " << type;
      // The map folds repeated keys together, so the row count is compared too: an edge returned
      // twice would pass the line above but not this one.
      ASSERT_EQ(scanned->size(), want.size()) << step << " scan " << type;
      auto counted = count_edges_of_type(snap, type);
      ASSERT_TRUE(counted.has_value()) << step << ": " << counted.error().to_string();
      ASSERT_EQ(*counted, want.size()) << step << " count " << type;
      for (uint64_t i = 0; i < kEdgeNodes; ++i) {
        for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
          const bool out = d == EdgeDirection::Out;
          std::map<EdgeKey, int64_t> mine;
          for (const auto& [k, w] : want)
            if ((out ? k.first : k.second) == i) mine[k] = w;
          // Rows keep their (src, dst) order in both directions, so the edge 3 to 5 has the same
          // key out of 3 and into 5, and a self-loop is expected in both. The environment is
          // empty; the small level sizes in env_ go only to compaction.
          auto rows = edge_lookup(snap, type, node(i), d, MapEnv{});
          ASSERT_TRUE(rows.has_value()) << step << ": " << rows.error().to_string();
          std::map<EdgeKey, int64_t> seen;
          for (const EdgeRow& r : *rows) seen[{r.src.low(), r.dst.low()}] = row_w(r);
          ASSERT_EQ(seen, mine) << step << " " << type << (out ? " out of " : " into ") << i;
          ASSERT_EQ(rows->size(), mine.size()) << step << " " << type << " " << i;
        }
      }
    }
  }

  // One stream feeds the choice of operations, the writes and the checks' samples. An added or
  // removed draw anywhere changes what follows it for a given seed.
  std::mt19937_64 rng_;
  std::shared_ptr<InMemoryObjectStore> store_ = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session_;
  MapEnv env_;
  CompactionOptions options_;
  Nodes staged_, committed_;
  // Indexed like kTypes: 0 is "KNOWS", 1 is "LIKES".
  Edges staged_edges_[2], edges_[2];
  uint64_t passes_ = 0;
  uint64_t shortcut_answers_ = 0;
};

TEST(CompactionModel, reads_equal_the_model_after_every_step) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    Model m(seed);
    for (int step = 0; step < 60; ++step) {
      // Out of ten draws, four stage and commit, three stage and flush, two compact and one runs
      // the racing pass.
      const auto op = m.rng()() % 10;
      const char* name = "";
      if (op < 4) {
        name = "stage+commit";
        m.stage_some();
        m.commit();
      } else if (op < 7) {
        name = "flush";
        m.stage_some();
        m.flush();
      } else if (op < 9) {
        name = "compact";
        m.compact();
      } else {
        name = "racing compact";
        m.racing_compact();
      }
      // A fatal assertion leaves only the helper it is in. Without this test the loop would go on
      // with a session and a model that no longer match.
      if (::testing::Test::HasFatalFailure()) return;
      m.check(name);
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step;
        return;
      }
    }
    // The expectations from here on guard against a run that passes because little happened: they
    // require applied passes, shortcut answers and tables that moved down the levels.
    EXPECT_GT(m.passes(), 3u) << "seed " << seed;
    EXPECT_GT(m.shortcut_answers(), 0u) << "seed " << seed;
    uint32_t deepest = 0;
    uint32_t deepest_edges = 0;
    for (const auto& d : m.manifest().ssts) {
      deepest = std::max(deepest, d.level);
      if (d.kind == SstKind::EdgesFwd) deepest_edges = std::max(deepest_edges, d.level);
    }
    EXPECT_GE(deepest, 1u) << "seed " << seed;
    EXPECT_GE(deepest_edges, 2u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
