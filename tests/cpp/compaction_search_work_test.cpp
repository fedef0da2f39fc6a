// The compaction's search work: legacy adoption and barriers in the prepare
// phase, the physical Search-LSM outputs' checks, uploads and install, and
// the install's handling of states the search flush made.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/text_format.h"
#include "search_lsm_fixture.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/prepare.h"
#include "storage/compaction/search_compactions.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/read/snapshot.h"
#include "storage/search/compaction/identity.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/legacy_adoption.h"
#include "storage/search/read/text_query.h"
#include "storage/search/read/vector_query.h"
#include "storage/search/workspace/workspace_pool.h"
#include "support/search_flush_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// ---- legacy adoption and barriers of the prepare phase ----

// base_manifest() (four Nodes SSTs up to LSN 9, text index "docs" and
// vector index "emb" without state) on a memory store, with legacy bases
// and barrier objects placed by each case.
struct AdoptionSpace {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, store};
  Manifest m = search_lsm_test::base_manifest();
  MapEnv env;

  static std::string name_of(SearchIndexKind kind) {
    return kind == SearchIndexKind::Text ? "docs" : "emb";
  }
  void put(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(store->put(*object_path_join(loc, path), SharedBytes::copy_of(bytes)).has_value());
  }
  // A legacy base (id n) reaching the newest Nodes SST, with a build record,
  // whose object starts with `magic`.
  SstDescriptor legacy(uint8_t n, SearchIndexKind kind, const std::string& magic,
                       uint32_t level = 0) {
    const std::string name = name_of(kind);
    SstDescriptor d = kind == SearchIndexKind::Text ? search_lsm_test::text_sst(n, name, 1, 9, 10)
                                                    : search_lsm_test::vector_sst(n, name, 1, 9, 6);
    d.level = level;
    d.path = "sst/level" + dec(level) + "/legacy-" + dec(n);
    d.size_bytes = 64;
    put(d.path, magic + std::string(56, '\0'));
    m.ssts.push_back(d);
    const std::string signature = kind == SearchIndexKind::Text
                                      ? text_descriptor_signature(m.text_indexes[0])
                                      : compute_catalog_signature(m.vector_indexes[0], m.schema);
    m.search_index_builds.push_back({search_index_sst_kind(kind), name, signature, 9});
    return d;
  }
  // The barrier object of a generation adopting legacy base `n`, listed in
  // the manifest; `damaged` flips a byte of its payload.
  SstDescriptor barrier(SearchIndexKind kind, uint8_t n, bool damaged = false) {
    auto state = register_legacy_search_base(m, kind, name_of(kind), search_lsm_test::uid(n),
                                             Uuid::now_v7(), Uuid::now_v7());
    EXPECT_TRUE(state.has_value());
    auto b = prepare_search_lsm_barrier(*state, 0);
    EXPECT_TRUE(b.has_value());
    if (damaged) b->bytes[12] ^= 1;
    put(b->path, b->bytes);
    m.ssts.push_back(b->descriptor);
    return b->descriptor;
  }
  CompactionPrepared run(CompactionPrepared out = {}) {
    CompactionBasis basis{ns, {}, m};
    auto r = adopt_legacy_search_indexes(basis, out, env);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return out;
  }
};

TEST(LegacySearchAdoption, edge_cases) {
  using K = SearchIndexKind;
  struct Want {
    std::vector<std::pair<std::string, bool>> adopted;  // index, barrier new
    std::vector<size_t> removed;                        // positions in `placed`
    std::vector<SearchIndexKey> unadopted;
  };
  struct Case {
    std::string name;
    // Places objects; returns the descriptors that `removed` refers to.
    std::function<std::vector<SstDescriptor>(AdoptionSpace&)> arrange;
    Want want;
  };
  const std::vector<Case> cases = {
      {"an index with state keeps its stray barriers",
       [](AdoptionSpace& s) {
         s.m = search_lsm_test::valid_manifest();
         SearchLsmState stray = s.m.search_lsm[0];
         auto b = prepare_search_lsm_barrier(stray, 0);
         s.put(b->path, b->bytes);
         s.m.ssts.push_back(b->descriptor);
         return std::vector<SstDescriptor>{};
       },
       {}},
      {"first barrier fails verification, the second is adopted",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT03");
         return std::vector{s.barrier(K::Text, 30, true), s.barrier(K::Text, 30)};
       },
       {{{"docs", false}}, {0}, {}}},
      {"two barriers that both verify: neither, and the base is registered anew",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT03");
         return std::vector{s.barrier(K::Text, 30), s.barrier(K::Text, 30)};
       },
       {{{"docs", true}}, {0, 1}, {}}},
      {"the only barrier fails verification: dropped, a new generation",
       [](AdoptionSpace& s) {
         s.legacy(31, K::Vector, "TAVRVG05");
         return std::vector{s.barrier(K::Vector, 31, true)};
       },
       {{{"emb", true}}, {0}, {}}},
      {"a barrier naming another id is passed over",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT03");
         SstDescriptor b = s.barrier(K::Text, 30);
         b.id = Uuid::now_v7();
         s.m.ssts.back() = b;
         return std::vector{b};
       },
       {{{"docs", true}}, {0}, {}}},
      {"a newer vector format is not adopted",
       [](AdoptionSpace& s) {
         s.legacy(31, K::Vector, "TAVRVG06");
         return std::vector<SstDescriptor>{};
       },
       {{}, {}, {{K::Vector, "emb"}}}},
      {"a newer text format is not adopted",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT04");
         return std::vector<SstDescriptor>{};
       },
       {{}, {}, {{K::Text, "docs"}}}},
      {"two legacy bases are not adopted",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT03");
         s.legacy(32, K::Text, "TAVRFT03");
         return std::vector<SstDescriptor>{};
       },
       {}},
      {"an unreadable base is left alone",
       [](AdoptionSpace& s) {
         SstDescriptor d = s.legacy(30, K::Text, "TAVRFT03");
         EXPECT_TRUE(s.store->remove(*object_path_join(s.loc, d.path)).has_value());
         return std::vector<SstDescriptor>{};
       },
       {}},
      {"both indexes, vector first",
       [](AdoptionSpace& s) {
         s.legacy(30, K::Text, "TAVRFT03");
         s.legacy(31, K::Vector, "TAVRVG05");
         return std::vector<SstDescriptor>{};
       },
       {{{"emb", true}, {"docs", true}}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptionSpace s;
    const std::vector<SstDescriptor> placed = c.arrange(s);
    const CompactionPrepared out = s.run();
    std::vector<std::pair<std::string, bool>> adopted;
    for (const LegacySearchAdoption& a : out.legacy_adoptions) {
      adopted.emplace_back(a.state.index_name, a.barrier_new);
      // What the install will test: the state names its barrier, and the
      // barrier object in the store is that state.
      EXPECT_EQ(a.state.compat_barrier_sst_id, a.barrier.id);
      auto got = s.store->get(*object_path_join(s.loc, a.barrier.path));
      ASSERT_TRUE(got.has_value());
      const std::string_view body = got->bytes.view();
      EXPECT_TRUE(verify_search_lsm_barrier(a.state, ByteView(body.data(), body.size())));
      Manifest next = s.m;
      std::erase_if(next.ssts, [&](const SstDescriptor& d) {
        return std::find(out.removed_sst_ids.begin(), out.removed_sst_ids.end(), d.id) !=
               out.removed_sst_ids.end();
      });
      if (a.barrier_new) next.ssts.push_back(a.barrier);
      next.search_lsm.push_back(a.state);
      auto valid = SearchLsmState::validate(next);
      EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
    }
    EXPECT_EQ(adopted, c.want.adopted);
    std::vector<Uuid> removed;
    for (size_t i : c.want.removed) removed.push_back(placed[i].id);
    EXPECT_EQ(out.removed_sst_ids, removed);
    EXPECT_EQ(out.unadopted_legacy_indexes, c.want.unadopted);
  }
}

TEST(LegacySearchAdoption, a_base_at_level_three_gets_its_barrier_there) {
  AdoptionSpace s;
  s.legacy(30, SearchIndexKind::Text, "TAVRFT03", 3);
  const CompactionPrepared out = s.run();
  ASSERT_EQ(out.legacy_adoptions.size(), 1u);
  const SstDescriptor& b = out.legacy_adoptions[0].barrier;
  EXPECT_EQ(b.level, 3u);
  EXPECT_EQ(b.path, "sst/level3/" + b.id.to_string() + "-text-index-docs.slb");
  EXPECT_TRUE(s.store->head(*object_path_join(s.loc, b.path)).has_value());
}

// The projected manifest: an index rebuilt in the same pass loses its old
// state and is adopted from its new base.
TEST(LegacySearchAdoption, an_index_rebuilt_in_the_pass_is_adopted_from_its_new_base) {
  AdoptionSpace s;
  s.m = search_lsm_test::valid_manifest();
  CompactionPrepared out;
  SstDescriptor base = search_lsm_test::text_sst(40, "docs", 1, 9, 10);
  base.path = "sst/level1/rebuilt-docs.ft";
  s.put(base.path, "TAVRFT03" + std::string(56, '\0'));
  out.new_ssts.push_back(base);
  for (const SstDescriptor& d : s.m.ssts)
    if (d.scope == "docs") out.removed_sst_ids.push_back(d.id);
  out.rebuilt_search_indexes.push_back(
      {SstKind::TextIndex, "docs", text_descriptor_signature(s.m.text_indexes[0]), 9});
  out.superseded_search_indexes.emplace_back(SearchIndexKind::Text, "docs");
  out = s.run(std::move(out));
  ASSERT_EQ(out.legacy_adoptions.size(), 1u);
  const SearchLsmState& st = out.legacy_adoptions[0].state;
  EXPECT_EQ(st.index_name, "docs");
  ASSERT_EQ(st.segments.size(), 1u);
  EXPECT_EQ(st.segments[0].sst_id, base.id);
  EXPECT_TRUE(out.legacy_adoptions[0].barrier_new);
}

// A Nodes rewrite moves the coverage of every search state, so the
// prepare phase refuses one when the basis catalog does not validate; a
// pass without a rewrite, or with a valid catalog, goes on.
TEST(PrepareSearchWork, a_nodes_rewrite_needs_a_valid_search_catalog) {
  Manifest broken = search_lsm_test::valid_manifest();
  broken.search_lsm[0].generation_id = Uuid{};
  const auto why = SearchLsmState::validate(broken);
  ASSERT_FALSE(why.has_value());
  struct Case {
    std::string name;
    bool valid;
    bool rewrite;
    std::string error;  // empty: the phase goes on
  };
  const std::vector<Case> cases = {
      {"invalid catalog, a rewrite", false, true,
       StorageError::invariant(
           fill(search_prepare_msg::kInvalidForRewrite, {why.error().to_string()}))
           .to_string()},
      {"invalid catalog, no rewrite", false, false, ""},
      {"valid catalog, a rewrite", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptionSpace s;
    s.m = c.valid ? search_lsm_test::valid_manifest() : broken;
    CompactionPrepared out;
    if (c.rewrite) out.nodes_rewrites.push_back(NodesRewrite{{s.m.ssts[0]}, std::nullopt});
    auto r = prepare_search_work(CompactionBasis{s.ns, {}, s.m}, {}, {}, out, s.env);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// ---- states made by the search flush ----

using search_flush_world::SearchFlushWorld;
using search_flush_world::Write;

// The answers of both indexes, to compare before and after a compaction:
// the text hits and their scores, the vector hits and their scores.
struct Answers {
  std::vector<std::pair<NodeId, double>> text, vector;
  bool operator==(const Answers&) const = default;
};

Answers answers(SearchFlushWorld& w) {
  Answers a;
  auto snap = w.s->snapshot();
  SearchWorkspacePool pool(uint64_t{1} << 28);
  for (const char* q : {"text", "number 3", "7"}) {
    auto got = search_text_v4_segments(20, *snap, "docs", parse_text_query(q), {}, {}, pool, w.env);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got) continue;
    EXPECT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits) << q;
    for (const auto& h : got->hits) a.text.emplace_back(h.node, h.score);
  }
  for (float x : {1.0f, -2.0f}) {
    const std::vector<float> q = {x, 1};
    auto got = search_vector_v6_segments(*snap, "emb", q, {}, 5, 16, pool);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got) continue;
    EXPECT_EQ(got->kind, SearchLsmVectorOutcome::Kind::Hits);
    for (const auto& h : got->result.hits) a.vector.emplace_back(h.node_id, h.score);
  }
  return a;
}

// Three flushes over both indexes: inserts, updates, a node of another
// label and a tombstone, so every state has a delta per flush.
void three_flushes(SearchFlushWorld& w) {
  w.add_indexes();
  w.commit({{Write::Doc, 1}, {Write::Doc, 2}, {Write::Doc, 3}, {Write::Other, 4}});
  ASSERT_TRUE(w.flush().has_value());
  w.commit({{Write::Doc, 3}, {Write::Doc, 5}, {Write::Doc, 7}});
  ASSERT_TRUE(w.flush().has_value());
  w.commit({{Write::Tombstone, 2}, {Write::Doc, 8}, {Write::Doc, 13}});
  ASSERT_TRUE(w.flush().has_value());
}

StorageResult<CompactionReport> compact(SearchFlushWorld& w, CompactionOptions options = {}) {
  return run_compaction_pass(*w.s, std::move(options), w.env);
}

// A Nodes rewrite of flushed search states: each state's coverage of the
// three level-0 Nodes SSTs becomes one logical-rewrite entry for the
// output, the states get new barriers, and searches answer as before.
TEST(SearchWorkOnFlushedStates, a_nodes_rewrite_moves_the_coverage_to_its_output) {
  SearchFlushWorld w;
  three_flushes(w);
  w.expect_consistent();
  const Answers before = answers(w);
  ASSERT_FALSE(before.text.empty());
  ASSERT_FALSE(before.vector.empty());
  std::vector<SearchLsmState> captured = w.manifest().search_lsm;

  auto report = compact(w);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->applied);
  w.expect_consistent();
  std::vector<const SstDescriptor*> nodes;
  for (const SstDescriptor& d : w.manifest().ssts)
    if (d.kind == SstKind::Nodes) nodes.push_back(&d);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(w.manifest().search_lsm.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SearchLsmState& was = captured[i];
    const SearchLsmState& now = w.manifest().search_lsm[i];
    SCOPED_TRACE(now.index_name);
    ASSERT_EQ(now.coverage.size(), 1u);
    EXPECT_EQ(now.coverage[0].node_sst_id, nodes[0]->id);
    EXPECT_EQ(now.coverage[0].node_sst_max_lsn, nodes[0]->max_lsn);
    EXPECT_EQ(now.coverage[0].event_ranges,
              (std::vector<SearchEventRange>{{0, was.next_event_seq}}));
    EXPECT_EQ(now.coverage[0].disposition,
              CoverageDisposition(
                  LogicalRewriteCoverage{nodes_rewrite_coverage_digest(was.coverage).value()}));
    EXPECT_EQ(now.segments, was.segments);
    EXPECT_NE(now.compat_barrier_sst_id, was.compat_barrier_sst_id);
  }
  EXPECT_EQ(answers(w), before);
  // Flushes go on from the rewritten coverage.
  w.commit({{Write::Doc, 21}});
  ASSERT_TRUE(w.flush().has_value());
  w.expect_consistent();
}

// Idle flushes (no write an index sees) each add a one-event proven-empty
// range to every state; the install joins them, so the barrier stops
// growing however many idle flushes there are.
TEST(SearchWorkOnFlushedStates, idle_flushes_do_not_grow_the_barrier_across_compactions) {
  SearchFlushWorld w;
  w.add_indexes();
  w.commit({{Write::Doc, 1}, {Write::Doc, 2}});
  ASSERT_TRUE(w.flush().has_value());
  constexpr uint64_t kFlushes = 240, kEvery = 40;
  std::vector<uint64_t> barrier_bytes;
  for (uint64_t i = 1; i <= kFlushes; ++i) {
    w.commit({{Write::Other, 1000 + i}});
    ASSERT_TRUE(w.flush().has_value()) << i;
    if (i % kEvery != 0) continue;
    auto report = compact(w);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    for (const SearchLsmState& st : w.manifest().search_lsm) {
      SCOPED_TRACE(st.index_name);
      // One delta's events, then one joined proven-empty range.
      EXPECT_EQ(st.proven_empty_event_ranges,
                (std::vector<SearchEventRange>{{1, st.next_event_seq}}));
      EXPECT_EQ(st.coverage.size(), 1u);
    }
    uint64_t bytes = 0;
    for (const SstDescriptor& d : w.manifest().ssts)
      if (is_canonical_barrier_descriptor(d)) bytes += d.size_bytes;
    barrier_bytes.push_back(bytes);
  }
  w.expect_consistent();
  ASSERT_EQ(barrier_bytes.size(), kFlushes / kEvery);
  // Only the event counters' digits may grow.
  EXPECT_LE(barrier_bytes.back(), barrier_bytes.front() + 32);
}

// A BasePrefix of each index: the new bases replace every segment and the
// build records name the newest Nodes SST. Searches answer as in a twin
// namespace given the same writes without the compaction (after one more
// flush, so that the vector search reads the base through the Search-LSM).
TEST(SearchWorkOnFlushedStates, base_prefix_compactions_install) {
  SearchFlushWorld w, twin;
  three_flushes(w);
  three_flushes(twin);
  const uint64_t newest = [&] {
    uint64_t lsn = 0;
    for (const SstDescriptor& d : w.manifest().ssts)
      if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
    return lsn;
  }();
  w.env.set("TAVRIN_SEARCH_LSM_FORCE_BASE_COMPACTION", "1");
  auto report = compact(w);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  w.env.set("TAVRIN_SEARCH_LSM_FORCE_BASE_COMPACTION", "0");
  w.expect_consistent();
  for (const SearchLsmState& st : w.manifest().search_lsm) {
    SCOPED_TRACE(st.index_name);
    ASSERT_EQ(st.segments.size(), 1u);
    EXPECT_EQ(st.segments[0].role, SearchSegmentRole::Base);
    EXPECT_EQ(st.base_frontier, st.next_event_seq);
  }
  ASSERT_EQ(w.manifest().search_index_builds.size(), 2u);
  for (const SearchIndexBuildState& b : w.manifest().search_index_builds)
    EXPECT_EQ(b.max_node_lsn, newest) << b.name;
  for (SearchFlushWorld* x : {&w, &twin}) {
    x->commit({{Write::Doc, 1}, {Write::Doc, 30}});
    ASSERT_TRUE(x->flush().has_value());
  }
  w.expect_consistent();
  EXPECT_EQ(answers(w), answers(twin));
}

// DeltaRuns of both indexes by the pass's own executors: the last two
// deltas of each become one, and searches answer as in a twin namespace
// given the same writes without the compaction.
TEST(SearchWorkOnFlushedStates, delta_run_compactions_install) {
  SearchFlushWorld w, twin;
  for (SearchFlushWorld* x : {&w, &twin}) {
    x->env.set("TAVRIN_SEARCH_LSM_COMPACT_SEGMENTS", "2");
    three_flushes(*x);
  }
  std::vector<size_t> before;
  for (const SearchLsmState& st : w.manifest().search_lsm) before.push_back(st.segments.size());
  auto report = compact(w);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->applied);
  w.expect_consistent();
  for (size_t i = 0; i < before.size(); ++i) {
    const SearchLsmState& st = w.manifest().search_lsm[i];
    SCOPED_TRACE(st.index_name);
    ASSERT_EQ(st.segments.size(), before[i] - 1);
    EXPECT_EQ(st.segments.back().role, SearchSegmentRole::Delta);
  }
  EXPECT_EQ(answers(w), answers(twin));
  for (SearchFlushWorld* x : {&w, &twin}) {
    x->commit({{Write::Tombstone, 3}, {Write::Doc, 31}});
    ASSERT_TRUE(x->flush().has_value());
  }
  w.expect_consistent();
  EXPECT_EQ(answers(w), answers(twin));
}

// A client's own flush runs the search flush by default; dropping one of
// two indexes neither blocks it nor the next compaction, and the other
// index keeps following every flush.
TEST(SearchWorkOnFlushedStates, a_dropped_index_blocks_no_flush) {
  SearchFlushWorld w;
  three_flushes(w);
  ASSERT_TRUE(w.s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                   m.text_indexes.clear();
                   return {};
                 })
                  .has_value());
  const SearchLsmState* vec = w.state(SearchIndexKind::Vector);
  ASSERT_NE(vec, nullptr);
  const uint64_t events = vec->next_event_seq;
  w.commit({{Write::Doc, 40}, {Write::Doc, 41}});
  auto flushed = w.s->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_EQ(w.state(SearchIndexKind::Text), nullptr);
  ASSERT_NE(w.state(SearchIndexKind::Vector), nullptr);
  EXPECT_EQ(w.state(SearchIndexKind::Vector)->next_event_seq, events + 1);
  w.expect_consistent();
  auto report = compact(w);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  w.expect_consistent();
}

// A pass whose only work is a legacy adoption publishes the new state and
// its barrier in a new version, and reports nothing applied.
TEST(SearchWorkOnFlushedStates, a_pass_that_only_adopts_publishes_without_applying) {
  SearchFlushWorld w;
  w.commit({{Write::Doc, 1}, {Write::Doc, 2}});
  ASSERT_TRUE(w.flush().has_value());
  const uint64_t newest = w.manifest().ssts.front().max_lsn;
  SstDescriptor legacy = search_lsm_test::text_sst(50, "docs", 1, newest, 2);
  legacy.path = "sst/level0/legacy-text-index-docs.ft";
  legacy.size_bytes = 64;
  ASSERT_TRUE(w.memory
                  ->put(*object_path_join(w.loc, legacy.path),
                        SharedBytes::copy_of("TAVRFT03" + std::string(56, '\0')))
                  .has_value());
  ASSERT_TRUE(w.s->publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
                   m.text_indexes.push_back(search_flush_world::text_index());
                   m.ssts.push_back(legacy);
                   m.search_index_builds.push_back(
                       {SstKind::TextIndex, "docs",
                        text_descriptor_signature(search_flush_world::text_index()), newest});
                   return {};
                 })
                  .has_value());
  const uint64_t version = w.manifest().version;
  auto report = compact(w);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_FALSE(report->applied);
  EXPECT_EQ(report->new_ssts_written, 1u);  // the new barrier
  EXPECT_EQ(report->manifest_version_after, version + 1);
  const SearchLsmState* st = w.state(SearchIndexKind::Text);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->segments.size(), 1u);
  EXPECT_EQ(st->segments[0].sst_id, legacy.id);
  w.expect_consistent();
}

// ---- physical outputs: checks, upload, record, install ----

// A DeltaRun record over `plan` as an executor would hand it over, with
// `bytes` bytes of artifact in a spool file (none when `file` is false).
PreparedSearchCompaction fake_delta_run(const SearchLsmCompactionPlan& plan, uint64_t bytes,
                                        bool file = true) {
  DeltaRunArtifact a;
  SearchSegmentRef& seg = a.segment;
  seg.sst_id = Uuid::now_v7();
  seg.role = SearchSegmentRole::Delta;
  seg.format = plan.state.kind == SearchIndexKind::Text ? SearchSegmentFormat::TextV4
                                                        : SearchSegmentFormat::VectorV6;
  seg.event_ranges = plan.owned_event_ranges;
  const auto& segs = plan.state.segments;
  seg.min_lsn = segs[plan.first_selected_segment].min_lsn;
  seg.max_lsn = segs.back().max_lsn;
  for (size_t i = plan.first_selected_segment; i < segs.size(); ++i) {
    seg.mutation_count += segs[i].mutation_count;
    seg.live_payload_count += segs[i].live_payload_count;
    seg.suppress_count += segs[i].suppress_count;
  }
  seg.stats = sum_delta_run_statistics(plan).value();
  a.artifact_bytes = bytes;
  if (file) {
    auto spool = SpoolFile::create_anonymous(std::filesystem::temp_directory_path());
    EXPECT_TRUE(spool.has_value());
    const std::vector<uint8_t> body(bytes, 0x5a);
    EXPECT_TRUE(spool->write_all(body).has_value());
    a.artifact_file = std::move(*spool);
  }
  VectorIndexDescriptor v = search_flush_world::vector_index();
  return assemble_delta_run_output(plan, std::move(a), &v, SearchCompactionClock::now());
}

// Three flushes over the text index, with DeltaRuns of two deltas: the
// pass plans one DeltaRun of "docs". With `swaps`, each of the last two
// flushes deletes a document and adds one of as many tokens (deltas whose
// statistics do not change).
struct DeltaRunWorld : SearchFlushWorld {
  explicit DeltaRunWorld(bool swaps = false) {
    env.set("TAVRIN_SEARCH_LSM_COMPACT_SEGMENTS", "2");
    add_indexes(false, true);
    commit({{Write::Doc, 1}, {Write::Doc, 2}});
    EXPECT_TRUE(flush().has_value());
    if (swaps) {
      commit({{Write::Tombstone, 1}, {Write::Doc, 3}});
    } else {
      commit({{Write::Doc, 2}, {Write::Doc, 3}});
    }
    EXPECT_TRUE(flush().has_value());
    commit({{swaps ? Write::Tombstone : Write::Doc, 2}, {Write::Doc, 4}});
    EXPECT_TRUE(flush().has_value());
  }
  // Executors whose text DeltaRun is `change` applied to a fake record.
  CompactionOptions with(std::function<void(PreparedSearchCompaction&)> change) {
    CompactionOptions o;
    o.search.text_delta_run = [change](const SearchLsmCompactionPlan& plan, const NamespaceHandle&,
                                       const Manifest&,
                                       const Env&) -> StorageResult<PreparedSearchCompaction> {
      PreparedSearchCompaction p = fake_delta_run(plan, 300);
      change(p);
      return p;
    };
    return o;
  }
};

// Each output is validated, rebased and checked on the projected basis
// before its artifact is uploaded; a failing one ends the prepare phase,
// so nothing is installed.
TEST(PhysicalSearchOutputs, are_checked_before_upload_and_recorded) {
  namespace m = search_prepare_msg;
  struct Case {
    std::string name;
    std::function<void(PreparedSearchCompaction&)> change;
    std::string error;   // empty: recorded
    bool swaps = false;  // deltas without changes
    bool uploaded = true;
  };
  // An empty DeltaRun, valid over deltas that change nothing.
  const auto empty = [](PreparedSearchCompaction& p) {
    p.output_segment.reset();
    p.winner_proof = 7;
  };
  const std::vector<Case> cases = {
      {"recorded", [](PreparedSearchCompaction&) {}, ""},
      {"statistics off by one",
       [](PreparedSearchCompaction& p) {
         auto& t = std::get<TextSegmentStats>(p.output_segment->stats);
         t.total_len = SearchStatDelta{std::get<SearchStatDelta>(t.total_len).value + 1};
       },
       std::string(search_rebase_msg::kStatsMismatch)},
      {"artifact one byte short",
       [](PreparedSearchCompaction& p) { p.output_descriptor.size_bytes += 1; },
       std::string(m::kArtifactLength)},
      {"no artifact", [](PreparedSearchCompaction& p) { p.artifact_file.reset(); },
       std::string(m::kMissingArtifact)},
      {"an artifact but no output", empty, std::string(m::kFileWithoutDescriptor), true},
      {"no artifact and no output",
       [&](PreparedSearchCompaction& p) {
         empty(p);
         p.artifact_file.reset();
       },
       "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRunWorld w(c.swaps);
    const uint64_t version = w.manifest().version;
    CompactionRun run = CompactionRun::capture(*w.s, w.with(c.change), w.env);
    auto prepared = run.prepare();
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message(), c.error);
      auto report = run.install(*w.s);
      ASSERT_TRUE(report.has_value());
      EXPECT_FALSE(report->applied);
      EXPECT_EQ(w.manifest().version, version);
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    const CompactionPrepared& p = *run.prepared();
    ASSERT_EQ(p.search_compactions.size(), 1u);
    const PreparedSearchCompaction& out = p.search_compactions[0];
    for (const SstDescriptor& d : out.plan.selected_descriptors)
      EXPECT_NE(std::find(p.removed_sst_ids.begin(), p.removed_sst_ids.end(), d.id),
                p.removed_sst_ids.end());
    EXPECT_FALSE(out.artifact_file.has_value());
    if (c.uploaded) {
      EXPECT_NE(std::find(p.new_ssts.begin(), p.new_ssts.end(), out.output_descriptor),
                p.new_ssts.end());
      EXPECT_EQ(w.object(out.output_descriptor), std::string(300, '\x5a'));
    }
    auto report = run.install(*w.s);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_TRUE(report->applied);
    w.expect_consistent();
  }
}

// The install of one physical output alone (no Nodes rewrite): it applies
// when the index only grew since prepare, and is abandoned, leaving the
// index as it is, when the generation moved otherwise.
TEST(PhysicalSearchOutputs, install_applies_or_abandons) {
  struct Case {
    std::string name;
    std::function<void(DeltaRunWorld&)> meanwhile;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](DeltaRunWorld&) {}, true},
      {"a flush appended a delta",
       [](DeltaRunWorld& w) {
         w.commit({{Write::Doc, 9}});
         ASSERT_TRUE(w.flush().has_value());
       },
       true},
      {"the generation did not advance append-only",
       [](DeltaRunWorld& w) {
         ASSERT_TRUE(w.s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                          m.search_lsm[0].generation_id = Uuid::now_v7();
                          return {};
                        })
                         .has_value());
       },
       false},
      {"a selected delta was replaced",
       [](DeltaRunWorld& w) {
         ASSERT_TRUE(w.s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                          const Uuid id = m.search_lsm[0].segments.back().sst_id;
                          for (SstDescriptor& d : m.ssts)
                            if (d.id == id) d.size_bytes += 1;
                          return {};
                        })
                         .has_value());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRunWorld w;
    CompactionRun run =
        CompactionRun::capture(*w.s, w.with([](PreparedSearchCompaction&) {}), w.env);
    ASSERT_TRUE(run.prepare().has_value());
    const CompactionPrepared& full = *run.prepared();
    ASSERT_EQ(full.search_compactions.size(), 1u);
    // The physical output alone, as a prepare phase without Nodes work
    // would have recorded it.
    CompactionPrepared p;
    p.schema = full.schema;
    p.vector_indexes = full.vector_indexes;
    p.text_indexes = full.text_indexes;
    p.search_lsm = full.search_lsm;
    p.basis_version = full.basis_version;
    PreparedSearchCompaction out = fake_delta_run(full.search_compactions[0].plan, 300, false);
    for (const SstDescriptor& d : out.plan.selected_descriptors) p.removed_sst_ids.push_back(d.id);
    p.new_ssts.push_back(out.output_descriptor);
    const SstDescriptor output = out.output_descriptor;
    const size_t first = out.plan.first_selected_segment;
    p.search_compactions.push_back(std::move(out));

    c.meanwhile(w);
    const SearchLsmState before = w.manifest().search_lsm[0];
    const uint64_t version = w.manifest().version;
    auto installed = install_prepared_compaction(w.ns, w.s->identity(), w.s->manifest(), p,
                                                 nodes_rewrite_coverage_digest);
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    const Manifest& after = installed->manifest.manifest();
    const SearchLsmState& st = after.search_lsm[0];
    const bool listed = std::any_of(after.ssts.begin(), after.ssts.end(),
                                    [&](const SstDescriptor& d) { return d.id == output.id; });
    EXPECT_EQ(listed, c.applies);
    if (c.applies) {
      EXPECT_EQ(after.version, version + 1);
      EXPECT_EQ(st.segments[first].sst_id, output.id);
      EXPECT_EQ(st.segments.size(), before.segments.size() - 1);
      EXPECT_NE(st.compat_barrier_sst_id, before.compat_barrier_sst_id);
      // The new barrier is in the store and mirrors the state.
      const SstDescriptor* barrier = nullptr;
      for (const SstDescriptor& d : after.ssts)
        if (d.id == *st.compat_barrier_sst_id) barrier = &d;
      ASSERT_NE(barrier, nullptr);
      const std::string bytes = w.object(*barrier);
      EXPECT_TRUE(verify_search_lsm_barrier(st, ByteView(bytes.data(), bytes.size())));
    } else {
      EXPECT_EQ(after.version, version);
      EXPECT_EQ(st, before);
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
