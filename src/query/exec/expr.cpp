/*
 * Evaluates expression trees against one row and the query's parameters, and holds the rules for
 * logic, comparison, membership and negation as free functions. evaluate builds an Evaluator,
 * whose eval checks the recursion bounds and hands over to dispatch; that picks the function for
 * the expression's form, which calls eval again for its sub-expressions. Where an operand already
 * exists in the row or the parameters, a pointer to it is used instead of a fresh evaluation.
 * Failures travel up as EvalResult errors carrying a source span, while exceptions for exhausted
 * memory are turned into such errors only at the outer edge, in evaluate.
 */
#include "query/exec/expr.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "core/text_format.h"
#include "query/exec/functions.h"
#include "query/exec/operators.h"
#include "query/exec/pattern_exists.h"
#include "query/exec/query_memory.h"
#include "query/exec/value_order.h"
#include "query/parser/pattern.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

using List = RuntimeValue::List;

// Holds the state of one evaluation: the parameters and the current depth. The row is passed as an
// argument instead, because comprehensions, quantifiers and reduce evaluate their bodies against
// an extended copy of it.
class Evaluator {
 public:
  Evaluator(const Params& params) : params_(params) {}

  EvalResult<RuntimeValue> eval(const Expr& e, const Row& row);

 private:
  // Inlining would merge these functions into dispatch, and each recursion level would then pay
  // for the locals of all forms at once; noinline prevents that.
  [[gnu::noinline]] EvalResult<RuntimeValue> dispatch(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> fail(std::string_view message, const Expr& e);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_literal(const Expr& e);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_variable(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_parameter(const Expr& e);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_unary(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_is_null(const Expr& e, const Row& row);
  // A reference to a value that already exists in the row or the
  // parameters, so that comparisons and property reads copy nothing. nullptr
  // when the expression has to be evaluated.
  const RuntimeValue* borrow(const Expr& e, const Row& row) const;

  [[gnu::noinline]] EvalResult<RuntimeValue> eval_property(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_index(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_slice(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_binary(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_in(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_string_match(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_call(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_case(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_list(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_map(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_comprehension(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_quantifier(const Expr& e, const Row& row);
  [[gnu::noinline]] EvalResult<RuntimeValue> eval_reduce(const Expr& e, const Row& row);

  // Evaluates `e` into `holder` unless it can be borrowed; returns the value.
  [[gnu::noinline]] EvalResult<const RuntimeValue*> operand(const Expr& e, const Row& row,
                                                            RuntimeValue& holder) {
    // A miss in borrow is not an error. eval then runs the expression in full, and that is where
    // an unbound name or a missing parameter gets reported.
    if (const RuntimeValue* v = borrow(e, row)) return v;
    auto r = eval(e, row);
    if (!r) return std::unexpected(std::move(r).error());
    // The returned pointer may lead into holder, so the caller must keep holder alive as long as
    // it reads the value, and needs a separate holder for each operand it holds at the same time.
    holder = std::move(*r);
    return &holder;
  }

  // Held by reference, so the map passed to evaluate has to outlive the Evaluator.
  const Params& params_;
  // The number of eval calls now active, compared with kMaxEvalDepth on entry to each new one.
  uint32_t depth_ = 0;
};

// Finds a stored property without copying it. The pointer leads into base and is good only while
// base is neither changed nor destroyed; null means that nothing is stored under the key or that
// base has no properties.
const RuntimeValue* property_of(const RuntimeValue& base, std::string_view key) {
  const RuntimeMap* m = nullptr;
  switch (base.kind()) {
    case RuntimeKind::Map:
      m = &base.as_map();
      break;
    case RuntimeKind::Node:
      // The `_id` of a node is text built on demand, so there is no stored value to point at.
      // Returning null here sends borrow's caller through eval to property_value, which builds it.
      // In a plain map `_id` is an ordinary key.
      if (key == "_id") return nullptr;
      m = &base.as_node().properties;
      break;
    case RuntimeKind::Rel:
      if (key == "_id") return nullptr;
      m = &base.as_rel().properties;
      break;
    default:
      return nullptr;
  }
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

const RuntimeValue* Evaluator::borrow(const Expr& e, const Row& row) const {
  switch (e.tag()) {
    case ExprTag::Variable: {
      auto it = row.find(e.as<Variable>().name.name);
      return it == row.end() ? nullptr : &it->second;
    }
    case ExprTag::Parameter: {
      auto it = params_.find(e.as<Parameter>().name);
      return it == params_.end() ? nullptr : &it->second;
    }
    case ExprTag::Property: {
      const auto& p = *e.as<Box<PropertyAccess>>();
      // Chains resolve from the inside out: for a.b.c the variable a is borrowed first, then b
      // within it, then c. One link that cannot be borrowed makes the whole chain fall back to
      // eval.
      const RuntimeValue* base = borrow(p.base, row);
      return base ? property_of(*base, p.key.name) : nullptr;
    }
    default:
      return nullptr;
  }
}

// Lowest stack address the evaluator may reach on the calling thread: the
// thread's stack bottom plus a reserve for the built-ins and the code that
// handles the error. 0 when the stack cannot be found (no check then).
uintptr_t stack_floor() {
  // Computed once per thread, since the stack bounds of a thread are its own and asking for them
  // on each eval call would be costly.
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr) return uintptr_t{0};
    // The reserve is 256 KiB, but never over a quarter of the stack, so that small stacks keep
    // room to evaluate: an 8 MiB stack reserves 256 KiB, a 512 KiB one 128 KiB.
    const uintptr_t reserve = std::min<uintptr_t>(uintptr_t{256} << 10, size / 4);
    return reinterpret_cast<uintptr_t>(addr) + reserve;
  }();
  return floor;
}

}  // namespace

// Three-valued logic over 1 (true), 0 (false) and -1 (undetermined). A null operand does not by
// itself make the result null: false AND null is false and true OR null is true, whichever side
// the null is on.
RuntimeValue logical_operator(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  // Every non-boolean counts as undetermined.
  const int lv = l.is(RuntimeKind::Bool) ? l.as_bool() : -1;
  const int rv = r.is(RuntimeKind::Bool) ? r.as_bool() : -1;
  if (op == BinaryOp::And) {
    if (lv == 0 || rv == 0) return RuntimeValue::boolean(false);
    if (lv == 1 && rv == 1) return RuntimeValue::boolean(true);
    return RuntimeValue::null();
  }
  if (op == BinaryOp::Or) {
    if (lv == 1 || rv == 1) return RuntimeValue::boolean(true);
    if (lv == 0 && rv == 0) return RuntimeValue::boolean(false);
    return RuntimeValue::null();
  }
  // Xor has no deciding value: one undetermined side leaves the result open, so this test comes
  // before the two sides are compared.
  if (lv < 0 || rv < 0) return RuntimeValue::null();
  return RuntimeValue::boolean(lv != rv);
}

// Selects the operators that eval_binary sends to comparison_operator. The two must stay in step,
// because comparison_operator treats an operator it does not list as GreaterEqual.
bool is_comparison_operator(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
    case BinaryOp::NotEqual:
    case BinaryOp::Less:
    case BinaryOp::Greater:
    case BinaryOp::LessEqual:
    case BinaryOp::GreaterEqual:
      return true;
    default:
      return false;
  }
}

// Null on either side gives null, even for null = null. Otherwise equality always gives a boolean,
// while the ordering operators can still give null.
RuntimeValue comparison_operator(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r) {
  if (l.is_null() || r.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::Equal:
      return RuntimeValue::boolean(values_equal(l, r));
    case BinaryOp::NotEqual:
      return RuntimeValue::boolean(!values_equal(l, r));
    default:
      break;
  }
  // Values without an order between them yield no ordering, and the comparison is then null rather
  // than false. This also keeps NOT of such a comparison null instead of turning it true.
  auto o = compare_values(l, r);
  if (!o) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::Less:
      return RuntimeValue::boolean(*o == Ordering::Less);
    case BinaryOp::Greater:
      return RuntimeValue::boolean(*o == Ordering::Greater);
    case BinaryOp::LessEqual:
      return RuntimeValue::boolean(*o != Ordering::Greater);
    // Only GreaterEqual is left here, given that the caller passes a comparison operator.
    default:
      return RuntimeValue::boolean(*o != Ordering::Less);
  }
}

// A null element gives null even against an empty list. Otherwise a match wins over nulls in the
// list, and a null matters only when nothing matched: 3 IN [null, 3] is true, 3 IN [1, null] is
// null, and 3 IN [1] and 3 IN [] are false.
RuntimeValue in_operator(const RuntimeValue& elem, const RuntimeValue& list) {
  if (elem.is_null() || !list.is(RuntimeKind::List)) return RuntimeValue::null();
  bool saw_null = false;
  for (const auto& x : list.as_list()) {
    if (x.is_null()) {
      // Only remembered, not returned at once, because a later element may still match and make
      // the answer true.
      saw_null = true;
      continue;
    }
    if (values_equal(elem, x)) return RuntimeValue::boolean(true);
  }
  return saw_null ? RuntimeValue::null() : RuntimeValue::boolean(false);
}

// Non-booleans count as undetermined here just as in logical_operator, so NOT 1 is null and not an
// error.
RuntimeValue not_operator(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Bool)) return RuntimeValue::boolean(!v.as_bool());
  return RuntimeValue::null();
}

// The bytes between the current frame and the floor that eval enforces, so the reserve is not
// counted as available. UINT64_MAX means that the stack bounds are unknown, and 0 that the floor
// has been reached.
uint64_t native_stack_left() {
  const uintptr_t floor = stack_floor();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (floor == 0) return UINT64_MAX;
  return here > floor ? here - floor : 0;
}

namespace {

// The single entry for recursion: sub-expressions must be evaluated through here and not through
// dispatch, or neither bound is checked. A floor of 0 turns the stack test off by itself, as no
// address lies below it, and leaves the depth limit in force.
EvalResult<RuntimeValue> Evaluator::eval(const Expr& e, const Row& row) {
  // Two bounds: the tree depth, and the native stack actually left (frames
  // are much larger in instrumented builds, and threads may have small stacks).
  if (depth_ >= kMaxEvalDepth ||
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_floor()) {
    return std::unexpected(eval_error(std::string(kEvalTooDeep), e.span));
  }
  // An error result passes through the decrement below like any other result. An exception skips
  // it, which does no harm because evaluate discards the Evaluator when it catches one.
  ++depth_;
  auto r = dispatch(e, row);
  --depth_;
  return r;
}

// Every form in its own function, so that the frame of one recursion level
// holds only the locals of the form being evaluated.
EvalResult<RuntimeValue> Evaluator::dispatch(const Expr& e, const Row& row) {
  switch (e.tag()) {
    case ExprTag::Literal:
      return eval_literal(e);
    case ExprTag::Variable:
      return eval_variable(e, row);
    case ExprTag::Parameter:
      return eval_parameter(e);
    case ExprTag::Property:
      return eval_property(e, row);
    case ExprTag::Index:
      return eval_index(e, row);
    case ExprTag::Slice:
      return eval_slice(e, row);
    case ExprTag::Unary:
      return eval_unary(e, row);
    case ExprTag::Binary:
      return eval_binary(e, row);
    case ExprTag::In:
      return eval_in(e, row);
    case ExprTag::StringMatch:
      return eval_string_match(e, row);
    case ExprTag::IsNull:
      return eval_is_null(e, row);
    case ExprTag::FunctionCall:
      return eval_call(e, row);
    case ExprTag::Case:
      return eval_case(e, row);
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery: {
      // Pattern tests need storage, which the Evaluator has no access to. They go to the
      // PatternExistence current at this moment; when there is none, the expression fails instead
      // of counting as false.
      PatternExistence* existence = current_pattern_existence();
      if (existence == nullptr) return fail(kEvalExistsNeedsStorage, e);
      TRY_ASSIGN(bool found, existence->exists(e, row));
      return RuntimeValue::boolean(found);
    }
    case ExprTag::List:
      return eval_list(e, row);
    case ExprTag::Map:
      return eval_map(e, row);
    case ExprTag::ListComprehension:
      return eval_comprehension(e, row);
    case ExprTag::PatternComprehension:
      return fail(kEvalPatternComprehensionNeedsStorage, e);
    case ExprTag::Quantifier:
      return eval_quantifier(e, row);
    case ExprTag::Reduce:
      return eval_reduce(e, row);
    case ExprTag::Star:
      return fail(kEvalStar, e);
  }
  // Reached only for a tag outside the cases above; the switch has no default, so compilers can
  // warn when a new tag is left out.
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::fail(std::string_view message, const Expr& e) {
  return std::unexpected(eval_error(std::string(message), e.span));
}

EvalResult<RuntimeValue> Evaluator::eval_literal(const Expr& e) {
  const auto& lit = e.as<Literal>();
  // The positions given to std::get must stay in step with the order of the alternatives in the
  // literal's value.
  switch (lit.tag()) {
    case Literal::Tag::Integer:
      return RuntimeValue::integer(std::get<0>(lit.value));
    case Literal::Tag::Float:
      return RuntimeValue::floating(std::get<1>(lit.value));
    case Literal::Tag::String:
      return RuntimeValue::string(std::get<2>(lit.value));
    case Literal::Tag::Bool:
      return RuntimeValue::boolean(std::get<3>(lit.value));
    case Literal::Tag::Null:
      return RuntimeValue::null();
  }
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_variable(const Expr& e, const Row& row) {
  const auto& name = e.as<Variable>().name.name;
  auto it = row.find(name);
  // An unbound name is an error, unlike a name bound to null, which is returned as a normal value.
  if (it == row.end())
    return std::unexpected(eval_error(fill(kEvalBindingNotBound, {name}), e.span));
  return it->second;
}

EvalResult<RuntimeValue> Evaluator::eval_parameter(const Expr& e) {
  const auto& name = e.as<Parameter>().name;
  auto it = params_.find(name);
  if (it == params_.end())
    return std::unexpected(eval_error(fill(kEvalParameterMissing, {name}), e.span));
  return it->second;
}

EvalResult<RuntimeValue> Evaluator::eval_unary(const Expr& e, const Row& row) {
  const auto& u = e.as<UnaryExpr>();
  TRY_ASSIGN(RuntimeValue v, eval(*u.operand, row));
  // Not is handled before the numeric kinds because it takes booleans. Below, minus leaves null
  // and other non-numbers as null.
  if (u.op == UnaryOp::Not) return not_operator(v);
  if (v.is(RuntimeKind::Integer)) {
    // Two's-complement negation: the smallest integer stays itself.
    return RuntimeValue::integer(
        static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v.as_integer())));
  }
  if (v.is(RuntimeKind::Float)) return RuntimeValue::floating(-v.as_float());
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_is_null(const Expr& e, const Row& row) {
  const auto& n = e.as<IsNullExpr>();
  RuntimeValue holder;
  TRY_ASSIGN(const RuntimeValue* v, operand(*n.operand, row, holder));
  // The inequality flips the answer for IS NOT NULL: a null value with negated set gives true !=
  // true, which is false.
  return RuntimeValue::boolean(v->is_null() != n.negated);
}

// `base.key` (also `base['key']`): a map entry, a node's or relationship's
// property or its `_id` text; null for anything else.
RuntimeValue property_value(const RuntimeValue* base, const std::string& key) {
  // Tested before the stored properties, because property_of refuses this key for nodes and
  // relationships. A relationship's text is its source id, a colon and its destination id. For a
  // map the key falls through to the normal lookup.
  if (key == "_id") {
    if (base->is(RuntimeKind::Node)) return RuntimeValue::string(base->as_node().id.to_string());
    if (base->is(RuntimeKind::Rel)) {
      std::string s = base->as_rel().src.to_string();
      s += ':';
      base->as_rel().dst.append_to(s);
      return RuntimeValue::string(std::move(s));
    }
  }
  if (const RuntimeValue* v = property_of(*base, key)) return *v;
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_property(const Expr& e, const Row& row) {
  const auto& p = *e.as<Box<PropertyAccess>>();
  RuntimeValue holder;
  TRY_ASSIGN(const RuntimeValue* base, operand(p.base, row, holder));
  return property_value(base, p.key.name);
}

EvalResult<RuntimeValue> Evaluator::eval_index(const Expr& e, const Row& row) {
  const auto& ix = e.as<IndexExpr>();
  RuntimeValue hb, hi;
  // Both operands are evaluated before their kinds are looked at, so an error in the index
  // surfaces even when the base is null.
  TRY_ASSIGN(const RuntimeValue* base, operand(*ix.base, row, hb));
  TRY_ASSIGN(const RuntimeValue* index, operand(*ix.index, row, hi));
  if (base->is(RuntimeKind::List) && index->is(RuntimeKind::Integer)) {
    const auto& l = base->as_list();
    int64_t i = index->as_integer();
    const int64_t n = static_cast<int64_t>(l.size());
    // Negative indexes count from the end. With three elements, -1 becomes 2 and -3 becomes 0,
    // while -4 becomes -1, which the next test answers with null, as it does for 3.
    if (i < 0) i = i < -n ? -1 : i + n;
    if (i < 0 || i >= n) return RuntimeValue::null();
    return l[static_cast<size_t>(i)];
  }
  // n['k'] reads what n.k reads.
  if (index->is(RuntimeKind::String)) return property_value(base, index->as_string());
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_slice(const Expr& e, const Row& row) {
  const auto& s = *e.as<Box<SliceExpr>>();
  RuntimeValue hb;
  TRY_ASSIGN(const RuntimeValue* base, operand(s.base, row, hb));
  RuntimeValue from, to;
  if (s.from) {
    TRY_ASSIGN(from, eval(*s.from, row));
  }
  if (s.to) {
    TRY_ASSIGN(to, eval(*s.to, row));
  }
  if (!base->is(RuntimeKind::List)) return RuntimeValue::null();
  const auto& l = base->as_list();
  const int64_t n = static_cast<int64_t>(l.size());
  // Turns a bound into an offset between 0 and n: a negative one counts from the end and stops at
  // 0, a large one stops at n. Anything but an integer, an omitted bound included, takes the
  // default. With five elements, [-2..] gives 3 to 5 and [-9..99] gives 0 to 5.
  auto bound = [n](const RuntimeValue& v, int64_t dflt) {
    if (!v.is(RuntimeKind::Integer)) return dflt;
    int64_t b = v.as_integer();
    if (b < 0) b = b < -n ? 0 : b + n;
    return b > n ? n : b;
  };
  const int64_t lo = bound(from, 0);
  const int64_t hi = bound(to, n);
  List out;
  // Bounds that meet or cross, such as [3..1], leave the list empty. Without this test assign
  // would get a reversed iterator range, which is undefined behaviour.
  if (lo < hi) out.assign(l.begin() + lo, l.begin() + hi);
  return RuntimeValue::list(std::move(out));
}

EvalResult<RuntimeValue> Evaluator::eval_binary(const Expr& e, const Row& row) {
  const auto& b = e.as<BinaryExpr>();
  RuntimeValue hl, hr;
  // Both sides are evaluated even for AND and OR, so an error on the right is reported although
  // the left alone would decide the result.
  TRY_ASSIGN(const RuntimeValue* l, operand(*b.left, row, hl));
  TRY_ASSIGN(const RuntimeValue* r, operand(*b.right, row, hr));
  // The logical operators must be split off before the null test further down, which would
  // otherwise turn false AND null into null.
  switch (b.op) {
    case BinaryOp::And:
    case BinaryOp::Or:
    case BinaryOp::Xor:
      return logical_operator(b.op, *l, *r);
    default:
      break;
  }
  if (is_comparison_operator(b.op)) return comparison_operator(b.op, *l, *r);
  // For the remaining operators a null operand makes the result null, so apply_binary_operator
  // sees no nulls from here.
  if (l->is_null() || r->is_null()) return RuntimeValue::null();
  return apply_binary_operator(b.op, *l, *r, e.span);
}

EvalResult<RuntimeValue> Evaluator::eval_in(const Expr& e, const Row& row) {
  const auto& in = e.as<InExpr>();
  RuntimeValue he, hl;
  TRY_ASSIGN(const RuntimeValue* elem, operand(*in.element, row, he));
  TRY_ASSIGN(const RuntimeValue* list, operand(*in.list, row, hl));
  return in_operator(*elem, *list);
}

EvalResult<RuntimeValue> Evaluator::eval_string_match(const Expr& e, const Row& row) {
  const auto& m = e.as<StringMatchExpr>();
  RuntimeValue hl, hr;
  TRY_ASSIGN(const RuntimeValue* l, operand(*m.left, row, hl));
  TRY_ASSIGN(const RuntimeValue* r, operand(*m.right, row, hr));
  // A non-string on either side, null included, makes the match undetermined instead of false or
  // an error.
  if (!l->is(RuntimeKind::String) || !r->is(RuntimeKind::String)) return RuntimeValue::null();
  std::string_view a = l->as_string(), p = r->as_string();
  switch (m.op) {
    case StringOp::StartsWith:
      return RuntimeValue::boolean(a.starts_with(p));
    case StringOp::EndsWith:
      return RuntimeValue::boolean(a.ends_with(p));
    case StringOp::Contains:
      return RuntimeValue::boolean(a.find(p) != std::string_view::npos);
  }
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_call(const Expr& e, const Row& row) {
  const auto& call = e.as<FunctionCall>();
  std::vector<RuntimeValue> args;
  args.reserve(call.args.size());
  // Arguments are evaluated from left to right, and the first error ends the call before the
  // function is reached.
  for (const auto& a : call.args) {
    TRY_ASSIGN(RuntimeValue v, eval(a, row));
    args.push_back(std::move(v));
  }
  return evaluate_function_call(lowered_function_name(call), std::move(args), e.span);
}

// Conditions are tried in order and only the result of the chosen branch is evaluated, so an error
// in a later condition or in an unchosen branch does not surface.
EvalResult<RuntimeValue> Evaluator::eval_case(const Expr& e, const Row& row) {
  const auto& c = *e.as<Box<CaseExpr>>();
  std::optional<RuntimeValue> subject;
  if (c.operand) {
    TRY_ASSIGN(subject, eval(*c.operand, row));
  }
  for (const auto& br : c.branches) {
    TRY_ASSIGN(RuntimeValue when, eval(br.when, row));
    // With an operand the branch is chosen by values_equal, which answers yes or no, not by
    // comparison_operator with its null outcome. Without one only a boolean true counts, so a null
    // or a number as condition moves on to the next branch.
    const bool taken =
        subject ? values_equal(*subject, when) : (when.is(RuntimeKind::Bool) && when.as_bool());
    if (taken) return eval(br.then, row);
  }
  if (c.otherwise) return eval(*c.otherwise, row);
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_list(const Expr& e, const Row& row) {
  const auto& items = e.as<ListExpr>().items;
  List out;
  out.reserve(items.size());
  for (const auto& i : items) {
    TRY_ASSIGN(RuntimeValue v, eval(i, row));
    // Tested before the item is stored, so a value nested too deeply is refused at the level that
    // would pass the limit.
    TRY(check_item_nesting(v, e.span));
    out.push_back(std::move(v));
  }
  return RuntimeValue::list(std::move(out));
}

EvalResult<RuntimeValue> Evaluator::eval_map(const Expr& e, const Row& row) {
  RuntimeMap out;
  for (const auto& entry : e.as<MapExpr>().entries) {
    TRY_ASSIGN(RuntimeValue v, eval(entry.value, row));
    TRY(check_item_nesting(v, e.span));
    // For a repeated key the last entry wins, so {a: 1, a: 2} gives {a: 2}, though the earlier
    // value is still evaluated and can still fail.
    out.insert_or_assign(entry.key.name, std::move(v));
  }
  return RuntimeValue::map(std::move(out));
}

EvalResult<RuntimeValue> Evaluator::eval_comprehension(const Expr& e, const Row& row) {
  const auto& c = *e.as<Box<ListComprehension>>();
  // Evaluated into a value of its own rather than borrowed, because the loop moves elements out of
  // it.
  TRY_ASSIGN(RuntimeValue list, eval(c.list, row));
  if (list.is_null()) return RuntimeValue::null();
  if (!list.is(RuntimeKind::List)) {
    return std::unexpected(
        eval_error(fill(kEvalComprehensionNotList, {list.type_name()}), c.list.span));
  }
  // One private copy of the row, rebound for each element.
  Row scope = row;
  // Bound once and reused for each element. The reference stays good because nothing is added to
  // scope afterwards; eval takes it as const. A variable of the same name in the row is hidden
  // only in this copy.
  RuntimeValue& slot = scope[c.variable.name];
  List out;
  for (auto& elem : list.as_list()) {
    TRY(check_eval_interrupt(e.span));
    // A copy and not a move: when there is no projection, the element itself still has to go into
    // the result after the predicate has run.
    slot = elem;
    if (c.predicate) {
      TRY_ASSIGN(RuntimeValue keep, eval(*c.predicate, scope));
      // Only a boolean true keeps the element; null and other values drop it without an error.
      if (!keep.is(RuntimeKind::Bool) || !keep.as_bool()) continue;
    }
    if (c.projection) {
      TRY_ASSIGN(RuntimeValue v, eval(*c.projection, scope));
      // Each element may itself be large: the sum counts against the
      // query's memory budget, not only each list's own length.
      if (auto over = charge_built_value(approximate_value_bytes(v))) {
        return std::unexpected(eval_error(std::move(*over), e.span));
      }
      out.push_back(std::move(v));
    } else {
      out.push_back(std::move(elem));
    }
  }
  return RuntimeValue::list(std::move(out));
}

EvalResult<RuntimeValue> Evaluator::eval_quantifier(const Expr& e, const Row& row) {
  const auto& q = *e.as<Box<ListQuantifier>>();
  TRY_ASSIGN(RuntimeValue list, eval(q.list, row));
  if (list.is_null()) return RuntimeValue::null();
  if (!list.is(RuntimeKind::List)) {
    return std::unexpected(
        eval_error(fill(kEvalQuantifierNotList, {list.type_name()}), q.list.span));
  }
  Row scope = row;
  RuntimeValue& slot = scope[q.variable.name];
  // Set when a predicate gives something other than a boolean. ALL, ANY and NONE then cannot give
  // the answer that needs the whole list, but a deciding element met later still settles them: ANY
  // over false, null, true is true, and over false, null it is null.
  bool undetermined = false;
  size_t trues = 0;
  for (auto& elem : list.as_list()) {
    TRY(check_eval_interrupt(e.span));
    // Moving is fine here, since the list belongs to this call and the element is not read from it
    // again.
    slot = std::move(elem);
    TRY_ASSIGN(RuntimeValue r, eval(q.predicate, scope));
    if (!r.is(RuntimeKind::Bool)) {
      undetermined = true;
      continue;
    }
    const bool t = r.as_bool();
    switch (q.kind) {
      case QuantifierKind::All:
        if (!t) return RuntimeValue::boolean(false);
        break;
      case QuantifierKind::Any:
        if (t) return RuntimeValue::boolean(true);
        break;
      case QuantifierKind::None:
        if (t) return RuntimeValue::boolean(false);
        break;
      case QuantifierKind::Single:
        // The second match settles it, so the rest of the list is not evaluated.
        if (t && ++trues == 2) return RuntimeValue::boolean(false);
        break;
    }
  }
  // No element decided the result early. For an empty list this gives true for ALL and NONE, and
  // false for ANY and SINGLE.
  switch (q.kind) {
    case QuantifierKind::All:
    case QuantifierKind::None:
      return undetermined ? RuntimeValue::null() : RuntimeValue::boolean(true);
    case QuantifierKind::Any:
      return undetermined ? RuntimeValue::null() : RuntimeValue::boolean(false);
    case QuantifierKind::Single:
      return RuntimeValue::boolean(trues == 1);
  }
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> Evaluator::eval_reduce(const Expr& e, const Row& row) {
  const auto& r = *e.as<Box<ReduceExpr>>();
  TRY_ASSIGN(RuntimeValue list, eval(r.list, row));
  if (list.is_null()) return RuntimeValue::null();
  if (!list.is(RuntimeKind::List)) {
    return std::unexpected(eval_error(fill(kEvalReduceNotList, {list.type_name()}), r.list.span));
  }
  // The initial value is evaluated against the outer row, so it cannot see the accumulator or the
  // element variable. For an empty list it is the result as it stands.
  TRY_ASSIGN(RuntimeValue acc, eval(r.init, row));
  Row scope = row;
  // The accumulator is held across the steps: it counts against the
  // budget at its latest size.
  QueryMemoryCharge held;
  for (auto& elem : list.as_list()) {
    TRY(check_eval_interrupt(e.span));
    // acc is moved from here until the body's result is assigned to it below; in between, the
    // running value lives only in scope.
    scope.insert_or_assign(r.accumulator.name, std::move(acc));
    scope.insert_or_assign(r.variable.name, std::move(elem));  // the element wins a shared name
    TRY_ASSIGN(acc, eval(r.body, scope));
    // The previous size is given back before the new one is tested, or both would count.
    // Accumulators of 100 and then 150 bytes hold 100, then 150, and not 250.
    held.release();
    const uint64_t bytes = approximate_value_bytes(acc);
    if (auto over = check_value_fits(bytes))
      return std::unexpected(eval_error(std::move(*over), e.span));
    held.add(bytes);
  }
  return acc;
}

}  // namespace

// The list or map about to take the item adds one level of its own, so the item may use at most
// kMaxValueNesting - 1 levels for the whole to stay within the limit.
EvalResult<void> check_item_nesting(const RuntimeValue& item, Span span) {
  if (value_nesting_exceeds(item, kMaxValueNesting - 1)) {
    return std::unexpected(
        eval_error(fill(kEvalValueTooDeep, {dec(uint64_t{kMaxValueNesting})}), span));
  }
  return {};
}

// Called once per element by the loops over lists, so that a long list cannot keep a cancelled or
// timed-out query running. Both cases share one message, and callers tell them apart by the
// error's kind.
EvalResult<void> check_eval_interrupt(Span span) {
  switch (query_stop_reason()) {
    case QueryStop::Cancelled: {
      EvalError e = eval_error(std::string(kEvalInterrupted), span);
      e.kind = EvalErrorKind::Cancelled;
      return std::unexpected(std::move(e));
    }
    case QueryStop::Timeout: {
      EvalError e = eval_error(std::string(kEvalInterrupted), span);
      e.kind = EvalErrorKind::Timeout;
      return std::unexpected(std::move(e));
    }
    case QueryStop::None:
      break;
  }
  return {};
}

// Builds an error of kind Plain; check_eval_interrupt overwrites the kind afterwards for its two
// cases.
EvalError eval_error(std::string message, Span span) {
  return EvalError{std::move(message), span.start, span.end, EvalErrorKind::Plain};
}

// Joins the parts of a qualified name with dots and lowers it, so that Foo.Bar and foo.BAR both
// give foo.bar. Only the letters A to Z change; bytes of non-ASCII characters stay as they are,
// whatever the locale.
std::string lowered_function_name(const FunctionCall& call) {
  std::string name;
  for (size_t i = 0; i < call.name.size(); ++i) {
    if (i) name += '.';
    name += call.name[i].name;
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// A new Evaluator per call means that the depth starts at 0 each time, while the stack test still
// covers whatever the thread has already used.
EvalResult<RuntimeValue> evaluate(const Expr& expr, const Row& row, const Params& params) {
  Evaluator ev(params);
  EvaluationMemoryScope memory;
  try {
    return ev.eval(expr, row);
  } catch (const std::bad_alloc&) {
    // A value too large for memory fails the query, not the host process.
    return std::unexpected(eval_error(std::string(kEvalOutOfMemory), expr.span));
  } catch (const std::length_error&) {
    return std::unexpected(eval_error(std::string(kEvalOutOfMemory), expr.span));
  }
}

}  // namespace tavrin
