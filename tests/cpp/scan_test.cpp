// Label scans over snapshots of real node SSTs: the merge scan, the scan
// through node property pages, the label-index scan and the limited scan all
// give the model's nodes in id order, and a damaged label index or page
// object only costs time.
#include "storage/read/scan.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/cancel.h"
#include "storage/read/column_scan.h"
#include "storage/read/sst_row_reads.h"
#include "support/fault_store.h"
#include "support/scan_space.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

using Space = ScanSpace;

// Two SSTs over disjoint ranges (a pushdown list when nothing is in memory)
// or overlapping ones, with an optional memtable and staged batch (the
// staged writes newer than every other).
Space make_space(uint64_t seed, bool overlap, bool memory, uint64_t row_group_rows = 131072) {
  ScanSpaceOptions o;
  o.overlap = overlap;
  o.memory = memory;
  o.row_group_rows = row_group_rows;
  o.staged_lsn = 9000;
  return make_scan_space(seed, o);
}

SnapshotPtr snapshot_of(const Space& s, ObjectStoreHandle store = nullptr) {
  return s.snapshot(std::move(store));
}

std::vector<std::string> shown(const std::vector<NodeView>& views) { return shown_views(views); }

std::vector<NodeView> projected(std::vector<NodeView> views, const std::vector<std::string>& keep) {
  for (auto& v : views) {
    ValueMap kept;
    for (const auto& k : keep)
      if (auto it = v.properties.find(k); it != v.properties.end()) kept.insert(*it);
    v.properties = std::move(kept);
  }
  return views;
}

std::vector<NodeView> filtered(std::vector<NodeView> views, const PropertyPredicate& p) {
  std::vector<NodeView> out;
  for (auto& v : views)
    if (all_predicates_match(&v.properties, std::span<const PropertyPredicate>(&p, 1)))
      out.push_back(std::move(v));
  return out;
}

TEST(ScanLabel, every_strategy_gives_the_model_nodes_in_id_order) {
  const PropertyPredicate small =
      PropertyPredicate::compare("n", PredicateKind::Lt, PredicateScalar::int64(300));
  const std::vector<std::string> keep = {"s"};
  for (bool overlap : {false, true}) {
    for (bool memory : {false, true}) {
      SCOPED_TRACE(std::string(overlap ? "overlap" : "disjoint") + (memory ? " memory" : ""));
      Space s = make_space(41, overlap, memory);
      auto snap = snapshot_of(s);
      for (std::optional<std::string_view> label :
           {std::optional<std::string_view>(), std::optional<std::string_view>("A"),
            std::optional<std::string_view>("C"), std::optional<std::string_view>("Z")}) {
        SCOPED_TRACE(std::string(label.value_or("<all>")));
        const auto want = s.model.scan(label);
        auto all = snap->scan_label(label);
        ASSERT_TRUE(all.has_value()) << all.error().to_string();
        EXPECT_EQ(shown(*all), shown(want));
        // A projection reads through the property pages; a predicate on a
        // property the projection drops still filters.
        std::vector<PropertyPredicate> preds = {small};
        auto proj = snap->scan_label(label, preds, keep);
        ASSERT_TRUE(proj.has_value()) << proj.error().to_string();
        EXPECT_EQ(shown(*proj), shown(projected(filtered(want, small), keep)));
        for (uint64_t limit : {1u, 3u, 50u, 100000u}) {
          auto lim = snap->scan_label_limited(label, preds, keep, limit);
          ASSERT_TRUE(lim.has_value()) << lim.error().to_string();
          auto cut = projected(filtered(want, small), keep);
          if (cut.size() > limit) cut.resize(limit);
          EXPECT_EQ(shown(*lim), shown(cut)) << "limit " << limit;
        }
      }
    }
  }
}

// SSTs of one label with typed columns (as compaction writes them): a null
// in a typed column reads as absent whether the read goes through the
// columns, the pages, the exact records' scope or a lookup.
TEST(ScanLabel, typed_columns_read_alike_on_every_route) {
  SnapshotNamespace space;
  const LabelDef def{"A",
                     {PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                      PropertyDef{"s", DataType::of(DataTypeKind::Utf8), true}}};
  space.manifest.schema.labels["A"] = def;
  std::vector<FixtureRow> rows;
  std::vector<NodeView> want;
  for (uint64_t i = 0; i < 300; ++i) {
    NodeWriteRecord r;
    r.schema_version = 1;  // no label ids: the scope is the label
    r.properties["n"] = Value::i64(static_cast<int64_t>(i));
    r.properties["s"] = i % 3 == 0 ? Value::null() : Value::str("v" + std::to_string(i));
    if (i % 5 == 0) r.properties["extra"] = Value::boolean(true);
    rows.push_back(FixtureRow{model_id(i), i + 1, r});
    NodeView v;
    v.id = model_id(i);
    v.labels = {"A"};
    v.lsn = i + 1;
    v.schema_version = 1;
    v.properties = r.properties;
    if (i % 3 == 0) v.properties.erase("s");
    want.push_back(v);
  }
  SstOptions o;
  o.scope = "A";
  o.definition = def;
  space.add(rows, o);
  auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  auto all = snap->scan_label("A");
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(shown(*all), shown(want));
  const std::vector<std::string> keep = {"s", "extra"};
  auto pages = snap->scan_label("A", {}, keep);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  EXPECT_EQ(shown(*pages), shown(projected(want, keep)));
  auto limited = snap->scan_label_limited(std::nullopt, {}, keep, 7);
  ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
  auto cut = projected(want, keep);
  cut.resize(7);
  EXPECT_EQ(shown(*limited), shown(cut));
  std::vector<NodeId> ids;
  for (const auto& v : want) ids.push_back(v.id);
  auto looked = snap->batch_lookup_nodes("A", ids);
  ASSERT_TRUE(looked.has_value()) << looked.error().to_string();
  std::vector<NodeView> got;
  for (auto& v : *looked) {
    ASSERT_TRUE(v != nullptr);
    got.push_back(*v);
  }
  EXPECT_EQ(shown(got), shown(want));
}

TEST(ScanLabel, damaged_side_files_fall_back_to_the_same_answer) {
  Space s = make_space(43, false, false);
  const auto want = s.model.scan("B");
  auto damage = [&](const std::string& rel) {
    const ObjectPath key = object_path_join_unchecked(s.space.ns.location, rel);
    auto got = s.space.ns.store->get(key);
    ASSERT_TRUE(got.has_value());
    std::vector<uint8_t> b(got->bytes.data(), got->bytes.data() + got->bytes.size());
    for (size_t i = 100; i < b.size(); i += 53) b[i] ^= 0x33;
    ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(b))).has_value());
  };
  for (auto& d : s.space.manifest.ssts) {
    damage(d.label_index->path);
    damage(d.node_locator->property_pages->path);
  }
  auto snap = snapshot_of(s);
  auto all = snap->scan_label("B");
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(shown(*all), shown(want));
  auto proj = snap->scan_label("B", {}, std::vector<std::string>{"n"});
  ASSERT_TRUE(proj.has_value()) << proj.error().to_string();
  EXPECT_EQ(shown(*proj), shown(projected(want, {"n"})));
  // Missing side files too.
  for (auto& d : s.space.manifest.ssts) {
    ASSERT_TRUE(s.space.ns.store
                    ->remove(object_path_join_unchecked(s.space.ns.location, d.label_index->path))
                    .has_value());
  }
  auto again = snapshot_of(s)->scan_label("B");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(shown(*again), shown(want));
}

TEST(ScanLabel, the_label_index_scan_reads_no_sst) {
  Space s = make_space(47, false, false);
  auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  auto snap = snapshot_of(s, counting);
  std::vector<std::string> ssts;
  for (const auto& d : s.space.manifest.ssts) ssts.push_back(s.space.key(d.path));
  counting->fail_if(StoreOp::Get, [ssts](const ObjectPath& p, uint64_t) {
    return std::find(ssts.begin(), ssts.end(), p.str()) != ssts.end();
  });
  auto got = snap->scan_label("A");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(shown(*got), shown(s.model.scan("A")));
}

TEST(ScanLabel, limit_reads_only_the_row_groups_it_needs) {
  // Two disjoint SSTs of 700 rows in row groups of 100: LIMIT 10 without a
  // label walks the first SST's first row groups only.
  Space s = make_space(53, false, false, 100);
  auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  auto snap = snapshot_of(s, counting);
  auto got = snap->scan_label_limited(std::nullopt, {}, std::nullopt, 10);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  auto want = s.model.scan(std::nullopt);
  want.resize(10);
  EXPECT_EQ(shown(*got), shown(want));
  const std::string second = s.space.key(s.space.manifest.ssts[1].path);
  EXPECT_LE(counting->count(StoreOp::Get), 4u);
  EXPECT_LE(counting->count(StoreOp::Head), 1u);
}

TEST(ScanLabel, a_deadline_passed_ends_the_scan) {
  Space s = make_space(59, true, true);
  auto snap = snapshot_of(s);
  QueryContextScope scope(QueryContext{nullptr, std::chrono::steady_clock::now()});
  auto got = snap->scan_label("A");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Timeout);
}

// A batch of an SST that cannot be read (its first page header is garbage)
// fails each scan with that scan's own text: the property-page walks of a
// full and of a limited scan, and the Parquet read of a limited scan.
TEST(ScanLabel, batch_read_failures_name_the_scan) {
  Space s = make_space(67, false, false);
  const ObjectPath key = ObjectPath::from_text(s.space.key(s.space.manifest.ssts[0].path));
  auto got = s.space.ns.store->get(key);
  ASSERT_TRUE(got.has_value());
  std::vector<uint8_t> bytes = got->bytes.to_vector();
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()))));
  const auto chunk = file->metadata()->RowGroup(0)->ColumnChunk(0);
  const int64_t first_page =
      chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  for (int64_t i = 0; i < 4; ++i) bytes[static_cast<size_t>(first_page + i)] = 0xFF;
  ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(bytes))).has_value());

  const std::optional<std::vector<std::string>> some = std::vector<std::string>{"n"};
  struct Case {
    const char* name;
    std::function<StorageResult<std::vector<NodeView>>(const Snapshot&)> scan;
    std::string_view text;
  };
  const Case cases[] = {
      {"full scan through the pages",
       [&](const Snapshot& snap) { return snap.scan_label(std::nullopt, {}, some); },
       kProjectedScanRead},
      {"limited scan through the pages",
       [&](const Snapshot& snap) { return snap.scan_label_limited(std::nullopt, {}, some, 5); },
       kProjectedLimitedRead},
      {"limited scan through the columns",
       [&](const Snapshot& snap) {
         return snap.scan_label_limited(std::nullopt, {}, std::nullopt, 5);
       },
       kLimitedRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.scan(*snapshot_of(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << r.error().to_string();
    const std::string prefix(c.text.substr(0, c.text.find("{}")));
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  }
}

// Damaged row groups far ahead in both SSTs: the column scan, whatever it
// reads ahead (window, slice size, split), fails as the scan does, with the
// failure of the SST first in order, and hands its sink no row of the id
// order after the first damaged row group; a sink that stops after its
// first batch gets the same failure.
TEST(ScanLabel, column_scan_read_ahead_keeps_the_first_failure) {
  Space s = make_space(67, false, false, 50);
  auto damage = [&](size_t sst, int row_group) {
    const ObjectPath key = ObjectPath::from_text(s.space.key(s.space.manifest.ssts[sst].path));
    auto got = s.space.ns.store->get(key);
    ASSERT_TRUE(got.has_value());
    std::vector<uint8_t> bytes = got->bytes.to_vector();
    auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
        std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()))));
    ASSERT_GT(file->metadata()->num_row_groups(), row_group);
    const auto chunk = file->metadata()->RowGroup(row_group)->ColumnChunk(0);
    const int64_t first_page =
        chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
    for (int64_t i = 0; i < 4; ++i) bytes[static_cast<size_t>(first_page + i)] = 0xFF;
    ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(bytes))).has_value());
  };
  damage(0, 11);
  damage(1, 1);
  const std::vector<std::string> names{"n"};
  auto want = snapshot_of(s)->scan_label(std::nullopt, {}, names);
  ASSERT_FALSE(want.has_value());
  struct Restore {
    ~Restore() {
      set_column_scan_ranges(std::nullopt);
      set_column_scan_window(std::nullopt);
      set_column_scan_filing_rows(std::nullopt);
    }
  } restore;
  for (size_t window : {1, 3, 16}) {
    for (size_t filing : {7, 1000}) {
      for (size_t ranges : {1, 3}) {
        for (bool stop : {false, true}) {
          SCOPED_TRACE("window " + std::to_string(window) + " slices " + std::to_string(filing) +
                       " ranges " + std::to_string(ranges) + (stop ? " stopping" : ""));
          set_column_scan_window(window);
          set_column_scan_filing_rows(filing);
          set_column_scan_ranges(ranges);
          std::vector<NodeId> ids;
          auto r = scan_label_columns(*snapshot_of(s), std::nullopt, {}, names,
                                      [&](ColumnBatch& batch) -> StorageResult<bool> {
                                        ids.insert(ids.end(), batch.ids.begin(), batch.ids.end());
                                        return !stop;
                                      });
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().to_string(), want.error().to_string());
          // Rows of the first SST's row groups before the damaged one at most.
          EXPECT_LE(ids.size(), 11u * 50u);
          for (const NodeId& id : ids) EXPECT_LT(id, model_id(11 * 50));
        }
      }
    }
  }
}

// The limited Parquet read of an SST by ranges tests the query's limits after
// every batch: a cancellation that arrives while the first batch of the only
// row group is read ends the scan before the second batch, instead of the
// scan reading on to the end of the file.
TEST(ScanLabel, a_limited_read_tests_the_query_limits_after_each_batch) {
  const uint64_t rows = kLimitedBatchRows + 1;  // two batches, one row group
  Space s;
  std::mt19937_64 rng(71);
  std::vector<FixtureRow> fixture;
  std::vector<ModelWrite> writes;
  for (uint64_t i = 0; i < rows; ++i) {
    ModelWrite w{model_id(i), 1 + i, random_record(rng, i, false), ""};
    fixture.push_back(FixtureRow{w.id, w.lsn, w.record});
    writes.push_back(w);
  }
  SstOptions o;
  o.row_group_rows = rows;
  s.space.add(fixture, o);
  s.model.sources = {{}, {}, writes};
  const ObjectPath key = ObjectPath::from_text(s.space.key(s.space.manifest.ssts[0].path));
  // The footer is in the shared cache, so the scan's first read of the SST
  // is the one of its batches.
  auto whole = s.space.ns.store->get(key);
  ASSERT_TRUE(whole.has_value());
  auto meta = decode_node_sst_metadata(NodeSstBytes(whole->bytes));
  ASSERT_TRUE(meta.has_value());
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while reading" : "not cancelled");
    SharedCacheBudgets b;
    b.sst_metadata = 8 << 20;
    b.cache_path_registry = 8 << 20;
    auto shared = SharedCache::build(b);
    shared->insert(CacheKind::SstMetadata, key.str(),
                   std::make_shared<const CachedNodeSstMetadata>(*meta));
    auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
    auto flag = make_cancel_flag();
    uint64_t sst_gets = 0;
    counting->on_call(
        StoreOp::Get, [&](const ObjectPath& p, uint64_t) { return p == key; },
        [&] {
          ++sst_gets;
          if (cancel) flag->store(true);
        });
    SnapshotSources src(s.space.ns, s.space.view(), s.model.labels);
    src.ns.store = counting;
    src.shared_caches = shared;
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    auto got = Snapshot::create(std::move(src))
                   ->scan_label_limited(std::nullopt, {}, std::nullopt, 1000000);
    EXPECT_GT(sst_gets, 0u);
    if (cancel) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), StorageErrorKind::Cancelled);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(shown(*got), shown(s.model.scan(std::nullopt)));
    }
  }
}

TEST(ScanLabel, limit_zero_reads_nothing) {
  Space s = make_space(61, false, false);
  auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  auto got = snapshot_of(s, counting)->scan_label_limited("A", {}, std::nullopt, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(counting->count(StoreOp::Get) + counting->count(StoreOp::Head), 0u);
}

// One SST of label A with typed columns in row groups of 100 rows: n = i,
// f = i / 2 (absent every tenth row), s = "v{i % 7}" (absent every third row
// below 600, so the last row group has no null).
struct TypedSst {
  SnapshotNamespace space;
  std::vector<NodeView> all;
};

TypedSst typed_sst() {
  TypedSst t;
  const LabelDef def{"A",
                     {PropertyDef{"f", DataType::of(DataTypeKind::Float64), true},
                      PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                      PropertyDef{"s", DataType::of(DataTypeKind::Utf8), true}}};
  t.space.manifest.schema.labels["A"] = def;
  std::vector<FixtureRow> rows;
  for (uint64_t i = 0; i < 700; ++i) {
    NodeWriteRecord r;
    r.schema_version = 1;
    r.properties["n"] = Value::i64(static_cast<int64_t>(i));
    if (i % 10 != 0) r.properties["f"] = Value::f64(i / 2.0);
    if (i % 3 != 0 || i >= 600) r.properties["s"] = Value::str("v" + std::to_string(i % 7));
    rows.push_back(FixtureRow{model_id(i), i + 1, r});
    NodeView v;
    v.id = model_id(i);
    v.labels = {"A"};
    v.lsn = i + 1;
    v.schema_version = 1;
    v.properties = r.properties;
    t.all.push_back(v);
  }
  SstOptions o;
  o.scope = "A";
  o.definition = def;
  o.row_group_rows = 100;
  t.space.add(rows, o);
  return t;
}

TEST(ScanLabel, predicates_pushed_under_a_pushdown_list_keep_exactly_the_matching_rows) {
  TypedSst t = typed_sst();
  using P = PropertyPredicate;
  using S = PredicateScalar;
  const std::vector<std::pair<std::string, P>> cases = {
      {"n = 650", P::compare("n", PredicateKind::Eq, S::int64(650))},
      {"n = 5000", P::compare("n", PredicateKind::Eq, S::int64(5000))},
      {"n < 100", P::compare("n", PredicateKind::Lt, S::int64(100))},
      {"n <= 100", P::compare("n", PredicateKind::Le, S::int64(100))},
      {"n > 599", P::compare("n", PredicateKind::Gt, S::int64(599))},
      {"n >= 699", P::compare("n", PredicateKind::Ge, S::int64(699))},
      {"n >= 699.5", P::compare("n", PredicateKind::Ge, S::float64(699.5))},
      {"n in", P::in("n", {S::int64(3), S::int64(420), S::int64(9000)})},
      {"n = 'x'", P::compare("n", PredicateKind::Eq, S::utf8("x"))},
      {"f > 340", P::compare("f", PredicateKind::Gt, S::float64(340))},
      {"f < 1", P::compare("f", PredicateKind::Lt, S::int64(1))},
      {"f is null", P::is_null("f")},
      {"s = v3", P::compare("s", PredicateKind::Eq, S::utf8("v3"))},
      {"s < v1", P::compare("s", PredicateKind::Lt, S::utf8("v1"))},
      {"s is null", P::is_null("s")},
      {"s is not null", P::is_not_null("s")},
      {"missing is null", P::is_null("missing")},
  };
  auto snap = Snapshot::create(SnapshotSources(t.space.ns, t.space.view()));
  for (const auto& [name, p] : cases) {
    SCOPED_TRACE(name);
    const auto want = filtered(t.all, p);
    const std::vector<PropertyPredicate> preds = {p};
    auto merged = snap->scan_label(std::nullopt, preds);
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(shown(*merged), shown(want));
    auto limited = snap->scan_label_limited(std::nullopt, preds, std::nullopt, 100000);
    ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
    EXPECT_EQ(shown(*limited), shown(want));
  }
}

TEST(ScanLabel, a_limited_scan_skips_row_groups_the_statistics_rule_out) {
  // The rows n >= 650 sit in the last of seven row groups: the scan reads
  // that one only, as many requests as the first five rows cost unfiltered.
  TypedSst t = typed_sst();
  auto gets = [&](std::span<const PropertyPredicate> preds, std::vector<NodeView> want) {
    auto counting = std::make_shared<FaultInjectingStore>(t.space.ns.store);
    SnapshotSources src(t.space.ns, t.space.view());
    src.ns.store = counting;
    auto got = Snapshot::create(std::move(src))->scan_label_limited("A", preds, std::nullopt, 5);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    want.resize(5);
    if (got) {
      EXPECT_EQ(shown(*got), shown(want));
    }
    return counting->count(StoreOp::Get);
  };
  const PropertyPredicate late =
      PropertyPredicate::compare("n", PredicateKind::Ge, PredicateScalar::int64(650));
  const uint64_t unfiltered = gets({}, t.all);
  const uint64_t pruned = gets(std::span<const PropertyPredicate>(&late, 1), filtered(t.all, late));
  EXPECT_GT(unfiltered, 0u);
  EXPECT_EQ(pruned, unfiltered);
}

TEST(ScanLabel, a_limited_scan_with_a_projection_reads_the_property_pages) {
  Space s = make_space(67, false, false, 100);
  const std::vector<std::string> keep = {"s"};
  const PropertyPredicate small =
      PropertyPredicate::compare("n", PredicateKind::Lt, PredicateScalar::int64(400));
  const std::vector<PropertyPredicate> preds = {small};
  std::vector<std::string> pages;
  for (const auto& d : s.space.manifest.ssts)
    pages.push_back(s.space.key(d.node_locator->property_pages->path));
  for (uint64_t limit : {3u, 250u, 100000u}) {
    SCOPED_TRACE(limit);
    std::atomic<uint64_t> page_reads{0};
    auto counting = counting_gets(s.space.ns.store, pages, page_reads);
    auto got = snapshot_of(s, counting)->scan_label_limited(std::nullopt, preds, keep, limit);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto full = snapshot_of(s)->scan_label(std::nullopt, preds, keep);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    if (full->size() > limit) full->resize(limit);
    EXPECT_EQ(shown(*got), shown(*full));
    EXPECT_GT(page_reads.load(), 0u);
  }
  // Damaged pages: the same answer through the Parquet columns.
  for (auto& d : s.space.manifest.ssts) {
    const ObjectPath key =
        object_path_join_unchecked(s.space.ns.location, d.node_locator->property_pages->path);
    auto got = s.space.ns.store->get(key);
    ASSERT_TRUE(got.has_value());
    std::vector<uint8_t> b(got->bytes.data(), got->bytes.data() + got->bytes.size());
    for (size_t i = 4200; i < b.size(); i += 97) b[i] ^= 0x5a;
    ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(b))).has_value());
  }
  auto want = projected(filtered(s.model.scan(std::nullopt), small), keep);
  want.resize(250);
  auto got = snapshot_of(s)->scan_label_limited(std::nullopt, preds, keep, 250);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(shown(*got), shown(want));
}

// A limited walk hands its batches over in slices growing fourfold from
// its first up to whole batches, so a LIMIT met early decodes only them;
// the entries, their order and the walk's figures are the whole walk's.
TEST(ScanLabel, a_limited_page_walk_hands_batches_over_in_growing_slices) {
  struct Case {
    uint64_t row_group_rows;
    std::vector<size_t> whole, sliced;
  };
  const std::vector<Case> cases = {
      {700, {700}, {64, 256, 380}},
      {100, {100, 100, 100, 100, 100, 100, 100}, {64, 36, 100, 100, 100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_group_rows);
    Space s = make_space(71, false, false, c.row_group_rows);
    auto snap = snapshot_of(s);
    const NameSet read = {"n", "s"};
    const SstDescriptor& sst = snap->manifest().ssts[0];
    const LabelDef def = snap->label_def(sst.scope);
    struct Seen {
      std::vector<size_t> sizes;
      std::vector<std::string> entries;  // each shown whole
    };
    const auto walk = [&](PageWalkReach reach, size_t stop_after) {
      Seen seen;
      auto w = walk_property_pages(
          *snap, sst, def, read, kProjectedScanRead,
          [&](std::vector<PageEntry>& entries) -> StorageResult<bool> {
            seen.sizes.push_back(entries.size());
            for (const auto& e : entries)
              seen.entries.push_back(e.id.to_string() + "@" + std::to_string(e.lsn) + " " +
                                     (e.view ? shown({*e.view})[0] : "gone"));
            return seen.sizes.size() < stop_after;
          },
          nullptr, reach);
      EXPECT_TRUE(w.has_value() && w->has_value());
      if (w && *w) EXPECT_EQ((*w)->ordinal, stop_after == SIZE_MAX ? 700u : c.row_group_rows);
      return seen;
    };
    const Seen whole = walk(PageWalkReach::Whole, SIZE_MAX);
    const Seen sliced = walk(PageWalkReach::Limited, SIZE_MAX);
    EXPECT_EQ(whole.sizes, c.whole);
    EXPECT_EQ(sliced.sizes, c.sliced);
    EXPECT_EQ(sliced.entries, whole.entries);
    // Stopped by the sink: nothing after the slice that stopped it.
    EXPECT_EQ(walk(PageWalkReach::Limited, 1).sizes, (std::vector<size_t>{64}));
  }
}

// Usable pages of 300 rows over an SST object that holds only its first 297:
// the limited scan fails unless its output filled first; the merge scan
// reads that SST through its columns instead.
TEST(ScanLabel, pages_that_disagree_with_the_rows_fail_a_limited_scan) {
  SnapshotNamespace space;
  std::mt19937_64 rng(83);
  std::vector<FixtureRow> rows;
  for (uint64_t i = 0; i < 300; ++i)
    rows.push_back(FixtureRow{model_id(i), i + 1, random_record(rng, i, false)});
  SstOptions o;
  o.row_group_rows = 100;
  space.add(rows, o);
  space.add(std::vector<FixtureRow>(rows.begin(), rows.begin() + 297), o);
  SstDescriptor& full = space.manifest.ssts[0];
  const SstDescriptor shorter = space.manifest.ssts[1];
  full.path = shorter.path;
  full.size_bytes = shorter.size_bytes;
  space.manifest.ssts.pop_back();
  const std::vector<std::string> keep = {"n"};
  auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  auto failed = snap->scan_label_limited(std::nullopt, {}, keep, 100000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(failed.error().message(), "node property/Parquet row-count mismatch");
  auto filled = snap->scan_label_limited(std::nullopt, {}, keep, 5);
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  ASSERT_EQ(filled->size(), 5u);
  auto merged = snap->scan_label(std::nullopt, {}, keep);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
}

TEST(ScanLabel, limited_scans_add_their_figures_to_the_shared_caches) {
  SharedCacheBudgets b;
  b.sst_metadata = 8 << 20;
  b.cache_path_registry = 8 << 20;
  Space s = make_space(73, false, false, 100);
  auto shared = SharedCache::build(b);
  SnapshotSources src(s.space.ns, s.space.view(), s.model.labels);
  src.shared_caches = shared;
  auto got = Snapshot::create(src)->scan_label_limited(std::nullopt, {}, std::nullopt, 10);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 10u);
  const NodeReadStats& st = shared->node_read_stats();
  EXPECT_EQ(st.get(NodeReadStats::kLimitedPushdownScans), 1u);
  EXPECT_EQ(st.get(NodeReadStats::kLimitedFallbackScans), 0u);
  EXPECT_EQ(st.get(NodeReadStats::kLimitedViews), 10u);
  EXPECT_EQ(st.get(NodeReadStats::kLimitedRowGroups), 1u);
  EXPECT_GE(st.get(NodeReadStats::kLimitedRowsExamined), 10u);
  EXPECT_EQ(st.get(NodeReadStats::kLimitedRowsRead), 100u);  // the whole first row group
  EXPECT_GT(st.get(NodeReadStats::kLimitedStreamBytes), 0u);
  // The footer the ranged read decoded stays for the next scan.
  EXPECT_GT(shared->usage(CacheKind::SstMetadata), 0u);

  Space m = make_space(73, false, true, 100);
  SnapshotSources with_memory(m.space.ns, m.space.view(), m.model.labels, m.memtable, m.staged);
  with_memory.shared_caches = shared;
  ASSERT_TRUE(
      Snapshot::create(with_memory)->scan_label_limited("A", {}, std::nullopt, 10).has_value());
  EXPECT_EQ(st.get(NodeReadStats::kLimitedFallbackScans), 1u);
  EXPECT_EQ(st.get(NodeReadStats::kLimitedPushdownScans), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
