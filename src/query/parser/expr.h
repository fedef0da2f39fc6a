// Expr: the one expression tree of the query front end.
//
// The parser builds it; statements hold it; lowering copies it into plans;
// the executors evaluate it. It is a plain value: every node owns its
// children (no sharing, no parent pointers), copies are deep, and equality is
// structural with spans included. The alternatives of `Expr::kind` follow the
// fixed tag order of ExprTag, which every consumer switches on.
//
// Depth: trees returned by the parser are at most kMaxSyntaxTreeDepth levels
// deep (diagnostic.h), so recursive walks over them are bounded. Destroying an
// Expr never recurses, whatever its depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/span.h"

namespace tavrin {

// An owned heap value with deep copy and deep equality. Null only when moved
// from; a Box in the tree is never null.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  bool operator==(const Box& other) const {
    if (!ptr_ || !other.ptr_) return !ptr_ && !other.ptr_;
    return *ptr_ == *other.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

template <class T>
Box<std::decay_t<T>> box(T&& value) {
  return Box<std::decay_t<T>>(std::forward<T>(value));
}

// A name of the query. `name` is as written (for a backtick-quoted name the
// text between the backticks with doubled backticks undone); names are never
// case-folded.
struct Identifier {
  std::string name;
  Span span;
  bool quoted = false;

  bool operator==(const Identifier&) const = default;
};

// A literal value; alternatives in tag order Integer, Float, String, Bool,
// Null. Parsed literals are never negative (minus is a Unary node).
struct Literal {
  enum class Tag : uint8_t { Integer = 0, Float = 1, String = 2, Bool = 3, Null = 4 };
  std::variant<int64_t, double, std::string, bool, std::monostate> value;

  static Literal integer(int64_t v) { return {decltype(value)(std::in_place_index<0>, v)}; }
  static Literal floating(double v) { return {decltype(value)(std::in_place_index<1>, v)}; }
  static Literal string(std::string v) {
    return {decltype(value)(std::in_place_index<2>, std::move(v))};
  }
  static Literal boolean(bool v) { return {decltype(value)(std::in_place_index<3>, v)}; }
  static Literal null() { return {decltype(value)(std::in_place_index<4>)}; }

  Tag tag() const { return static_cast<Tag>(value.index()); }
  bool operator==(const Literal&) const = default;  // floats by IEEE equality
};

enum class BinaryOp : uint8_t {
  Add = 0,
  Subtract,
  Multiply,
  Divide,
  Modulo,
  Power,
  And,
  Or,
  Xor,
  Equal,
  NotEqual,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
  RegexMatch,
};
inline constexpr std::string_view kBinaryOpTexts[] = {
    "+", "-", "*", "/", "%", "^", "AND", "OR", "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};

enum class StringOp : uint8_t { StartsWith = 0, EndsWith, Contains };
inline constexpr std::string_view kStringOpTexts[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};

enum class UnaryOp : uint8_t { Negate = 0, Not };
inline constexpr std::string_view kUnaryOpTexts[] = {"-", "NOT"};

enum class QuantifierKind : uint8_t { All = 0, Any, None, Single };
inline constexpr std::string_view kQuantifierNames[] = {"all", "any", "none", "single"};

struct Expr;
struct PropertyAccess;
struct SliceExpr;
struct CaseExpr;
struct MapEntry;
struct PatternPart;
struct MatchClause;
struct ListComprehension;
struct PatternComprehension;
struct ListQuantifier;
struct ReduceExpr;

struct Variable {
  Identifier name;
  bool operator==(const Variable&) const = default;
};
struct Parameter {
  std::string name;  // without "$"
  bool operator==(const Parameter&) const = default;
};
struct IndexExpr {
  Box<Expr> base;
  Box<Expr> index;
  bool operator==(const IndexExpr&) const = default;
};
struct UnaryExpr {
  Box<Expr> operand;
  UnaryOp op = UnaryOp::Negate;
  bool operator==(const UnaryExpr&) const = default;
};
struct BinaryExpr {
  Box<Expr> left;
  Box<Expr> right;
  BinaryOp op = BinaryOp::Add;
  bool operator==(const BinaryExpr&) const = default;
};
struct InExpr {
  Box<Expr> element;
  Box<Expr> list;
  bool operator==(const InExpr&) const = default;
};
struct StringMatchExpr {
  Box<Expr> left;
  Box<Expr> right;
  StringOp op = StringOp::StartsWith;
  bool operator==(const StringMatchExpr&) const = default;
};
struct IsNullExpr {
  Box<Expr> operand;
  bool negated = false;  // IS NOT NULL
  bool operator==(const IsNullExpr&) const = default;
};
struct FunctionCall {
  std::vector<Identifier> name;  // the dotted parts, case as written
  Span name_span;                // first part's start to last part's end
  std::vector<Expr> args;
  bool distinct = false;
  bool operator==(const FunctionCall&) const;
};
// exists(pattern) and a bare pattern used as a condition.
struct PatternPredicate {
  Box<PatternPart> pattern;
  bool operator==(const PatternPredicate&) const = default;
};
// EXISTS { MATCH ... }: the body is a Match clause record, `optional` false.
struct ExistsSubquery {
  Box<MatchClause> body;
  bool operator==(const ExistsSubquery&) const = default;
};
struct ListExpr {
  std::vector<Expr> items;
  bool operator==(const ListExpr&) const;
};
struct MapExpr {
  std::vector<MapEntry> entries;  // order of appearance; duplicate keys stay
  bool operator==(const MapExpr&) const;
};
struct StarExpr {
  bool operator==(const StarExpr&) const = default;
};

enum class ExprTag : uint8_t {
  Literal = 0,
  Variable,
  Parameter,
  Property,
  Index,
  Slice,
  Unary,
  Binary,
  In,
  StringMatch,
  IsNull,
  FunctionCall,
  Case,
  PatternPredicate,
  ExistsSubquery,
  List,
  Map,
  ListComprehension,
  PatternComprehension,
  Quantifier,
  Reduce,
  Star,
};

struct Expr {
  // Alternatives in ExprTag order.
  using Kind =
      std::variant<Literal, Variable, Parameter, Box<PropertyAccess>, IndexExpr, Box<SliceExpr>,
                   UnaryExpr, BinaryExpr, InExpr, StringMatchExpr, IsNullExpr, FunctionCall,
                   Box<CaseExpr>, PatternPredicate, ExistsSubquery, ListExpr, MapExpr,
                   Box<ListComprehension>, Box<PatternComprehension>, Box<ListQuantifier>,
                   Box<ReduceExpr>, StarExpr>;
  Kind kind;
  Span span;

  Expr();
  Expr(Kind k, Span s);
  Expr(const Expr& other);
  // The moved-from Expr owns no children; it may only be destroyed or
  // assigned to.
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  // Iterative: frees any depth of tree without recursion.
  ~Expr();

  ExprTag tag() const { return static_cast<ExprTag>(kind.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind);
  }
  template <class T>
  T& as() {
    return std::get<T>(kind);
  }

  // Structural equality, spans included; floats by IEEE equality.
  bool operator==(const Expr& other) const;

  // Appends the canonical text (default column names, EXPLAIN) to `out`.
  void fmt(std::string& out) const;
  std::string to_text() const;
};

// Owned records referenced by the variants above.
struct PropertyAccess {
  Identifier key;
  Expr base;
  Span span;
  bool operator==(const PropertyAccess&) const = default;
};
struct SliceExpr {
  Expr base;
  std::optional<Expr> from;
  std::optional<Expr> to;
  bool operator==(const SliceExpr&) const = default;
};
struct CaseBranch {
  Expr when;
  Expr then;
  Span span;
  bool operator==(const CaseBranch&) const = default;
};
struct CaseExpr {
  std::vector<CaseBranch> branches;  // never empty
  std::optional<Expr> operand;       // present for the simple form CASE x WHEN ...
  std::optional<Expr> otherwise;     // ELSE
  bool operator==(const CaseExpr&) const = default;
};
struct MapEntry {
  Identifier key;
  Expr value;
  bool operator==(const MapEntry&) const = default;
};
struct ListComprehension {
  Identifier variable;
  Expr list;
  std::optional<Expr> predicate;
  std::optional<Expr> projection;
  Span span;
  bool operator==(const ListComprehension&) const = default;
};
struct ListQuantifier {
  Identifier variable;
  Expr list;
  Expr predicate;
  Span span;
  QuantifierKind kind = QuantifierKind::All;
  bool operator==(const ListQuantifier&) const = default;
};
struct ReduceExpr {
  Identifier accumulator;
  Identifier variable;
  Expr init;
  Expr list;
  Expr body;
  Span span;
  bool operator==(const ReduceExpr&) const = default;
};
// PatternComprehension is declared with the patterns (pattern.h).

inline bool FunctionCall::operator==(const FunctionCall& o) const {
  return name == o.name && name_span == o.name_span && args == o.args && distinct == o.distinct;
}
inline bool ListExpr::operator==(const ListExpr& o) const { return items == o.items; }
inline bool MapExpr::operator==(const MapExpr& o) const { return entries == o.entries; }

// Builders used by the parser and by later stages that make new nodes. Spans
// follow the parser's rules: operators span their operands.
Expr make_literal(Literal value, Span span);
Expr make_variable(Identifier name);
Expr make_binary(BinaryOp op, Expr left, Expr right);
Expr make_unary(UnaryOp op, Expr operand, Span op_span);

}  // namespace tavrin
