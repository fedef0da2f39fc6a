// Shared tables of the parser tests: accepted queries with their printed
// form, and rejected queries with their one diagnostic. The round-trip test
// runs over every accepted query of every table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/parser/diagnostic.h"

namespace tavrin::parser_tables {

// A query and the statement printer's text for it.
struct Accepted {
  const char* query;
  const char* printed;
};

// A query and its one diagnostic. The span is the `nth` occurrence of `at`
// in the query; `at` null means the empty span at the end of the text, and
// the empty text the empty span at offset 0.
struct Rejected {
  const char* query;
  DiagnosticKind kind;
  const char* at;
  std::string message;
  const char* hint = nullptr;
  int nth = 0;
};

// Expression text (written after RETURN) and its canonical column name.
struct Canonical {
  const char* expression;
  const char* text;
};

const std::vector<Accepted>& statement_cases();
const std::vector<Accepted>& schema_cases();
const std::vector<Canonical>& expression_cases();
const std::vector<Rejected>& rejected_cases();
const std::vector<Rejected>& rejected_schema_cases();

// The span a Rejected case names, resolved against its query.
Span expected_span(const Rejected& c);

}  // namespace tavrin::parser_tables
