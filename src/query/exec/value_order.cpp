/*
 * Compares two runtime values by switching on the kind of `b` and then checking that the kind of
 * `a` fits it. compare_values answers with an order or with nothing when the pair has none, while
 * values_equal answers a plain bool and covers more kinds, such as nodes, lists and bytes. Mixed
 * Integer and Float pairs are compared as doubles in either function.
 */
#include "query/exec/value_order.h"

#include <cmath>
#include <string_view>

namespace tavrin {

namespace {

template <class T>
Ordering cmp(T a, T b) {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

std::optional<Ordering> cmp_double(double a, double b) {
  // A NaN fails both `<` tests in cmp and would come out as Equal, so it has to be caught first.
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  return cmp(a, b);
}

}  // namespace

std::optional<Ordering> compare_values(const RuntimeValue& a, const RuntimeValue& b) {
  // A null `b` needs no test of its own: it falls to the default case.
  if (a.is_null()) return std::nullopt;
  const RuntimeKind ka = a.kind();
  switch (b.kind()) {
    case RuntimeKind::Bool:
      if (ka == RuntimeKind::Bool) return cmp(a.as_bool(), b.as_bool());
      return std::nullopt;
    case RuntimeKind::Integer:
      // Two integers compare exactly. Against a Float the integer is rounded to a double first, so
      // 9007199254740993 is Equal to 9007199254740992.0.
      if (ka == RuntimeKind::Integer) return cmp(a.as_integer(), b.as_integer());
      if (ka == RuntimeKind::Float)
        return cmp_double(a.as_float(), static_cast<double>(b.as_integer()));
      return std::nullopt;
    case RuntimeKind::Float:
      if (ka == RuntimeKind::Integer)
        return cmp_double(static_cast<double>(a.as_integer()), b.as_float());
      if (ka == RuntimeKind::Float) return cmp_double(a.as_float(), b.as_float());
      return std::nullopt;
    case RuntimeKind::String:
      if (ka == RuntimeKind::String) {
        // Compares bytes as unsigned values, without locale rules: "B" comes before "a".
        int c = std::string_view(a.as_string()).compare(b.as_string());
        return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
      }
      return std::nullopt;
    case RuntimeKind::Date:
      if (ka == RuntimeKind::Date) return cmp(a.as_date(), b.as_date());
      return std::nullopt;
    case RuntimeKind::DateTime:
      if (ka == RuntimeKind::DateTime) return cmp(a.as_date_time(), b.as_date_time());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.is_null() || b.is_null()) return false;
  const RuntimeKind ka = a.kind();
  switch (b.kind()) {
    case RuntimeKind::Bool:
    case RuntimeKind::String:
    case RuntimeKind::Bytes:
    case RuntimeKind::Date:
    case RuntimeKind::DateTime:
      return ka == b.kind() && a.structural_eq(b);
    case RuntimeKind::Integer:
      if (ka == RuntimeKind::Integer) return a.as_integer() == b.as_integer();
      if (ka == RuntimeKind::Float) return a.as_float() == static_cast<double>(b.as_integer());
      return false;
    case RuntimeKind::Float:
      // IEEE `==` does the special cases: NaN differs from itself, and -0.0 equals 0.0.
      if (ka == RuntimeKind::Float) return a.as_float() == b.as_float();
      if (ka == RuntimeKind::Integer) return static_cast<double>(a.as_integer()) == b.as_float();
      return false;
    case RuntimeKind::List:
    case RuntimeKind::Map:
      return ka == b.kind() && a.structural_eq(b);
    case RuntimeKind::Node:
      return ka == RuntimeKind::Node && a.as_node().id == b.as_node().id;
    case RuntimeKind::Rel:
      return ka == RuntimeKind::Rel && a.as_rel().edge_type == b.as_rel().edge_type &&
             a.as_rel().src == b.as_rel().src && a.as_rel().dst == b.as_rel().dst;
    default:
      return false;
  }
}

}  // namespace tavrin
