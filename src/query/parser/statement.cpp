/*
 * Finds the source range of whichever alternative a clause, SET item or REMOVE item holds, and
 * classifies clauses by tag.
 */
#include "query/parser/statement.h"

namespace tavrin {

Span SetItem::span() const {
  return std::visit([](const auto& i) { return i.span; }, item);
}

Span RemoveItem::span() const {
  return std::visit([](const auto& i) { return i.span; }, item);
}

Span Clause::span() const {
  return std::visit(
      [](const auto& c) -> Span {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
          return c.projection.span;
        } else if constexpr (std::is_same_v<T, WhereClause>) {
          return c.condition.span;
        } else {
          return c.span;
        }
      },
      kind);
}

// Depends on the schema tags staying contiguous in ClauseTag: a tag inserted between
// CreateVectorIndex and Show is counted as a schema command.
bool Clause::is_schema_command() const {
  auto t = static_cast<uint8_t>(tag());
  return t >= static_cast<uint8_t>(ClauseTag::CreateVectorIndex) &&
         t <= static_cast<uint8_t>(ClauseTag::Show);
}

}  // namespace tavrin
