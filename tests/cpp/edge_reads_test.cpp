// Edge reads over a writer session's snapshots: random graphs written in
// commits, flushed now and then, with a staged batch on top; every read
// (per key both ways, through the SSTs and through the adjacency, partner
// lists, expansion, edge points, whole-type scans and counts) against a
// model of the last write of each edge, before and after each flush and
// after compaction passes that merge the edge SSTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/cancel.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/compaction/planning.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_point_lookup.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/expand_edges.h"
#include "storage/read/sorted_partners.h"
#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

std::vector<EdgeRow> expected_rows(const Model& m, const std::string& type, const NodeId& n,
                                   EdgeDirection d) {
  std::map<NodeId, EdgeRow> by_partner;
  auto it = m.find(type);
  if (it == m.end()) return {};
  for (const auto& [pair, w] : it->second) {
    if (!w.props) continue;
    const bool out = d == EdgeDirection::Out;
    if ((out ? pair.first : pair.second) != n) continue;
    by_partner.emplace(out ? pair.second : pair.first,
                       EdgeRow{type, pair.first, pair.second, *w.props, w.lsn});
  }
  std::vector<EdgeRow> rows;
  for (auto& [p, r] : by_partner) rows.push_back(std::move(r));
  return rows;
}

std::string show(const std::vector<EdgeRow>& rows, bool with_props = true) {
  std::string out;
  for (const auto& r : rows) {
    out += r.src.to_string() + "->" + r.dst.to_string() + "@" + std::to_string(r.lsn);
    if (with_props) out += props_text(r.properties);
    out += "\n";
  }
  return out;
}

std::vector<EdgeRow> without_props(std::vector<EdgeRow> rows, bool zero_lsn = false) {
  for (auto& r : rows) {
    r.properties.clear();
    if (zero_lsn) r.lsn = 0;
  }
  return rows;
}

// Every read of the snapshot against the model.
void check_all(Graph& g, const Model& m) {
  auto adjacency = std::make_shared<AdjacencyCache>(64u << 20);
  auto snap = g.snapshot(adjacency);
  for (const char* type : kTypes) {
    std::vector<EdgeRow> all;
    uint64_t live = 0;
    for (const auto& [pair, w] :
         m.count(type) ? m.at(type) : std::map<std::pair<NodeId, NodeId>, Write>{}) {
      if (!w.props) continue;
      ++live;
      all.push_back(EdgeRow{type, pair.first, pair.second, *w.props, w.lsn});
    }
    auto scanned = scan_edge_type(*snap, type);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    EXPECT_EQ(show(*scanned), show(all)) << type;
    auto counted = count_edges_of_type(*snap, type);
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_EQ(*counted, live) << type;

    std::vector<EdgePointPair> pairs;
    for (uint64_t i = 0; i < kPool; ++i) {
      const NodeId n = node(i);
      for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
        SCOPED_TRACE(std::string(type) + (d == EdgeDirection::Out ? " out " : " in ") +
                     n.to_string());
        const auto want = expected_rows(m, type, n, d);
        auto sst = edge_lookup(*snap, type, n, d, adjacency_off());
        ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
        EXPECT_EQ(show(*sst), show(want));
        // The adjacency carries no properties: compare topology and LSNs.
        auto csr = edge_lookup(*snap, type, n, d, adjacency_on());
        ASSERT_TRUE(csr.has_value()) << csr.error().to_string();
        EXPECT_EQ(show(*csr, false), show(want, false));
        std::vector<NodeId> partners;
        for (const auto& r : want) partners.push_back(d == EdgeDirection::Out ? r.dst : r.src);
        for (bool bypass : {true, false}) {
          auto got = sorted_partners(*snap, type, n, d, bypass, adjacency_on());
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          EXPECT_EQ(*got, partners) << bypass;
        }
      }
      // Expansion both ways: Out rows, then In rows without self-loops.
      auto out = expected_rows(m, type, n, EdgeDirection::Out);
      for (auto& r : expected_rows(m, type, n, EdgeDirection::In))
        if (r.src != r.dst) out.push_back(r);
      auto full =
          expand_edges(*snap, n, type, ExpandDirection::Both, ExpandFetch::Edges, adjacency_off());
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(show(*full), show(out));
      auto bare = expand_edges(*snap, n, type, ExpandDirection::Both, ExpandFetch::Adjacency,
                               adjacency_off());
      ASSERT_TRUE(bare.has_value());
      EXPECT_EQ(show(*bare), show(without_props(out, true)));
      for (uint64_t j = 0; j < kPool; ++j) pairs.push_back({n, node(j)});
    }

    // Every pair of the pool, in a shuffled order with repeats.
    std::shuffle(pairs.begin(), pairs.end(), g.rng);
    pairs.push_back(pairs.front());
    for (bool with_props : {false, true}) {
      auto points = batch_edge_point_lookup(*snap, type, pairs, with_props);
      ASSERT_TRUE(points.has_value()) << points.error().to_string();
      ASSERT_EQ(points->size(), pairs.size());
      for (size_t i = 0; i < pairs.size(); ++i) {
        std::optional<std::string> want, got;
        auto it = m.count(type) ? m.at(type).find({pairs[i].src, pairs[i].dst})
                                : std::map<std::pair<NodeId, NodeId>, Write>::const_iterator{};
        if (m.count(type) && it != m.at(type).end() && it->second.props) {
          want = std::to_string(it->second.lsn) +
                 (with_props ? props_text(*it->second.props) : std::string("{}"));
        }
        if ((*points)[i])
          got = std::to_string((*points)[i]->lsn) + props_text((*points)[i]->properties);
        EXPECT_EQ(got, want) << type << " pair " << i << " props " << with_props;
      }
    }
  }
}

// Passes until one finds nothing to do. Levels of 3000 bytes and ratio 2:
// a flush of this graph (about 4 KB per type) goes past level 1, a small
// one fits there, above the deeper level.
uint64_t compact(Graph& g) {
  MapEnv env;
  env.set(std::string(kEnvCompactionBaseBytes), "3000");
  env.set(std::string(kEnvCompactionLevelRatio), "2");
  CompactionOptions options;
  options.edge_rewrite = make_edge_rewrite();
  uint64_t applied = 0;
  for (int pass = 0; pass < 8; ++pass) {
    auto r = run_compaction_pass(*g.session, options, env);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !r->applied) break;
    ++applied;
  }
  return applied;
}

// Tombstones `n` live flushed edges of each type.
void delete_flushed(Graph& g, int n) {
  for (const auto& [type, edges] : g.flushed) {
    std::vector<std::pair<NodeId, NodeId>> live;
    for (const auto& [pair, w] : edges)
      if (w.props) live.push_back(pair);
    std::shuffle(live.begin(), live.end(), g.rng);
    for (int k = 0; k < n && k < static_cast<int>(live.size()); ++k)
      ASSERT_TRUE(g.session->tombstone_edge(type, live[k].first, live[k].second).has_value());
  }
}

// Rounds of random commits, flushes and compaction passes over `seed`'s
// graph, every route checked after each step; `caches` (may be null) is the
// session's shared cache.
void run_differential(uint64_t seed, std::shared_ptr<SharedCache> caches) {
  SCOPED_TRACE(seed);
  Graph g(seed);
  if (caches) g.session->set_shared_cache(caches);
  uint64_t passes = 0;
  for (int round = 0; round < 4; ++round) {
    g.write_random(150);
    g.commit();
    if (round == 0) continue;  // two commits in the first flush
    check_all(g, g.truth());
    g.flush();
    check_all(g, g.truth());
    passes += compact(g);
    check_all(g, g.truth());
  }
  // Small flushes merged into level 1 above a deeper level: their
  // tombstones must outlive the merge, or the older edges come back.
  uint32_t deepest = 0;
  for (const auto& d : g.session->manifest().manifest().ssts)
    if (d.kind == SstKind::EdgesInv) deepest = std::max(deepest, d.level);
  EXPECT_GE(deepest, 2u);
  for (int k = 0; k < 2; ++k) {
    g.write_random(6);
    delete_flushed(g, 3);
    g.commit();
    g.flush();
  }
  passes += compact(g);
  check_all(g, g.truth());
  size_t shallow = 0;  // every type merged into level 1
  for (const auto& d : g.session->manifest().manifest().ssts)
    shallow += d.kind == SstKind::EdgesFwd && d.level == 1;
  EXPECT_EQ(shallow, std::size(kTypes));
  // Writes over the compacted SSTs: committed, then staged on top.
  g.write_random(60);
  g.commit();
  g.write_random(40);
  check_all(g, g.truth());
  EXPECT_GT(passes, 0u);
}

// The winner table: per partner the first offer stays unless a later one
// has a strictly greater LSN; winning tombstones hide the partner; rows come
// out in partner order whatever order the offers came in.
TEST(EdgeWinnerMap, first_offer_stays_unless_a_later_one_is_newer) {
  struct Offer {
    uint64_t partner, lsn;
    bool live;
    const char* tag;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    const char* want;  // partner:lsn:tag of each row
  };
  const Case cases[] = {
      {"in order, one each", {{1, 5, true, "a"}, {2, 6, true, "b"}}, "1:5:a 2:6:b "},
      {"out of order",
       {{3, 1, true, "c"}, {1, 2, true, "a"}, {2, 3, true, "b"}},
       "1:2:a 2:3:b 3:1:c "},
      {"equal LSNs: first met stays",
       {{2, 7, true, "mem"}, {1, 1, true, "x"}, {2, 7, true, "sst"}},
       "1:1:x 2:7:mem "},
      {"greater LSN replaces, smaller does not",
       {{1, 4, true, "old"}, {1, 9, true, "new"}, {1, 6, true, "mid"}},
       "1:9:new "},
      {"winning tombstone hides",
       {{1, 3, true, "a"}, {1, 8, false, ""}, {2, 1, true, "b"}},
       "2:1:b "},
      {"older tombstone loses", {{1, 8, true, "a"}, {1, 3, false, ""}}, "1:8:a "},
  };
  auto partner = [](uint64_t p) { return NodeId::from_halves(0, p); };  // ordered by p
  for (const auto& c : cases) {
    EdgeWinnerMap w;
    for (const auto& o : c.offers) {
      std::optional<EdgeRow> row;
      if (o.live)
        row = EdgeRow{"T", node(0), partner(o.partner), {{"tag", Value::str(o.tag)}}, o.lsn};
      w.insert(partner(o.partner), o.lsn, std::move(row));
    }
    std::string got;
    for (const auto& r : w.drain()) {
      got += std::to_string(r.dst.low()) + ":" + std::to_string(r.lsn) + ":" +
             r.properties.at("tag").as_str() + " ";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EdgeReadsDifferential, every_route_answers_as_the_last_writes_before_and_after_flushes) {
  for (uint64_t seed : {1, 2, 3}) run_differential(seed, nullptr);
}

// The same through a client's shared cache, which keeps opened edge readers
// and decoded property pages across snapshots: no commit, flush or
// compaction lets it answer with what an older manifest held, whether it
// holds everything or must evict all the time; it never holds more than its
// budgets.
TEST(EdgeReadsDifferential, readers_and_pages_shared_across_snapshots_never_answer_stale) {
  for (uint64_t budget : {uint64_t{64} << 20, uint64_t{6000}}) {
    SCOPED_TRACE(budget);
    SharedCacheBudgets b;
    b.cache_path_registry = 1 << 20;
    b.edge_reader = budget;
    b.edge_stream = budget;
    b.bloom_filter = 1 << 20;
    auto caches = SharedCache::build(b);
    for (uint64_t seed : {4, 5}) run_differential(seed, caches);
    if (budget > (1u << 20)) {
      EXPECT_GT(caches->counters().get(CacheCounters::hits(CacheKind::EdgeReader)), 0u);
      EXPECT_GT(caches->counters().get(CacheCounters::hits(CacheKind::EdgeStream)), 0u);
    }
    EXPECT_LE(caches->usage(CacheKind::EdgeReader), budget);
    EXPECT_LE(caches->usage(CacheKind::EdgeStream), budget);
  }
}

// A later snapshot reads flushed edges with no store request at all: the
// reader and the property pages come from the shared cache.
TEST(EdgeReads, a_new_snapshot_reuses_opened_readers_and_decoded_pages) {
  Graph g(7);
  SharedCacheBudgets b;
  b.cache_path_registry = 1 << 20;
  b.edge_reader = b.edge_stream = b.bloom_filter = 16 << 20;
  g.session->set_shared_cache(SharedCache::build(b));
  g.write_random(200);
  g.commit();
  g.flush();
  const Model m = g.truth();
  auto read_all = [&] {
    auto snap = g.snapshot();
    for (uint64_t i = 0; i < kPool; ++i) {
      auto got = edge_lookup_via_sst(*snap, "KNOWS", node(i), EdgeDirection::Out);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(show(*got), show(expected_rows(m, "KNOWS", node(i), EdgeDirection::Out)));
    }
  };
  read_all();
  g.store->reset_counts();
  read_all();
  EXPECT_EQ(g.store->count(StoreOp::Head), 0u);
  EXPECT_EQ(g.store->count(StoreOp::Get), 0u);
}

// A snapshot joins each SST's keys once and reaches its decoded bloom filter
// through a weak reference: repeated checks ask the shared cache nothing,
// a filter the cache dropped is read again rather than kept alive by the
// snapshot, and a descriptor from outside the manifest still gets its
// answer.
TEST(EdgeReads, bloom_checks_reach_the_filter_only_while_the_shared_cache_holds_it) {
  Graph g(8);
  SharedCacheBudgets b;
  b.cache_path_registry = 1 << 20;
  b.edge_reader = b.edge_stream = b.bloom_filter = 16 << 20;
  auto caches = SharedCache::build(b);
  g.session->set_shared_cache(caches);
  // Edge SSTs carry a bloom side-car from 256 KiB up.
  for (uint64_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(g.session
                    ->upsert_edge("KNOWS", node(i % kPool), node(kPool + 64 + i),
                                  {{"w", Value::i64(static_cast<int64_t>(i))}}, 1)
                    .has_value());
  }
  g.commit();
  g.flush();
  auto snap = g.snapshot();
  const SstDescriptor* sst = nullptr;
  for (const auto& d : snap->manifest().ssts)
    if (d.kind == SstKind::EdgesFwd && d.bloom && !sst) sst = &d;
  ASSERT_NE(sst, nullptr);
  auto ask = [&](const SstDescriptor& d) {
    std::vector<bool> answers;
    for (uint64_t i = 0; i < kPool + 64; ++i) {  // ids past the pool are in no SST
      auto may = snap->bloom_may_contain(d, node(i));
      EXPECT_TRUE(may.has_value()) << may.error().to_string();
      answers.push_back(may.value_or(true));
    }
    return answers;
  };
  const auto& n = caches->counters();
  auto asks = [&] {
    return n.get(CacheCounters::hits(CacheKind::BloomFilter)) +
           n.get(CacheCounters::misses(CacheKind::BloomFilter));
  };
  const auto first = ask(*sst);
  EXPECT_NE(std::count(first.begin(), first.end(), false), 0);
  const uint64_t before = asks();
  EXPECT_EQ(ask(*sst), first);
  EXPECT_EQ(asks(), before);

  std::vector<SstReferencedPaths> live;
  for (const auto& d : snap->manifest().ssts)
    live.push_back(
        SstReferencedPaths{d.path, d.bloom ? std::optional(d.bloom->path) : std::nullopt});
  caches->refresh_namespace(*snap->namespace_prefix(), std::vector<SstReferencedPaths>{});
  caches->refresh_namespace(*snap->namespace_prefix(), live);
  const uint64_t misses = n.get(CacheCounters::misses(CacheKind::BloomFilter));
  EXPECT_EQ(ask(*sst), first);
  EXPECT_EQ(n.get(CacheCounters::misses(CacheKind::BloomFilter)), misses + 1);

  const SstDescriptor copy = *sst;
  EXPECT_EQ(ask(copy), first);
}

// A snapshot whose manifest entry of one edge SST names an object of
// another edge type or direction: each route that opens the object refuses
// it instead of answering from it.
TEST(EdgeReads, an_entry_naming_another_types_or_directions_object_is_refused) {
  Graph g(0);
  const NodeId a = node(1), b = node(2);
  for (const char* type : {"KNOWS", "LIKES"})
    ASSERT_TRUE(g.session->upsert_edge(type, a, b, {}, 1).has_value());
  // Row counts that differ, so that no side file of LIKES passes for one of
  // KNOWS.
  ASSERT_TRUE(g.session->upsert_edge("LIKES", b, a, {}, 1).has_value());
  g.commit();
  g.flush();
  // A committed edge keeps the count from its statistics-only answer.
  ASSERT_TRUE(g.session->upsert_edge("KNOWS", b, a, {}, 1).has_value());
  g.commit();

  auto entry = [](Manifest& m, SstKind kind, std::string_view scope) -> SstDescriptor& {
    for (SstDescriptor& d : m.ssts)
      if (d.kind == kind && d.scope == scope) return d;
    ADD_FAILURE() << "no SST of " << scope;
    return m.ssts.front();
  };
  // The entry of `kind` KNOWS names the object of `other`'s entry.
  auto snapshot_naming = [&](SstKind kind, SstKind other_kind, std::string_view other_scope) {
    const ManifestView current = g.session->manifest();
    Manifest m = current.manifest();
    SstDescriptor& knows = entry(m, kind, "KNOWS");
    const SstDescriptor& other = entry(m, other_kind, other_scope);
    knows.path = other.path;
    knows.size_bytes = other.size_bytes;
    auto snap = g.session->snapshot_at(
        ManifestView(current.pointer(), std::nullopt, std::nullopt, std::move(m)),
        g.session->read_view());
    SnapshotSources src(snap->ns(), snap->manifest_view(), snap->label_dict(),
                        snap->memtable_view(), nullptr);
    src.shared_caches = snap->shared_caches();
    src.adjacency = std::make_shared<AdjacencyCache>(64u << 20);
    return Snapshot::create(std::move(src));
  };
  auto refused = [](const auto& result, const char* direction) {
    if (result) return std::string("answered");
    EXPECT_EQ(result.error().kind(), StorageErrorKind::Corrupted) << result.error().to_string();
    return result.error().detail() == fill(kEdgeSstForeign, {"KNOWS", direction})
               ? std::string("refused")
               : result.error().to_string();
  };

  auto foreign_type = snapshot_naming(SstKind::EdgesFwd, SstKind::EdgesFwd, "LIKES");
  const EdgePointPair pair{a, b};
  EXPECT_EQ(refused(edge_lookup_via_sst(*foreign_type, "KNOWS", a, EdgeDirection::Out), "forward"),
            "refused");
  EXPECT_EQ(refused(edge_lookup_via_csr(*foreign_type, "KNOWS", a, EdgeDirection::Out), "forward"),
            "refused");
  EXPECT_EQ(
      refused(sorted_partners(*foreign_type, "KNOWS", a, EdgeDirection::Out, true), "forward"),
      "refused");
  EXPECT_EQ(refused(scan_edge_type(*foreign_type, "KNOWS"), "forward"), "refused");
  EXPECT_EQ(refused(count_edges_of_type(*foreign_type, "KNOWS"), "forward"), "refused");
  EXPECT_EQ(refused(batch_edge_point_lookup(*foreign_type, "KNOWS", std::span(&pair, 1), true),
                    "forward"),
            "refused");

  auto foreign_direction = snapshot_naming(SstKind::EdgesInv, SstKind::EdgesFwd, "KNOWS");
  EXPECT_EQ(
      refused(edge_lookup_via_sst(*foreign_direction, "KNOWS", b, EdgeDirection::In), "inverse"),
      "refused");
  EXPECT_EQ(
      refused(edge_lookup_via_csr(*foreign_direction, "KNOWS", b, EdgeDirection::In), "inverse"),
      "refused");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
