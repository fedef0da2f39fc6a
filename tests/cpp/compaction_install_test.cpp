// The compaction pass against a writer session on the memory store: what
// one pass installs and reports, and how the install treats commits,
// flushes, schema changes and other passes that happened while it prepared.
#include "storage/compaction/compaction_install.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/text_format.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/planning.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/compaction/identity.h"
#include "storage/search/lsm/catalog_identity.h"
#include "support/fault_store.h"
#include "support/resident_memory.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId node(uint64_t i) { return NodeId::from_halves(0x5151, i); }

class CompactionInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { open_session(); }
  // A session on store_ (for a fresh namespace, give store_ a new store first).
  void open_session() {
    auto opened = WriterSession::open(NamespaceHandle{{"root", "ns"}, store_});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    session_ = std::move(*opened);
  }

  void put(uint64_t i, int64_t x, std::string_view label = "P") {
    ValueMap p;
    p.emplace("x", Value::i64(x));
    ASSERT_TRUE(session_->upsert_node(label, node(i), p, 1).has_value());
  }
  void commit() {
    auto r = session_->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void flush() {
    auto r = session_->flush();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Writes `n` nodes from `from` with x = `x` and flushes them.
  void flushed_batch(uint64_t from, uint64_t n, int64_t x) {
    for (uint64_t i = from; i < from + n; ++i) put(i, x);
    commit();
    flush();
  }
  std::optional<int64_t> x_of(uint64_t i) {
    auto got = session_->snapshot()->lookup_node("P", node(i));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    return (*got)->properties.at("x").as_i64();
  }
  size_t nodes_ssts() {
    size_t n = 0;
    for (const auto& d : session_->manifest().manifest().ssts) n += d.kind == SstKind::Nodes;
    return n;
  }
  CompactionReport pass() {
    auto r = run_compaction_pass(*session_);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(CompactionReport{});
  }

  std::shared_ptr<InMemoryObjectStore> store_ = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session_;
};

TEST_F(CompactionInstallTest, fresh_namespace_has_no_work) {
  const uint64_t v = session_->manifest().manifest().version;
  EXPECT_EQ(pass(), (CompactionReport{v, v, 0, 0, 0, 0, 0, false}));
}

TEST_F(CompactionInstallTest, one_current_level0_sst_has_no_work) {
  flushed_batch(0, 10, 1);
  const uint64_t v = session_->manifest().manifest().version;
  EXPECT_EQ(pass(), (CompactionReport{v, v, 1, 1, 0, 0, 0, false}));
}

TEST_F(CompactionInstallTest, two_flushes_become_one_level1_sst) {
  flushed_batch(0, 10, 1);
  flushed_batch(5, 10, 2);  // overlaps 5..9 with newer values
  const uint64_t v = session_->manifest().manifest().version;
  const CompactionReport r = pass();
  EXPECT_EQ(r, (CompactionReport{v, v + 1, 2, 0, 2, 1, 0, true}));
  ASSERT_EQ(nodes_ssts(), 1u);
  const SstDescriptor& d = session_->manifest().manifest().ssts.back();
  EXPECT_EQ(d.level, 1u);
  EXPECT_EQ(d.row_count, 15u);
  EXPECT_TRUE(d.path.starts_with("sst/level1/" + d.id.to_string() + "-nodes-"));
  for (uint64_t i = 0; i < 15; ++i) EXPECT_EQ(x_of(i), i < 5 ? 1 : 2) << i;
  // The output is current: the next pass has nothing to do.
  EXPECT_FALSE(pass().applied);
}

// The merge's buffers would stay with the allocator after the pass, beside
// whatever the process does next. Every allocation is put on the heap here
// and no free gives pages back by itself (keep_freed_heap), so only the
// pass's own give-back brings the heap down again.
TEST(CompactionMemory, gives_the_memory_it_let_go_back_to_the_system) {
  if (testing::kSanitizedHeap) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  ASSERT_TRUE(testing::keep_freed_heap());
  testing::ScratchDir dir;  // a memory store would hold the SSTs in the heap
  auto s = std::move(*WriterSession::open(
      NamespaceHandle{{"", "ns"}, LocalFileObjectStore::open(dir.path()).value()}));
  const std::string text(2000, 'x');  // ~2 KB records that compress to little
  for (uint64_t round = 0; round < 2; ++round) {
    for (uint64_t i = 0; i < 40000; ++i) {
      ValueMap p;
      p.emplace("text", Value::str(text + std::to_string(round)));
      ASSERT_TRUE(s->upsert_node("P", node(i), p, 1).has_value());
    }
    ASSERT_TRUE(s->commit_batch().has_value());
    ASSERT_TRUE(s->flush().has_value());
  }
  const uint64_t before = testing::resident().anon;
  auto r = run_compaction_pass(*s);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->applied);
  // Kept, the merge's buffers stay: about one and a half times the 160 MB
  // of records it merged.
  const uint64_t after = testing::resident().anon;
  EXPECT_LT(after, before + (uint64_t{40} << 20)) << "before " << before << ", after " << after;
}

TEST_F(CompactionInstallTest, bottom_most_single_scope_drops_tombstones) {
  flushed_batch(0, 4, 1);
  ASSERT_TRUE(session_->tombstone_node(node(1)).has_value());
  commit();
  flush();
  EXPECT_TRUE(pass().applied);
  const SstDescriptor& d = session_->manifest().manifest().ssts.back();
  EXPECT_EQ(d.row_count, 3u);
  EXPECT_EQ(x_of(1), std::nullopt);
  EXPECT_EQ(x_of(2), 1);
}

TEST_F(CompactionInstallTest, all_tombstones_remove_inputs_without_output) {
  flushed_batch(0, 3, 1);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(session_->tombstone_node(node(i)).has_value());
  commit();
  flush();
  const CompactionReport r = pass();
  EXPECT_EQ(r.source_ssts_removed, 2u);
  EXPECT_EQ(r.new_ssts_written, 0u);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(nodes_ssts(), 0u);
  EXPECT_EQ(x_of(0), std::nullopt);
}

// Level-0 SSTs carry every property in __overflow_json; a schema that
// indexes a property must not make their merge refuse them.
TEST_F(CompactionInstallTest, indexed_and_unique_properties_do_not_block_merging) {
  Schema schema = session_->manifest().manifest().schema;
  PropertyDef x{"x", DataType::of(DataTypeKind::Int64), true, false, true};
  PropertyDef email{"email", DataType::of(DataTypeKind::Utf8), true, true, false};
  schema.labels["P"] = LabelDef{"P", {x, email}};
  ASSERT_TRUE(session_->publish_manifest_update(schema).has_value());
  flushed_batch(0, 6, 1);
  flushed_batch(3, 6, 2);
  const CompactionReport r = pass();
  EXPECT_TRUE(r.applied);
  for (uint64_t i = 0; i < 9; ++i) EXPECT_EQ(x_of(i), i < 3 ? 1 : 2) << i;
  // And again over the compacted SST.
  flushed_batch(8, 3, 3);
  EXPECT_TRUE(pass().applied);
  EXPECT_EQ(x_of(8), 3);
  EXPECT_EQ(x_of(7), 2);
}

TEST_F(CompactionInstallTest, commits_and_flushes_during_prepare_are_kept) {
  flushed_batch(0, 5, 1);
  flushed_batch(5, 5, 1);
  CompactionRun run = CompactionRun::capture(*session_);
  ASSERT_TRUE(run.prepare().has_value());
  put(1, 7);
  commit();
  flush();  // a new level-0 SST the pass did not see
  put(2, 8);
  commit();  // left in the memtable
  auto r = run.install(*session_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->manifest_version_after, session_->manifest().manifest().version);
  EXPECT_EQ(nodes_ssts(), 2u);
  EXPECT_EQ(x_of(1), 7);
  EXPECT_EQ(x_of(2), 8);
  EXPECT_EQ(x_of(3), 1);
  EXPECT_EQ(session_->manifest().manifest().wal_segments.size(), 1u);
}

TEST_F(CompactionInstallTest, schema_change_during_prepare_abandons) {
  flushed_batch(0, 5, 1);
  flushed_batch(5, 5, 1);
  CompactionRun run = CompactionRun::capture(*session_);
  ASSERT_TRUE(run.prepare().has_value());
  Schema schema = session_->manifest().manifest().schema;
  schema.labels["Q"] = LabelDef{"Q", {}};
  ASSERT_TRUE(session_->publish_manifest_update(schema).has_value());
  const uint64_t before = session_->manifest().manifest().version;
  auto r = run.install(*session_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(r.error().message(),
            fill(install_msg::kBasisDrift, {dec(before - 1), "schema", dec(before)}));
  EXPECT_EQ(session_->manifest().manifest().version, before);
  EXPECT_EQ(x_of(4), 1);
}

// A search index that covers the rewritten Nodes SSTs is carried over to
// the output with a logical-rewrite entry naming the inputs' coverage by
// its digest; the pass must supply that digest itself.
// A building state asks for a build, so the pass's authoritative rewrite
// rebuilds the index's base in its place rather than carrying its coverage
// over (the carry-over itself: coverage_rebase_test).
TEST_F(CompactionInstallTest, rewrite_of_building_state_replaces_it_with_a_build) {
  flushed_batch(0, 5, 1);
  flushed_batch(5, 5, 1);
  std::vector<SearchCoverage> inputs;
  uint64_t event = 0;
  for (const SstDescriptor& d : session_->manifest().manifest().ssts) {
    if (d.kind != SstKind::Nodes) continue;
    inputs.push_back({d.id, d.max_lsn, {{event, event + 5}}, SegmentCoverage{}});
    event += 5;
  }
  ASSERT_EQ(inputs.size(), 2u);
  SearchLsmState state;
  state.index_name = "docs";
  state.kind = SearchIndexKind::Text;
  state.generation_id = Uuid::now_v7();
  state.status = SearchLsmStatus::Building;
  state.next_event_seq = event;
  state.coverage = inputs;
  ASSERT_TRUE(
      session_
          ->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
            // A state whose index is not in the catalog is retired
            // at publication, so the index and its signature come
            // with it.
            next.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"body"}));
            state.catalog_signature = *search_catalog_identity(next, state.kind, state.index_name);
            next.search_lsm.push_back(state);
            return {};
          })
          .has_value());
  ASSERT_TRUE(pass().applied);
  const Manifest& after = session_->manifest().manifest();
  EXPECT_TRUE(after.search_lsm.empty());
  ASSERT_EQ(after.search_index_builds.size(), 1u);
  EXPECT_EQ(after.search_index_builds[0].name, "docs");
  uint64_t nodes_lsn = 0;
  for (const SstDescriptor& d : after.ssts)
    if (d.kind == SstKind::Nodes) nodes_lsn = std::max(nodes_lsn, d.max_lsn);
  EXPECT_EQ(after.search_index_builds[0].max_node_lsn, nodes_lsn);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(x_of(i), 1);
}

TEST_F(CompactionInstallTest, second_of_two_overlapping_passes_loses_the_race) {
  flushed_batch(0, 5, 1);
  flushed_batch(5, 5, 1);
  CompactionRun first = CompactionRun::capture(*session_);
  CompactionRun second = CompactionRun::capture(*session_);
  ASSERT_TRUE(first.prepare().has_value());
  ASSERT_TRUE(second.prepare().has_value());
  ASSERT_TRUE(first.install(*session_).has_value());
  auto r = second.install(*session_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_NE(r.error().message().find("another compaction won the install race"), std::string::npos)
      << r.error().message();
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(x_of(i), 1);
}

TEST_F(CompactionInstallTest, fenced_writer_prepares_nothing) {
  flushed_batch(0, 5, 1);
  flushed_batch(5, 5, 1);
  CompactionBasis basis{session_->namespace_handle(), session_->identity(),
                        session_->manifest().manifest()};
  basis.manifest.epoch = basis.writer.epoch + 1;
  const size_t objects = store_->list(ObjectPath()).value().size();
  auto r = prepare_compaction(basis, CompactionPolicy{kDefaultCompactionBaseBytes, 10}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Fenced);
  EXPECT_EQ(store_->list(ObjectPath()).value().size(), objects);
}

// The input check, case by case, against a manifest of two Nodes SSTs.
TEST(CheckNodesRewriteInputs, refuses_what_the_install_cannot_apply) {
  Manifest current;
  current.version = 9;
  SstDescriptor a, b, edge;
  a.id = Uuid::random_v4();
  b.id = Uuid::random_v4();
  edge.id = Uuid::random_v4();
  edge.kind = SstKind::EdgesFwd;
  current.ssts = {a, b};
  SstDescriptor a_changed = a;
  a_changed.row_count = 5;
  SstDescriptor gone;
  gone.id = Uuid::random_v4();
  struct Case {
    const char* name;
    std::vector<NodesRewrite> rewrites;
    StorageErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no inputs",
       {NodesRewrite{}},
       StorageErrorKind::Invariant,
       std::string(install_msg::kNoInputs)},
      {"repeated input",
       {NodesRewrite{{a}, {}}, NodesRewrite{{a}, {}}},
       StorageErrorKind::Invariant,
       std::string(install_msg::kInputsNotUnique)},
      {"edge input",
       {NodesRewrite{{edge}, {}}},
       StorageErrorKind::Invariant,
       std::string(install_msg::kInputsNotUnique)},
      {"lost race",
       {NodesRewrite{{gone}, {}}},
       StorageErrorKind::Precondition,
       fill(install_msg::kLostRace, {"4", gone.id.to_string(), "9", "2"})},
      {"changed",
       {NodesRewrite{{a_changed}, {}}},
       StorageErrorKind::Precondition,
       fill(install_msg::kInputChanged, {"4", a.id.to_string(), "9", "2"})},
      {"edge output",
       {NodesRewrite{{a}, edge}},
       StorageErrorKind::Invariant,
       std::string(install_msg::kOutputNotNodes)},
  };
  for (const Case& c : cases) {
    auto r = check_nodes_rewrite_inputs(current, c.rewrites, 4);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  Manifest twice = current;
  twice.ssts.push_back(a);
  auto r = check_nodes_rewrite_inputs(twice, std::vector<NodesRewrite>{{{a}, {}}}, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fill(install_msg::kListedTwice, {"9", a.id.to_string()}));
  EXPECT_TRUE(check_nodes_rewrite_inputs(current, std::vector<NodesRewrite>{{{a, b}, a}}, 4));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// An SST whose node locator is of an older form but whose side files are
// current keeps its Parquet object: only the access bundle is rewritten.
TEST_F(CompactionInstallTest, stale_access_bundle_is_refreshed_in_place) {
  flushed_batch(0, 6, 4);
  const SstDescriptor before = session_->manifest().manifest().ssts.back();
  ASSERT_TRUE(session_
                  ->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
                    next.ssts.back().node_locator->path = "sst/level0/old.nloc";
                    return {};
                  })
                  .has_value());
  const CompactionReport r = pass();
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.source_ssts_removed, 1u);
  EXPECT_EQ(r.new_ssts_written, 1u);
  EXPECT_EQ(r.bloom_sidecars_written, 0u);
  const SstDescriptor& after = session_->manifest().manifest().ssts.back();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.path, before.path);
  EXPECT_EQ(after.level, 0u);
  ASSERT_TRUE(after.node_locator.has_value());
  EXPECT_NE(after.node_locator->path, before.node_locator->path);
  EXPECT_TRUE(after.node_locator->path.ends_with(".nloc2"));
  EXPECT_TRUE(node_access_bundle_is_current(after));
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(x_of(i), 4);
  EXPECT_FALSE(pass().applied);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A node that the property pages cannot hold (its SSTs carry no pages, as
// the flush leaves them): compaction must neither fail nor lose the node,
// whether it refreshes the one SST's bundle or merges SSTs.
TEST_F(CompactionInstallTest, node_beyond_property_page_limits_compacts_and_reads_back) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty name", ""}, {"name over 1024 bytes", std::string(1025, 'k')}};
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    store_ = std::make_shared<InMemoryObjectStore>();
    open_session();

    ValueMap odd;
    odd.emplace(key, Value::i64(7));
    odd.emplace("x", Value::i64(1));
    ASSERT_TRUE(session_->upsert_node("P", node(0), odd, 1).has_value());
    commit();
    flush();
    ASSERT_FALSE(session_->manifest().manifest().ssts.back().node_locator->property_pages);
    auto same = [&](const ValueMap& got) {
      ASSERT_EQ(got.size(), 2u);
      ASSERT_TRUE(got.contains(key));
      EXPECT_EQ(got.at(key).as_i64(), 7);
      EXPECT_EQ(got.at("x").as_i64(), 1);
    };
    auto intact = [&] {
      auto got = session_->snapshot()->lookup_node("P", node(0));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      same((*got)->properties);
      auto scanned = session_->snapshot()->scan_label("P");
      ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
      ASSERT_FALSE(scanned->empty());
      same(scanned->front().properties);
      const std::optional<std::vector<std::string>> only_x = std::vector<std::string>{"x"};
      auto projected = session_->snapshot()->scan_label("P", {}, only_x);
      ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
      ASSERT_FALSE(projected->empty());
      EXPECT_EQ(projected->front().properties.at("x").as_i64(), 1);
    };

    // One level-0 SST: its bundle is rebuilt, again without pages, which
    // changes nothing worth recording.
    auto refreshed = run_compaction_pass(*session_);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().to_string();
    EXPECT_FALSE(refreshed->applied);
    intact();

    // Two SSTs: merged into one, without pages.
    flushed_batch(1, 3, 5);
    auto merged = run_compaction_pass(*session_);
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_TRUE(merged->applied);
    ASSERT_EQ(nodes_ssts(), 1u);
    const SstDescriptor& out = session_->manifest().manifest().ssts.back();
    EXPECT_GE(out.level, 1u);
    EXPECT_EQ(out.row_count, 4u);
    ASSERT_TRUE(out.node_locator.has_value());
    EXPECT_FALSE(out.node_locator->property_pages);
    intact();
    for (uint64_t i = 1; i < 4; ++i) EXPECT_EQ(x_of(i), 5);

    // Nothing new: no pass rewrites it again.
    EXPECT_FALSE(pass().applied);
    intact();
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A current locator whose pages are missing, over nodes the pages can hold:
// the refresh gives the SST its pages.
TEST_F(CompactionInstallTest, missing_property_pages_are_rebuilt) {
  flushed_batch(0, 3, 4);
  ASSERT_TRUE(session_
                  ->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
                    next.ssts.back().node_locator->property_pages.reset();
                    return {};
                  })
                  .has_value());
  EXPECT_TRUE(pass().applied);
  const SstDescriptor& after = session_->manifest().manifest().ssts.back();
  EXPECT_TRUE(node_access_bundle_is_current(after));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(x_of(i), 4);
  EXPECT_FALSE(pass().applied);
}

// The same node in one SST whose bundle is stale in another way: the
// rebuild (still without pages) is recorded once, then the SST is left be.
TEST_F(CompactionInstallTest, stale_bundle_of_a_node_beyond_page_limits_is_refreshed_once) {
  NodePropertyPagesDescriptor stale_pages;
  stale_pages.format_version = 1;
  stale_pages.size_bytes = kMinPropertyPagesBytes;
  stale_pages.path = "sst/level0/old-nodes.npp";
  const std::vector<std::pair<const char*, std::function<void(SstDescriptor&)>>> cases = {
      {"older locator form",
       [](SstDescriptor& d) { d.node_locator->path = "sst/level0/old.nloc"; }},
      {"pages counting other rows",
       [&](SstDescriptor& d) {
         NodePropertyPagesDescriptor p = stale_pages;
         p.id = p.parent_sst_id = d.id;
         p.node_count = d.row_count + 1;
         d.node_locator->property_pages = p;
       }},
  };
  for (const auto& [name, make_stale] : cases) {
    SCOPED_TRACE(name);
    store_ = std::make_shared<InMemoryObjectStore>();
    open_session();
    ValueMap odd;
    odd.emplace("", Value::i64(7));
    ASSERT_TRUE(session_->upsert_node("P", node(0), odd, 1).has_value());
    commit();
    flush();
    ASSERT_TRUE(session_
                    ->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
                      make_stale(next.ssts.back());
                      return {};
                    })
                    .has_value());
    const CompactionReport r = pass();
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(r.source_ssts_removed, 1u);
    const SstDescriptor& after = session_->manifest().manifest().ssts.back();
    ASSERT_TRUE(after.node_locator.has_value());
    EXPECT_TRUE(after.node_locator->path.ends_with(".nloc2"));
    EXPECT_FALSE(after.node_locator->property_pages);
    auto got = session_->snapshot()->lookup_node("P", node(0));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->properties.at("").as_i64(), 7);
    EXPECT_FALSE(pass().applied);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// SSTs that cannot carry every side file (a node beyond the property pages'
// limits; an indexed value whose key is too long for any side-car) record
// what they lack, so the namespace settles: once merged, further passes
// find no work, publish nothing and read no SST.
TEST(CompactionSettles, side_files_that_cannot_be_built_leave_no_work) {
  struct Case {
    const char* name;
    std::function<void(ValueMap&)> add;
  };
  const Case cases[] = {
      {"node beyond the property pages' limits", [](ValueMap& p) { p.emplace("", Value::i64(7)); }},
      {"indexed value of 64 KiB",
       [](ValueMap& p) { p.emplace("name", Value::str(std::string(64 << 10, 'v'))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting =
        std::make_shared<testing::FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
    auto opened = WriterSession::open(NamespaceHandle{{"root", "ns"}, counting});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    WriterSession& s = **opened;
    Schema schema = s.manifest().manifest().schema;
    LabelDef label;
    label.name = "P";
    label.properties.push_back(
        PropertyDef{"name", DataType::of(DataTypeKind::Utf8), true, false, true});
    schema.labels["P"] = label;
    ASSERT_TRUE(s.publish_manifest_update(schema).has_value());
    for (uint64_t i = 0; i < 2; ++i) {
      ValueMap p;
      p.emplace("x", Value::i64(static_cast<int64_t>(i)));
      if (i == 0) c.add(p);
      ASSERT_TRUE(s.upsert_node("P", node(i), p, 1).has_value());
      ASSERT_TRUE(s.commit_batch().has_value());
      ASSERT_TRUE(s.flush().has_value());
    }
    auto merged = run_compaction_pass(s);
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_TRUE(merged->applied);

    uint64_t sst_reads = 0;
    counting->on_call(
        testing::StoreOp::Get,
        [](const ObjectPath& p, uint64_t) { return p.str().ends_with(".parquet"); },
        [&] { ++sst_reads; });
    const uint64_t version = s.manifest().manifest().version;
    for (int k = 0; k < 2; ++k) {
      auto again = run_compaction_pass(s);
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_FALSE(again->applied);
      EXPECT_EQ(again->manifest_version_after, version);
    }
    EXPECT_EQ(sst_reads, 0u);
    for (uint64_t i = 0; i < 2; ++i) {
      auto got = s.snapshot()->lookup_node("P", node(i));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->properties.at("x").as_i64(), static_cast<int64_t>(i));
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
