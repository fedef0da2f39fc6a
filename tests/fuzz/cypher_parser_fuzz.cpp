// Fuzz target for the Cypher lexer and parser. Any input must end in a tree or
// in one diagnostic whose span lies inside the text; an accepted tree must
// copy equal, print, and print the same again after parsing its own text
// (unless that text nests deeper than expressions may).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/parser/ast_printer.h"
#include "query/parser/canonical_text.h"
#include "query/parser/parser.h"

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

  const std::string printed = format_statement(*parsed);
  auto again = parse_query(printed);
  if (!again) {
    if (again.error().kind != DiagnosticKind::RecursionLimit) std::abort();
    return 0;
  }
  if (format_statement(*again) != printed) std::abort();
  return 0;
}
