/*
 * Checks the row sort and the top-n selection against small hand-written cases and against each
 * other on random data. Each input row carries its own position, so the output order can be read
 * back as a list of input positions and compared with the expected one. The fixed cases settle how
 * keys compare, how ties fall and when evaluation errors surface. The random ones check that no
 * row is lost or repeated, even where keys of mixed kinds have no consistent order.
 */
#include "query/exec/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "exec_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

// The position stored under "i" is never a sort key, so order_of can recover the permutation even
// when the "x" values are equal.
Rows rows_of(const std::vector<RuntimeValue>& xs) {
  Rows rows;
  for (size_t i = 0; i < xs.size(); ++i)
    rows.push_back(Row{{"x", xs[i]}, {"i", I(static_cast<int64_t>(i))}});
  return rows;
}

std::vector<int64_t> order_of(const Rows& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.at("i").as_integer());
  return out;
}

struct SortCase {
  std::vector<RuntimeValue> xs;
  bool descending;
  std::vector<int64_t> expected;  // input positions in output order
};

TEST(SortRows, key_order_table) {
  // Null counts as the largest value: {3, null, 1} gives positions 2, 0, 1 ascending and 1, 0, 2
  // descending. Ties keep input order in both directions, and 1 ties with 1.0, as do two different
  // nodes. False precedes true, "B" precedes "a", and a date_time precedes dates whatever their
  // values.
  const std::vector<SortCase> cases = {
      {{I(3), N(), I(1)}, false, {2, 0, 1}},
      {{I(3), N(), I(1)}, true, {1, 0, 2}},
      {{I(1), I(1)}, false, {0, 1}},
      {{I(1), I(1)}, true, {0, 1}},
      {{I(2), F(1.5)}, false, {1, 0}},
      {{I(1), F(1.0)}, false, {0, 1}},
      {{node(2), node(1)}, false, {0, 1}},
      {{B(true), B(false)}, false, {1, 0}},
      {{S("ab"), S("a"), S("B")}, false, {2, 1, 0}},
      {{RuntimeValue::date_time(0), RuntimeValue::date(5), RuntimeValue::date(1)},
       false,
       {0, 2, 1}},
  };
  Expr x = parse_expr("x");
  for (size_t i = 0; i < cases.size(); ++i) {
    SortKeySpec key{&x, cases[i].descending};
    Rows rows = rows_of(cases[i].xs);
    ASSERT_TRUE(sort_rows(rows, std::span(&key, 1), {}));
    EXPECT_EQ(order_of(rows), cases[i].expected) << i;
  }
}

TEST(SortRows, second_key_decides_ties_and_errors_drop_rows) {
  Expr n = parse_expr("n"), age = parse_expr("n.age");
  std::vector<SortKeySpec> keys = {{&n, false}, {&age, false}};
  // The nodes tie on the first key, so age decides and the node aged 20 moves to the front.
  Rows rows = {{{"n", node(1, {}, {{"age", I(30)}})}}, {{"n", node(2, {}, {{"age", I(20)}})}}};
  ASSERT_TRUE(sort_rows(rows, keys, {}));
  EXPECT_EQ(rows[0].at("n").as_node().properties.at("age").as_integer(), 20);

  Expr bad = parse_expr("1 / x");
  SortKeySpec k{&bad, false};
  Rows empty;
  EXPECT_TRUE(sort_rows(empty, std::span(&k, 1), {}));  // no key is evaluated
  // Only the last row divides by zero, yet the whole sort fails and the caller's rows are gone
  // afterwards.
  Rows three = {{{"x", I(1)}}, {{"x", I(2)}}, {{"x", I(0)}}};
  auto r = sort_rows(three, std::span(&k, 1), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(three.empty());
  EXPECT_EQ(top_n_rows({{{"x", I(0)}}}, std::span(&k, 1), {}, 0)->size(),
            0u);  // k = 0 evaluates nothing
  EXPECT_FALSE(top_n_rows({{{"x", I(0)}}}, std::span(&k, 1), {}, 1));
}

TEST(TopN, ties_at_the_cut_take_the_earlier_row) {
  Expr x = parse_expr("x");
  SortKeySpec asc{&x, false}, desc{&x, true};
  // Positions 1 and 2 tie for the last place, and the cut keeps position 1.
  EXPECT_EQ(order_of(*top_n_rows(rows_of({I(1), I(2), I(2)}), std::span(&asc, 1), {}, 2)),
            (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(order_of(*top_n_rows(rows_of({I(2), I(2)}), std::span(&desc, 1), {}, 1)),
            (std::vector<int64_t>{0}));
  EXPECT_EQ(order_of(*top_n_rows(rows_of({I(5), N()}), std::span(&desc, 1), {}, 1)),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(order_of(*top_n_rows(rows_of({I(5), N()}), std::span(&asc, 1), {}, 1)),
            (std::vector<int64_t>{0}));
  // A k beyond the row count returns all the rows, still sorted.
  EXPECT_EQ(order_of(*top_n_rows(rows_of({I(3), I(1)}), std::span(&asc, 1), {}, 10)),
            (std::vector<int64_t>{1, 0}));
  EXPECT_TRUE(top_n_rows({}, std::span(&asc, 1), {}, 3)->empty());
}

RuntimeValue random_value(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0:
      return N();
    case 1:
      return I(static_cast<int64_t>(rng() % 10));
    case 2:
      // Halves from 0 to 4.5 overlap the integers of the case above, so ties across the two number
      // kinds occur.
      return F(static_cast<double>(rng() % 10) / 2);
    case 3:
      return F(std::nan(""));
    case 4:
      return S(std::string(1, static_cast<char>('a' + rng() % 5)));
    case 5:
      return B(rng() % 2);
    default:
      return L({I(1)});
  }
}

// Mixed kinds and NaN make the key order intransitive; both algorithms must
// finish with every row exactly once, and where the order is consistent (one
// kind of key) the selection equals a prefix of the full sort.
TEST(TopN, equals_prefix_of_sort_and_never_loses_rows) {
  // The fixed seed repeats the same rounds on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  Expr x = parse_expr("x"), y = parse_expr("y");
  for (int round = 0; round < 300; ++round) {
    const bool mixed = round % 2 == 0;
    const size_t n = rng() % 300;
    Rows rows;
    for (size_t i = 0; i < n; ++i) {
      RuntimeValue a = mixed ? random_value(rng) : I(static_cast<int64_t>(rng() % 20));
      rows.push_back(Row{
          {"x", a}, {"y", I(static_cast<int64_t>(rng() % 3))}, {"i", I(static_cast<int64_t>(i))}});
    }
    std::vector<SortKeySpec> keys = {{&x, rng() % 2 == 0}, {&y, rng() % 2 == 0}};
    Rows sorted = rows;
    ASSERT_TRUE(sort_rows(sorted, keys, {}));
    // k runs from 0 to n + 1, which covers an empty selection, a full one and one past the end.
    const uint64_t k = rng() % (n + 2);
    auto top = top_n_rows(rows, keys, {}, k);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), std::min<uint64_t>(k, n));
    auto all = order_of(sorted);
    std::vector<int64_t> seen = all;
    std::sort(seen.begin(), seen.end());
    // Sorted positions must read 0, 1, 2 and so on; a lost or doubled row breaks the run.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i));
    auto picked = order_of(*top);
    std::vector<int64_t> uniq = picked;
    std::sort(uniq.begin(), uniq.end());
    ASSERT_EQ(std::adjacent_find(uniq.begin(), uniq.end()), uniq.end());
    if (!mixed) {
      // Equality of positions, not just of keys, also requires both algorithms to break ties
      // alike.
      EXPECT_EQ(picked, std::vector<int64_t>(all.begin(), all.begin() + picked.size()));
    }
  }
}

// The comparison of a mixed column is intransitive; a sort built on the
// standard algorithms may lose or duplicate rows there, ours may not.
TEST(SortRows, intransitive_column_keeps_every_row) {
  std::mt19937_64 rng(3);
  Rows rows;
  // Strings, integers and NaN take turns by i % 3, so neighbouring rows always differ in kind.
  for (int i = 0; i < 2000; ++i) {
    RuntimeValue v = i % 3 == 0
                         ? S("s" + std::to_string(rng() % 50))
                         : (i % 3 == 1 ? I(static_cast<int64_t>(rng() % 50)) : F(std::nan("")));
    rows.push_back(Row{{"x", v}, {"i", I(i)}});
  }
  Expr x = parse_expr("x");
  SortKeySpec key{&x, false};
  ASSERT_TRUE(sort_rows(rows, std::span(&key, 1), {}));
  auto got = order_of(rows);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
