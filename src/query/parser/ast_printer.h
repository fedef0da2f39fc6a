// The statement printer: a whole Statement as Cypher text in one canonical
// form (keywords upper case, single spaces, label tests as __label_eq calls).
// Parsing the printed text gives back the same tree apart from spans, so
// print → parse → print is stable; tests and debugging output rely on it.
// Operators are parenthesised only where the grammar needs it, so a chain
// prints flat; a tree whose needed parentheses nest deeper than the
// expression nesting limit prints text that the parser rejects with
// RecursionLimit.
#pragma once

#include <string>

#include "query/parser/ast.h"

namespace tavrin {

std::string format_statement(const Statement& statement);
std::string format_clause(const Clause& clause);

}  // namespace tavrin
