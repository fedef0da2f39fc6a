// Fuzz target for the Cypher lexer, parser and lowering. Any input must end
// in a tree or in one diagnostic whose span lies inside the text; an accepted
// tree must copy equal, print, and print the same again after parsing its own
// text (unless that text nests deeper than expressions may). An accepted tree
// also lowers to a plan within the depth limit that copies equal, renders and
// yields a footprint, or to one lowering error whose span lies inside the
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/parser/ast_printer.h"
#include "query/parser/canonical_text.h"
#include "query/parser/parser.h"
#include "query/plan/explain.h"
#include "query/plan/footprint.h"
#include "query/plan/lower.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_query(text);
  if (!parsed) {
    const Diagnostic& d = parsed.error();
    if (d.span.start > d.span.end || d.span.end > size || d.message.empty()) std::abort();
    return 0;
  }
  Statement copy = *parsed;
  if (!(copy == *parsed)) std::abort();
  (void)projection_column_names(parsed->clauses);
  for (const auto& u : parsed->unions) (void)projection_column_names(u.clauses);

  auto plan = lower_statement(*parsed, true);
  if (plan) {
    if (plan_depth(*plan) > kMaxPlanDepth) std::abort();
    if (plan->construction_depth() != plan_depth(*plan)) std::abort();
    LogicalPlan plan_copy = *plan;
    if (!(plan_copy == *plan)) std::abort();
    for (const auto& line : render_plan(*plan)) {
      if (line.find('\n') != std::string::npos) std::abort();
    }
    (void)collect_plan_footprint(*plan);
  } else {
    const LowerError& e = plan.error();
    if (e.span.start > e.span.end || e.span.end > size || e.message.empty()) std::abort();
  }

  const std::string printed = format_statement(*parsed);
  auto again = parse_query(printed);
  if (!again) {
    if (again.error().kind != DiagnosticKind::RecursionLimit) std::abort();
    return 0;
  }
  if (format_statement(*again) != printed) std::abort();
  return 0;
}
