// Built-ins over nodes, relationships and paths, and the internal label test.
#include <algorithm>

#include "query/exec/builtins.h"
#include "query/exec/expr.h"

namespace tavrin {

namespace {
// One text serves both failures, a wrong argument count and a second argument that is not a
// string.
constexpr std::string_view kLabelEqArgs = "__label_eq expects (node, string)";

// Shared by fn_keys for nodes, relationships and maps. Keys come out in the map's own iteration
// order, and an empty map gives an empty list, not null.
RuntimeValue key_list(const RuntimeMap& m) {
  RuntimeValue::List out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(RuntimeValue::string(k));
  return RuntimeValue::list(std::move(out));
}
}  // namespace

// A relationship is named by its endpoints only, so with ids that print as A and B the result is
// "A:B". The type plays no part here, unlike in fn_element_id. Other kinds, null included, give
// null.
RuntimeValue fn_id(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Node)) return RuntimeValue::string(v.as_node().id.to_string());
  if (v.is(RuntimeKind::Rel)) {
    std::string s = v.as_rel().src.to_string();
    s += ':';
    v.as_rel().dst.append_to(s);
    return RuntimeValue::string(std::move(s));
  }
  return RuntimeValue::null();
}

// Puts the type in front of the endpoints, so a KNOWS relationship from A to B gives "KNOWS-A->B".
// Two relationships of different types between the same nodes therefore get different texts.
RuntimeValue fn_element_id(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Node)) return RuntimeValue::string(v.as_node().id.to_string());
  if (v.is(RuntimeKind::Rel)) {
    const auto& r = v.as_rel();
    std::string s = r.edge_type;
    s += '-';
    r.src.append_to(s);
    s += "->";
    r.dst.append_to(s);
    return RuntimeValue::string(std::move(s));
  }
  return RuntimeValue::null();
}

RuntimeValue fn_type(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Rel)) return RuntimeValue::string(v.as_rel().edge_type);
  return RuntimeValue::null();
}

// A node without labels gives an empty list; null is kept for values that are not nodes.
RuntimeValue fn_labels(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::Node)) return RuntimeValue::null();
  RuntimeValue::List out;
  for (const auto& l : v.as_node().labels) out.push_back(RuntimeValue::string(l));
  return RuntimeValue::list(std::move(out));
}

RuntimeValue fn_keys(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Node:
      return key_list(v.as_node().properties);
    case RuntimeKind::Rel:
      return key_list(v.as_rel().properties);
    case RuntimeKind::Map:
      return key_list(v.as_map());
    default:
      return RuntimeValue::null();
  }
}

// A map is its own property map and is returned as it is, while nodes and relationships have
// theirs wrapped in a new map value.
RuntimeValue fn_properties(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Map:
      return v;
    case RuntimeKind::Node:
      return RuntimeValue::map(v.as_node().properties);
    case RuntimeKind::Rel:
      return RuntimeValue::map(v.as_rel().properties);
    default:
      return RuntimeValue::null();
  }
}

// Picks elements by kind alone, wherever they stand, so a node visited twice is listed twice.
RuntimeValue fn_nodes(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::Path)) return RuntimeValue::null();
  RuntimeValue::List out;
  for (const auto& e : v.as_path()) {
    if (e.is(RuntimeKind::Node)) out.push_back(e);
  }
  return RuntimeValue::list(std::move(out));
}

RuntimeValue fn_relationships(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::Path)) return RuntimeValue::null();
  RuntimeValue::List out;
  const auto& p = v.as_path();
  // Path elements alternate node, relationship, node, so relationships sit at odd indexes: in a
  // path of 5 elements they are 1 and 3. The kind test drops anything else found there.
  for (size_t i = 1; i < p.size(); i += 2) {
    if (p[i].is(RuntimeKind::Rel)) out.push_back(p[i]);
  }
  return RuntimeValue::list(std::move(out));
}

EvalResult<RuntimeValue> fn_label_eq(Args& args, Span span) {
  // This check comes before the null test below, so a null label is an error while a null node
  // gives null.
  if (args.size() != 2 || !args[1].is(RuntimeKind::String)) {
    return std::unexpected(eval_error(std::string(kLabelEqArgs), span));
  }
  if (args[0].is_null()) return RuntimeValue::null();
  // A value that is neither null nor a node has no labels, so the answer is a definite false. The
  // comparison further down is exact, including case.
  if (!args[0].is(RuntimeKind::Node)) return RuntimeValue::boolean(false);
  const auto& labels = args[0].as_node().labels;
  const std::string& want = args[1].as_string();
  return RuntimeValue::boolean(std::find(labels.begin(), labels.end(), want) != labels.end());
}

namespace {

// Compares ids, not whole values, and is false when either side is not a node, so fn_path can pass
// it any element.
bool same_node(const RuntimeValue& a, const RuntimeValue& b) {
  return a.is(RuntimeKind::Node) && b.is(RuntimeKind::Node) && a.as_node().id == b.as_node().id;
}

}  // namespace

// Flattens nodes, relationships and sub-paths into one element list, writing a shared joint node
// once. For example a segment (a, r, b) followed by b, s, c becomes a, r, b, s, c. Arguments are
// moved from along the way, so the caller must not read them afterwards, even when the result is
// null.
EvalResult<RuntimeValue> fn_path(Args& args, Span span) {
  RuntimeValue::List elements;
  bool after_segment = false;
  for (auto& a : args) {
    TRY(check_item_nesting(a, span));
    // A missing segment (an optional part that matched nothing) leaves no path.
    if (a.is_null()) return RuntimeValue::null();
    if (a.is(RuntimeKind::Path)) {
      // A segment continues from the node the path has reached.
      const auto& seg = a.as_path();
      // The emptiness tests must come first, since back() and seg[0] need an element to exist.
      // When joined, the copy starts at index 1 to leave out the node already present.
      const bool joined = !elements.empty() && !seg.empty() && same_node(elements.back(), seg[0]);
      elements.insert(elements.end(), seg.begin() + (joined ? 1 : 0), seg.end());
      after_segment = true;
      continue;
    }
    // The node a segment ended at, named again after it.
    const bool repeated = after_segment && !elements.empty() && same_node(elements.back(), a);
    // The flag covers only the argument right after a segment. A node repeated later is kept as a
    // separate element.
    after_segment = false;
    if (!repeated) elements.push_back(std::move(a));
  }
  return RuntimeValue::path(std::move(elements));
}

}  // namespace tavrin
