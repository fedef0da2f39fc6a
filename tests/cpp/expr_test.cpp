/*
 * Checks what expressions evaluate to, given a row of bindings and a set of parameters. Most cases
 * are text that is parsed, evaluated and compared through its debug form, with failures turned
 * into strings so that one table can hold both. Others inspect the error itself for its message
 * and source span. The last tests push nesting past its limits, both in values and in expression
 * trees built without the parser.
 */
#include "query/exec/expr.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/text_format.h"
#include "exec_test_util.h"
#include "query/exec/functions.h"
#include "query/exec/operators.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

struct Case {
  const char* text;
  std::string expected;  // debug form, or "ERR:" + message
};

// Matches how eval_debug reports a failure, so an expected error is compared like any other
// result.
std::string err(std::string_view m) { return "ERR:" + std::string(m); }

// Uses a non-fatal check, so one wrong case does not hide the ones after it, and prints the
// expression text on a mismatch.
void run_table(const std::vector<Case>& cases, const Row& row = {}, const Params& params = {}) {
  for (const auto& c : cases) EXPECT_EQ(eval_debug(c.text, row, params), c.expected) << c.text;
}

// AND does not skip its right side: false AND a division by zero still fails. A non-boolean
// operand counts as null, so 1 AND true is Null. Numbers compare across types at the top level but
// not inside lists or maps, where null also equals null. Negating the smallest integer wraps back
// to itself.
TEST(Evaluator, three_valued_logic_and_null_rules) {
  run_table({
      {"false AND (1 / 0 = 1)", err(kOpDivisionByZero)},
      {"null AND false", "Bool(false)"},
      {"null AND true", "Null"},
      {"1 AND true", "Null"},
      {"null OR true", "Bool(true)"},
      {"false OR false", "Bool(false)"},
      {"true XOR null", "Null"},
      {"true XOR false", "Bool(true)"},
      {"NOT 1", "Null"},
      {"-'a'", "Null"},
      {"-(-9223372036854775807 - 1)", "Integer(-9223372036854775808)"},
      {"-(-0.0)", "Float(0.0)"},
      {"[1] + null", "Null"},
      {"null = null", "Null"},
      {"1 = 1.0", "Bool(true)"},
      {"[1] = [1.0]", "Bool(false)"},
      {"[null] = [null]", "Bool(true)"},
      {"{a: 1} = {a: 1.0}", "Bool(false)"},
      {"3 > 2.5", "Bool(true)"},
      {"'B' < 'a'", "Bool(true)"},
      {"1 < 'a'", "Null"},
      {"null IS NULL", "Bool(true)"},
      {"1 IS NOT NULL", "Bool(true)"},
  });
}

// Negative positions count from the end, so -1 picks 3 and -4 falls outside and gives Null. A null
// slice bound is open, and a slice whose start lies past its end is empty. A repeated map key
// keeps the last value. CASE null does not match WHEN null, yet 1 matches 1.0.
TEST(Evaluator, in_index_slice_map_case) {
  run_table({
      {"2 IN [1, null]", "Null"},
      {"1 IN [1, null]", "Bool(true)"},
      {"null IN []", "Null"},
      {"1 IN 1", "Null"},
      {"3 IN [1, 2]", "Bool(false)"},
      {"[1, 2, 3][-1]", "Integer(3)"},
      {"[1, 2, 3][3]", "Null"},
      {"[1, 2, 3][-4]", "Null"},
      {"[1, 2, 3][1..]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][null..2]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3][-2..]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][2..1]", "List([])"},
      {"'abc'[0]", "Null"},
      {"{a: 1}['a']", "Integer(1)"},
      {"{a: 1, a: 2}", "Map({\"a\": Integer(2)})"},
      {"{b: 1, a: 2}", "Map({\"a\": Integer(2), \"b\": Integer(1)})"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE 1 WHEN 1.0 THEN 'x' END", "String(\"x\")"},
      {"CASE WHEN 1 THEN 1 WHEN true THEN 2 END", "Integer(2)"},
      {"CASE WHEN false THEN 1 END", "Null"},
      {"'abc' STARTS WITH 'ab'", "Bool(true)"},
      {"'abc' ENDS WITH 'bc'", "Bool(true)"},
      {"'abc' CONTAINS ''", "Bool(true)"},
      {"'abc' CONTAINS 1", "Null"},
  });
}

// An item whose condition is null leaves the answer open unless another item settles it: any over
// [null] is Null, but all over [1, null] is false because 1 > 5 already fails. A null list gives
// Null, while another non-list value is an error naming its type. When accumulator and item share
// a name, the item hides the accumulator, so that reduce ends at 2.
TEST(Evaluator, comprehensions_quantifiers_reduce) {
  const std::string not_list = fill(kEvalComprehensionNotList, {"INTEGER"});
  run_table({
      {"all(x IN [] WHERE x > 0)", "Bool(true)"},
      {"any(x IN [null] WHERE x > 0)", "Null"},
      {"single(x IN [1, null] WHERE x = 1)", "Bool(true)"},
      {"single(x IN [1, 1] WHERE x = 1)", "Bool(false)"},
      {"none(x IN [1, 2] WHERE x > 5)", "Bool(true)"},
      {"all(x IN [1, null] WHERE x > 5)", "Bool(false)"},
      {"any(x IN [] WHERE true)", "Bool(false)"},
      {"reduce(s = 0, x IN null | s + x)", "Null"},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "Integer(6)"},
      {"reduce(x = 10, x IN [1, 2] | x)", "Integer(2)"},
      {"[x IN 5 | x]", err(not_list)},
      {"[x IN null | x]", "Null"},
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "List([Integer(20), Integer(30)])"},
      {"any(x IN 'a' WHERE true)", err(fill(kEvalQuantifierNotList, {"STRING"}))},
      {"reduce(s = 0, x IN 1 | s)", err(fill(kEvalReduceNotList, {"INTEGER"}))},
  });
}

TEST(Evaluator, error_spans_and_bindings) {
  auto r = eval_text("1 + missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fill(kEvalBindingNotBound, {"missing"}));
  // The name starts at offset 4 of this text but is reported at 11, so spans count from seven
  // characters before it. The list example below shifts the same way, from 6 to 13.
  EXPECT_EQ(r.error().span_start, 11u);
  EXPECT_EQ(r.error().span_end, 18u);
  EXPECT_EQ(r.error().to_string(),
            fill(kEvalBindingNotBound, {"missing"}).insert(0, "EvalError: ") + " at [11..18)");

  r = eval_text("[x IN 5 | x]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().span_start, 13u);  // the list expression
  EXPECT_EQ(r.error().span_end, 14u);

  EXPECT_EQ(eval_debug("$p"), err(fill(kEvalParameterMissing, {"p"})));
  EXPECT_EQ(eval_debug("$p + 1", {}, Params{{"p", I(2)}}), "Integer(3)");
  // An aggregate call is refused as an unsupported function, while the star argument has an error
  // of its own.
  EXPECT_EQ(eval_debug("count(1)"), err(fill(kFnUnsupported, {"count"})));
  EXPECT_EQ(eval_debug("count(*)"), err(kEvalStar));
}

// Binding the endpoints in the row does not help: these forms need a graph to search, and
// evaluation here has just the row and the parameters.
TEST(Evaluator, storage_forms_are_refused) {
  EXPECT_EQ(eval_debug("exists((a)-->(b))", Row{{"a", node(1)}, {"b", node(2)}}),
            err(kEvalExistsNeedsStorage));
  EXPECT_EQ(eval_debug("[(a)-->(b) | b]", Row{{"a", node(1)}}),
            err(kEvalPatternComprehensionNeedsStorage));
}

// A node id prints in UUID form, and a relationship id joins its source and target ids with a
// colon. A missing property, a map key in the wrong case, or a property of an integer gives Null,
// not an error.
TEST(Evaluator, property_access_and_ids) {
  Row row{{"n", node(1, {"A"}, {{"age", I(40)}, {"name", S("ann")}})},
          {"r", rel("KNOWS", 1, 2, {{"w", F(0.5)}})},
          {"m", RuntimeValue::map({{"k", I(1)}})}};
  run_table(
      {
          {"n.age", "Integer(40)"},
          {"n.missing", "Null"},
          {"n._id", "String(\"00000000-0000-0000-0000-000000000001\")"},
          {"r._id",
           "String(\"00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002\")"},
          {"r.w", "Float(0.5)"},
          {"m.k", "Integer(1)"},
          {"m.K", "Null"},
          {"n.age.x", "Null"},
          {"n.age > 30 AND n.name STARTS WITH 'a'", "Bool(true)"},
      },
      row);
}

// Values nested deeper than the recursive walks over values can take are
// refused where they are built.
TEST(Evaluator, value_nesting_is_bounded) {
  // The starting empty list is one level and the 999 steps each wrap it once more, which lands
  // exactly on the accepted depth.
  EXPECT_TRUE(eval_text("reduce(acc = [], x IN range(1, 999) | [acc])"));  // 1000 levels
  const std::string too_deep = "ERR:" + fill(kEvalValueTooDeep, {dec(uint64_t{kMaxValueNesting})});
  EXPECT_EQ(eval_debug("size(reduce(acc = [], x IN range(1, 3000) | [acc]))"), too_deep);
  EXPECT_EQ(eval_debug("size(reduce(acc = {}, x IN range(1, 3000) | {a: acc}))"), too_deep);
  // A path argument is spliced, so a path nests only through its items.
  EXPECT_EQ(eval_debug("size(reduce(acc = __path(), x IN range(1, 3000) | __path([acc])))"),
            too_deep);
}

// Deep trees built by code, not by the parser, are refused, never a crash.
TEST(Evaluator, machine_built_deep_tree_is_refused_not_a_stack_overflow) {
  // Every step makes the old tree the left child of a new node, giving 200000 levels. Evaluation
  // has to stop on depth before its own recursion uses up the stack.
  Expr e = make_literal(Literal::integer(1), Span{0, 1});
  for (int i = 0; i < 200000; ++i) {
    e = make_binary(BinaryOp::Add, std::move(e), make_literal(Literal::integer(1), Span{0, 1}));
  }
  auto r = evaluate(e, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kEvalTooDeep);

  // On a thread with a small stack the same depth is refused, not a crash.
  Expr deep = make_literal(Literal::integer(1), Span{0, 1});
  for (int i = 0; i < 1090; ++i) {
    deep = make_unary(UnaryOp::Negate, std::move(deep), Span{0, 1});
  }
  // Carries the tree into the thread and the message back. It lives on this test's stack, so the
  // thread must be joined before the message is read or the struct goes away.
  struct Job {
    const Expr* e;
    std::string message;
  } job{&deep, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB, far below the usual default, so that the check has to take the stack in use into
  // account.
  pthread_attr_setstacksize(&attr, 128 << 10);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  auto r = evaluate(*j->e, {}, {});
                  // A plain word stands in for success, so an unexpected value fails the
                  // comparison after the join.
                  j->message = r ? "value" : r.error().message;
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.message, kEvalTooDeep);

  // A tree as deep as the parser allows still evaluates.
  Expr ok = make_literal(Literal::integer(1), Span{0, 1});
  // One literal plus 999 additions gives 1000 levels and the sum 1000.
  for (int i = 0; i < 999; ++i) {
    ok = make_binary(BinaryOp::Add, std::move(ok), make_literal(Literal::integer(1), Span{0, 1}));
  }
  auto v = evaluate(ok, {}, {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->as_integer(), 1000);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
