/*
 * Moves values between their stored form and the form a query computes with, and compares and
 * prints the latter. from_property and to_property_value are recursive walks in opposite
 * directions, and the builders of node and relationship records pass their properties through the
 * first. structural_eq and append_debug switch on the kind and hand lists and maps to small
 * helpers, which call back into the same method for the elements. These walks take no depth limit,
 * so a deep value costs stack in proportion to its nesting; value_nesting_exceeds is the bounded
 * test for that.
 */
#include "query/exec/runtime_value.h"

#include <algorithm>
#include <charconv>

#include "core/debug_text.h"
#include "core/text_format.h"
#include "storage/node_view.h"

namespace tavrin {

namespace {

// Takes the map by value so that the elements can be moved out of it. The keys are copied, because
// RuntimeMap accepts them as string_view. Its sorted insertion makes the result independent of the
// order in which ValueMap iterates.
RuntimeMap convert_map(ValueMap m) {
  RuntimeMap out;
  for (auto& [k, v] : m) out.insert_or_assign(k, RuntimeValue::from_property(std::move(v)));
  return out;
}

// Walks both maps in lockstep, which works because RuntimeMap keeps its keys unique and ascending:
// equal maps have equal keys at equal positions. The size test comes first because the loop checks
// only ia against its end.
bool maps_structural_eq(const RuntimeMap& a, const RuntimeMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second.structural_eq(ib->second)) return false;
  }
  return true;
}

// Order matters: [1, 2] and [2, 1] differ. Also used for paths, which have the same payload type.
bool lists_structural_eq(const RuntimeValue::List& a, const RuntimeValue::List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].structural_eq(b[i])) return false;
  }
  return true;
}

template <class F>
void append_float_debug(std::string& out, F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, r.ptr - buf);
  // Both signs of NaN get one spelling, so the text does not depend on the sign bit.
  if (text == "nan" || text == "-nan") {
    out += "NaN";
    return;
  }
  out += text;
  // Keeps whole numbers recognisable as floats: "1" becomes "1.0" and "-0" becomes "-0.0". Text
  // with a point, an exponent or the letters of "inf" stays as it is.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

void append_map_debug(std::string& out, const RuntimeMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": ";
    v.append_debug(out);
  }
  out += '}';
}

// Writes only the brackets and separators. The callback has to append its item to the same string,
// or the items end up outside the brackets.
template <class T, class F>
void append_seq(std::string& out, const std::vector<T>& items, F each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    each(items[i]);
  }
  out += ']';
}

}  // namespace

// Strings, list elements and maps are moved out of v, which is this function's own copy, so the
// caller decides by moving or copying whether its value survives. Lists and maps recurse.
RuntimeValue RuntimeValue::from_property(Value v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return null();
    case ValueKind::Bool:
      return boolean(v.as_bool());
    case ValueKind::I64:
      return integer(v.as_i64());
    case ValueKind::F64:
      return floating(v.as_f64());
    case ValueKind::Str:
      return string(std::move(v.as_str()));
    case ValueKind::Bytes:
      return bytes(v.as_bytes());
    case ValueKind::Vec:
      return vector(v.as_vec());
    case ValueKind::VecI8:
      return vector8(Vector8Value{v.as_vec_i8().codes, v.as_vec_i8().scale});
    case ValueKind::Date:
      return date(v.as_date());
    case ValueKind::DateTime:
      return date_time(v.as_date_time());
    case ValueKind::List: {
      List out;
      out.reserve(v.as_list().size());
      for (auto& e : v.as_list()) out.push_back(from_property(std::move(e)));
      return list(std::move(out));
    }
    case ValueKind::Map:
      return map(convert_map(std::move(v.as_map())));
  }
  // Reached only when kind() matches no case above; the result is then Null rather than an error.
  return null();
}

NodeValue NodeValue::from_view(const NodeView& view) {
  NodeValue n;
  n.id = view.id;
  n.labels = view.labels;
  // std::unique removes only adjacent duplicates, so the sort has to come first: [B, A, B] becomes
  // [A, B, B], then [A, B]. structural_eq compares labels position by position and relies on this
  // form.
  std::sort(n.labels.begin(), n.labels.end());
  n.labels.erase(std::unique(n.labels.begin(), n.labels.end()), n.labels.end());
  for (const auto& [k, v] : view.properties)
    n.properties.emplace(k, RuntimeValue::from_property(v));
  return n;
}

// Looks up the wanted keys instead of scanning the properties. A key the node lacks is left out,
// not stored as Null. With keep in ascending order, each new entry lands at the end of the sorted
// array and shifts nothing.
NodeValue NodeValue::from_view(const NodeView& view, std::span<const std::string> keep) {
  NodeValue n;
  n.id = view.id;
  n.labels = view.labels;
  std::sort(n.labels.begin(), n.labels.end());
  n.labels.erase(std::unique(n.labels.begin(), n.labels.end()), n.labels.end());
  n.properties.reserve(keep.size());
  for (const auto& k : keep) {
    auto it = view.properties.find(k);
    if (it != view.properties.end())
      n.properties.emplace(k, RuntimeValue::from_property(it->second));
  }
  return n;
}

// The edge is read through a const reference, so its strings and properties are copied and the
// caller's EdgeView stays usable.
RelValue rel_value_from_edge(const EdgeView& edge) {
  RelValue r;
  r.edge_type = edge.edge_type;
  r.src = edge.src;
  r.dst = edge.dst;
  for (const auto& [k, v] : edge.properties)
    r.properties.emplace(k, RuntimeValue::from_property(v));
  return r;
}

bool RuntimeValue::structural_eq(const RuntimeValue& o) const {
  // Makes the accessors on o valid below, since std::get throws when the variant holds another
  // alternative.
  if (storage_.index() != o.storage_.index()) return false;
  switch (kind()) {
    case RuntimeKind::Null:
      return true;
    case RuntimeKind::Bool:
      return as_bool() == o.as_bool();
    case RuntimeKind::Integer:
      return as_integer() == o.as_integer();
    case RuntimeKind::Float:
      // Plain floating-point equality: NaN differs from itself, so a list holding NaN is not equal
      // to its own copy, while 0.0 equals -0.0. Vector elements follow the same rule.
      return as_float() == o.as_float();
    case RuntimeKind::String:
      return as_string() == o.as_string();
    case RuntimeKind::List:
      return lists_structural_eq(as_list(), o.as_list());
    case RuntimeKind::Path:
      return lists_structural_eq(as_path(), o.as_path());
    case RuntimeKind::Map:
      return maps_structural_eq(as_map(), o.as_map());
    // Compares the contents, not the shared pointers, so two separately built records of a node
    // are equal when id, labels and properties agree.
    case RuntimeKind::Node: {
      const auto& a = as_node();
      const auto& b = o.as_node();
      return a.id == b.id && a.labels == b.labels && maps_structural_eq(a.properties, b.properties);
    }
    case RuntimeKind::Rel: {
      const auto& a = as_rel();
      const auto& b = o.as_rel();
      return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst &&
             maps_structural_eq(a.properties, b.properties);
    }
    case RuntimeKind::Date:
      return as_date() == o.as_date();
    case RuntimeKind::DateTime:
      return as_date_time() == o.as_date_time();
    case RuntimeKind::Bytes:
      return as_bytes() == o.as_bytes();
    case RuntimeKind::Vector: {
      const auto& a = as_vector();
      const auto& b = o.as_vector();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case RuntimeKind::Vector8:
      // Compared as stored, without rescaling: equal codes under different scales are unequal.
      return as_vector8().scale == o.as_vector8().scale &&
             as_vector8().codes == o.as_vector8().codes;
  }
  return false;
}

std::string RuntimeValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Nested values append to the caller's string, so a whole tree is printed into one buffer without
// a temporary string per level.
void RuntimeValue::append_debug(std::string& out) const {
  switch (kind()) {
    case RuntimeKind::Null:
      out += "Null";
      return;
    case RuntimeKind::Bool:
      out += as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case RuntimeKind::Integer:
      out += "Integer(" + dec(as_integer()) + ")";
      return;
    case RuntimeKind::Float:
      out += "Float(";
      append_float_debug(out, as_float());
      out += ')';
      return;
    case RuntimeKind::String:
      out += "String(";
      append_debug_quoted(out, as_string());
      out += ')';
      return;
    case RuntimeKind::List:
    case RuntimeKind::Path:
      out += kind() == RuntimeKind::List ? "List(" : "Path(";
      // Both accessors return a const reference to the same list type, so the choice between them
      // copies nothing.
      append_seq(out, kind() == RuntimeKind::List ? as_list() : as_path(),
                 [&](const RuntimeValue& v) { v.append_debug(out); });
      out += ')';
      return;
    case RuntimeKind::Map:
      out += "Map(";
      append_map_debug(out, as_map());
      out += ')';
      return;
    case RuntimeKind::Node: {
      const auto& n = as_node();
      out += "Node(NodeValue { id: " + n.id.debug_string() + ", labels: {";
      for (size_t i = 0; i < n.labels.size(); ++i) {
        if (i) out += ", ";
        append_debug_quoted(out, n.labels[i]);
      }
      out += "}, properties: ";
      append_map_debug(out, n.properties);
      out += " })";
      return;
    }
    case RuntimeKind::Rel: {
      const auto& r = as_rel();
      out += "Rel(RelValue { edge_type: ";
      append_debug_quoted(out, r.edge_type);
      out += ", src: " + r.src.debug_string() + ", dst: " + r.dst.debug_string() + ", properties: ";
      append_map_debug(out, r.properties);
      out += " })";
      return;
    }
    case RuntimeKind::Date:
      out += "Date(" + dec(as_date()) + ")";
      return;
    case RuntimeKind::DateTime:
      out += "DateTime(" + dec(as_date_time()) + ")";
      return;
    case RuntimeKind::Bytes:
      out += "Bytes(";
      append_seq(out, as_bytes(), [&](uint8_t b) { out += dec(uint64_t{b}); });
      out += ')';
      return;
    case RuntimeKind::Vector:
      out += "Vector(";
      append_seq(out, as_vector(), [&](float f) { append_float_debug(out, f); });
      out += ')';
      return;
    case RuntimeKind::Vector8:
      out += "Vector8 { codes: ";
      append_seq(out, as_vector8().codes, [&](int8_t c) { out += dec(int64_t{c}); });
      out += ", scale: ";
      append_float_debug(out, as_vector8().scale);
      out += " }";
      return;
  }
}

}  // namespace tavrin

namespace tavrin {

// Spends one level of limit per container on the way down. For [[1]] with limit 1, the outer list
// passes 0 to the inner one, which returns true; with limit 2 the inner list gets 1 and its scalar
// returns false. The walk itself never goes deeper than the limit allows, so it is usable on
// values too deep for the other walks.
bool value_nesting_exceeds(const RuntimeValue& v, uint32_t limit) {
  const RuntimeValue::List* items = nullptr;
  switch (v.kind()) {
    case RuntimeKind::List:
      items = &v.as_list();
      break;
    case RuntimeKind::Path:
      items = &v.as_path();
      break;
    case RuntimeKind::Map:
      if (limit == 0) return true;
      for (const auto& [k, e] : v.as_map()) {
        if (value_nesting_exceeds(e, limit - 1)) return true;
      }
      return false;
    // Nodes and relationships count as scalars here; their properties are not searched.
    default:
      return false;
  }
  // Tested before the loop because limit - 1 would wrap around at zero. An empty list still counts
  // as a level, so [] exceeds limit 0.
  if (limit == 0) return true;
  for (const auto& e : *items) {
    if (value_nesting_exceeds(e, limit - 1)) return true;
  }
  return false;
}

// Copies from v, which stays intact. A nullopt result is not the same as a stored Null, which is a
// successful conversion.
std::optional<Value> to_property_value(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      return Value::null();
    case RuntimeKind::Bool:
      return Value::boolean(v.as_bool());
    case RuntimeKind::Integer:
      return Value::i64(v.as_integer());
    case RuntimeKind::Float:
      return Value::f64(v.as_float());
    case RuntimeKind::String:
      return Value::str(v.as_string());
    case RuntimeKind::Bytes:
      return Value::bytes(v.as_bytes());
    case RuntimeKind::Vector:
      return Value::vec(v.as_vector());
    case RuntimeKind::Vector8:
      return Value::vec_i8(VecI8{v.as_vector8().codes, v.as_vector8().scale});
    case RuntimeKind::Date:
      return Value::date(v.as_date());
    case RuntimeKind::DateTime:
      return Value::date_time(v.as_date_time());
    case RuntimeKind::List: {
      std::vector<Value> out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) {
        auto c = to_property_value(e);
        // One element without a stored form fails the whole list, so [1, node] gives nullopt and
        // not a shortened list. Maps do the same.
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
      }
      return Value::list(std::move(out));
    }
    case RuntimeKind::Map: {
      ValueMap out;
      for (const auto& [k, e] : v.as_map()) {
        auto c = to_property_value(e);
        if (!c) return std::nullopt;
        out.emplace(k, std::move(*c));
      }
      return Value::map(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tavrin
