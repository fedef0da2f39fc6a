// The column scan against the node scan: over random graphs whose nodes sit
// in the memtable, the staged batch, overlapping SSTs with overwrites,
// tombstones and label changes, and compacted SSTs, both return the same
// nodes in the same order with the same property values, for every label,
// property list and pushed predicate.
#include "storage/read/column_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "storage/cancel.h"
#include "storage/sst/nodes/property_pages/node_key.h"
#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"
#include "support/node_tables.h"
#include "support/rendered_scans.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::by_column_scan;
using testing::by_node_scan;
using testing::QueryGraph;
using testing::render;
using testing::Rendered;

// Restores the merge's split by size when a test ends.
struct RangeSwitch {
  ~RangeSwitch() {
    set_column_scan_ranges(std::nullopt);
    set_column_scan_window(std::nullopt);
    set_column_scan_filing_rows(std::nullopt);
    set_column_scan_memory_slice(std::nullopt);
  }
};

// Under every split of the merge: one thread, and several id ranges.
// `memory_slice` rows per decoded memory run: each run is a cursor of the
// merge, so a large memtable is given larger slices (a merge step weighs
// every cursor).
void expect_scans_agree(QueryGraph& g, size_t memory_slice = 13) {
  RangeSwitch restore;
  const auto snap = g.snapshot();
  const std::vector<std::vector<std::string>> name_lists = {
      {}, {"a"}, {"a", "b", "f", "s"}, {"b", "missing"}};
  const std::vector<std::vector<PropertyPredicate>> predicate_lists = {
      {},
      {PropertyPredicate::compare("b", PredicateKind::Eq, PredicateScalar::int64(2))},
      {PropertyPredicate::is_null("a")},
      {PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::int64(1)),
       PropertyPredicate::compare("b", PredicateKind::Le, PredicateScalar::int64(3))},
      {PropertyPredicate::compare("f", PredicateKind::Eq, PredicateScalar::boolean(true)),
       PropertyPredicate::compare("b", PredicateKind::Gt, PredicateScalar::int64(0)),
       PropertyPredicate::compare("b", PredicateKind::Lt, PredicateScalar::int64(4)),
       PropertyPredicate::compare("a", PredicateKind::Lt, PredicateScalar::int64(1))},
  };
  for (std::optional<std::string_view> label :
       {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"),
        std::optional<std::string_view>()}) {
    for (const auto& names : name_lists) {
      for (const auto& preds : predicate_lists) {
        SCOPED_TRACE(std::string(label.value_or("(any)")) + " names " +
                     std::to_string(names.size()) + " predicates " + std::to_string(preds.size()));
        const Rendered want = by_node_scan(*snap, label, preds, names);
        for (size_t ranges : {1, 2, 7}) {
          set_column_scan_ranges(ranges);
          EXPECT_EQ(by_column_scan(*snap, label, preds, names), want) << ranges << " ranges";
        }
        // Slices far smaller than a property page: many filings on the pool
        // read (and share) each page.
        set_column_scan_filing_rows(97);
        EXPECT_EQ(by_column_scan(*snap, label, preds, names), want) << "small slices";
        set_column_scan_filing_rows(std::nullopt);
        // The memory entries decoded in many small slices on the pool, the
        // staged batch's and the memtable's versions of a node in different
        // runs.
        set_column_scan_memory_slice(memory_slice);
        for (size_t ranges : {1, 7}) {
          set_column_scan_ranges(ranges);
          EXPECT_EQ(by_column_scan(*snap, label, preds, names), want)
              << ranges << " ranges, small memory slices";
        }
        set_column_scan_memory_slice(std::nullopt);
      }
    }
  }
}

TEST(ColumnScan, answers_as_the_node_scan_over_every_storage_state) {
  QueryGraph g(93);
  constexpr uint64_t kPool = 9000;  // several column batches
  for (uint64_t i = 0; i < kPool; ++i) testing::write_node(g, i);
  g.commit();
  {
    SCOPED_TRACE("memtable, then a staged batch");
    testing::write_batch(g, kPool, 300);
    expect_scans_agree(g);
  }
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 800);
  g.commit();
  testing::write_batch(g, kPool, 300);  // staged
  {
    SCOPED_TRACE("one SST under memory writes");
    expect_scans_agree(g);
  }
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 900);
  g.commit();
  g.flush();
  {
    SCOPED_TRACE("overlapping SSTs with overwrites and tombstones");
    expect_scans_agree(g);
  }
  g.compact_all();
  {
    SCOPED_TRACE("compacted");
    expect_scans_agree(g);
  }
}

// `count` nodes written, committed and flushed to an SST.
void write_flushed(QueryGraph& g, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) testing::write_node(g, i);
  g.commit();
  g.flush();
}

// Memory records written beside a session's own writes, in the forms a
// session does not write: one node's staged and memtable versions at equal
// LSNs (the staged one wins) and a staged version older than the
// memtable's (it loses), records only the general reader takes, label ids
// the dictionary does not name, a property written twice. Both scans read
// them alike, however the memory is sliced and the merge split.
struct PlantedMemory {
  QueryGraph g{97};
  std::shared_ptr<const Snapshot> base;
  Memtable memtable;
  Memtable staged;
  uint32_t a = 0, b = 0;
  static constexpr uint64_t kPool = 3000;
  static constexpr uint64_t kLsn = uint64_t{1} << 40;  // above every session write

  PlantedMemory() {
    write_flushed(g, kPool);
    testing::write_batch(g, kPool, 500);
    g.commit();
    base = g.snapshot();
    a = *base->label_dict().id_of("A");
    b = *base->label_dict().id_of("B");
    memtable = base->memtable();
  }

  static void put(Memtable& t, uint64_t i, uint64_t lsn, std::string_view text) {
    t.insert(MemKey::node(testing::node(i)), lsn, WriteValue::upsert(SharedBytes::copy_of(text)));
  }
  static std::string record(std::vector<uint32_t> labels, ValueMap p) {
    return *testing::node_record_json(std::move(labels), std::move(p));
  }
  std::shared_ptr<Snapshot> snapshot() const {
    return Snapshot::create(SnapshotSources(base->ns(), base->manifest_view(), base->label_dict(),
                                            std::make_shared<const Memtable>(memtable),
                                            std::make_shared<const Memtable>(staged)));
  }
};

TEST(ColumnScan, planted_memory_records_read_as_the_node_scan_reads_them) {
  RangeSwitch restore;
  PlantedMemory m;
  const uint32_t a = m.a, b = m.b, unknown = 999;
  const std::string nul("n\0l", 3);
  for (uint64_t i = 0; i < 600; ++i) {
    const uint64_t lsn = PlantedMemory::kLsn + 2 * i;
    ValueMap p = testing::one_property("b", Value::i64(static_cast<int64_t>(i % 4)));
    switch (i % 6) {
      case 0:  // equal LSNs: the staged version (another label) wins
        PlantedMemory::put(m.memtable, i, lsn, PlantedMemory::record({a}, p));
        PlantedMemory::put(m.staged, i, lsn,
                           PlantedMemory::record({b}, testing::one_property("a", Value::str(nul))));
        break;
      case 1:  // equal LSNs: a staged tombstone wins
        PlantedMemory::put(m.memtable, i, lsn, PlantedMemory::record({a}, p));
        m.staged.insert(MemKey::node(testing::node(i)), lsn, WriteValue::tombstone());
        break;
      case 2:  // an older staged version loses
        PlantedMemory::put(m.memtable, i, lsn + 1, PlantedMemory::record({a}, p));
        PlantedMemory::put(m.staged, i, lsn, PlantedMemory::record({b}, {}));
        break;
      case 3:  // \u escapes and whitespace: the general reader's forms
        PlantedMemory::put(
            m.memtable, i, lsn,
            R"({"properties":{"a":"\u0041x","b":1,"s":{"$list":[1]}},"schema_version":1,"labels":[)" +
                std::to_string(a) + "]}");
        PlantedMemory::put(
            m.staged, i + 1, lsn,
            R"({ "properties":{"b":2.5},"schema_version":1,"labels":[)" + std::to_string(a) + "]}");
        break;
      case 4:  // label ids the dictionary does not name, beside a known one or alone
        PlantedMemory::put(m.memtable, i, lsn, PlantedMemory::record({unknown, a}, p));
        PlantedMemory::put(m.staged, i + 1, lsn, PlantedMemory::record({unknown}, p));
        break;
      default:  // a property written twice (the later value holds), an explicit null
        PlantedMemory::put(
            m.memtable, i, lsn,
            R"({"properties":{"b":1,"a":null,"b":"two"},"schema_version":1,"labels":[)" +
                std::to_string(a) + "]}");
        break;
    }
  }
  const auto snap = m.snapshot();
  for (std::optional<std::string_view> label :
       {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"),
        std::optional<std::string_view>()}) {
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "s"}}) {
      SCOPED_TRACE(std::string(label.value_or("(any)")) + " names " + std::to_string(names.size()));
      const Rendered want = by_node_scan(*snap, label, {}, names);
      for (std::optional<size_t> slice : {std::optional<size_t>(), std::optional<size_t>(7)}) {
        set_column_scan_memory_slice(slice);
        for (size_t ranges : {1, 7}) {
          set_column_scan_ranges(ranges);
          EXPECT_EQ(by_column_scan(*snap, label, {}, names), want)
              << ranges << " ranges, slice " << slice.value_or(0);
        }
      }
    }
  }
  // The staged version won the tie: node 0 is a B with the staged property.
  set_column_scan_memory_slice(std::nullopt);
  const Rendered b_nodes = by_column_scan(*snap, "B", {}, {"a", "b"});
  EXPECT_NE(std::find(b_nodes.begin(), b_nodes.end(),
                      render(testing::node(0), {"a", "b"}, {Value::str(nul), std::nullopt})),
            b_nodes.end());
}

// A memtable version exactly as new as the node's SST version wins (the
// memtable comes first on equal LSNs), and a staged one as new as both wins
// over them, where the SST run's stretches are taken whole and the memory
// rows placed among them.
TEST(ColumnScan, a_memtable_version_as_new_as_its_sst_version_wins) {
  RangeSwitch restore;
  PlantedMemory m;
  const auto views = m.base->scan_label(std::nullopt, {}, std::vector<std::string>{});
  ASSERT_TRUE(views.has_value());
  // Every other planted node is staged again at the same LSN: the staged
  // version wins that tie.
  std::vector<NodeId> planted, staged;
  for (size_t k = 0; k < views->size(); k += 50) {
    const NodeView& v = (*views)[k];
    if (m.memtable.lookup(MemKey::node(v.id))) continue;  // its winner is in memory already
    m.memtable.insert(MemKey::node(v.id), v.lsn,
                      WriteValue::upsert(SharedBytes::copy_of(PlantedMemory::record(
                          {m.b}, testing::one_property("b", Value::i64(99))))));
    if (k % 100 == 0) {
      m.staged.insert(MemKey::node(v.id), v.lsn,
                      WriteValue::upsert(SharedBytes::copy_of(PlantedMemory::record(
                          {m.a}, testing::one_property("b", Value::i64(77))))));
      staged.push_back(v.id);
    } else {
      planted.push_back(v.id);
    }
  }
  ASSERT_GT(planted.size(), 10u);
  ASSERT_GT(staged.size(), 10u);
  const auto snap = m.snapshot();
  take_column_scan_override_stretches();
  for (std::optional<std::string_view> label :
       {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"),
        std::optional<std::string_view>()}) {
    const Rendered want = by_node_scan(*snap, label, {}, {"b"});
    for (size_t ranges : {1, 7}) {
      set_column_scan_ranges(ranges);
      EXPECT_EQ(by_column_scan(*snap, label, {}, {"b"}), want) << ranges << " ranges";
    }
  }
  EXPECT_GT(take_column_scan_override_stretches(), 0u);
  const Rendered b_nodes = by_column_scan(*snap, "B", {}, {"b"});
  for (const NodeId& id : planted)
    EXPECT_NE(std::find(b_nodes.begin(), b_nodes.end(), render(id, {"b"}, {Value::i64(99)})),
              b_nodes.end())
        << id.to_string();
  const Rendered a_nodes = by_column_scan(*snap, "A", {}, {"b"});
  for (const NodeId& id : staged)
    EXPECT_NE(std::find(a_nodes.begin(), a_nodes.end(), render(id, {"b"}, {Value::i64(77)})),
              a_nodes.end())
        << id.to_string();
}

// Memory rows sparse over a long SST run: its stretches are taken whole and
// the memory rows placed among them by position, at a stretch's first and
// last rows, side by side, hiding their SST versions (overwrites,
// tombstones, relabels) or between them, staged over memtable over SST.
// Then a memtable that rewrites every row, over which no stretch is sparse.
TEST(ColumnScan, sparse_memory_rows_over_a_long_sst_run_answer_as_the_node_scan) {
  QueryGraph g(95);
  constexpr uint64_t kPool = 3 * kColumnBatchRows + 100;
  // The even nodes in the SST; odd ones come new in memory.
  for (uint64_t i = 0; i < kPool; ++i) testing::write_node(g, 2 * i);
  g.commit();
  g.flush();
  // The SST's node numbers in id order.
  std::vector<uint64_t> by_id(kPool);
  for (uint64_t i = 0; i < kPool; ++i) by_id[i] = 2 * i;
  std::sort(by_id.begin(), by_id.end(), [](uint64_t x, uint64_t y) {
    return NodeKey::of(testing::node(x)) < NodeKey::of(testing::node(y));
  });
  std::vector<size_t> at = {0,
                            1,
                            2,
                            kColumnBatchRows - 1,
                            kColumnBatchRows,
                            kColumnBatchRows + 1,
                            2 * kColumnBatchRows,
                            kPool - 2,
                            kPool - 1};
  for (size_t p = 5; p < kPool; p += 37) at.push_back(p);
  for (size_t k = 0; k < at.size(); ++k) {
    if (k % 5 == 4) {
      ASSERT_TRUE(g.session->tombstone_node(testing::node(by_id[at[k]])).has_value());
    } else {
      testing::write_node(g, by_id[at[k]]);  // relabelled at random
    }
  }
  // New nodes: beside SST rows (all of a stretch's rows are live in a scan
  // of every label, so these make it longer than its SST rows).
  for (size_t p = 3; p < kPool; p += 29) testing::write_node(g, by_id[p] + 1);
  g.commit();
  // Staged over memtable versions, and over SST rows alone.
  for (size_t k = 0; k < at.size(); k += 3) testing::write_node(g, by_id[at[k]]);
  for (size_t p = 20; p < kPool; p += 211) testing::write_node(g, by_id[p]);
  take_column_scan_override_stretches();
  {
    SCOPED_TRACE("sparse memory rows");
    expect_scans_agree(g);
  }
  EXPECT_GT(take_column_scan_override_stretches(), 0u);
  g.commit();
  for (uint64_t i = 0; i < 2 * kPool; ++i) testing::write_node(g, i);
  g.commit();
  {
    SCOPED_TRACE("every row rewritten in memory");
    expect_scans_agree(g, /*memory_slice=*/1000);  // still 25 runs
  }
}

// A damaged memory record fails the column scan with the node scan's error:
// the staged batch's failure before the memtable's, however many slices
// decode them at once.
TEST(ColumnScan, a_damaged_memory_record_fails_as_the_node_scan_does) {
  RangeSwitch restore;
  PlantedMemory m;
  PlantedMemory::put(m.memtable, 5, PlantedMemory::kLsn, "{]");
  PlantedMemory::put(m.staged, 2000, PlantedMemory::kLsn, R"({"properties":[1})");
  for (bool with_staged : {true, false}) {
    SCOPED_TRACE(with_staged ? "staged and memtable" : "memtable");
    if (!with_staged) m.staged = Memtable();
    const auto snap = m.snapshot();
    const std::vector<std::string> names = {"b"};
    auto want = snap->scan_label("A", {}, names);
    ASSERT_FALSE(want.has_value());
    for (std::optional<size_t> slice : {std::optional<size_t>(), std::optional<size_t>(3)}) {
      set_column_scan_memory_slice(slice);
      auto got = scan_label_columns(*snap, "A", {}, names,
                                    [](ColumnBatch&) -> StorageResult<bool> { return true; });
      ASSERT_FALSE(got.has_value()) << slice.value_or(0);
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << slice.value_or(0);
    }
  }
}

// A row test drops rows before the sink (no batch reaches it empty), and a
// sink that stops gets no further batch, however the merge is split.
// A node written in the memtable and again in the staged batch, the two
// runs' ids together still ascending: the node is one row, its newest
// version.
TEST(ColumnScan, a_node_staged_over_its_memtable_version_is_one_row) {
  QueryGraph g(13);
  testing::write_node(g, 0);
  testing::write_node(g, 3);
  g.commit();
  testing::write_node(g, 0);  // staged
  expect_scans_agree(g);
}

TEST(ColumnScan, row_test_and_an_early_stop_hold_under_every_split) {
  RangeSwitch restore;
  QueryGraph g(94);
  constexpr uint64_t kPool = 20000;
  write_flushed(g, kPool);
  testing::write_batch(g, kPool, 2000);
  g.commit();
  const auto snap = g.snapshot();
  const std::vector<std::string> names = {"b", "s"};
  // Rows whose b is 2, read from the batch's first column.
  const ColumnRowTest b_is_two = [](const ColumnBatch& batch, size_t row) {
    const auto v = batch.columns[0].value(row);
    return v && v->kind() == ValueKind::I64 && v->as_i64() == 2;
  };
  const std::vector<PropertyPredicate> pushed = {
      PropertyPredicate::compare("b", PredicateKind::Eq, PredicateScalar::int64(2))};
  set_column_scan_ranges(1);
  const Rendered want = by_node_scan(*snap, "A", pushed, names);
  ASSERT_FALSE(want.empty());
  const Rendered all = by_column_scan(*snap, "A", {}, names);
  ASSERT_GT(all.size(), 2 * kColumnBatchRows);
  for (size_t ranges : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(ranges) + " ranges");
    set_column_scan_ranges(ranges);
    EXPECT_EQ(by_column_scan(*snap, "A", {}, names, &b_is_two), want);
    // Stopped after two batches: the first rows, in order.
    const Rendered first = by_column_scan(*snap, "A", {}, names, nullptr, 2);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), all.size());
    EXPECT_EQ(first, Rendered(all.begin(), all.begin() + static_cast<ptrdiff_t>(first.size())));
  }
}

// A test run on the rows where they are held passes the rows a batch test
// passes; batches without ids count their rows, and batches without cells
// still count them, over memory rows sparse among SST rows and dense ones.
TEST(ColumnScan, view_test_and_batches_without_ids_or_cells_keep_the_rows) {
  RangeSwitch restore;
  QueryGraph g(96);
  constexpr uint64_t kPool = 20000;
  write_flushed(g, kPool);
  testing::write_batch(g, kPool, 1500);
  g.commit();
  testing::write_batch(g, kPool, 300);  // staged
  const auto snap = g.snapshot();
  const std::vector<std::string> names = {"b", "s"};
  // Rows whose b is at least 2 (read from the view's first column), and
  // not yet dropped: a cleared entry stays cleared.
  const ColumnViewTest b_from_two = [](const ColumnView& view, std::span<uint8_t> keep) {
    ASSERT_EQ(keep.size(), view.size);
    for (size_t i = 0; i < view.size; ++i) {
      const auto v = view.columns[0]->value(view.from + i);
      keep[i] &= v && v->kind() == ValueKind::I64 && v->as_i64() >= 2 ? 1 : 0;
    }
  };
  const std::vector<PropertyPredicate> pushed = {
      PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::int64(2))};
  const Rendered want = by_node_scan(*snap, "A", pushed, names);
  ASSERT_GT(want.size(), kColumnBatchRows);
  // The cells of `want`, without the ids.
  std::vector<std::string> want_cells;
  const size_t id_text = NodeId().to_string().size();  // every id renders as long
  for (const auto& line : want) want_cells.push_back(line.substr(id_text));
  take_column_scan_override_stretches();
  for (size_t ranges : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(ranges) + " ranges");
    set_column_scan_ranges(ranges);
    for (int shape = 0; shape < 3; ++shape) {
      ColumnScanOptions options;
      options.test = &b_from_two;
      options.ids = shape == 0;
      options.cells = shape < 2;
      Rendered got;
      std::vector<std::string> cells;
      size_t rows = 0;
      auto r = scan_label_columns(
          *snap, "A", {}, names,
          [&](ColumnBatch& batch) -> StorageResult<bool> {
            EXPECT_GT(batch.size(), 0u);
            EXPECT_LE(batch.size(), kColumnBatchRows);
            EXPECT_EQ(batch.ids.size(), options.ids ? batch.size() : 0u);
            rows += batch.size();
            for (const auto& c : batch.columns)
              EXPECT_EQ(c.size(), options.cells ? batch.size() : 0u);
            if (!options.cells) return true;
            for (size_t i = 0; i < batch.size(); ++i) {
              std::vector<std::optional<Value>> values;
              for (auto& c : batch.columns) values.push_back(c.value(i));
              const std::string line = render(options.ids ? batch.ids[i] : NodeId(), names, values);
              if (options.ids) got.push_back(line);
              cells.push_back(line.substr(id_text));
            }
            return true;
          },
          options);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(rows, want.size()) << "shape " << shape;
      if (options.ids) EXPECT_EQ(got, want);
      if (options.cells) EXPECT_EQ(cells, want_cells) << "shape " << shape;
    }
  }
  EXPECT_GT(take_column_scan_override_stretches(), 0u);
}

// A cancellation met while the ranges merge stops the scan with its error,
// on the calling thread and on the pool's (which run under the query's
// context).
TEST(ColumnScan, merge_stops_on_a_cancellation_met_inside_it) {
  RangeSwitch restore;
  QueryGraph g(95);
  write_flushed(g, 12000);
  const auto snap = g.snapshot();
  const std::vector<std::string> names = {"b"};
  for (size_t ranges : {1, 4}) {
    SCOPED_TRACE(std::to_string(ranges) + " ranges");
    set_column_scan_ranges(ranges);
    CancelFlag flag = make_cancel_flag();
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    // Cancels once the merge has produced its first rows.
    const ColumnRowTest cancel = [&](const ColumnBatch&, size_t) {
      flag->store(true);
      return true;
    };
    auto r = scan_label_columns(
        *snap, "A", {}, names, [](ColumnBatch&) -> StorageResult<bool> { return true; }, &cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), StorageError::cancelled().to_string());
  }
}

// A sink slower than the merge leaves only the window's ranges merged and
// waiting ahead of it, not the rest of the scan; the rows stay in order.
TEST(ColumnScan, a_slow_sink_holds_only_the_window_of_merged_ranges) {
  RangeSwitch restore;
  QueryGraph g(96);
  write_flushed(g, 40000);
  const auto snap = g.snapshot();
  const std::vector<std::string> names = {"b"};
  set_column_scan_ranges(1);
  const Rendered want = by_column_scan(*snap, std::nullopt, {}, names);
  ASSERT_EQ(want.size(), 40000u);
  constexpr size_t kRanges = 16;
  set_column_scan_ranges(kRanges);
  set_column_scan_window(2);
  take_column_scan_peak_held_rows();
  Rendered got;
  bool paused = false;
  auto r = scan_label_columns(
      *snap, std::nullopt, {}, names, [&](ColumnBatch& batch) -> StorageResult<bool> {
        // Time for every range to merge, were it started.
        if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        paused = true;
        for (size_t i = 0; i < batch.size(); ++i)
          got.push_back(render(batch.ids[i], names, {batch.columns[0].value(i)}));
        return true;
      });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(got, want);
  // The range being handed over and the two after it, with the slack of a
  // split by samples.
  const size_t peak = take_column_scan_peak_held_rows();
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, 4 * want.size() / kRanges);
}

// An SST is read as the merge goes: the rows read and waiting for the merge
// are a few slices of its batches, not the SST, and the rows come in order
// whatever the window.
TEST(ColumnScan, an_sst_is_read_as_the_merge_goes_not_whole_before_it) {
  RangeSwitch restore;
  QueryGraph g(97);
  constexpr uint64_t kNodes = 80000;
  write_flushed(g, kNodes);
  testing::write_batch(g, kNodes, 500);  // memory rows over the SST's
  g.commit();
  const auto snap = g.snapshot();
  const std::vector<std::string> names = {"b", "s"};
  const Rendered want = by_node_scan(*snap, std::nullopt, {}, names);
  ASSERT_GT(want.size(), kNodes / 2);
  for (size_t ranges : {1, 4}) {
    SCOPED_TRACE(std::to_string(ranges) + " ranges");
    set_column_scan_ranges(ranges);
    set_column_scan_window(1);
    take_column_scan_peak_loaded_rows();
    EXPECT_EQ(by_column_scan(*snap, std::nullopt, {}, names), want);
    const size_t peak = take_column_scan_peak_loaded_rows();
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kNodes / 2);
  }
}

// Columns keep a kind's own storage until the kinds mix, and read back the
// values they were given whichever storage holds them.
TEST(ColumnScan, columns_widen_to_any_value_when_kinds_mix) {
  struct Case {
    std::vector<std::optional<Value>> cells;
    ColumnKind kind;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt}, ColumnKind::Null},
      {{Value::i64(1), std::nullopt, Value::i64(-3)}, ColumnKind::Int},
      {{std::nullopt, Value::f64(0.5)}, ColumnKind::Float},
      {{Value::str(std::string("a\0b", 3)), Value::str("c")}, ColumnKind::String},
      {{Value::boolean(true), std::nullopt, Value::boolean(false)}, ColumnKind::Bool},
      {{Value::i64(1), Value::f64(1.0)}, ColumnKind::Any},
      {{Value::str("x"), std::nullopt, Value::i64(2), Value::str("y")}, ColumnKind::Any},
      {{Value::null()}, ColumnKind::Any},
      {{Value::list({Value::i64(1)})}, ColumnKind::Any},
  };
  for (const auto& c : cases) {
    PropertyColumn direct;
    for (const auto& v : c.cells) {
      if (v) {
        direct.append(*v);
      } else {
        direct.append_absent();
      }
    }
    EXPECT_EQ(direct.kind(), c.kind);
    // Copying row by row into a column that starts typed keeps every value.
    PropertyColumn copied;
    for (size_t i = 0; i < c.cells.size(); ++i) copied.append_from(direct, i);
    ASSERT_EQ(copied.size(), c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) {
      const auto got = copied.value(i);
      ASSERT_EQ(got.has_value(), c.cells[i].has_value()) << i;
      if (got) EXPECT_EQ(got->debug_string(), c.cells[i]->debug_string()) << i;
    }
  }
}

// Cells filled into absent rows in any order read back as if appended in
// row order, widening as appending does; a row takes one value only.
TEST(ColumnScan, filled_cells_read_as_appended_ones_and_fill_a_row_once) {
  struct Case {
    std::vector<std::optional<Value>> cells;
    ColumnKind kind;
  };
  const Case cases[] = {
      {{std::nullopt, Value::i64(4), Value::i64(-3)}, ColumnKind::Int},
      {{Value::f64(std::numeric_limits<double>::quiet_NaN()), std::nullopt}, ColumnKind::Float},
      {{Value::str(std::string("a\0b", 3)), std::nullopt, Value::str("")}, ColumnKind::String},
      {{Value::boolean(false), Value::boolean(true)}, ColumnKind::Bool},
      {{Value::i64(1), Value::str("x"), std::nullopt, Value::f64(2.5)}, ColumnKind::Any},
      {{Value::null(), Value::i64(1)}, ColumnKind::Any},
      {{std::nullopt, Value::list({Value::i64(1)}), Value::boolean(true)}, ColumnKind::Any},
  };
  for (const auto& c : cases) {
    const size_t n = c.cells.size();
    PropertyColumn filled;
    filled.append_absent(n);
    // Last row first: the kinds arrive in another order than the rows.
    for (size_t k = n; k-- > 0;) {
      const auto& v = c.cells[k];
      if (!v) continue;
      switch (v->kind()) {
        case ValueKind::Bool:
          ASSERT_TRUE(filled.fill_bool(k, v->as_bool()));
          break;
        case ValueKind::I64:
          ASSERT_TRUE(filled.fill_int(k, v->as_i64()));
          break;
        case ValueKind::F64:
          ASSERT_TRUE(filled.fill_float(k, v->as_f64()));
          break;
        case ValueKind::Str:
          ASSERT_TRUE(filled.fill_string(k, v->as_str()));
          break;
        default:
          ASSERT_TRUE(filled.fill(k, *v));
          break;
      }
    }
    EXPECT_EQ(filled.kind(), c.kind);
    ASSERT_EQ(filled.size(), n);
    for (size_t k = 0; k < n; ++k) {
      const auto got = filled.value(k);
      ASSERT_EQ(got.has_value(), c.cells[k].has_value()) << k;
      if (got) EXPECT_EQ(got->debug_string(), c.cells[k]->debug_string()) << k;
      // A second value for a row is refused and changes nothing.
      if (got) {
        EXPECT_FALSE(filled.fill_int(k, 9));
        EXPECT_FALSE(filled.fill_string(k, "y"));
        EXPECT_FALSE(filled.fill(k, Value::list({})));
        EXPECT_EQ(filled.value(k)->debug_string(), got->debug_string()) << k;
      }
    }
  }
}

// Rows gathered a column at a time answer as rows appended one by one:
// the same kind (a column takes a kind only once a row holds a value), the
// same cells, and the typed storage's default in an absent row; into an
// empty column, one already of the kind, one of another kind, and one of
// absent rows only.
// A column of `cells` appended one by one (nullopt: an absent row).
PropertyColumn column_of(const std::vector<std::optional<Value>>& cells) {
  PropertyColumn c;
  for (const auto& v : cells) {
    if (v) {
      c.append(*v);
    } else {
      c.append_absent();
    }
  }
  return c;
}

// `got` of `want`'s kind, size and values.
void expect_same_cells(const PropertyColumn& got, const PropertyColumn& want) {
  ASSERT_EQ(got.kind(), want.kind());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto w = want.value(i);
    const auto g = got.value(i);
    ASSERT_EQ(g.has_value(), w.has_value()) << i;
    if (g) EXPECT_EQ(g->debug_string(), w->debug_string()) << i;
  }
}

TEST(ColumnScan, gathered_rows_read_as_rows_appended_one_by_one) {
  const std::vector<std::vector<std::optional<Value>>> sources = {
      {std::nullopt, std::nullopt, std::nullopt},
      {Value::i64(7), std::nullopt, Value::i64(-3), Value::i64(5)},
      {std::nullopt, Value::f64(0.5), Value::f64(-0.0), std::nullopt},
      {Value::str(std::string("a\0b", 3)), std::nullopt, Value::str("c")},
      {Value::boolean(true), std::nullopt, Value::boolean(false)},
      {Value::i64(1), Value::f64(1.5), std::nullopt, Value::str("x")},
  };
  const std::vector<std::vector<uint32_t>> picks = {{},     {1},    {0, 2},   {2, 1, 0},
                                                    {1, 1}, {1, 2}, {0, 1, 2}};
  const std::vector<std::optional<Value>> starts = {std::nullopt, Value::i64(4), Value::f64(2.0),
                                                    Value::str("s"), Value::boolean(true)};
  for (size_t s = 0; s < sources.size(); ++s) {
    for (const auto& pick : picks) {
      std::vector<uint32_t> rows;
      for (const uint32_t r : pick)
        if (r < sources[s].size()) rows.push_back(r);
      // A row picked twice is read from a fresh source each time.
      if (rows.size() == 2 && rows[0] == rows[1]) continue;
      for (size_t k = 0; k <= starts.size(); ++k) {
        SCOPED_TRACE("source " + std::to_string(s) + " rows " + std::to_string(rows.size()) +
                     " start " + std::to_string(k));
        // k == starts.size(): a column of two absent rows.
        auto start = [&] {
          PropertyColumn c;
          if (k < starts.size()) {
            if (starts[k]) c.append(*starts[k]);
            c.append_absent();
          } else {
            c.append_absent(2);
          }
          return c;
        };
        PropertyColumn from_one = column_of(sources[s]);
        PropertyColumn from_all = column_of(sources[s]);
        PropertyColumn one = start();
        PropertyColumn all = start();
        for (const uint32_t r : rows) one.append_from(from_one, r);
        all.append_rows(from_all, rows);
        auto expect_as_one = [&](const PropertyColumn& got_column, const char* how) {
          SCOPED_TRACE(how);
          expect_same_cells(got_column, one);
          EXPECT_EQ(got_column.ints(), one.ints());
          EXPECT_EQ(got_column.bools(), one.bools());
          EXPECT_EQ(got_column.strings(), one.strings());
          EXPECT_EQ(got_column.floats().size(), one.floats().size());
        };
        expect_as_one(all, "gathered");
        // Copied from a shared column, which stays as it was: gathered, row
        // by row, and as a range where the rows are one.
        const PropertyColumn shared = column_of(sources[s]);
        PropertyColumn copied = start();
        copied.append_rows_copy(shared, rows);
        expect_as_one(copied, "gathered copies");
        PropertyColumn each = start();
        for (const uint32_t r : rows) each.append_copy(shared, r);
        expect_as_one(each, "copied one by one");
        bool range = true;
        for (size_t i = 1; i < rows.size(); ++i) range = range && rows[i] == rows[i - 1] + 1;
        if (range) {
          PropertyColumn ranged = start();
          ranged.append_range(shared, rows.empty() ? 0 : rows[0], rows.size());
          expect_as_one(ranged, "a range");
        }
        const PropertyColumn fresh = column_of(sources[s]);
        for (size_t i = 0; i < fresh.size(); ++i) {
          const auto want = fresh.value(i);
          const auto got = shared.value(i);
          ASSERT_EQ(got.has_value(), want.has_value()) << i;
          if (got) EXPECT_EQ(got->debug_string(), want->debug_string()) << i;
        }
      }
    }
  }
}

// A stretch's rows with memory cells spliced among them read as each row
// and cell copied one by one: runs of consecutive rows (copied as ranges)
// and gaps left by dropped rows, splices first, last, side by side and
// absent, of the stretch's kind or of another.
TEST(ColumnScan, spliced_rows_read_as_rows_copied_one_by_one) {
  const std::vector<std::vector<std::optional<Value>>> sources = {
      {Value::i64(1), Value::i64(2), std::nullopt, Value::i64(4), Value::i64(5), Value::i64(6)},
      {Value::f64(0.5), std::nullopt, Value::f64(-0.0), Value::f64(1.5), Value::f64(2.5),
       Value::f64(3.5)},
      {Value::str("a"), Value::str("b"), std::nullopt, Value::str(std::string("c\0d", 3)),
       Value::str("e"), Value::str("f")},
      {Value::boolean(true), Value::boolean(false), std::nullopt, Value::boolean(true),
       Value::boolean(false), Value::boolean(true)},
  };
  // Per source kind, the memory cells: a column of its kind (a cell and an
  // absent one) and a cell of another kind.
  const std::vector<std::vector<std::optional<Value>>> same = {
      {Value::i64(40), std::nullopt},
      {Value::f64(4.5), std::nullopt},
      {Value::str("m"), std::nullopt},
      {Value::boolean(false), std::nullopt},
  };
  const std::vector<Value> other = {Value::str("x"), Value::i64(9), Value::boolean(false),
                                    Value::f64(1.0)};
  const std::vector<std::vector<uint32_t>> picks = {{0, 1, 2, 3, 4, 5}, {1, 2, 3}, {0, 1, 3, 4, 5},
                                                    {0, 2, 4},          {5},       {}};
  // Splices as (before, memory cell: 0 and 1 of its kind, 2 the other), by
  // ascending `before`.
  using Splices = std::vector<std::pair<size_t, size_t>>;
  const std::vector<Splices> spliced = {{{0, 0}},         {{2, 0}}, {{9, 0}},
                                        {{0, 0}, {0, 1}}, {{1, 1}}, {{1, 1}, {2, 0}, {9, 1}},
                                        {{1, 0}, {3, 1}}, {{1, 2}}};
  for (size_t s = 0; s < sources.size(); ++s) {
    const PropertyColumn from = column_of(sources[s]);
    const PropertyColumn mine = column_of(same[s]);
    const PropertyColumn theirs = column_of({other[s]});
    for (const auto& rows : picks) {
      for (const Splices& sp : spliced) {
        std::vector<PropertyColumn::Splice> splices;
        for (const auto& [before, cell] : sp)
          splices.push_back(PropertyColumn::Splice{
              std::min(before, rows.size()), cell < 2 ? &mine : &theirs, cell < 2 ? cell : 0});
        SCOPED_TRACE("source " + std::to_string(s) + " rows " + std::to_string(rows.size()) +
                     " splices " + std::to_string(splices.size()) + " first before " +
                     std::to_string(splices.empty() ? 0 : splices[0].before));
        for (const bool started : {false, true}) {
          PropertyColumn want, got;
          if (started) {
            want.append(*sources[s][0]);
            got.append(*sources[s][0]);
          }
          size_t k = 0;
          for (size_t i = 0; i <= rows.size(); ++i) {
            for (; k < splices.size() && splices[k].before == i; ++k)
              want.append_copy(*splices[k].column, splices[k].row);
            if (i < rows.size()) want.append_copy(from, rows[i]);
          }
          got.append_spliced(from, rows, splices);
          expect_same_cells(got, want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
