// Search base rebuilds of an authoritative Nodes rewrite: the builders'
// settings and per-row feed, and whole passes over a namespace whose search
// indexes need a build (flushes with the search flush on), including
// failures of a finish or an upload and the spool files a pass leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/write_record.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/search_bases.h"
#include "storage/index_build_memory.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/flush/search_flush.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/search/read/legacy_text_search.h"
#include "storage/text/text_query.h"
#include "support/fault_store.h"
#include "support/v5_base_search.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingStore;
using testing::StoreOp;

NodeId node(uint64_t i) { return NodeId::from_halves(0x7100, i); }

VectorIndexDescriptor cosine_index(std::string label = "Doc") {
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = std::move(label);
  v.property = "vec";
  v.dim = 2;
  v.metric = VectorMetric::Cosine;
  return v;
}

// A fresh directory, removed with its contents at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tavrin-base-rebuild-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Entries of the directory plus files the process still holds open
  // under it (spool files are unlinked at once, so only their descriptors
  // show them).
  size_t leftovers() const {
    size_t n = 0;
    for (auto it = fs::directory_iterator(path); it != fs::directory_iterator(); ++it) ++n;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.native().starts_with(path.native())) ++n;
    }
    return n;
  }
};

TEST(VectorV5BuildConfig, read_untrimmed_with_defaults) {
  struct Case {
    std::string_view name;
    std::string value;
    VectorV5PageConfig want;
  };
  const std::vector<Case> cases = {
      {kEnvVectorPageRows, " 300", {512, 8, 3}},     {kEnvVectorPageRows, "+300", {300, 8, 3}},
      {kEnvVectorPageRows, "-1", {512, 8, 3}},       {kEnvVectorPageRows, "0", {0, 8, 3}},
      {kEnvVectorPageZstdLevel, "-5", {512, 8, -5}}, {kEnvVectorPageZstdLevel, "abc", {512, 8, 3}},
      {kEnvVectorBranchFactor, "1", {512, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const MapEnv env{{std::string(c.name), c.value}};
    const VectorV5PageConfig got = vector_v5_build_config(env);
    EXPECT_EQ(got.target_rows_per_page, c.want.target_rows_per_page);
    EXPECT_EQ(got.branch_factor, c.want.branch_factor);
    EXPECT_EQ(got.zstd_level, c.want.zstd_level);
  }
}

TEST(SearchBaseBuilders, creation_settings) {
  TempDir dir;
  const TextIndexDescriptor text = TextIndexDescriptor::create("docs", "Doc", {"body"});
  const VectorIndexDescriptor vector = cosine_index();
  const LabelDict labels = LabelDict::from_names({"Doc"});
  const std::string memory = "TAVRIN_INDEX_BUILD_MEMORY_BYTES";

  // No index: nothing is read, so a broken setting does not matter.
  auto none = create_search_base_builders({}, labels, {}, {}, MapEnv{{memory, "x"}});
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  // The compaction reads the memory setting trimmed; the vector builders'
  // own configuration must not read it again under the flush's rule.
  auto padded = create_search_base_builders(
      {}, labels, std::span(&vector, 1), std::span(&text, 1),
      MapEnv{{memory, " 1048576 "}, {"TAVRIN_SPOOL_DIR", dir.path.native()}});
  ASSERT_TRUE(padded.has_value()) << padded.error().to_string();
  EXPECT_EQ(padded->vectors.size(), 1u);
  EXPECT_EQ(padded->texts.size(), 1u);
  EXPECT_EQ(padded->texts[0].builder.stats().memory_budget, 524'288u);

  // The text spool directory: the first set and non-empty variable.
  const std::string file = (dir.path / "plain").native();
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> dir;  // none: default
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"TAVRIN_COMPACTION_SPOOL_DIR", ""}, {"TAVRIN_SPOOL_DIR", dir.path.native()}},
       dir.path.native(),
       ""},
      {{{"TAVRIN_INDEX_BUILD_SPOOL_DIR", file}},
       std::nullopt,
       "precondition failed: text compaction spool path " + file + " is not a directory"},
  };
  for (const Case& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto got = text_v3_compaction_spool_dir(env);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      auto builders = create_search_base_builders({}, labels, {}, std::span(&text, 1), env);
      ASSERT_FALSE(builders.has_value());
      EXPECT_EQ(builders.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->has_value(), c.dir.has_value());
    if (c.dir) {
      EXPECT_EQ((*got)->native(), *c.dir);
    }
  }
}

// Which rows a vector base takes: the label test (an id, or no labels and
// the SST's scope), the flush's membership rule, and filter values a base
// cannot store, which leave the row in without them.
TEST(SearchBaseBuilders, vector_row_feed) {
  TempDir dir;
  Schema schema;
  LabelDef doc;
  doc.name = "Doc";
  PropertyDef lang;
  lang.name = "lang";
  lang.data_type = DataType::of(DataTypeKind::Utf8);
  lang.indexed = true;
  doc.properties.push_back(lang);
  schema.labels.emplace("Doc", doc);
  const MapEnv env{{"TAVRIN_SPOOL_DIR", dir.path.native()}};
  struct Case {
    std::string name;
    bool label_known;
    std::vector<uint32_t> labels;
    std::string scope;
    Value vec;
    std::optional<Value> lang;
    bool pushed;
  };
  const Value ok = Value::vec({1, 2});
  const std::vector<Case> cases = {
      {"labelled", true, {0}, "", ok, std::nullopt, true},
      {"cosine_all_zero_is_no_member", true, {0}, "", Value::vec({0, 0}), std::nullopt, false},
      {"other_label_even_in_the_scope", true, {1}, "Doc", ok, std::nullopt, false},
      {"unlabelled_in_the_scope", true, {}, "Doc", ok, std::nullopt, true},
      {"unlabelled_elsewhere", true, {}, "", ok, std::nullopt, false},
      {"unknown_label_unlabelled_in_scope", false, {}, "Doc", ok, std::nullopt, true},
      {"unknown_label_labelled", false, {1}, "Doc", ok, std::nullopt, false},
      {"int8_vector", true, {0}, "", Value::vec_i8(VecI8{{10, -20}, 0.5f}), std::nullopt, true},
      {"string_is_skipped", true, {0}, "", Value::str("x"), std::nullopt, false},
      {"wrong_dimension_is_skipped", true, {0}, "", Value::vec({1, 2, 3}), std::nullopt, false},
      {"string_filter", true, {0}, "", ok, Value::str("en"), true},
      {"integer_filter_is_left_out", true, {0}, "", ok, Value::i64(7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorIndexDescriptor index = cosine_index();
    const LabelDict labels =
        c.label_known ? LabelDict::from_names({"Doc", "Other"}) : LabelDict::from_names({"X"});
    auto builders = create_search_base_builders(schema, labels, std::span(&index, 1), {}, env);
    ASSERT_TRUE(builders.has_value()) << builders.error().to_string();
    VectorBaseBuilder& b = builders->vectors.at(0);
    EXPECT_EQ(b.filter_properties, std::vector<std::string>{"lang"});
    ValueMap props{{"vec", c.vec}};
    if (c.lang) props.emplace("lang", *c.lang);
    auto pushed = push_search_base_row(*builders, node(1), c.labels, props, c.scope);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
    EXPECT_EQ(b.builder.rows_pushed(), c.pushed ? 1u : 0u);
  }
}

// A namespace with a cosine vector index and two text indexes (one whose
// label no node has), written before and after the indexes exist, so that
// the search flush leaves building states and the next compaction rebuilds
// every base.
struct RebuildWorld {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> store = std::make_shared<FaultInjectingStore>(memory);
  NamespaceHandle ns{loc, store};
  std::unique_ptr<WriterSession> s;
  TempDir spool;
  MapEnv env{{"TAVRIN_SPOOL_DIR", spool.path.native()}};
  FlushBuildGate gate;

  RebuildWorld() {
    s = std::move(*WriterSession::open(ns, {}));
    commit({1, 2, 3, 4});
    flush();
    EXPECT_TRUE(s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                   m.vector_indexes.push_back(cosine_index());
                   m.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"body"}));
                   m.text_indexes.push_back(
                       TextIndexDescriptor::create("empty", "Nothing", {"body"}));
                   return {};
                 }).has_value());
    // 7 holds an all-zero vector: a text document but no cosine member.
    commit({5, 6, 7}, {2});
    EXPECT_TRUE(s->upsert_node("Other", node(8), {{"body", Value::str("number other")}}, 1));
    EXPECT_TRUE(s->commit_batch().has_value());
    flush();
    commit({9});
    flush();
  }

  void commit(const std::vector<uint64_t>& docs, const std::vector<uint64_t>& deleted = {}) {
    for (uint64_t i : docs) {
      const float x = i == 7 ? 0.0f : static_cast<float>(i);
      const float y = i == 7 ? 0.0f : 1.0f;
      ValueMap p{{"body", Value::str("text number " + std::to_string(i))},
                 {"vec", Value::vec({x, y})}};
      ASSERT_TRUE(s->upsert_node("Doc", node(i), p, 1));
    }
    for (uint64_t i : deleted) ASSERT_TRUE(s->tombstone_node(node(i)).has_value());
    ASSERT_TRUE(s->commit_batch().has_value());
  }

  void flush() {
    SstFlusher f(ns, s->identity(),
                 std::make_shared<SearchLsmFlushHook>(
                     ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env, gate),
                 env, gate);
    auto r = s->flush(f);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  StorageResult<CompactionReport> compact() { return run_compaction_pass(*s, {}, env); }

  const Manifest& manifest() { return s->manifest().manifest(); }

  std::vector<const SstDescriptor*> filed_under(std::string_view index) {
    std::vector<const SstDescriptor*> out;
    for (const SstDescriptor& d : manifest().ssts)
      if ((d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex) && d.scope == index &&
          !d.path.ends_with(".slb"))
        out.push_back(&d);
    return out;
  }

  // The index's compatibility barriers.
  size_t barriers_of(std::string_view index) {
    size_t n = 0;
    for (const SstDescriptor& d : manifest().ssts)
      if (d.scope == index && d.path.ends_with(".slb")) ++n;
    return n;
  }

  const SearchIndexBuildState* build(std::string_view index) {
    const SearchIndexBuildState* found = nullptr;
    for (const SearchIndexBuildState& b : manifest().search_index_builds) {
      if (b.name != index) continue;
      EXPECT_EQ(found, nullptr) << index;
      found = &b;
    }
    return found;
  }

  std::set<NodeId> text_hits(std::string_view query) {
    auto hits = search_text_v3_base(std::nullopt, *s->snapshot(), "docs", "Doc",
                                    parse_text_query(query), SearchWorkspacePool::global(), env);
    EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
    std::set<NodeId> out;
    if (!hits || !*hits) {
      ADD_FAILURE() << "the text base declined";
      return out;
    }
    for (const ScoredTextHit& h : **hits) out.insert(h.node);
    return out;
  }

  std::vector<NodeId> vector_hits(std::vector<float> query, uint64_t k) {
    auto bases = filed_under("emb");
    if (bases.size() != 1) {
      ADD_FAILURE() << "vector bases: " << bases.size();
      return {};
    }
    std::vector<NodeId> out;
    for (const ScoredVectorHit& h :
         testing::probe_every_v5_page(*s->snapshot(), *bases[0], query, k))
      out.push_back(h.node_id);
    return out;
  }

  uint64_t nodes_max_lsn() {
    uint64_t lsn = 0;
    for (const SstDescriptor& d : manifest().ssts)
      if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
    return lsn;
  }
};

TEST(SearchBaseRebuild, authoritative_rewrite_replaces_every_base) {
  RebuildWorld w;
  ASSERT_TRUE(force_search_rebuild(w.manifest()));
  ASSERT_EQ(w.manifest().search_lsm.size(), 3u);
  // Ids, not pointers: the compaction replaces the manifest they point into.
  std::vector<Uuid> old_emb;
  for (const SstDescriptor* d : w.filed_under("emb")) old_emb.push_back(d->id);
  for (const SstDescriptor& d : w.manifest().ssts)
    if (d.scope == "emb" && d.path.ends_with(".slb")) old_emb.push_back(d.id);
  ASSERT_FALSE(old_emb.empty());  // the building state's delta and barrier

  auto report = w.compact();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->applied);

  const Manifest& m = w.manifest();
  auto valid = SearchLsmState::validate(m);
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
  // The same pass adopts each new base as its index's Search-LSM base, with
  // one new barrier; an index without documents has no base to adopt.
  EXPECT_EQ(m.search_lsm.size(), 2u);
  for (const SearchLsmState& st : m.search_lsm) {
    EXPECT_NE(st.index_name, "empty");
    EXPECT_EQ(w.barriers_of(st.index_name), 1u) << st.index_name;
  }
  for (const Uuid& id : old_emb) {
    for (const SstDescriptor& now : m.ssts) EXPECT_NE(now.id, id);
  }
  const uint64_t lsn = w.nodes_max_lsn();
  struct Want {
    std::string index;
    SstKind kind;
    uint64_t rows;  // 0: no base
    std::string signature;
  };
  const std::vector<Want> wants = {
      {"emb", SstKind::VectorGraph, 6, compute_catalog_signature(m.vector_indexes[0], m.schema)},
      {"docs", SstKind::TextIndex, 7, text_descriptor_signature(m.text_indexes[0])},
      {"empty", SstKind::TextIndex, 0, text_descriptor_signature(m.text_indexes[1])},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.index);
    const auto bases = w.filed_under(want.index);
    ASSERT_EQ(bases.size(), want.rows == 0 ? 0u : 1u);
    if (want.rows != 0) {
      const SstDescriptor& d = *bases[0];
      EXPECT_EQ(d.kind, want.kind);
      EXPECT_EQ(d.row_count, want.rows);
      EXPECT_EQ(d.max_lsn, lsn);
      EXPECT_EQ(d.path.ends_with(want.kind == SstKind::TextIndex ? ".ft" : ".vg"), true) << d.path;
      auto stored = w.memory->get(*object_path_join(w.loc, d.path));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->bytes.size(), d.size_bytes);
    }
    const SearchIndexBuildState* b = w.build(want.index);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, want.kind);
    EXPECT_EQ(b->catalog_signature, want.signature);
    EXPECT_EQ(b->max_node_lsn, lsn);
  }
  // The bases and records cover the namespace: the next pass has no search
  // work to force.
  EXPECT_FALSE(force_search_rebuild(m));

  // Doc 2 was deleted; node 8 has another label; 7's vector is all zero.
  std::set<NodeId> docs;
  for (uint64_t i : {1, 3, 4, 5, 6, 7, 9}) docs.insert(node(i));
  EXPECT_EQ(w.text_hits("number"), docs);
  EXPECT_EQ(w.text_hits("5"), std::set<NodeId>{node(5)});
  const std::vector<NodeId> nearest = w.vector_hits({5, 1}, 10);
  ASSERT_EQ(nearest.size(), 6u);
  EXPECT_EQ(nearest.front(), node(5));
  EXPECT_EQ(std::count(nearest.begin(), nearest.end(), node(7)), 0);
  EXPECT_EQ(w.spool.leftovers(), 0u);

  // An index declared later, with no write since: the next pass has no
  // leveled work, yet rewrites the one Nodes SST to build the new base.
  ASSERT_TRUE(w.s->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
                   next.text_indexes.push_back(
                       TextIndexDescriptor::create("late", "Doc", {"body"}));
                   return {};
                 })
                  .has_value());
  auto again = w.compact();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(again->applied);
  EXPECT_EQ(w.filed_under("late").size(), 1u);
  EXPECT_EQ(w.filed_under("docs").size(), 1u);
  ASSERT_NE(w.build("late"), nullptr);
  EXPECT_FALSE(force_search_rebuild(w.manifest()));
}

// One SST whose access bundle alone is stale would only get a new bundle;
// an index that needs a build makes it a full rewrite, which feeds the
// bases.
TEST(SearchBaseRebuild, forced_rebuild_rewrites_a_stale_bundle_in_full) {
  RebuildWorld w;
  ASSERT_TRUE(w.compact().has_value());
  ASSERT_TRUE(w.s->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
                   for (SstDescriptor& d : next.ssts)
                     if (d.kind == SstKind::Nodes) d.node_locator->path = "sst/level1/old.nloc";
                   next.text_indexes.push_back(
                       TextIndexDescriptor::create("late", "Doc", {"body"}));
                   return {};
                 })
                  .has_value());
  std::optional<Uuid> before;
  for (const SstDescriptor& d : w.manifest().ssts)
    if (d.kind == SstKind::Nodes) before = d.id;
  ASSERT_TRUE(before.has_value());
  auto report = w.compact();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  for (const SstDescriptor& d : w.manifest().ssts)
    if (d.kind == SstKind::Nodes) EXPECT_NE(d.id, *before);
  EXPECT_EQ(w.filed_under("late").size(), 1u);
  EXPECT_FALSE(force_search_rebuild(w.manifest()));
}

// Every node deleted: the rewrite keeps no row and writes no Nodes SST,
// yet the bases are still finished (empty) and every index gets a build
// record, with all its old SSTs dropped.
TEST(SearchBaseRebuild, rewrite_without_rows_still_records_every_build) {
  RebuildWorld w;
  w.commit({}, {1, 3, 4, 5, 6, 7, 9});
  ASSERT_TRUE(w.s->tombstone_node(node(8)).has_value());
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  const uint64_t lsn = w.nodes_max_lsn();
  auto report = w.compact();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  const Manifest& m = w.manifest();
  EXPECT_TRUE(m.ssts.empty());
  EXPECT_TRUE(m.search_lsm.empty());
  ASSERT_EQ(m.search_index_builds.size(), 3u);
  for (const SearchIndexBuildState& b : m.search_index_builds) EXPECT_EQ(b.max_node_lsn, lsn);
  EXPECT_EQ(w.spool.leftovers(), 0u);
}

// A finish or an upload that fails ends the prepare phase with its error:
// nothing is installed (the states and old SSTs stay), no spool file is
// left, and the same pass succeeds once the fault is gone.
TEST(SearchBaseRebuild, failed_finish_or_upload_installs_nothing) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> env;
    std::string suffix;  // an upload of this object fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vector_finish", std::pair<std::string, std::string>{"TAVRIN_VECTOR_BRANCH_FACTOR", "1"}, "",
       "vector v5 branch_factor must be in 2..=65535"},
      {"vector_upload", std::nullopt, ".vg", "injected failure"},
      {"text_upload", std::nullopt, ".ft", "injected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWorld w;
    const uint64_t version = w.manifest().version;
    const std::vector<SstDescriptor> ssts = w.manifest().ssts;
    const std::vector<SearchLsmState> states = w.manifest().search_lsm;
    if (c.env) w.env.set(c.env->first, c.env->second);
    std::atomic<bool> armed = !c.suffix.empty();
    if (!c.suffix.empty()) {
      for (StoreOp op : {StoreOp::Put, StoreOp::CreateMultipart}) {
        w.store->fail_if(op, [&, suffix = c.suffix](const ObjectPath& p, uint64_t) {
          return armed.load() && std::string_view(p.str()).ends_with(suffix);
        });
      }
    }
    auto failed = w.compact();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find(c.error), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(w.manifest().version, version);
    EXPECT_EQ(w.manifest().ssts, ssts);
    EXPECT_EQ(w.manifest().search_lsm, states);
    EXPECT_TRUE(w.manifest().search_index_builds.empty());
    EXPECT_EQ(w.spool.leftovers(), 0u);

    armed = false;
    if (c.env) w.env.unset(c.env->first);
    auto retried = w.compact();
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    EXPECT_TRUE(retried->applied);
    EXPECT_EQ(w.filed_under("emb").size(), 1u);
    EXPECT_EQ(w.filed_under("docs").size(), 1u);
    EXPECT_EQ(w.manifest().search_index_builds.size(), 3u);
    EXPECT_EQ(w.spool.leftovers(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
