// The lowering scope: the names bound so far in one clause sequence, and the
// generation of internal names that can never clash with a name the query
// writes.
//
// Generated names: "__anon{n}" (anonymous pattern nodes and relationships
// that need a name), "__agg{n}" (aggregate results), "__pc{n}" (pattern
// comprehension results) and " anon{n}" (unnamed elements of a named path).
// A query could spell any of them between backticks, so every generator
// skips the numbers whose name the statement writes anywhere (`written`)
// or that the scope already binds. Hence a name with one of these prefixes
// that the statement does not write is always a generated one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/lower_error.h"
#include "query/plan/variables.h"

namespace tavrin {

inline constexpr std::string_view kAnonPrefix = "__anon";
inline constexpr std::string_view kAggPrefix = "__agg";
inline constexpr std::string_view kComprehensionPrefix = "__pc";
inline constexpr std::string_view kPathElementPrefix = " anon";

// Every name the statement writes that begins with one of the generated
// prefixes: variables, aliases, pattern, path, loop and yield names, in
// every clause, expression and nested body.
VariableSet collect_written_names(const Statement& statement);

// What a name is bound to, where lowering knows it: a name bound to a
// relationship or a path cannot stand for a node in a later pattern.
enum class BindingKind : uint8_t { Node, Relationship, RelationshipList, Path };

std::string_view binding_kind_name(BindingKind kind);

struct LowerScope {
  // Names bound so far, ordered byte-wise. Change it through insert, erase
  // and reset_names only.
  VariableSet names;
  // The kind of each bound name whose kind is known (a subset of names).
  std::map<std::string, BindingKind, std::less<>> kinds;
  // The counter of " anon{n}" path element names; only grows.
  uint64_t path_counter = 0;
  // Names the statement writes (collect_written_names), shared by every
  // scope of one lowering; never null while lowering.
  std::shared_ptr<const VariableSet> written;
  // The output column names, in item order, of the last RETURN or WITH
  // lowered in this scope.
  std::vector<std::string> columns;
  // While a MATCH with several hops is lowered: the hidden binding its
  // Expands carry their bound relationships in (ops::Expand::pattern_rels).
  std::optional<std::string> pattern_rels;

  LowerScope();
  explicit LowerScope(std::shared_ptr<const VariableSet> written_names);

  // True when `name` was not bound before.
  bool insert(const std::string& name) { return names.insert(name).second; }
  void erase(const std::string& name) {
    names.erase(name);
    kinds.erase(name);
    anon_floor_ = 0;
  }
  void reset_names(VariableSet next, std::map<std::string, BindingKind, std::less<>> next_kinds) {
    names = std::move(next);
    kinds = std::move(next_kinds);
    anon_floor_ = 0;
  }
  void set_kind(const std::string& name, BindingKind kind) { kinds[name] = kind; }
  std::optional<BindingKind> kind_of(std::string_view name) const {
    auto it = kinds.find(name);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
  }
  // InvalidPattern when the bound `variable` is known to hold something
  // other than a node, which a node pattern needs.
  Result<void, LowerError> check_node_use(const Identifier& variable) const;
  bool contains(const std::string& name) const { return names.count(name) != 0; }
  bool is_written(const std::string& name) const { return written->count(name) != 0; }
  // Whether `name` has the prefix of a generated name and was generated
  // (the statement does not write it).
  bool is_generated(const std::string& name, std::string_view prefix) const;

  // A fresh scope sharing `written`, holding nothing.
  LowerScope fresh() const { return LowerScope(written); }
  // A fresh scope sharing `written`, holding a copy of the bound names (the
  // path counter restarts at 0).
  LowerScope copy_names() const;

  // "__anon{n}" with the smallest n whose name is neither bound nor written.
  // Not inserted.
  std::string fresh_anonymous_alias() const;
  // "{prefix}{n}" with the smallest n >= `from` whose name is neither bound
  // nor written. Not inserted.
  std::string fresh_name(std::string_view prefix, uint64_t from = 0) const;
  // The next " anon{n}" from the path counter, skipping bound and written
  // names; advances the counter. Not inserted.
  std::string next_path_element_name();

 private:
  // Every "__anon{n}" with n below this is bound or written (names only
  // grow between resets), so the search for a fresh one starts here.
  mutable uint64_t anon_floor_ = 0;
};

// The first variable `e` reads that is not bound in `scope`, as a
// BindingNotFound error. Comprehensions, quantifiers and reduce contribute
// their list (and reduce its initial value) only; pattern forms nothing.
Result<void, LowerError> check_expr_bindings(const Expr& e, const LowerScope& scope);

// BindingNotFound for `name` at `span`.
LowerError binding_not_found(const std::string& name, Span span);
// DoubleBinding for `name` at `span`.
LowerError already_bound(const std::string& name, Span span);

}  // namespace tavrin
