/*
 * Maps a function name to its implementation and runs it on arguments that are already evaluated.
 * The name is looked up by binary search in a sorted table, which gives an enum value. Functions
 * that take one argument and cannot fail come from a table of function pointers; the others go
 * through a switch that hands them the argument list or the span they need for errors. The size
 * checks here are for code that builds lists or texts, to be called before it allocates.
 */
#include "query/exec/functions.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text_format.h"
#include "query/exec/builtins.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"

namespace tavrin {

namespace {

// The order of the enumerators carries no meaning, as lookup goes through kTable. A new function
// needs an enumerator, a table entry and a case in either one_arg_total or evaluate_function_call.
enum class Fn : uint8_t {
  Abs,
  Bm25,
  Ceil,
  Coalesce,
  CosineSimilarity,
  Date,
  Datetime,
  DotProduct,
  ElementId,
  EuclideanDistance,
  Floor,
  Head,
  Id,
  Keys,
  Labels,
  Last,
  Left,
  Length,
  LocalDatetime,
  Ltrim,
  Nodes,
  Properties,
  Range,
  Relationships,
  Replace,
  Reverse,
  Right,
  Round,
  Rtrim,
  Sign,
  Size,
  Split,
  Sqrt,
  Substring,
  Tail,
  Timestamp,
  ToBoolean,
  ToFloat,
  ToInteger,
  ToLower,
  ToString,
  ToUpper,
  Trim,
  Type,
  Vector,
  LabelEq,
  Path,
};

// Sorted by name for binary search.
constexpr std::array<std::pair<std::string_view, Fn>, 47> kTable = {{
    {"__label_eq", Fn::LabelEq},
    {"__path", Fn::Path},
    {"abs", Fn::Abs},
    {"bm25", Fn::Bm25},
    {"ceil", Fn::Ceil},
    {"coalesce", Fn::Coalesce},
    {"cosine_similarity", Fn::CosineSimilarity},
    {"date", Fn::Date},
    {"datetime", Fn::Datetime},
    {"dot_product", Fn::DotProduct},
    {"elementid", Fn::ElementId},
    {"euclidean_distance", Fn::EuclideanDistance},
    {"floor", Fn::Floor},
    {"head", Fn::Head},
    {"id", Fn::Id},
    {"keys", Fn::Keys},
    {"labels", Fn::Labels},
    {"last", Fn::Last},
    {"left", Fn::Left},
    {"length", Fn::Length},
    {"localdatetime", Fn::LocalDatetime},
    {"ltrim", Fn::Ltrim},
    {"nodes", Fn::Nodes},
    {"properties", Fn::Properties},
    {"range", Fn::Range},
    {"relationships", Fn::Relationships},
    {"replace", Fn::Replace},
    {"reverse", Fn::Reverse},
    {"right", Fn::Right},
    {"round", Fn::Round},
    {"rtrim", Fn::Rtrim},
    {"sign", Fn::Sign},
    {"size", Fn::Size},
    {"split", Fn::Split},
    {"sqrt", Fn::Sqrt},
    {"substring", Fn::Substring},
    {"tail", Fn::Tail},
    {"timestamp", Fn::Timestamp},
    {"toboolean", Fn::ToBoolean},
    {"tofloat", Fn::ToFloat},
    {"tointeger", Fn::ToInteger},
    {"tolower", Fn::ToLower},
    {"tostring", Fn::ToString},
    {"toupper", Fn::ToUpper},
    {"trim", Fn::Trim},
    {"type", Fn::Type},
    {"vector", Fn::Vector},
}};

// An entry out of order would make the binary search miss names that exist, so the build fails
// instead. Underscore sorts before the lower-case letters, which is why the two internal names
// come first. Raising the array size without adding an entry fails here too, because the empty
// name left at the end is out of order.
static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// One-argument functions total over every kind.
RuntimeValue (*one_arg_total(Fn f))(const RuntimeValue&) {
  // Functions listed here return a plain value and take no span, so they have no way to report an
  // error. One that can fail belongs in the switch of evaluate_function_call.
  switch (f) {
    case Fn::Abs:
      return fn_abs;
    case Fn::Ceil:
      return fn_ceil;
    case Fn::ElementId:
      return fn_element_id;
    case Fn::Floor:
      return fn_floor;
    case Fn::Head:
      return fn_head;
    case Fn::Id:
      return fn_id;
    case Fn::Keys:
      return fn_keys;
    case Fn::Labels:
      return fn_labels;
    case Fn::Last:
      return fn_last;
    case Fn::Length:
    case Fn::Size:
      return fn_size;
    case Fn::Nodes:
      return fn_nodes;
    case Fn::Properties:
      return fn_properties;
    case Fn::Relationships:
      return fn_relationships;
    case Fn::Reverse:
      return fn_reverse;
    case Fn::Round:
      return fn_round;
    case Fn::Sign:
      return fn_sign;
    case Fn::Sqrt:
      return fn_sqrt;
    case Fn::Tail:
      return fn_tail;
    case Fn::ToBoolean:
      return fn_to_boolean;
    case Fn::ToFloat:
      return fn_to_float;
    case Fn::ToInteger:
      return fn_to_integer;
    case Fn::ToLower:
      return fn_to_lower;
    case Fn::ToUpper:
      return fn_to_upper;
    case Fn::Type:
      return fn_type;
    // A null pointer is the signal to the dispatcher that the function needs its own case.
    default:
      return nullptr;
  }
}

}  // namespace

EvalResult<RuntimeValue> expect_one_argument(std::string_view name, Args& args, Span span) {
  if (args.size() != 1) return std::unexpected(eval_error(fill(kFnExpectsOne, {name}), span));
  // The value is moved out, so args[0] must not be read after this call.
  return std::move(args[0]);
}

// Runs three checks in order: the fixed limit, the query's memory, then a pending interruption.
// Exactly 10,000,000 elements pass the first and one more is refused.
EvalResult<void> check_built_list_length(std::string_view what, uint64_t count, Span span) {
  if (count > kMaxBuiltListLength) {
    return std::unexpected(
        eval_error(fill(kFnListTooLarge, {what, dec(count), dec(kMaxBuiltListLength)}), span));
  }
  // The limit check above must come first: it keeps `count` small enough that this product cannot
  // overflow. The estimate covers the elements themselves, not what they point to.
  if (auto over = check_value_fits(count * sizeof(RuntimeValue)))
    return std::unexpected(eval_error(std::move(*over), span));
  return check_eval_interrupt(span);
}

EvalResult<void> check_built_text_bytes(std::string_view what, uint64_t bytes, Span span) {
  if (bytes > kMaxBuiltTextBytes) {
    return std::unexpected(
        eval_error(fill(kFnTextTooLarge, {what, dec(bytes), dec(kMaxBuiltTextBytes)}), span));
  }
  if (auto over = check_value_fits(bytes))
    return std::unexpected(eval_error(std::move(*over), span));
  return check_eval_interrupt(span);
}

EvalResult<RuntimeValue> evaluate_function_call(std::string_view name, Args args, Span span) {
  // Finds the first entry not less than `name`, which need not be a match: "count" lands on
  // "date".
  auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  // The end test must come first, since a name sorting after "vector" leaves nothing to
  // dereference.
  if (it == kTable.end() || it->first != name) {
    EvalError e = eval_error(fill(kFnUnsupported, {name}), span);
    e.kind = EvalErrorKind::Unsupported;
    return std::unexpected(std::move(e));
  }
  const Fn f = it->second;
  // The argument count is checked here once for all these functions, so they receive exactly one
  // value.
  if (auto total = one_arg_total(f)) {
    TRY_ASSIGN(RuntimeValue v, expect_one_argument(name, args, span));
    return total(v);
  }
  switch (f) {
    case Fn::Trim:
    case Fn::Ltrim:
    case Fn::Rtrim: {
      TRY_ASSIGN(RuntimeValue v, expect_one_argument(name, args, span));
      // The flags say whether to trim the left and the right end: ltrim passes true and false,
      // rtrim false and true, trim true twice.
      return fn_trim(v, f != Fn::Rtrim, f != Fn::Ltrim);
    }
    case Fn::ToString: {
      TRY_ASSIGN(RuntimeValue v, expect_one_argument(name, args, span));
      return fn_to_string(v, span);
    }
    case Fn::Vector: {
      TRY_ASSIGN(RuntimeValue v, expect_one_argument(name, args, span));
      return fn_vector(v, span);
    }
    case Fn::Coalesce:
      // The arguments were all evaluated before the call, so an error in a later one is not
      // avoided by an earlier value. With no arguments the result is null.
      for (auto& a : args) {
        if (!a.is_null()) return std::move(a);
      }
      return RuntimeValue::null();
    case Fn::Path:
      return fn_path(args, span);
    case Fn::LabelEq:
      return fn_label_eq(args, span);
    case Fn::Left:
      return fn_left_right(true, args, span);
    case Fn::Right:
      return fn_left_right(false, args, span);
    case Fn::Substring:
      return fn_substring(args, span);
    case Fn::Replace:
      return fn_replace(args, span);
    case Fn::Split:
      return fn_split(args, span);
    case Fn::Range:
      return fn_range(args, span);
    case Fn::Date:
      return fn_date(args, span);
    case Fn::Datetime:
    case Fn::LocalDatetime:
      // Two names share this body, so the name goes along for the argument error.
      return fn_datetime(name, args, span);
    case Fn::Timestamp:
      return fn_timestamp(args, span);
    case Fn::CosineSimilarity:
    case Fn::DotProduct:
    case Fn::EuclideanDistance:
      return fn_similarity(name, args, span);
    case Fn::Bm25:
      return fn_bm25(args, span);
    // No entry of kTable gets here today. A new enumerator without a case would quietly answer
    // null, so add the case along with it.
    default:
      return RuntimeValue::null();
  }
}

}  // namespace tavrin
