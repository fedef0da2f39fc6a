// A result column keeps an Arrow array of the one kind its values share
// (the type pyarrow infers for them) and the values themselves once kinds
// mix; either way every cell reads back as the value appended, kind
// included.
#include "query/columnar/result_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using columnar::ResultColumn;
using columnar::ResultColumnBuilder;

RuntimeValue i(int64_t v) { return RuntimeValue::integer(v); }
RuntimeValue f(double v) { return RuntimeValue::floating(v); }
RuntimeValue s(std::string v) { return RuntimeValue::string(std::move(v)); }
RuntimeValue b(bool v) { return RuntimeValue::boolean(v); }
RuntimeValue null() { return RuntimeValue::null(); }

TEST(ResultColumns, typed_while_one_kind_values_once_kinds_mix) {
  struct Case {
    const char* name;
    std::vector<RuntimeValue> values;
    // The Arrow type; empty when the column keeps values.
    std::string type;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"no rows", {}, "null"},
      {"only nulls", {null(), null()}, "null"},
      {"integers after nulls", {null(), null(), i(1), null(), i(-7)}, "int64"},
      {"floats, NaN and minus zero", {f(1.5), f(nan), null(), f(-0.0)}, "double"},
      {"booleans", {b(true), null(), b(false)}, "bool"},
      {"strings with a NUL", {s(std::string("a\0b", 3)), null(), s("")}, "string"},
      {"an integer beside a float", {i(1), f(2.5)}, ""},
      {"a float beside an integer, after nulls", {null(), f(2.0), null(), i(2)}, ""},
      {"a string after integers", {i(1), i(2), s("x"), null()}, ""},
      {"a boolean beside an integer", {b(true), i(1)}, ""},
      {"a list first", {RuntimeValue::list({i(1)}), s("x")}, ""},
      {"a list after nulls", {null(), RuntimeValue::list({}), null()}, ""},
      {"strings then a map", {s("x"), RuntimeValue::map({}), s("y")}, ""},
      {"a date", {RuntimeValue::date(3)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultColumnBuilder builder;
    for (const RuntimeValue& v : c.values) ASSERT_TRUE(builder.append(v));
    std::optional<ResultColumn> column = builder.finish();
    ASSERT_TRUE(column.has_value());
    ASSERT_EQ(column->size(), c.values.size());
    if (c.type.empty()) {
      EXPECT_EQ(column->array(), nullptr);
    } else {
      ASSERT_NE(column->array(), nullptr);
      EXPECT_EQ(column->array()->type()->ToString(), c.type);
    }
    for (size_t r = 0; r < c.values.size(); ++r)
      EXPECT_EQ(column->cell(r).debug_string(), c.values[r].debug_string()) << "row " << r;
  }
}

// A column longer than a chunk is held in chunks of one type, none longer
// than kResultChunkRows, and reads back row for row across their bounds;
// a kind met late turns every chunk into values.
TEST(ResultColumns, chunks_hold_long_columns_and_turn_into_values_late) {
  constexpr auto kChunk = static_cast<size_t>(columnar::kResultChunkRows);
  // Row r's value; null where it returns nothing.
  using Gen = std::function<RuntimeValue(size_t)>;
  struct Case {
    const char* name;
    size_t rows;
    Gen value;
    std::string type;  // empty when the column keeps values
    size_t chunks;
  };
  const std::vector<Case> cases = {
      {"integers over two chunks and a bit", 2 * kChunk + 5,
       [](size_t r) { return r % 7 == 3 ? null() : i(static_cast<int64_t>(r)); }, "int64", 3},
      {"exactly two chunks of strings", 2 * kChunk,
       [](size_t r) { return s("v" + std::to_string(r)); }, "string", 2},
      {"a first chunk all null, then booleans", kChunk + 10,
       [](size_t r) { return r < kChunk + 3 ? null() : b(r % 2 == 0); }, "bool", 2},
      {"nulls past two chunks, then a float", 2 * kChunk + 100,
       [](size_t r) { return r == 2 * kChunk + 50 ? f(0.5) : null(); }, "double", 3},
      {"integers, then a float after the first chunk", kChunk + 20,
       [&](size_t r) { return r == kChunk + 7 ? f(1.5) : i(static_cast<int64_t>(r)); }, "", 0},
      {"strings, then a list after the first chunk", kChunk + 20,
       [](size_t r) { return r == kChunk + 1 ? RuntimeValue::list({i(1)}) : s(std::to_string(r)); },
       "", 0},
      {"nulls over a chunk", kChunk + 1, [](size_t) { return null(); }, "null", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultColumnBuilder builder;
    for (size_t r = 0; r < c.rows; ++r) ASSERT_TRUE(builder.append(c.value(r)));
    std::optional<ResultColumn> column = builder.finish();
    ASSERT_TRUE(column.has_value());
    ASSERT_EQ(column->size(), c.rows);
    ASSERT_EQ(column->chunks().size(), c.chunks);
    if (c.type.empty()) {
      EXPECT_EQ(column->array(), nullptr);
      EXPECT_EQ(column->values().size(), c.rows);
    }
    for (const auto& chunk : column->chunks()) {
      EXPECT_EQ(chunk->type()->ToString(), c.type);
      if (c.type != "null") EXPECT_LE(chunk->length(), columnar::kResultChunkRows);
    }
    for (size_t r = 0; r < c.rows; ++r)
      ASSERT_EQ(column->cell(r).debug_string(), c.value(r).debug_string()) << "row " << r;
  }
}

// Cells of a scanned batch's columns go in as the row path reads them:
// absent and explicit null as null, the typed kinds without a value made.
TEST(ResultColumns, batch_cells_read_back_as_their_values) {
  PropertyColumn typed;
  typed.append(Value::str(std::string("k\0", 2)));
  typed.append_absent();
  typed.append(Value::str("z"));
  PropertyColumn mixed;
  mixed.append(Value::i64(4));
  mixed.append(Value::null());
  mixed.append(Value::list({Value::i64(1)}));
  ResultColumnBuilder from_typed, from_mixed;
  for (size_t r = 0; r < 3; ++r) {
    ASSERT_TRUE(from_typed.append(typed, r));
    ASSERT_TRUE(from_mixed.append(mixed, r));
  }
  auto a = from_typed.finish();
  auto m = from_mixed.finish();
  ASSERT_TRUE(a && m);
  ASSERT_NE(a->array(), nullptr);
  EXPECT_EQ(a->array()->type()->ToString(), "string");
  EXPECT_EQ(m->array(), nullptr);
  const std::vector<RuntimeValue> want_a = {s(std::string("k\0", 2)), null(), s("z")};
  const std::vector<RuntimeValue> want_m = {i(4), null(), RuntimeValue::list({i(1)})};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(a->cell(r).debug_string(), want_a[r].debug_string());
    EXPECT_EQ(m->cell(r).debug_string(), want_m[r].debug_string());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
