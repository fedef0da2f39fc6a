/*
 * Turns one row's side of a hash join into a bucket key plus the values behind it, and compares
 * two rows' values pair by pair.
 */
#include "query/exec/join_key.h"

#include "query/exec/expr.h"
#include "query/exec/value_key.h"
#include "query/exec/value_order.h"

namespace tavrin {

QueryResult<std::optional<JoinKeyValues>> evaluate_join_key(const std::vector<ops::JoinKey>& on,
                                                            bool build, const Row& row,
                                                            const Params& params) {
  JoinKeyValues out;
  out.values.reserve(on.size());
  bool matchable = true;
  for (const auto& k : on) {
    auto v = evaluate(build ? k.left : k.right, row, params);
    if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
    // After a value that cannot match, encoding stops but evaluation goes on, so an error in a
    // later key still fails the query.
    if (matchable) matchable = encode_join_key(out.key, *v);
    out.key += '\x1f';
    out.values.push_back(std::move(*v));
  }
  if (!matchable) return std::optional<JoinKeyValues>();
  return std::optional<JoinKeyValues>(std::move(out));
}

bool join_values_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace tavrin
