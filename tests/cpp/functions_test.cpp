/*
 * Evaluates expression text and compares the result with an expected debug string, covering the
 * built-in functions and the operators. Most checks are table rows that run_table passes through
 * eval_debug, where a failure shows up as a prefixed message, so values and errors share one
 * comparison. Checks on an error's kind or span, or on a raw number, use eval_text or call the
 * engine functions directly. Graph elements and other values without a literal form are supplied
 * through a Row, and the row cap and cancellation are set by scope objects that last until the end
 * of their block.
 */
#include "query/exec/functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/text_format.h"
#include "exec_test_util.h"
#include "query/exec/operators.h"
#include "query/exec/vector_score.h"
#include "storage/query_limits.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

struct Case {
  const char* text;
  std::string expected;  // debug form, or "ERR:" + message
};

// Builds the expected text of a failed evaluation. The prefix has to match the one eval_debug puts
// before a message.
std::string err(std::string_view m) { return "ERR:" + std::string(m); }

// The default empty row means a table's expressions must be self-contained unless a row is passed.
// A mismatch is reported with its expression, and the remaining cases still run.
void run_table(const std::vector<Case>& cases, const Row& row = {}) {
  for (const auto& c : cases) EXPECT_EQ(eval_debug(c.text, row), c.expected) << c.text;
}

TEST(BuiltinDispatch, names_counts_and_unsupported) {
  // Names match in any letter case and errors quote them in lower case. The argument count is
  // checked before nulls are considered, so head(null, null) is an error and not Null. Arguments
  // of coalesce are evaluated before one is picked, which is why coalesce(1, 1 / 0) fails although
  // its first argument would do.
  run_table({
      {"ToUpper('a')", "String(\"A\")"},
      {"TOUPPER('a')", "String(\"A\")"},
      {"toLower('a', 'b')", err(fill(kFnExpectsOne, {"tolower"}))},
      {"size()", err(fill(kFnExpectsOne, {"size"}))},
      {"head(null, null)", err(fill(kFnExpectsOne, {"head"}))},
      {"round(2.5, 2)", err(fill(kFnExpectsOne, {"round"}))},
      {"foo.bar(1)", err(fill(kFnUnsupported, {"foo.bar"}))},
      {"coalesce()", "Null"},
      {"coalesce(null, null)", "Null"},
      {"coalesce(null, 2, 3)", "Integer(2)"},
      {"coalesce(1, 1 / 0)", err(kOpDivisionByZero)},
      {"__path()", "Path([])"},
      {"__path(1, 2)", "Path([Integer(1), Integer(2)])"},
      {"__label_eq(1, 'A')", "Bool(false)"},
      {"__label_eq(null, 'A')", "Null"},
  });
  auto r = eval_text("foo.bar(1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvalErrorKind::Unsupported);
  // The call is 10 characters long and the span runs from 7 to 17, so offsets are shifted by 7
  // from the text passed in here.
  EXPECT_EQ(r.error().span_start, 7u);
  EXPECT_EQ(r.error().span_end, 17u);
}

TEST(BuiltinStrings, characters_not_bytes) {
  // Error messages open with the function's signature, so ls and ss must match that text character
  // for character.
  const std::string ls = "left(string, length)";
  const std::string ss = "substring(string, start[, length])";
  run_table({
      {"size('h\u00e9llo')", "Integer(5)"},
      {"length('h\u00e9llo')", "Integer(5)"},
      {"size({a: 1, b: 2, c: 3})", "Integer(3)"},
      {"size(null)", "Null"},
      {"size(1)", "Null"},
      {"size(__path(1))", "Integer(0)"},
      {"size(__path(1, 2, 3, 4, 5))", "Integer(2)"},
      {"head([])", "Null"},
      {"last([1, 2])", "Integer(2)"},
      {"tail([])", "List([])"},
      {"tail([1])", "List([])"},
      {"reverse('a\u00f1b')", "String(\"b\u00f1a\")"},
      {"reverse([1, [2, 3]])", "List([List([Integer(2), Integer(3)]), Integer(1)])"},
      {"trim('\u00a0x\u3000')", "String(\"x\")"},
      {"trim(' ')", "String(\"\")"},
      {"ltrim('  a ')", "String(\"a \")"},
      {"rtrim('  a ')", "String(\"  a\")"},
      {"toUpper('stra\u00dfe')", "String(\"STRASSE\")"},
      {"toLower('\u039f\u0394\u039f\u03a3')", "String(\"\u03bf\u03b4\u03bf\u03c2\")"},
      // Full mappings from the pinned tables, whatever the host's locale.
      {"toUpper('\u1f80')", "String(\"\u1f08\u0399\")"},
      {"toUpper('\ufb03x')", "String(\"FFIX\")"},
      {"toLower('\u0130')", "String(\"i\u0307\")"},
      {"toLower('\u00c9\u1e9e')", "String(\"\u00e9\u00df\")"},
      {"left('h\u00e9llo', 2)", "String(\"h\u00e9\")"},
      {"right('h\u00e9llo', 2)", "String(\"lo\")"},
      {"left('abc', 10)", "String(\"abc\")"},
      {"left('abc', 0)", "String(\"\")"},
      {"left('abc', -1)", err(fill("{}: length must be non-negative", {ls}))},
      {"left('abc', 1.5)", err(fill(kFnExpectsInteger, {ls, "FLOAT"}))},
      {"left(5, 1)", err(fill("{} expects a string and an integer", {ls}))},
      {"left(null, 'x')", "Null"},
      {"substring('hello', 1)", "String(\"ello\")"},
      {"substring('hello', 1, 3)", "String(\"ell\")"},
      {"substring('hello', 10)", "String(\"\")"},
      {"substring('hello', 2, 100)", "String(\"llo\")"},
      {"substring('hello', -1)", err(fill("{}: start must be non-negative", {ss}))},
      {"substring('hello', null, 'x')", "Null"},
      {"substring('hello', 1, 'x')", err(fill(kFnExpectsInteger, {ss, "STRING"}))},
      {"substring(null)", "Null"},
      {"substring()", err(fill("{} expects a string and integer offsets", {ss}))},
      {"replace('aaa', 'aa', 'b')", "String(\"ba\")"},
      {"replace('abc', '', '-')", "String(\"-a-b-c-\")"},
      {"replace('abc', 'x', 'y')", "String(\"abc\")"},
      {"replace(1, 2, null)", "Null"},
      {"replace(1, 'a', 'b')", err("replace(string, search, replacement) expects three strings")},
      {"split('a,,b', ',')", "List([String(\"a\"), String(\"\"), String(\"b\")])"},
      {"split(',a,', ',')", "List([String(\"\"), String(\"a\"), String(\"\")])"},
      {"split('', ',')", "List([String(\"\")])"},
      {"split('abc', '')", "List([String(\"a\"), String(\"b\"), String(\"c\")])"},
      {"split('', '')", "List([])"},
      {"split(1, null)", "Null"},
      {"split(1, ',')", err("split(string, delimiter) expects two strings")},
  });
}

TEST(BuiltinNumeric, math_and_casts) {
  // Out-of-range text gives Null in toInteger, while an out-of-range float is clamped to the
  // nearest limit and other floats are cut toward zero. The smallest integer is written as a
  // subtraction because its magnitude exceeds the largest signed value, and for the same reason
  // its abs wraps back to itself. Halves round away from zero, so -2.5 becomes -3.0, and round
  // returns a float even for an integer. The debug form keeps the .0 of a whole float, while
  // toString drops it and prints 1e21 without an exponent.
  run_table({
      {"abs(-3)", "Integer(3)"},
      {"abs(-2.5)", "Float(2.5)"},
      {"abs('x')", "Null"},
      {"abs(-9223372036854775807 - 1)", "Integer(-9223372036854775808)"},
      {"sign(-0.0)", "Integer(0)"},
      {"sign(0.0 / 0.0)", "Integer(0)"},
      {"sign(-7)", "Integer(-1)"},
      {"sign(2.5)", "Integer(1)"},
      {"sqrt(4)", "Float(2.0)"},
      {"sqrt(-1)", "Float(NaN)"},
      {"sqrt(null)", "Null"},
      {"ceil(1.2)", "Float(2.0)"},
      {"floor(-1.2)", "Float(-2.0)"},
      {"round(2.5)", "Float(3.0)"},
      {"round(-2.5)", "Float(-3.0)"},
      {"round(7)", "Float(7.0)"},
      {"toInteger(' 42 ')", "Integer(42)"},
      {"toInteger('+7')", "Integer(7)"},
      {"toInteger('-')", "Null"},
      {"toInteger('1.5')", "Null"},
      {"toInteger('99999999999999999999')", "Null"},
      {"toInteger('-9223372036854775808')", "Integer(-9223372036854775808)"},
      {"toInteger(2.9)", "Integer(2)"},
      {"toInteger(-2.9)", "Integer(-2)"},
      {"toInteger(1e30)", "Integer(9223372036854775807)"},
      {"toInteger(-1e30)", "Integer(-9223372036854775808)"},
      {"toInteger(true)", "Integer(1)"},
      {"toFloat('1e3')", "Float(1000.0)"},
      {"toFloat(' .5 ')", "Float(0.5)"},
      {"toFloat('INF')", "Float(inf)"},
      {"toFloat('1e999')", "Float(inf)"},
      {"toFloat('abc')", "Null"},
      {"toFloat('1e')", "Null"},
      {"toFloat(true)", "Null"},
      {"toBoolean(' TRUE ')", "Bool(true)"},
      {"toBoolean('yes')", "Null"},
      {"toBoolean(0)", "Bool(false)"},
      {"toBoolean(2)", "Null"},
      {"toBoolean(1.0)", "Null"},
      {"toString(1.0)", "String(\"1\")"},
      {"toString(0.1)", "String(\"0.1\")"},
      {"toString(-0.0)", "String(\"-0\")"},
      {"toString(1e21)", "String(\"1000000000000000000000\")"},
      {"toString(true)", "String(\"true\")"},
      {"toString([1])", err(fill("toString() expects a scalar value, got {}", {"LIST"}))},
      {"toString(null)", "Null"},
  });
}

TEST(BuiltinNumeric, range_rules) {
  const std::string expects_int = fill(kFnExpectsInteger, {"range()", "STRING"});
  // Both ends are included when the step lands on them: 0 to 10 by 3 stops at 9, since 12 is past
  // the end. Direction is not inferred, so range(5, 1) is empty. Start and end are type-checked
  // before a null is honoured, but the step afterwards: range(null, 'x') is an error and
  // range(null, 5, 'x') is Null. The last row ends on the largest integer, where stepping once
  // more would overflow.
  run_table({
      {"range(1, 5)", "List([Integer(1), Integer(2), Integer(3), Integer(4), Integer(5)])"},
      {"range(0, 10, 3)", "List([Integer(0), Integer(3), Integer(6), Integer(9)])"},
      {"range(5, 1, -2)", "List([Integer(5), Integer(3), Integer(1)])"},
      {"range(5, 1)", "List([])"},
      {"range(1, 5, -1)", "List([])"},
      {"range(1, 1)", "List([Integer(1)])"},
      {"range(1, null)", "Null"},
      {"range(null, 5)", "Null"},
      {"range(null, 5, 'x')", "Null"},
      {"range(null, 'x')", err(expects_int)},
      {"range(1, 5, null)", "Null"},
      {"range(1, 5, 0)", err("range(): step must be non-zero")},
      {"range(1.5, 3)", err(fill(kFnExpectsInteger, {"range()", "FLOAT"}))},
      {"range(1)", err("range(start, end[, step]) expects two or three integers")},
      {"range(9223372036854775806, 9223372036854775807)",
       "List([Integer(9223372036854775806), Integer(9223372036854775807)])"},
  });
}

// The list bound: refused before anything is allocated.
TEST(BuiltinNumeric, huge_range_is_refused_before_allocating) {
  // Counting both ends, 0 to the largest integer has 2^63 items, one more than a signed 64-bit
  // value can hold.
  auto r = eval_text("size(range(0, 9223372036854775807))");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fill(kFnListTooLarge, {"range()", "9223372036854775808", dec(kMaxBuiltListLength)}));
  // The full signed range has 2^64 items, which would wrap to 0 in an unsigned 64-bit count and
  // slip under the bound.
  r = eval_text("range(-9223372036854775807 - 1, 9223372036854775807)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvalErrorKind::Plain);
  // Concatenation is bounded too, so repeated doubling cannot run away.
  RuntimeValue half = L(RuntimeValue::List(kMaxBuiltListLength / 2 + 1));
  // Two lists of half the limit plus one join to the limit plus 2, just over the bound. The
  // expected figure relies on kMaxBuiltListLength being even.
  auto joined = apply_binary_operator(BinaryOp::Add, half, half, Span{});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message,
            fill(kFnListTooLarge, {"`+`", dec(kMaxBuiltListLength + 2), dec(kMaxBuiltListLength)}));
  // Starting from 2 characters, 64 doublings would reach 2^65, so the text bound has to stop the
  // loop on the way. Only the start of the message is compared, which leaves the refused length
  // open.
  r = eval_text("size(reduce(acc = 'xx', x IN range(1, 64) | acc + acc))");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("`+` would build a text of")) << r.error().message;
}

TEST(BuiltinNumeric, range_row_cap_and_interruption) {
  {
    // The cap is inclusive: 10 items pass and 11 are refused.
    RowCapScope cap(10);
    EXPECT_TRUE(eval_text("range(1, 10)"));
    EXPECT_EQ(eval_debug("range(1, 11)"),
              err(fill("range() of {} items exceeds the configured row cap of {}; use a smaller "
                       "range or batch the work",
                       {"11", "10"})));
  }
  {
    // A cap of 0 does not mean unlimited. One item is already too many, and only an empty range
    // gets through.
    RowCapScope cap(0);
    EXPECT_FALSE(eval_text("range(1, 1)"));
    EXPECT_TRUE(eval_text("range(2, 1)"));
  }
  auto flag = make_cancel_flag();
  // Set before evaluation starts, so the outcome does not depend on timing. The range must also
  // stay within the list bound, or the size refusal could answer in place of the cancellation.
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  auto r = eval_text("range(1, 3000000)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EvalErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, kEvalInterrupted);
  // The kind must survive the conversion, so that a cancelled query is not reported as an ordinary
  // evaluation failure.
  EXPECT_EQ(QueryError::from_eval(r.error()).kind(), QueryErrorKind::Cancelled);
}

TEST(BuiltinTemporal, parse_and_print) {
  const std::string date_args = "date() takes no arguments or a single YYYY-MM-DD string";
  // An offset is converted to UTC, so 10:00 at +02:00 prints as 08:00Z. Digits past microseconds
  // are cut, not rounded: .1234567 prints as .123456. A fraction is accepted with a Z but refused
  // without a zone, although whole seconds parse either way. Output shows no fraction, 3 digits or
  // 6, as needed. A parse failure in localdatetime names datetime() in its message, and comparing
  // a date with a datetime gives Null.
  run_table({
      {"toString(date('2024-02-29'))", "String(\"2024-02-29\")"},
      {"date('2023-02-29')",
       err(fill("date(): could not parse `{}` as YYYY-MM-DD", {"2023-02-29"}))},
      {"date('2024-01-05T10:00:00')",
       err(fill("date(): could not parse `{}` as YYYY-MM-DD", {"2024-01-05T10:00:00"}))},
      {"date(date('2024-01-05')) = date('2024-01-05')", "Bool(true)"},
      {"date(datetime())", err(date_args)},
      {"date(null)", "Null"},
      {"date('a', 'b')", err(date_args)},
      {"toString(datetime('2024-01-05T10:00:00+02:00'))", "String(\"2024-01-05T08:00:00Z\")"},
      {"toString(datetime('2024-01-05T10:00:00.1234567Z'))",
       "String(\"2024-01-05T10:00:00.123456Z\")"},
      {"toString(datetime('2024-01-05T10:00:00'))", "String(\"2024-01-05T10:00:00Z\")"},
      {"toString(datetime('2024-01-05 10:00:00'))", "String(\"2024-01-05T10:00:00Z\")"},
      {"toString(datetime('2024-01-05'))", "String(\"2024-01-05T00:00:00Z\")"},
      {"datetime('2024-01-05T10:00:00.5')",
       err(fill("datetime(): could not parse `{}` as an ISO-8601 datetime",
                {"2024-01-05T10:00:00.5"}))},
      {"localdatetime('2024-01-05T10:00:00') = datetime('2024-01-05T10:00:00')", "Bool(true)"},
      {"localdatetime(1)", err("localdatetime() takes no arguments or a single ISO-8601 string")},
      {"localdatetime('x')",
       err(fill("datetime(): could not parse `{}` as an ISO-8601 datetime", {"x"}))},
      {"datetime(date('2024-01-05'))",
       err("datetime() takes no arguments or a single ISO-8601 string")},
      {"timestamp(null)", err("timestamp() takes no arguments")},
      {"timestamp() > 0", "Bool(true)"},
      {"toString(datetime('2024-01-05T10:00:00.120Z'))", "String(\"2024-01-05T10:00:00.120Z\")"},
      {"toString(datetime('2024-01-05T10:00:00.000001Z'))",
       "String(\"2024-01-05T10:00:00.000001Z\")"},
      {"'d=' + date('2024-01-05')", "String(\"d=2024-01-05\")"},
      {"date('2024-01-05') < datetime('2024-01-06')", "Null"},
  });
  // One microsecond before 1970 must borrow from the previous second. Dividing toward zero would
  // leave second 0 with a negative fraction.
  Row row{{"t", RuntimeValue::date_time(-1)}};
  EXPECT_EQ(eval_debug("toString(t)", row), "String(\"1969-12-31T23:59:59.999999Z\")");
}

TEST(BuiltinVector, coercion_and_scores) {
  // Floats are compared through their printed form, so the rounding itself is pinned. For [1, 1]
  // and [2, 2], multiplying two separately rounded square roots gives slightly more than 4, hence
  // 0.9999999999999998, where one root of the product 16 would give exactly 1. A zero or empty
  // vector has no direction, so its cosine is Null, and an empty dot product is negative zero.
  // Repeating a word in a bm25 query does not raise the score.
  run_table({
      {"vector([1, 2.5])", "Vector([1.0, 2.5])"},
      {"vector([])", "Vector([])"},
      {"vector(null)", "Null"},
      {"vector([1, null])",
       err(fill("vector() requires numeric elements; got {} at index {}", {"NULL", "1"}))},
      {"vector('x')", err("vector() requires a list of numbers; got STRING")},
      {"dot_product([1, 2, 3], [4, 5, 6])", "Float(32.0)"},
      {"euclidean_distance([0, 0], [3, 4])", "Float(5.0)"},
      {"cosine_similarity([1, 0], [0, 1])", "Float(0.0)"},
      {"cosine_similarity([1, 1], [2, 2])", "Float(0.9999999999999998)"},
      {"cosine_similarity([3], [5])", "Float(1.0)"},
      {"cosine_similarity([0, 0], [1, 1])", "Null"},
      {"cosine_similarity([], [])", "Null"},
      {"dot_product([], [])", "Float(-0.0)"},
      {"dot_product([1, 2], [1, 2, 3])",
       err(fill("{}: vectors must have the same dimension ({} vs {})", {"dot_product", "2", "3"}))},
      {"dot_product(null, 'x')", "Null"},
      {"dot_product([1], 'x')",
       err(fill("{} requires vectors; got {}", {"dot_product", "STRING"}))},
      {"dot_product([1, 'a'], [1, 2])",
       err("dot_product: vector elements must be numeric; got STRING at index 1")},
      {"DOT_PRODUCT([1], [1], [1])", err(fill("`{}` expects exactly 2 vectors", {"dot_product"}))},
      {"bm25('', 'fox')", "Float(0.0)"},
      {"bm25('fox', 'fox fox') = bm25('fox', 'fox')", "Bool(true)"},
      {"bm25(null, 1)", "Null"},
      {"bm25(1, 'x')", err("bm25(document, query) expects two strings")},
      // The index tokenizer: U+30FB separates words though it is in the kana block.
      {"bm25('\u30a2\u30fb\u30a4', '\u30a2') > 0", "Bool(true)"},
      {"bm25('na\u0345x', 'NA\u0345X') > 0", "Bool(true)"},
  });
  auto r = eval_text("bm25('quick brown fox', 'fox')");
  ASSERT_TRUE(r);
  // The BM25 term weight with k1 = 1.5 and b = 0.75 for one match in a three-word document, with
  // 120 in the place of the average length and no inverse document frequency factor. It comes to
  // about 1.7817.
  EXPECT_DOUBLE_EQ(r->as_float(), 2.5 / (1 + 1.5 * (0.25 + 0.75 * 3.0 / 120)));

  // Stored components are multiplied by the scale: 127 * 0.5 * 1 gives 63.5, and the second
  // component is cancelled by the 0.
  Row row{{"q", RuntimeValue::vector8(Vector8Value{{127, -127}, 0.5f})}};
  EXPECT_EQ(eval_debug("dot_product(q, [1, 0])", row), "Float(63.5)");

  auto mismatch =
      vector_similarity_score(0, L({I(1), I(2), I(3), I(4)}), L({I(1), I(2), I(3)}), Span{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "vector dimension mismatch (4 vs 3)");
  auto none = vector_similarity_score(2, N(), L({I(1)}), Span{});
  ASSERT_TRUE(none);
  // A null operand is a success that holds no score, so the outer result is true and the inner
  // optional is empty.
  EXPECT_FALSE(*none);
  auto euc = vector_similarity_score(7, L({I(0), I(0)}), L({I(3), I(4)}), Span{});
  ASSERT_TRUE(euc && *euc);
  EXPECT_EQ((*euc)->score, 5.0);
  // The score here is the plain distance of a 3-4-5 triangle, where smaller means closer, so a
  // ranking has to sort it the other way round.
  EXPECT_FALSE((*euc)->higher_is_better);
}

TEST(BuiltinGraph, elements_and_paths) {
  // The relationships r and r2 join the same two nodes and differ in type alone, which separates
  // the two identifiers: id uses just the endpoints and is equal for both, while elementId
  // includes the type and differs.
  Row row{{"a", node(1, {"A", "B"}, {{"x", I(1)}})},
          {"e", node(3)},
          {"r", rel("KNOWS", 1, 2)},
          {"r2", rel("LIKES", 1, 2)}};
  const std::string id1 = "00000000-0000-0000-0000-000000000001";
  const std::string id2 = "00000000-0000-0000-0000-000000000002";
  // Asking for the labels of a relationship or the type of a node gives Null, not an error. Keys
  // come back sorted, whatever order the map was written in. Building a path does not check that r
  // really joins a and e. In __label_eq a non-node compares as false, but a missing or non-string
  // label is an error.
  run_table(
      {
          {"id(a)", "String(\"" + id1 + "\")"},
          {"id(a) = elementId(a)", "Bool(true)"},
          {"id(r)", "String(\"" + id1 + ":" + id2 + "\")"},
          {"elementId(r)", "String(\"KNOWS-" + id1 + "->" + id2 + "\")"},
          {"id(r) = id(r2) AND elementId(r) <> elementId(r2)", "Bool(true)"},
          {"id(1)", "Null"},
          {"type(a)", "Null"},
          {"type(r)", "String(\"KNOWS\")"},
          {"labels(r)", "Null"},
          {"keys('x')", "Null"},
          {"labels(a)", "List([String(\"A\"), String(\"B\")])"},
          {"keys({b: 1, a: 2})", "List([String(\"a\"), String(\"b\")])"},
          {"keys(e)", "List([])"},
          {"properties(e)", "Map({})"},
          {"size(nodes(__path(a)))", "Integer(1)"},
          {"relationships(__path(a))", "List([])"},
          {"size(nodes(__path(a, r, e))) + size(relationships(__path(a, r, e)))", "Integer(3)"},
          {"__label_eq(a, 'A')", "Bool(true)"},
          {"__label_eq(a, 'a')", "Bool(false)"},
          {"__label_eq('x', 'A')", "Bool(false)"},
          {"__label_eq(a)", err("__label_eq expects (node, string)")},
          {"__label_eq(a, 1)", err("__label_eq expects (node, string)")},
      },
      row);
}

TEST(ArithmeticOperators, table) {
  const std::string none = "cannot apply `{}` between {} and {}";
  // Integer results wrap, so 2^62 * 4 is 0, and the smallest integer divided by -1 stays itself.
  // Integer division cuts toward zero, yet integer % is never negative: -7 % 3 and -7 % -3 are
  // both 2, while the float form keeps the sign. An integer 0 divisor is refused before the
  // operand types are looked at, as 'a' / 0 shows. A list on either side of + takes the other
  // operand as an element. A regular expression must match the whole text, with its alternatives
  // grouped, or 'ab|c' would match itself by its ends.
  run_table({
      {"1 + 2", "Integer(3)"},
      {"1 + 2.0", "Float(3.0)"},
      {"'a' + 'b'", "String(\"ab\")"},
      {"'a' + 1", "String(\"a1\")"},
      {"1 + 'a'", "String(\"1a\")"},
      {"'a' + true", "String(\"atrue\")"},
      {"'n=' + 1.0", "String(\"n=1\")"},
      {"[1] + [2, 3]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1] + 2", "List([Integer(1), Integer(2)])"},
      {"0 + [1]", "List([Integer(0), Integer(1)])"},
      {"'a' + ['b']", "List([String(\"a\"), String(\"b\")])"},
      {"'a' + {k: 1}", err(fill(none, {"+", "STRING", "MAP"}))},
      {"true + true", err(fill(none, {"+", "BOOLEAN", "BOOLEAN"}))},
      {"date('2024-01-01') + 1", err(fill(none, {"+", "DATE", "INTEGER"}))},
      {"9223372036854775807 + 1", "Integer(-9223372036854775808)"},
      {"(-9223372036854775807 - 1) - 1", "Integer(9223372036854775807)"},
      {"4611686018427387904 * 4", "Integer(0)"},
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"7.0 / 2", "Float(3.5)"},
      {"1 / 0", err(kOpDivisionByZero)},
      {"1.5 / 0", err(kOpDivisionByZero)},
      {"1 / 0.0", "Float(inf)"},
      {"'a' / 0", err(kOpDivisionByZero)},
      {"'a' / 1", err(fill(kOpCannotDivide, {"STRING", "INTEGER"}))},
      {"(-9223372036854775807 - 1) / -1", "Integer(-9223372036854775808)"},
      {"(-9223372036854775807 - 1) % -1", "Integer(0)"},
      {"(-9223372036854775807 - 1) % 3", "Integer(1)"},
      {"5 % (-9223372036854775807 - 1)", "Integer(5)"},
      {"-5 % (-9223372036854775807 - 1)", "Integer(9223372036854775803)"},
      {"-7 % 3", "Integer(2)"},
      {"7 % -3", "Integer(1)"},
      {"-7 % -3", "Integer(2)"},
      {"7 % 0", err(kOpDivisionByZero)},
      {"-7.0 % 3", "Float(-1.0)"},
      {"7.5 % 0", "Float(NaN)"},
      {"'a' % 2", err(fill(none, {"%", "STRING", "INTEGER"}))},
      {"2 ^ 10", "Float(1024.0)"},
      {"0 ^ 0", "Float(1.0)"},
      {"2 ^ -1", "Float(0.5)"},
      {"'a' ^ 2", err(fill(kOpCannotPower, {"STRING", "INTEGER"}))},
      {"'abc' =~ 'a.c'", "Bool(true)"},
      {"'xabc' =~ 'a.c'", "Bool(false)"},
      {"'ABC' =~ '(?i)abc'", "Bool(true)"},
      {"'ab|c' =~ 'ab|c'", "Bool(false)"},
      {"'c' =~ 'ab|c'", "Bool(true)"},
      {"1 =~ 'x'", "Null"},
  });
  auto r = eval_text("'a' =~ '('");
  ASSERT_FALSE(r);
  // The reason that follows the quoted pattern is not compared.
  EXPECT_TRUE(r.error().message.starts_with("invalid regular expression `(`: "))
      << r.error().message;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
