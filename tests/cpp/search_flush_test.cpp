#include "storage/search/flush/search_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/write_record.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/staged_text_guard.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/state_validation.h"
#include "support/fault_store.h"
#include "support/scoped_process_env.h"
#include "support/search_flush_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace search_flush_world;
using testing::FaultInjectingStore;
using testing::StoreOp;

// What one flush of a scenario writes and must give the text index.
struct Step {
  std::vector<Write> writes = {};
  bool add_indexes = false;  // created before the writes
  std::string error = {};    // a part of the flush's error; empty: it succeeds
  SearchLsmStatus status = SearchLsmStatus::Active;
  uint64_t event = 0;  // this flush's event start
  bool segment = true;
  bool same_generation = false;  // as after the previous step
};

TEST(SearchFlush, edge_cases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Step> steps;
  };
  const Write d1{Write::Doc, 1}, d2{Write::Doc, 2}, d4{Write::Doc, 4}, o3{Write::Other, 3};
  const auto fails = [](std::string error) {
    return Step{.writes = {{Write::Doc, 1}}, .add_indexes = true, .error = error};
  };
  const std::vector<Case> cases = {
      {"no_index_reads_no_setting",
       {{"TAVRIN_SEARCH_LSM_MAX_SEGMENTS", "x"}, {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "0"}},
       {{.writes = {d1}}}},
      {"fresh_active", {}, {{.writes = {d1}, .add_indexes = true}}},
      {"fresh_building_after_earlier_flushes",
       {},
       {{.writes = {d1}},
        {.writes = {d2}, .add_indexes = true, .status = SearchLsmStatus::Building}}},
      {"reuse",
       {},
       {{.writes = {d1}, .add_indexes = true},
        {.writes = {d2}, .event = 1, .same_generation = true}}},
      {"proven_empty", {}, {{.writes = {o3}, .add_indexes = true, .segment = false}}},
      {"tombstone_of_unknown_node_is_empty",
       {},
       {{.writes = {{Write::Tombstone, 9}}, .add_indexes = true, .segment = false}}},
      {"segment_cap",
       {{"TAVRIN_SEARCH_LSM_MAX_SEGMENTS", "2"}},
       {{.writes = {d1}, .add_indexes = true},
        {.writes = {d2}, .event = 1, .same_generation = true},
        // At the cap an empty delta still passes.
        {.writes = {o3}, .event = 2, .segment = false, .same_generation = true},
        {.writes = {d4},
         .error = "search index 'emb' has 2 active segments and "
                  "TAVRIN_SEARCH_LSM_MAX_SEGMENTS=2; compact it before flushing another delta"}}},
      {"max_segments_below_two",
       {{"TAVRIN_SEARCH_LSM_MAX_SEGMENTS", "1"}},
       {fails("TAVRIN_SEARCH_LSM_MAX_SEGMENTS must be at least 2")}},
      {"max_segments_empty",
       {{"TAVRIN_SEARCH_LSM_MAX_SEGMENTS", ""}},
       {fails("TAVRIN_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: cannot parse integer "
              "from empty string")}},
      {"max_segments_plus_and_above_the_ceiling",
       {{"TAVRIN_SEARCH_LSM_MAX_SEGMENTS", "+100"}},
       {{.writes = {d1}, .add_indexes = true}}},
      {"share_too_small_for_two_builders",
       {{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "1048576"}},
       {fails("TAVRIN_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 2 concurrent search builders; "
              "each requires at least 524288 bytes")}},
      {"memory_zero",
       {{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "0"}},
       {fails("TAVRIN_INDEX_BUILD_MEMORY_BYTES must be positive")}},
      {"memory_blank_is_not_trimmed",
       {{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", " 67108864"}},
       {fails("TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: invalid digit found "
              "in string")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFlushWorld w;
    for (const auto& [k, v] : c.env) w.env.set(k, v);
    Uuid generation;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      if (step.add_indexes) w.add_indexes();
      w.commit(step.writes);
      const Manifest before = w.manifest();
      auto r = w.flush();
      if (!step.error.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find(step.error), std::string::npos)
            << r.error().to_string();
        EXPECT_EQ(w.manifest(), before);
        EXPECT_FALSE(w.s->read_view()->empty());
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      w.expect_consistent();
      if (w.manifest().text_indexes.empty()) {
        EXPECT_TRUE(w.manifest().search_lsm.empty());
        continue;
      }
      for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
        const SearchLsmState* st = w.state(kind);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->status, step.status);
        EXPECT_EQ(st->next_event_seq, step.event + 1);
        const SearchCoverage& cov = st->coverage.back();
        EXPECT_EQ(cov.event_ranges, (std::vector<SearchEventRange>{{step.event, step.event + 1}}));
        const SstDescriptor* flushed = w.sst(cov.node_sst_id);
        ASSERT_NE(flushed, nullptr);
        EXPECT_EQ(flushed->kind, SstKind::Nodes);
        EXPECT_EQ(cov.node_sst_max_lsn, flushed->max_lsn);
        if (step.segment) {
          EXPECT_TRUE(std::holds_alternative<SegmentCoverage>(cov.disposition));
          EXPECT_EQ(st->segments.back().event_ranges, cov.event_ranges);
          // The delta of a new generation holds only this flush's rows.
          EXPECT_EQ(st->segments.back().mutation_count, step.writes.size());
        } else {
          const auto* empty = std::get_if<ProvenEmptyCoverage>(&cov.disposition);
          ASSERT_NE(empty, nullptr);
          EXPECT_EQ(empty->classifier_version, 1);
          EXPECT_GT(empty->before_after_digest, 1u);
          EXPECT_EQ(st->proven_empty_event_ranges.back(), cov.event_ranges[0]);
        }
        if (kind == SearchIndexKind::Text) {
          EXPECT_EQ(st->generation_id == generation, step.same_generation);
          generation = st->generation_id;
        }
      }
    }
  }
}

// Each search upload fails in turn, then the publication: nothing of the
// flush is visible, the memtable stays, and a fresh session's retry
// publishes it.
TEST(SearchFlush, a_failed_search_upload_or_publication_leaves_everything_for_a_retry) {
  auto is_search = [](const ObjectPath& p) {
    const std::string k = p.str();
    return k.find(".slb") != std::string::npos || k.find(".ft4") != std::string::npos ||
           k.find(".vg6") != std::string::npos;
  };
  // A delta and a barrier per index.
  constexpr uint64_t kSearchUploads = 4;
  for (uint64_t k = 1; k <= kSearchUploads + 1; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    SearchFlushWorld w;
    w.add_indexes();
    w.commit({{Write::Doc, 1}, {Write::Doc, 2}});
    const Manifest before = w.manifest();
    std::atomic<uint64_t> seen{0};
    const bool fail_publication = k > kSearchUploads;
    w.store->fail_if(StoreOp::Put, [&](const ObjectPath& p, uint64_t) {
      if (fail_publication) return p.str().find("/manifest/") != std::string::npos;
      return is_search(p) && ++seen == k;
    });
    ASSERT_FALSE(w.flush().has_value());
    if (!fail_publication) {
      EXPECT_GE(seen.load(), k);
    }
    EXPECT_EQ(w.manifest(), before);
    EXPECT_FALSE(w.s->read_view()->empty());
    w.store->clear_faults();
    auto again = WriterSession::open(w.ns, {});
    ASSERT_TRUE(again.has_value());
    w.s = std::move(*again);
    auto retried = w.flush();
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    EXPECT_TRUE(w.s->read_view()->empty());
    ASSERT_EQ(w.manifest().search_lsm.size(), 2u);
    w.expect_consistent();
    for (const SearchLsmState& st : w.manifest().search_lsm) EXPECT_EQ(st.segments.size(), 1u);
  }
}

// A flush that removes a node's text or vector writes a suppression into
// the next delta, and the states follow the node through three flushes.
TEST(SearchFlush, deltas_follow_updates_and_tombstones) {
  SearchFlushWorld w;
  w.add_indexes();
  w.commit({{Write::Doc, 1}, {Write::Doc, 2}, {Write::Other, 3}});
  ASSERT_TRUE(w.flush().has_value());
  w.commit({{Write::Tombstone, 1}, {Write::Other, 2}});
  ASSERT_TRUE(w.flush().has_value());
  w.expect_consistent();
  for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
    const SearchLsmState* st = w.state(kind);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->segments.size(), 2u);
    EXPECT_EQ(st->segments[0].live_payload_count, 2u);
    EXPECT_EQ(st->segments[1].live_payload_count, 0u);
    EXPECT_EQ(st->segments[1].suppress_count, 2u);
    const SstDescriptor* d = w.sst(st->segments[1].sst_id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->min_key, node(1));
    EXPECT_EQ(d->max_key, node(2));
    EXPECT_EQ(d->row_count, 2u);
  }
  const SstDescriptor* text = w.sst(w.state(SearchIndexKind::Text)->segments[0].sst_id);
  ASSERT_NE(text, nullptr);
  const auto& stats = std::get<TextIndexSstStats>(text->kind_specific);
  EXPECT_EQ(stats.doc_count, 2u);
  EXPECT_EQ(stats.total_len, 6u);  // "text number N" twice
}

// Relabels and overwrites against committed SSTs with and without the
// indexed label: the before-images that matter are read, the skipped ones
// could not have mattered.
TEST(SearchFlush, relabels_and_overwrites_see_their_before_images) {
  struct Case {
    std::string name;
    std::vector<Write> first, second;
    bool segment;  // the second flush writes a text delta
    uint64_t live, suppress;
  };
  const std::vector<Case> cases = {
      {"from_indexed_label", {{Write::Doc, 1}, {Write::Other, 2}}, {{Write::Other, 1}}, true, 0, 1},
      {"to_indexed_label", {{Write::Other, 1}, {Write::Other, 2}}, {{Write::Doc, 1}}, true, 1, 0},
      {"unchanged_overwrite", {{Write::Doc, 1}}, {{Write::Doc, 1}}, false, 0, 0},
      {"tombstone", {{Write::Doc, 1}, {Write::Doc, 2}}, {{Write::Tombstone, 2}}, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFlushWorld w;
    w.add_indexes();
    w.commit(c.first);
    ASSERT_TRUE(w.flush().has_value());
    const size_t before = w.state(SearchIndexKind::Text)->segments.size();
    w.commit(c.second);
    ASSERT_TRUE(w.flush().has_value());
    w.expect_consistent();
    const SearchLsmState* st = w.state(SearchIndexKind::Text);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->segments.size(), before + (c.segment ? 1 : 0));
    if (!c.segment) continue;
    EXPECT_EQ(st->segments.back().live_payload_count, c.live);
    EXPECT_EQ(st->segments.back().suppress_count, c.suppress);
  }
}

// A node far above the before-image chunk budget (a quarter of the build
// memory) forms a chunk of its own instead of stopping every flush.
TEST(SearchFlush, a_node_above_the_chunk_budget_flushes) {
  SearchFlushWorld w;
  w.env.set("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "2097152");  // chunk budget 512 KiB
  w.add_indexes();
  ValueMap big{{"body", Value::str("small text")},
               {"vec", Value::vec({1, 2})},
               {"blob", Value::str(std::string(1 << 20, 'x'))}};
  ASSERT_TRUE(w.s->upsert_node("Doc", node(1), big, 1).has_value());
  w.commit({{Write::Doc, 2}});
  auto r = w.flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  w.expect_consistent();
  EXPECT_EQ(w.state(SearchIndexKind::Text)->segments.at(0).live_payload_count, 2u);
}

// A legacy text base is adopted only with one candidate, a build record of
// the current descriptor that reaches the newest Nodes SST, and the text base
// magic at the start of its object; otherwise the index starts afresh.
TEST(SearchFlush, legacy_base_adoption) {
  struct Case {
    std::string name;
    std::string magic;
    std::optional<std::string> record;  // the build record's signature
    int64_t record_lag = 0;             // its max_node_lsn below the newest Nodes SST
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"text_signature", "TAVRFT03", text_descriptor_signature(text_index()), 0, true},
      {"json_descriptor", "TAVRFT03", serialize_text_catalog_descriptor(text_index()), 0, true},
      {"other_magic", "TAVRFT02", text_descriptor_signature(text_index()), 0, false},
      {"no_build_record", "TAVRFT03", std::nullopt, 0, false},
      {"record_behind", "TAVRFT03", text_descriptor_signature(text_index()), 1, false},
      {"other_signature", "TAVRFT03", "search-lsm-v1:00", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFlushWorld w;
    w.commit({{Write::Doc, 1}, {Write::Doc, 2}});
    ASSERT_TRUE(w.flush().has_value());
    const uint64_t newest = w.manifest().ssts.front().max_lsn;
    SstDescriptor legacy;
    legacy.id = Uuid::now_v7();
    legacy.kind = SstKind::TextIndex;
    legacy.scope = "docs";
    legacy.path = "sst/level0/legacy-text-index-docs.ft";
    legacy.size_bytes = 64;
    legacy.row_count = 2;
    legacy.min_lsn = 1;
    legacy.max_lsn = newest;
    legacy.kind_specific = TextIndexSstStats{2, 3, 6};
    ASSERT_TRUE(w.memory
                    ->put(*object_path_join(w.loc, legacy.path),
                          SharedBytes::copy_of(c.magic + std::string(56, '\0')))
                    .has_value());
    ASSERT_TRUE(w.s->publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
                     m.text_indexes.push_back(text_index());
                     m.ssts.push_back(legacy);
                     if (c.record) {
                       m.search_index_builds.push_back(
                           {SstKind::TextIndex, "docs", *c.record, newest - c.record_lag});
                     }
                     return {};
                   })
                    .has_value());
    w.commit({{Write::Doc, 3}});
    auto r = w.flush();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    w.expect_consistent();
    const SearchLsmState* st = w.state(SearchIndexKind::Text);
    ASSERT_NE(st, nullptr);
    if (c.adopted) {
      EXPECT_EQ(st->status, SearchLsmStatus::Active);
      ASSERT_EQ(st->segments.size(), 2u);
      EXPECT_EQ(st->segments[0].sst_id, legacy.id);
      EXPECT_EQ(st->segments[0].format, SearchSegmentFormat::TextV3Base);
      // The base owns the event of the one earlier Nodes SST.
      EXPECT_EQ(st->segments[1].event_ranges, (std::vector<SearchEventRange>{{1, 2}}));
      EXPECT_EQ(st->coverage.size(), 2u);
    } else {
      EXPECT_EQ(st->status, SearchLsmStatus::Building);
      ASSERT_EQ(st->segments.size(), 1u);
      EXPECT_EQ(st->segments[0].event_ranges, (std::vector<SearchEventRange>{{0, 1}}));
    }
  }
}

// Before-images come in batches of at most 512 ids; the feed and finish
// wait for the gate.
struct CountingReads final : SstNodeReads {
  std::vector<size_t> batches;
  bool short_answer = false;
  StorageResult<std::vector<NodeView>> scan_label(const ManifestView&, std::string_view) override {
    return std::vector<NodeView>();
  }
  StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView&, std::string_view, std::string_view,
      std::span<const std::string>) override {
    return std::vector<std::optional<NodeView>>();
  }
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(const ManifestView&,
                                                             std::span<const NodeId> ids) override {
    batches.push_back(ids.size());
    return std::vector<NodeViewPtr>(ids.size() - (short_answer ? 1 : 0));
  }
};

struct DirectFlush {
  NamespaceHandle ns{{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  Manifest m;
  std::vector<FlushNodeRow> rows;
  SstDescriptor nodes;
  CountingReads reads;
  MapEnv env;
  FlushBuildGate gate;

  explicit DirectFlush(size_t count, size_t payload_bytes = 8) {
    m.text_indexes.push_back(text_index());
    m.label_dict.intern("Doc");
    m.label_dict.intern("Other");
    // A committed node SST holding the indexed label: before-images matter.
    SstDescriptor below;
    below.id = Uuid::now_v7();
    below.kind = SstKind::Nodes;
    below.row_count = 5;
    below.label_index = LabelIndexDescriptor{};
    below.label_index->label_count = 1;
    below.label_index->per_label_counts = {{0, 5}};
    m.ssts.push_back(below);
    for (size_t i = 0; i < count; ++i) {
      NodeWriteRecord r;
      r.labels = {0};
      // The bulk is in a property no index reads.
      r.properties = {{"body", Value::str("a b")},
                      {"blob", Value::str(std::string(payload_bytes, 'a'))}};
      rows.push_back({SharedBytes::from_string(r.to_json()), node(i + 1), i + 1});
    }
    nodes.id = Uuid::now_v7();
    nodes.kind = SstKind::Nodes;
    nodes.row_count = count;
    nodes.max_lsn = count;
  }

  StorageResult<SearchFlushOutcome> run() {
    const ManifestView view(ManifestPointer{1, 0, "p"}, std::nullopt, std::nullopt, m);
    return flush_search_lsm(SearchFlushInputs{view, m, nodes, rows, ns, reads, env, gate});
  }
};

TEST(SearchFlushDirect, before_images_come_in_chunks) {
  struct Case {
    std::string name;
    size_t rows;
    size_t payload;
    std::string memory;
    std::vector<size_t> batches;
  };
  const std::vector<Case> cases = {
      {"one_batch", 512, 8, "", {512}},
      {"513_need_two", 513, 8, "", {512, 1}},
      // Budget 262,144 bytes: rows of about 100 KiB, two per chunk.
      {"by_bytes", 5, 100'000, "1048576", {2, 2, 1}},
      // Each row alone is above the budget: a chunk of its own.
      {"above_budget_alone", 3, 300'000, "1048576", {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectFlush f(c.rows, c.payload);
    if (!c.memory.empty()) f.env.set("TAVRIN_INDEX_BUILD_MEMORY_BYTES", c.memory);
    auto r = f.run();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(f.reads.batches, c.batches);
    ASSERT_EQ(r->new_states.size(), 1u);
  }
}

// Before-images are looked up only while a committed node SST may hold a
// node with an indexed label; else none of them could give an index a
// document.
TEST(SearchFlushDirect, before_images_are_read_only_where_an_indexed_label_may_be) {
  struct Case {
    std::string name;
    std::function<void(SstDescriptor&)> change;
    bool lookups;
  };
  const auto counts = [](std::vector<std::pair<uint32_t, uint64_t>> c) {
    LabelIndexDescriptor d;
    d.label_count = c.size();
    d.per_label_counts = std::move(c);
    return d;
  };
  const std::vector<Case> cases = {
      {"indexed_label", [](SstDescriptor&) {}, true},
      {"other_labels_only",
       [&](SstDescriptor& d) {
         d.label_index = counts({{1, 5}});
       },
       false},
      {"indexed_label_without_rows",
       [&](SstDescriptor& d) {
         d.label_index = counts({{0, 0}, {1, 5}});
       },
       false},
      {"no_label_index", [](SstDescriptor& d) { d.label_index.reset(); }, true},
      {"counts_incomplete",
       [&](SstDescriptor& d) {
         d.label_index = counts({{1, 5}});
         d.label_index->label_count = 2;
       },
       true},
      {"scoped_to_the_indexed_label",
       [&](SstDescriptor& d) {
         d.label_index = counts({{1, 5}});
         d.scope = "Doc";
       },
       true},
      {"empty_sst",
       [](SstDescriptor& d) {
         d.row_count = 0;
         d.label_index.reset();
       },
       false},
      {"not_a_node_sst",
       [](SstDescriptor& d) {
         d.kind = SstKind::EdgesFwd;
         d.label_index.reset();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectFlush f(3);
    c.change(f.m.ssts.front());
    auto r = f.run();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(f.reads.batches, c.lookups ? std::vector<size_t>{3} : std::vector<size_t>{});
  }
  DirectFlush none(3);
  none.m.ssts.clear();
  ASSERT_TRUE(none.run().has_value());
  EXPECT_TRUE(none.reads.batches.empty());
}

TEST(SearchFlushDirect, input_and_lookup_faults) {
  {
    DirectFlush f(3);
    f.nodes.row_count = 2;
    auto r = f.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), search_flush_msg::kRowCount);
  }
  {
    DirectFlush f(3);
    f.reads.short_answer = true;
    auto r = f.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), search_flush_msg::kLookupCardinality);
  }
  {
    DirectFlush f(0);
    auto r = f.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), search_flush_msg::kNoNodes);
  }
}

// A held gate times the search flush out with the gate's message; the
// lookups ran outside it.
TEST(SearchFlushDirect, a_held_gate_times_the_flush_out) {
  DirectFlush f(2);
  f.env.set("TAVRIN_FLUSH_BUILD_GATE_TIMEOUT_SECS", "1");
  auto held = f.gate.acquire(std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  auto r = f.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_NE(r.error().message().find("flush build gate saturated for 1s"), std::string::npos);
  EXPECT_EQ(f.reads.batches, (std::vector<size_t>{2}));
  held.reset();
  EXPECT_TRUE(f.run().has_value());
}

// A committed state whose catalog signature went stale is no error: every
// index starts a new generation and the old barriers are superseded. Any
// other fault of the committed states fails the flush.
TEST(SearchFlushDirect, committed_state_faults) {
  DirectFlush f(2);
  f.m.ssts.clear();  // only the flushed SSTs, which the states cover
  f.m.vector_indexes.push_back(vector_index());
  auto first = f.run();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  f.m.ssts.push_back(f.nodes);
  apply_search_flush_update({first->new_ssts, first->superseded_sst_ids, first->new_states}, f.m);
  ASSERT_TRUE(SearchLsmState::validate(f.m).has_value());
  const Manifest committed = f.m;
  f.nodes.id = Uuid::now_v7();

  f.m.search_lsm[0].catalog_signature = "search-lsm-v1:stale";
  auto second = f.run();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_EQ(second->new_states.size(), 2u);
  for (const SearchLsmState& old : committed.search_lsm) {
    EXPECT_TRUE(second->superseded_sst_ids.contains(*old.compat_barrier_sst_id));
    for (const SearchLsmState& fresh : second->new_states) {
      EXPECT_NE(fresh.generation_id, old.generation_id);
      EXPECT_EQ(fresh.coverage.back().event_ranges, (std::vector<SearchEventRange>{{0, 1}}));
    }
  }

  f.m = committed;
  f.m.search_lsm[1].coverage.clear();
  auto broken = f.run();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(
      broken.error().message().rfind(
          "committed Search-LSM state is invalid before node flush: search LSM invariant ", 0),
      0u)
      << broken.error().message();
}

// The classifier digest of an unchanged index is the stream's: domain,
// version, kind, then every row's id, lsn and both sides.
TEST(SearchFlushDirect, proven_empty_digest_is_the_classifier_stream) {
  DirectFlush f(1);
  f.m.label_dict = LabelDict();
  f.m.label_dict.intern("Other");
  auto r = f.run();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  Xxh3Hasher h = start_search_flush_classifier(SearchIndexKind::Text);
  hash_text_v4_push_record(h, node(1), 1, std::nullopt, std::nullopt);
  const auto& cov = r->new_states.at(0).coverage.at(0);
  EXPECT_EQ(std::get<ProvenEmptyCoverage>(cov.disposition).before_after_digest, h.nonzero_digest());
  // Only the barrier is uploaded.
  EXPECT_EQ(r->uploads.size(), 1u);
}

using testing::ScopedProcessEnv;

// A text whose workspace the flush's text builder could not fund is refused
// when it is staged, naming the index, the property and the setting; the
// session stays usable and its flush succeeds.
TEST(SearchFlush, an_oversized_text_is_refused_at_staging) {
  ScopedProcessEnv on(kEnvExperimentalSearchFlush.data(), "1");
  ScopedProcessEnv memory("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "2097152");
  SearchFlushWorld w;
  w.env.set("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "2097152");
  w.add_indexes();
  // Share 524,288, workspace 262,144: 2,048 text bytes per version.
  ASSERT_EQ(staged_text_limit(w.manifest()), 2048u);
  const auto doc = [](size_t n) { return ValueMap{{"body", Value::str(std::string(n, 'w'))}}; };
  auto refused = w.s->upsert_node("Doc", node(1), doc(2049), 1);
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().to_string();
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Precondition);
  for (const char* part : {"'docs'", "body", "2049", "TAVRIN_INDEX_BUILD_MEMORY_BYTES"})
    EXPECT_NE(text.find(part), std::string::npos) << text;
  // The same through the generic staging path.
  NodeWriteRecord r;
  r.labels = {w.s->intern_label("Doc")};
  r.properties = doc(3000);
  auto staged = w.s->stage(WalEntry{MemKey::node(node(2)),
                                    WriteValue::upsert(SharedBytes::from_string(r.to_json())),
                                    w.s->take_lsn()});
  EXPECT_FALSE(staged.has_value());
  // Another label is not indexed, so not bounded.
  ASSERT_TRUE(w.s->upsert_node("Other", node(3), doc(5000), 1).has_value());
  // The largest accepted text, then replaced by another: old + new fit.
  ASSERT_TRUE(w.s->upsert_node("Doc", node(4), doc(2048), 1).has_value());
  ASSERT_TRUE(w.s->commit_batch().has_value());
  ASSERT_TRUE(w.flush().has_value());
  ValueMap other = doc(2048);
  other["body"] = Value::str(std::string(2048, 'z'));
  ASSERT_TRUE(w.s->upsert_node("Doc", node(4), other, 1).has_value());
  ASSERT_TRUE(w.s->commit_batch().has_value());
  auto r2 = w.flush();
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  w.expect_consistent();
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
