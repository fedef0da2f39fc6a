// Canonical text of expressions and patterns: default result column names
// (RETURN a + 1 names its column "(a + 1)"), EXPLAIN lines and messages that
// quote an expression. Fully parenthesised, keywords upper case, spans
// ignored; printing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"

namespace tavrin {

enum class TextStyle : uint8_t {
  // The canonical text, exactly as column names need it.
  Canonical,
  // Text that parses back to the same tree (spans aside): operators are
  // parenthesised only where the grammar's binding powers need it, label
  // tests are written back as e:A:B, quoted function-name parts stay quoted,
  // infinity is written 1e999 and shortestPath wrappers are kept. Used by the
  // statement printer.
  Reparseable,
};

// Appends text for one tree node to `out`.
class ExprWriter {
 public:
  explicit ExprWriter(std::string& out, TextStyle style = TextStyle::Canonical)
      : out_(out), style_(style) {}

  void expr(const Expr& e);
  void identifier(const Identifier& id);
  void literal(const Literal& lit);
  void node_pattern(const NodePattern& node);
  void rel_pattern(const RelPattern& rel);
  void pattern_part(const PatternPart& part);
  void path_pattern(const PathPattern& path);
  void match_body(const MatchClause& match);

 private:
  void properties(const PatternProperties& props);
  void var_length(const VarLength& len);
  void map_entries(const std::vector<MapEntry>& entries);
  void function_name(const std::vector<Identifier>& parts);
  // Reparseable style: `e` wrapped in parentheses when `parens`.
  void operand(const Expr& e, bool parens);
  // Reparseable style: writes `e` as e:A:B when it is what a label test
  // became; false (nothing written) otherwise.
  bool label_test(const Expr& e);
  void binary(const Expr& left, std::string_view op, const Expr& right, int level,
              bool right_assoc);
  bool reparseable() const { return style_ == TextStyle::Reparseable; }

  std::string& out_;
  TextStyle style_;
};

// The canonical text of a float: integral finite values as their exact
// integral digits followed by ".0", others as the shortest positional decimal
// that reads back to the same value; "NaN", "inf", "-inf".
void format_float(double v, std::string& out);

// Whether `name` reads back as one unquoted identifier (not a keyword).
bool is_plain_name(std::string_view name);

// A name as the query would write it: unchanged, or between backticks (inner
// backticks doubled) when `quoted`.
void format_identifier(const Identifier& id, std::string& out);

// The text of an expression in the canonical style.
std::string canonical_text(const Expr& e);

// Result column names of a statement branch: one per RETURN item (alias, else
// the canonical text), or one per YIELD item of a final CALL (alias, else the
// yielded name). Nothing when the last clause returns no rows by name.
std::optional<std::vector<std::string>> projection_column_names(const std::vector<Clause>& clauses);

}  // namespace tavrin
