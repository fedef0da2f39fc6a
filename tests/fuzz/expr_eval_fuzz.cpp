// Fuzz target for expression evaluation: every RETURN item of an accepted
// query is evaluated against a small row and parameters. Evaluation must end
// in a value or in one error whose span lies inside the text, never in a
// crash, a hang or a runaway allocation; a value must encode, print and equal
// itself structurally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/exec/expr.h"
#include "query/exec/value_key.h"
#include "query/parser/parser.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_query(text);
  if (!parsed) return 0;
  NodeValue n;
  n.labels = {"A"};
  n.properties.insert_or_assign("x", RuntimeValue::integer(1));
  n.properties.insert_or_assign("s", RuntimeValue::string("ab"));
  Row row{{"n", RuntimeValue::node(std::move(n))},
          {"l", RuntimeValue::list({RuntimeValue::integer(2)})}};
  Params params{{"p", RuntimeValue::floating(0.5)}};
  for (const auto& clause : parsed->clauses) {
    if (!clause.is<ReturnClause>()) continue;
    for (const auto& item : clause.as<ReturnClause>().projection.items) {
      auto v = evaluate(item.expression, row, params);
      if (!v) {
        const EvalError& e = v.error();
        if (e.span_start > e.span_end || e.span_end > size || e.message.empty()) std::abort();
        continue;
      }
      std::string key;
      encode_value_key(key, *v);
      (void)v->debug_string();
      if (!(v->structural_eq(*v)) && key.find('F') == std::string::npos &&
          key.find('V') == std::string::npos && key.find('W') == std::string::npos &&
          key.find('P') == std::string::npos) {
        std::abort();  // only NaN floats are unequal to themselves
      }
    }
  }
  return 0;
}
