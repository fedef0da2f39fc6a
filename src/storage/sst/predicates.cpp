/*
 * Decides whether a node's stored properties satisfy a list of conditions. all_predicates_match
 * looks up each property and hands its value, or nullptr, to PropertyPredicate::matches, which
 * settles the null tests itself and sends the rest through compare_value_with_scalar. That
 * function picks a plain, float or byte-wise ordering from the pair of kinds, and a pair it does
 * not list falls through to Incomparable. No state is kept between calls.
 */
#include "storage/sst/predicates.h"

#include <cmath>

namespace tavrin {

namespace {

template <class T>
ScalarOrdering order(const T& a, const T& b) {
  if (a < b) return ScalarOrdering::Less;
  if (b < a) return ScalarOrdering::Greater;
  return ScalarOrdering::Equal;
}

ScalarOrdering order_f64(double a, double b) {
  // NaN must be caught before order(): both of its `<` tests would be false, and it would report
  // Equal.
  if (std::isnan(a) || std::isnan(b)) return ScalarOrdering::Incomparable;
  return order(a, b);
}

template <class A, class B>
ScalarOrdering order_bytes(const A& a, const B& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed; without the casts byte 0xC3 could read as -61 and sort before 'a'
    // (97).
    const auto x = static_cast<uint8_t>(a[i]);
    const auto y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? ScalarOrdering::Less : ScalarOrdering::Greater;
  }
  // The shared bytes are equal, so length decides: "ab" against "abc" is 2 against 3, Less.
  return order(a.size(), b.size());
}

}  // namespace

ScalarOrdering compare_value_with_scalar(const Value& stored, const PredicateScalar& scalar) {
  using K = PredicateScalarKind;
  // Payloads are fetched by index because types such as int32_t occur twice in the variant, where
  // std::get by type does not compile. Each get follows a check of kind(), which is the index
  // itself.
  const auto& s = scalar.value;
  switch (stored.kind()) {
    case ValueKind::Bool:
      if (scalar.kind() == K::Bool) return order(stored.as_bool(), std::get<0>(s));
      break;
    case ValueKind::I64: {
      const int64_t v = stored.as_i64();
      switch (scalar.kind()) {
        case K::Int32:
          return order(v, int64_t{std::get<1>(s)});
        case K::Date32:
          return order(v, int64_t{std::get<8>(s)});
        case K::Int64:
          return order(v, std::get<2>(s));
        case K::TimestampMicros:
          return order(v, std::get<9>(s));
        // Both float cases round integers that a double cannot hold: 9007199254740993 becomes
        // 9007199254740992 and equals a scalar of that value.
        case K::Float32:
          return order_f64(static_cast<double>(v), double{std::get<3>(s)});
        case K::Float64:
          return order_f64(static_cast<double>(v), std::get<4>(s));
        default:
          break;
      }
      break;
    }
    case ValueKind::F64: {
      const double v = stored.as_f64();
      switch (scalar.kind()) {
        case K::Int32:
          return order_f64(v, static_cast<double>(std::get<1>(s)));
        case K::Int64:
          return order_f64(v, static_cast<double>(std::get<2>(s)));
        case K::Float32:
          return order_f64(v, double{std::get<3>(s)});
        case K::Float64:
          return order_f64(v, std::get<4>(s));
        default:
          break;
      }
      break;
    }
    case ValueKind::Str:
      if (scalar.kind() == K::Utf8) return order_bytes(stored.as_str(), std::get<5>(s));
      if (scalar.kind() == K::LargeUtf8) return order_bytes(stored.as_str(), std::get<6>(s));
      break;
    case ValueKind::Bytes:
      if (scalar.kind() == K::Binary) return order_bytes(stored.as_bytes(), std::get<7>(s));
      break;
    case ValueKind::Date:
      if (scalar.kind() == K::Date32) return order(stored.as_date(), std::get<8>(s));
      break;
    case ValueKind::DateTime:
      if (scalar.kind() == K::TimestampMicros) return order(stored.as_date_time(), std::get<9>(s));
      break;
    default:
      break;
  }
  return ScalarOrdering::Incomparable;
}

bool PropertyPredicate::matches(const Value* value) const {
  // A stored null and a missing property are treated alike from here on.
  const bool present = value != nullptr && !value->is_null();
  switch (kind) {
    case PredicateKind::IsNull:
      return !present;
    case PredicateKind::IsNotNull:
      return present;
    default:
      break;
  }
  if (!present) return false;
  if (kind == PredicateKind::In) {
    // Incomparable elements are passed over, and an empty list matches nothing.
    for (const auto& element : list)
      if (compare_value_with_scalar(*value, element) == ScalarOrdering::Equal) return true;
    return false;
  }
  const ScalarOrdering o = compare_value_with_scalar(*value, scalar);
  // Each kind names the orderings it accepts. Writing Ge as "not Less" would let Incomparable
  // through, so NaN >= 1.0 would match.
  switch (kind) {
    case PredicateKind::Eq:
      return o == ScalarOrdering::Equal;
    case PredicateKind::Lt:
      return o == ScalarOrdering::Less;
    case PredicateKind::Le:
      return o == ScalarOrdering::Less || o == ScalarOrdering::Equal;
    case PredicateKind::Gt:
      return o == ScalarOrdering::Greater;
    case PredicateKind::Ge:
      return o == ScalarOrdering::Greater || o == ScalarOrdering::Equal;
    default:
      return false;
  }
}

bool all_predicates_match(const ValueMap* properties,
                          std::span<const PropertyPredicate> predicates) {
  for (const auto& p : predicates) {
    // Stays nullptr for a missing property, which still lets IsNull match.
    const Value* v = nullptr;
    if (properties != nullptr) {
      auto it = properties->find(p.property);
      if (it != properties->end()) v = &it->second;
    }
    if (!p.matches(v)) return false;
  }
  return true;
}

}  // namespace tavrin
