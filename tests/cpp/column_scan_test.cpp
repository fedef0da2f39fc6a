// The column scan against the node scan: over random graphs whose nodes sit
// in the memtable, the staged batch, overlapping SSTs with overwrites,
// tombstones and label changes, and compacted SSTs, both return the same
// nodes in the same order with the same property values, for every label,
// property list and pushed predicate.
#include "storage/read/column_scan.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

// One node per line: id, then `name=value` for each property it holds.
using Rendered = std::vector<std::string>;

std::string render(const NodeId& id, const std::vector<std::string>& names,
                   const std::vector<std::optional<Value>>& values) {
  std::string out = id.to_string();
  for (size_t k = 0; k < names.size(); ++k)
    if (values[k]) out += " " + names[k] + "=" + values[k]->debug_string();
  return out;
}

Rendered by_node_scan(const Snapshot& snap, std::optional<std::string_view> label,
                      std::span<const PropertyPredicate> predicates,
                      const std::vector<std::string>& names) {
  auto views = snap.scan_label(label, predicates, names);
  EXPECT_TRUE(views.has_value()) << views.error().to_string();
  Rendered out;
  if (!views) return out;
  for (const auto& v : *views) {
    std::vector<std::optional<Value>> values;
    for (const auto& n : names) {
      auto it = v.properties.find(n);
      values.push_back(it == v.properties.end() ? std::nullopt : std::optional<Value>(it->second));
    }
    out.push_back(render(v.id, names, values));
  }
  return out;
}

Rendered by_column_scan(const Snapshot& snap, std::optional<std::string_view> label,
                        std::span<const PropertyPredicate> predicates,
                        const std::vector<std::string>& names) {
  Rendered out;
  auto r = scan_label_columns(snap, label, predicates, names,
                              [&](ColumnBatch& batch) -> StorageResult<bool> {
                                EXPECT_LE(batch.size(), kColumnBatchRows);
                                for (size_t i = 0; i < batch.size(); ++i) {
                                  std::vector<std::optional<Value>> values;
                                  for (auto& c : batch.columns) values.push_back(c.value(i));
                                  out.push_back(render(batch.ids[i], names, values));
                                }
                                return true;
                              });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return out;
}

void expect_scans_agree(QueryGraph& g) {
  const auto snap = g.snapshot();
  const std::vector<std::vector<std::string>> name_lists = {
      {}, {"a"}, {"a", "b", "f", "s"}, {"b", "missing"}};
  const std::vector<std::vector<PropertyPredicate>> predicate_lists = {
      {},
      {PropertyPredicate::compare("b", PredicateKind::Eq, PredicateScalar::int64(2))},
      {PropertyPredicate::is_null("a")},
      {PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::int64(1)),
       PropertyPredicate::compare("b", PredicateKind::Le, PredicateScalar::int64(3))},
  };
  for (std::optional<std::string_view> label :
       {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"),
        std::optional<std::string_view>()}) {
    for (const auto& names : name_lists) {
      for (const auto& preds : predicate_lists) {
        SCOPED_TRACE(std::string(label.value_or("(any)")) + " names " +
                     std::to_string(names.size()) + " predicates " + std::to_string(preds.size()));
        EXPECT_EQ(by_column_scan(*snap, label, preds, names),
                  by_node_scan(*snap, label, preds, names));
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

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
