// Graph pattern records: (a:Person {name: $n})-[r:KNOWS*1..3]->(b). Used by
// MATCH, CREATE and MERGE (as PathPattern), and inside expressions by pattern
// predicates, EXISTS subqueries and pattern comprehensions (as PatternPart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/expr.h"

namespace tavrin {

// Largest hop bound; as `VarLength::max` it means unbounded.
inline constexpr uint32_t kUnboundedHops = 4294967295u;

// Properties written on a node or relationship: a map literal, a parameter
// ($props) or nothing. Tags in this order.
struct PatternProperties {
  enum class Tag : uint8_t { Map = 0, Parameter = 1, None = 2 };
  Tag tag = Tag::None;
  std::vector<MapEntry> entries;  // Map (possibly empty)
  std::string parameter;          // Parameter: the name without "$"
  Span parameter_span;            // Parameter: the token

  bool operator==(const PatternProperties&) const = default;
};

struct NodePattern {
  PatternProperties properties;
  std::vector<Identifier> labels;  // written order
  std::optional<Identifier> variable;
  Span span;                   // "(" to ")"
  bool labels_any_of = false;  // labels separated by "|"

  bool operator==(const NodePattern&) const = default;
};

// The hop range after "*". A parameter bound stores kUnboundedHops in the
// numeric field and its name in the *_parameter field.
struct VarLength {
  std::optional<std::string> min_parameter;
  std::optional<std::string> max_parameter;
  uint32_t min = 1;
  uint32_t max = kUnboundedHops;

  bool operator==(const VarLength&) const = default;
};

enum class Direction : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

struct RelPattern {
  PatternProperties properties;
  std::vector<Identifier> types;  // alternatives; empty means any type
  std::optional<Identifier> variable;
  std::optional<VarLength> length;  // absent: exactly one hop
  Span span;                        // first dash or arrow to the last
  Direction direction = Direction::Both;

  bool operator==(const RelPattern&) const = default;
};

// One step of a chain: the relationship and the node it leads to.
struct PatternStep {
  RelPattern relationship;
  NodePattern node;

  bool operator==(const PatternStep&) const = default;
};

struct PatternPart {
  NodePattern start;
  std::vector<PatternStep> chain;
  Span span;  // first node's "(" to last node's ")"

  bool operator==(const PatternPart&) const = default;
};

enum class ShortestKind : uint8_t { Shortest = 0, AllShortest = 1, None = 2 };

struct PathPattern {
  PatternPart part;
  std::optional<Identifier> variable;  // p = ...
  Span span;                           // first token of the element to the end of its pattern part
  ShortestKind shortest = ShortestKind::None;

  bool operator==(const PathPattern&) const = default;
};

// [(a)-->(b) WHERE b.x > 1 | b.name]. `variable` exists for a path variable
// but the parser never fills it.
struct PatternComprehension {
  PatternPart pattern;
  std::optional<Identifier> variable;
  Expr projection;
  std::optional<Expr> predicate;
  Span span;

  bool operator==(const PatternComprehension&) const = default;
};

}  // namespace tavrin
