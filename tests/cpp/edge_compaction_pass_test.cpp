// Model check of the edge side of compaction through whole passes: random
// edge writes and tombstones of two edge types, commits, flushes and passes
// (some racing a commit and a flush) with the edge merge installed; after
// every step the edges the manifest's edge SSTs hold, newest version
// winning, equal a plain map, forward and inverse alike.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/compaction/input_fetch.h"
#include "storage/compaction/planning.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/edges/reader.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The position in this array is also the index into staged_ and live_, so a third type needs
// larger arrays there and wider loops in write_some() and check().
const char* const kTypes[] = {"KNOWS", "LIKES"};

// The high half is the same for all nodes, which lets read_ssts() identify a node by its low half
// alone.
NodeId node(uint64_t i) { return NodeId::from_halves(0x5eed, i); }

using EdgeKey = std::pair<uint64_t, uint64_t>;  // (src, dst) low halves
using EdgeMap = std::map<EdgeKey, int64_t>;     // live edges and their "w"

// Drives one writer session and keeps the expected result beside it: writes gather in staged_,
// move to live_ once their commit succeeds, and check() compares live_ with what the SSTs hold.
// Only flushed edges are in SSTs, so check() has to follow a flush().
class EdgeModel {
 public:
  explicit EdgeModel(uint64_t seed) : rng_(seed) {
    auto opened = WriterSession::open(ns_);
    EXPECT_TRUE(opened.has_value());
    session_ = std::move(*opened);
    // Small levels, so that passes reach level 2 and beyond.
    env_.set(std::string(kEnvCompactionBaseBytes), "4000");
    env_.set(std::string(kEnvCompactionLevelRatio), "2");
  }

  // Twelve sources by twelve destinations give only 144 keys per type, so later batches often
  // overwrite or delete edges that earlier SSTs hold. When a key repeats within a batch, staged_
  // keeps its last write, which is the one the commit must let win.
  void write_some() {
    const int n = 1 + static_cast<int>(rng_() % 30);
    for (int k = 0; k < n; ++k) {
      const size_t t = rng_() % 2;
      const uint64_t s = rng_() % 12, d = rng_() % 12;
      if (rng_() % 4 == 0) {
        ASSERT_TRUE(session_->tombstone_edge(kTypes[t], node(s), node(d)).has_value());
        staged_[t][{s, d}] = std::nullopt;
      } else {
        const int64_t w = static_cast<int64_t>(rng_() % 1000);
        ValueMap p;
        p.emplace("w", Value::i64(w));
        ASSERT_TRUE(session_->upsert_edge(kTypes[t], node(s), node(d), p, 1).has_value());
        staged_[t][{s, d}] = w;
      }
    }
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (size_t t = 0; t < 2; ++t) {
      for (auto& [k, w] : staged_[t]) {
        if (w) {
          live_[t][k] = *w;
        } else {
          // Deleting an edge that was never live is a normal case here, and erase() then does
          // nothing.
          live_[t].erase(k);
        }
      }
      staged_[t].clear();
    }
  }
  void flush() {
    auto r = session_->flush();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  CompactionOptions options() {
    CompactionOptions o;
    o.edge_rewrite = make_edge_rewrite();
    return o;
  }
  void compact() {
    auto r = run_compaction_pass(*session_, options(), env_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    passes_ += r->applied;
  }
  // The commit and flush fall between prepare() and install(), so the run is installed on a
  // manifest that has moved on since capture(). Losing the newly flushed edges, or letting older
  // merged versions win over them, would show in the next check().
  void racing_compact() {
    CompactionRun run = CompactionRun::capture(*session_, options(), env_);
    ASSERT_TRUE(run.prepare().has_value());
    write_some();
    flush();
    auto r = run.install(*session_);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    passes_ += r->applied;
  }

  // The edges of one type and direction as the SSTs hold them, keyed as
  // (src, dst) whatever the direction.
  EdgeMap read_ssts(std::string_view type, bool inverse) {
    const Manifest& m = session_->manifest().manifest();
    // Holds the highest LSN seen per edge with its value, or nullopt for a tombstone. Tombstones
    // must stay in until all SSTs are read: if LSN 9 deletes an edge that LSN 5 wrote, dropping
    // the tombstone early would let the older version return when its SST comes later in the
    // manifest.
    std::map<EdgeKey, std::pair<uint64_t, std::optional<int64_t>>> newest;
    for (const auto& d : m.ssts) {
      if (d.kind != (inverse ? SstKind::EdgesInv : SstKind::EdgesFwd) || d.scope != type) continue;
      // deep_ grows only while SSTs are read, so deepest_level() reports on the manifests that
      // check() has looked at.
      if (d.level > 0) deep_ = std::max<uint32_t>(deep_, d.level);
      auto body = fetch_compaction_input(ns_, d);
      EXPECT_TRUE(body.has_value()) << body.error().to_string();
      auto sst = EdgeSst::decode(*body);
      EXPECT_TRUE(sst.has_value()) << sst.error().to_string();
      auto edges = sst->all_edges();
      auto overflow = sst->property_stream(kOverflowJsonStream);
      EXPECT_TRUE(edges.has_value() && overflow.has_value());
      for (size_t i = 0; i < edges->size(); ++i) {
        const EdgeRecord& e = (*edges)[i];
        const uint64_t key = NodeId(NodeId::Bytes(e.key)).low();
        const uint64_t partner = NodeId(NodeId::Bytes(e.partner)).low();
        // An inverse SST is keyed by destination, so the pair is swapped back and both directions
        // can be compared with the same live_ map.
        const EdgeKey k = inverse ? EdgeKey{partner, key} : EdgeKey{key, partner};
        std::optional<int64_t> w;
        if (!e.tombstone) {
          const std::string& text = *(**overflow)[i];  // {"w":N}
          // For {"w":417} the colon is at 4, the substring is 417} and stoll stops at the brace.
          w = std::stoll(text.substr(text.find(':') + 1));
        }
        auto [it, fresh] = newest.try_emplace(k, e.lsn, w);
        if (!fresh && e.lsn > it->second.first) it->second = {e.lsn, w};
      }
    }
    EdgeMap out;
    for (const auto& [k, v] : newest) {
      if (v.second) out[k] = *v.second;
    }
    return out;
  }

  void check(const std::string& step) {
    for (size_t t = 0; t < 2; ++t) {
      ASSERT_EQ(read_ssts(kTypes[t], false), live_[t]) << step << " " << kTypes[t] << " forward";
      ASSERT_EQ(read_ssts(kTypes[t], true), live_[t]) << step << " " << kTypes[t] << " inverse";
    }
  }

  std::mt19937_64& rng() { return rng_; }
  uint64_t passes() const { return passes_; }
  uint32_t deepest_level() const { return deep_; }

 private:
  std::mt19937_64 rng_;
  // Declared ahead of session_, so the session opened on it is destroyed first.
  NamespaceHandle ns_{{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> session_;
  MapEnv env_;
  std::map<EdgeKey, std::optional<int64_t>> staged_[2];
  EdgeMap live_[2];
  uint64_t passes_ = 0;
  uint32_t deep_ = 0;
};

TEST(EdgeCompactionPass, edges_equal_the_model_after_every_step) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    EdgeModel m(seed);
    for (int step = 0; step < 40; ++step) {
      m.write_some();
      m.flush();
      const std::string name = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Two of the four outcomes compact, and the others leave flushed SSTs to pile up for a later
      // pass.
      const uint64_t action = m.rng()() % 4;
      if (action == 0) m.compact();
      if (action == 1) m.racing_compact();
      // A failed ASSERT in a helper returns from that helper only, so the test has to stop itself
      // before it compares a model that is out of step.
      if (HasFatalFailure()) return;
      m.check(name);
      if (HasFatalFailure()) return;
    }
    // Without these two bounds the test could succeed with hardly any compaction done, or with
    // none that reached level 2.
    EXPECT_GT(m.passes(), 5u) << "seed " << seed;
    EXPECT_GE(m.deepest_level(), 2u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
