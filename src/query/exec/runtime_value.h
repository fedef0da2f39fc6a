// RuntimeValue: every value a query computes, binds, compares, groups or
// returns; Row, the bindings one operator hands to the next; Params, the
// query parameters.
//
// Copies have value semantics. Node and relationship records are immutable
// once built and shared between copies (a row copy costs one reference count,
// not a copy of the property map); everything else is copied deeply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace tavrin {

struct NodeView;
class RuntimeValue;

// A map from string key to value: keys unique, iterated in ascending
// byte-wise order. Held as one sorted array, so copying a row or a property
// map is one allocation, not one per entry, and lookups stay in one block of
// memory. Insertion is linear in the size, which stays small (bindings of a
// row, properties of an element). Any reference or iterator is invalidated
// by an insertion.
class RuntimeMap {
 public:
  using value_type = std::pair<std::string, RuntimeValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  RuntimeMap() = default;
  // Later entries win over earlier ones with the same key.
  RuntimeMap(std::initializer_list<value_type> entries);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Precondition-free: throws std::out_of_range for a missing key, as std::map.
  RuntimeValue& at(std::string_view key);
  const RuntimeValue& at(std::string_view key) const;
  // The value under `key`, inserted as Null when missing.
  RuntimeValue& operator[](std::string_view key);
  // Sets the value of `key`, adding the key when missing; true when added.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, RuntimeValue value);
  // Adds `key` only when missing; true when added.
  std::pair<iterator, bool> emplace(std::string_view key, RuntimeValue value);

  // A copy of `base` with every entry of `over` inserted (over wins on a
  // shared key), built in one pass and one allocation.
  static RuntimeMap merged(const RuntimeMap& base, const RuntimeMap& over);
  // A copy of `base` with `key` bound to `value`, in one allocation.
  static RuntimeMap with(const RuntimeMap& base, std::string_view key, RuntimeValue value);

 private:
  iterator lower_bound(std::string_view key);

  std::vector<value_type> entries_;
};
// A row of bindings: binding name -> value, iterated in ascending name order.
using Row = RuntimeMap;
// Query parameters: name (without "$") -> value; read-only during execution.
using Params = RuntimeMap;
using Rows = std::vector<Row>;

// Kinds in declaration order; the numbers are the variant indexes.
enum class RuntimeKind : uint8_t {
  Null = 0,
  Bool,
  Integer,
  Float,
  String,
  List,
  Map,
  Node,
  Rel,
  Date,
  DateTime,
  Bytes,
  Vector,
  Vector8,
  Path,
};

struct NodeValue {
  NodeId id;
  std::vector<std::string> labels;  // ascending byte-wise, no duplicates
  RuntimeMap properties;

  // id and labels as they are (labels sorted and deduplicated), every
  // property converted with RuntimeValue::from_property.
  static NodeValue from_view(const NodeView& view);
  // The same with only the properties under `keep` (sorted, distinct).
  static NodeValue from_view(const NodeView& view, std::span<const std::string> keep);
};

struct RelValue {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  RuntimeMap properties;
};

struct Vector8Value {
  std::vector<int8_t> codes;
  float scale = 0;
};

class RuntimeValue {
 public:
  using List = std::vector<RuntimeValue>;
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, List, RuntimeMap,
                   std::shared_ptr<const NodeValue>, std::shared_ptr<const RelValue>, int32_t,
                   int64_t, std::vector<uint8_t>, std::vector<float>, Vector8Value, List>;

  RuntimeValue() = default;  // Null

  static RuntimeValue null() { return {}; }
  static RuntimeValue boolean(bool v) { return RuntimeValue(std::in_place_index<1>, v); }
  static RuntimeValue integer(int64_t v) { return RuntimeValue(std::in_place_index<2>, v); }
  static RuntimeValue floating(double v) { return RuntimeValue(std::in_place_index<3>, v); }
  static RuntimeValue string(std::string v) {
    return RuntimeValue(std::in_place_index<4>, std::move(v));
  }
  static RuntimeValue list(List v) { return RuntimeValue(std::in_place_index<5>, std::move(v)); }
  static RuntimeValue map(RuntimeMap v) {
    return RuntimeValue(std::in_place_index<6>, std::move(v));
  }
  static RuntimeValue node(NodeValue v) {
    return RuntimeValue(std::in_place_index<7>, std::make_shared<const NodeValue>(std::move(v)));
  }
  static RuntimeValue node(std::shared_ptr<const NodeValue> v) {
    return RuntimeValue(std::in_place_index<7>, std::move(v));
  }
  static RuntimeValue rel(RelValue v) {
    return RuntimeValue(std::in_place_index<8>, std::make_shared<const RelValue>(std::move(v)));
  }
  static RuntimeValue date(int32_t days) { return RuntimeValue(std::in_place_index<9>, days); }
  static RuntimeValue date_time(int64_t micros) {
    return RuntimeValue(std::in_place_index<10>, micros);
  }
  static RuntimeValue bytes(std::vector<uint8_t> v) {
    return RuntimeValue(std::in_place_index<11>, std::move(v));
  }
  static RuntimeValue vector(std::vector<float> v) {
    return RuntimeValue(std::in_place_index<12>, std::move(v));
  }
  static RuntimeValue vector8(Vector8Value v) {
    return RuntimeValue(std::in_place_index<13>, std::move(v));
  }
  static RuntimeValue path(List v) { return RuntimeValue(std::in_place_index<14>, std::move(v)); }

  // Converts a stored property value by kind, consuming it. Never fails.
  static RuntimeValue from_property(Value v);

  RuntimeKind kind() const { return static_cast<RuntimeKind>(storage_.index()); }
  bool is_null() const { return storage_.index() == 0; }
  bool is(RuntimeKind k) const { return kind() == k; }

  // Payload accessors. Precondition: kind() matches.
  bool as_bool() const { return std::get<1>(storage_); }
  int64_t as_integer() const { return std::get<2>(storage_); }
  double as_float() const { return std::get<3>(storage_); }
  const std::string& as_string() const { return std::get<4>(storage_); }
  std::string& as_string() { return std::get<4>(storage_); }
  const List& as_list() const { return std::get<5>(storage_); }
  List& as_list() { return std::get<5>(storage_); }
  const RuntimeMap& as_map() const { return std::get<6>(storage_); }
  RuntimeMap& as_map() { return std::get<6>(storage_); }
  const NodeValue& as_node() const { return *std::get<7>(storage_); }
  const std::shared_ptr<const NodeValue>& node_ptr() const { return std::get<7>(storage_); }
  const RelValue& as_rel() const { return *std::get<8>(storage_); }
  int32_t as_date() const { return std::get<9>(storage_); }
  int64_t as_date_time() const { return std::get<10>(storage_); }
  const std::vector<uint8_t>& as_bytes() const { return std::get<11>(storage_); }
  const std::vector<float>& as_vector() const { return std::get<12>(storage_); }
  const Vector8Value& as_vector8() const { return std::get<13>(storage_); }
  const List& as_path() const { return std::get<14>(storage_); }

  // The Cypher type name of the kind ("INTEGER", "RELATIONSHIP", ...).
  std::string_view type_name() const;

  // Same kind and equal payload, kind-exact (an Integer never equals a Float).
  bool structural_eq(const RuntimeValue& other) const;

  // Structural debug text: Integer(42), String("a"), List([Integer(1)]), ...
  std::string debug_string() const;
  void append_debug(std::string& out) const;

 private:
  template <size_t I, class... A>
  explicit RuntimeValue(std::in_place_index_t<I> i, A&&... a)
      : storage_(i, std::forward<A>(a)...) {}

  Storage storage_;
};

inline constexpr std::string_view kRuntimeTypeNames[] = {
    "NULL",         "BOOLEAN", "INTEGER",  "FLOAT", "STRING", "LIST",   "MAP",  "NODE",
    "RELATIONSHIP", "DATE",    "DATETIME", "BYTES", "VECTOR", "VECTOR", "PATH",
};

inline std::string_view RuntimeValue::type_name() const {
  return kRuntimeTypeNames[storage_.index()];
}

// The relationship record of an edge read: type, ends, properties and the
// LSN of the winning write.
struct EdgeView {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  ValueMap properties;
  uint64_t lsn = 0;
};

// Builds the relationship payload of an edge read; the LSN is dropped.
RelValue rel_value_from_edge(const EdgeView& edge);

inline size_t RuntimeMap::size() const { return entries_.size(); }
inline bool RuntimeMap::empty() const { return entries_.empty(); }
inline void RuntimeMap::reserve(size_t n) { entries_.reserve(n); }
inline bool RuntimeMap::contains(std::string_view key) const { return find(key) != end(); }
inline RuntimeMap::iterator RuntimeMap::lower_bound(std::string_view key) {
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
}
inline RuntimeMap::iterator RuntimeMap::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}
inline RuntimeMap::const_iterator RuntimeMap::find(std::string_view key) const {
  return const_cast<RuntimeMap*>(this)->find(key);
}
inline RuntimeValue& RuntimeMap::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("RuntimeMap::at");
  return it->second;
}
inline const RuntimeValue& RuntimeMap::at(std::string_view key) const {
  return const_cast<RuntimeMap*>(this)->at(key);
}
inline RuntimeValue& RuntimeMap::operator[](std::string_view key) {
  return emplace(key, RuntimeValue()).first->second;
}
inline std::pair<RuntimeMap::iterator, bool> RuntimeMap::insert_or_assign(std::string_view key,
                                                                          RuntimeValue value) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {entries_.insert(it, value_type(std::string(key), std::move(value))), true};
}
inline std::pair<RuntimeMap::iterator, bool> RuntimeMap::emplace(std::string_view key,
                                                                 RuntimeValue value) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) return {it, false};
  return {entries_.insert(it, value_type(std::string(key), std::move(value))), true};
}
inline RuntimeMap RuntimeMap::merged(const RuntimeMap& base, const RuntimeMap& over) {
  RuntimeMap out;
  out.entries_.reserve(base.entries_.size() + over.entries_.size());
  auto a = base.entries_.begin(), ae = base.entries_.end();
  auto b = over.entries_.begin(), be = over.entries_.end();
  while (a != ae || b != be) {
    if (b == be || (a != ae && a->first < b->first)) {
      out.entries_.push_back(*a++);
    } else {
      if (a != ae && a->first == b->first) ++a;
      out.entries_.push_back(*b++);
    }
  }
  return out;
}

inline RuntimeMap RuntimeMap::with(const RuntimeMap& base, std::string_view key,
                                   RuntimeValue value) {
  RuntimeMap out;
  out.entries_.reserve(base.entries_.size() + 1);
  bool placed = false;
  for (const auto& e : base.entries_) {
    if (!placed && std::string_view(e.first) >= key) {
      out.entries_.emplace_back(std::string(key), std::move(value));
      placed = true;
      if (e.first == key) continue;
    }
    out.entries_.push_back(e);
  }
  if (!placed) out.entries_.emplace_back(std::string(key), std::move(value));
  return out;
}

inline RuntimeMap::RuntimeMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

}  // namespace tavrin

namespace tavrin {

// The deepest nesting of lists, maps and paths a query may build. Deeper
// values would make the recursive walks over values (equality, key
// encoding, copies, destruction) overflow the stack; the constructors of the
// evaluator refuse them.
inline constexpr uint32_t kMaxValueNesting = 1000;

// True when `v` holds lists, maps or paths nested more than `limit` levels
// (a scalar is level 0, [1] level 1). Stops walking once past the limit.
bool value_nesting_exceeds(const RuntimeValue& v, uint32_t limit);

// The stored form of a query value, for lookups by property value: the
// inverse of RuntimeValue::from_property. nullopt for kinds no stored
// property can hold (Node, Rel, Path, and lists or maps containing them).
std::optional<Value> to_property_value(const RuntimeValue& v);

}  // namespace tavrin
