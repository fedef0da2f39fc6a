/*
 * Turns runtime values into byte strings whose equality stands for sameness, so plain hash sets
 * and hash maps can group, deduplicate and join them. encode_value_key is the recursive base: a
 * tag letter, then a fixed width, a length prefix or a terminator that marks where the value ends.
 * encode_join_key builds on it but folds numbers together and refuses values that equal nothing.
 * encode_row_key strings a row's named values into one key, and group_rows_by_key keeps the first
 * row seen for each such key.
 */
#include "query/exec/value_key.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace tavrin {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_dec(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_udec(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Digits come out most significant first and zero-padded to `digits`; bits above that width are
// dropped. A byte 10 with two digits gives "0a".
void append_hex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xf];
}

void append_uuid(std::string& out, const NodeId& id) { id.append_to(out); }

// The count precedes the elements and each element marks its own end, so nested lists cannot run
// into one another: [1, "ab"] becomes "L2:I1;S2:ab" and [[1], 2] becomes "L2:L1:I1;I2;".
void encode_seq(std::string& out, char tag, const RuntimeValue::List& items) {
  out += tag;
  append_udec(out, items.size());
  out += ':';
  for (const auto& e : items) encode_value_key(out, e);
}

}  // namespace

void encode_value_key(std::string& out, const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      out += "Z;";
      return;
    case RuntimeKind::Bool:
      out += v.as_bool() ? "B1" : "B0";
      return;
    case RuntimeKind::Integer:
      out += 'I';
      append_dec(out, v.as_integer());
      out += ';';
      return;
    case RuntimeKind::Float: {
      double d = v.as_float();
      if (d == 0.0) d = 0.0;  // -0.0 matches 0.0
      out += 'F';
      append_hex(out, std::bit_cast<uint64_t>(d), 16);
      out += ';';
      return;
    }
    case RuntimeKind::String:
      out += 'S';
      // The byte length goes first because the text may itself hold ';' or ':'. The string "a;"
      // becomes "S2:a;", where the length shows that the ';' belongs to the text.
      append_udec(out, v.as_string().size());
      out += ':';
      out += v.as_string();
      return;
    case RuntimeKind::List:
      encode_seq(out, 'L', v.as_list());
      return;
    case RuntimeKind::Path:
      encode_seq(out, 'P', v.as_path());
      return;
    case RuntimeKind::Map:
      out += 'M';
      append_udec(out, v.as_map().size());
      out += ':';
      for (const auto& [k, e] : v.as_map()) {
        append_udec(out, k.size());
        out += '=';
        out += k;
        encode_value_key(out, e);
      }
      return;
    case RuntimeKind::Node:
      out += 'N';
      append_uuid(out, v.as_node().id);
      out += ';';
      return;
    case RuntimeKind::Rel: {
      const auto& r = v.as_rel();
      out += 'R';
      append_udec(out, r.edge_type.size());
      out += ':';
      out += r.edge_type;
      append_uuid(out, r.src);
      out += '>';
      append_uuid(out, r.dst);
      out += ';';
      return;
    }
    case RuntimeKind::Date:
      out += 'D';
      append_dec(out, v.as_date());
      out += ';';
      return;
    case RuntimeKind::DateTime:
      out += 'T';
      append_dec(out, v.as_date_time());
      out += ';';
      return;
    case RuntimeKind::Bytes:
      out += 'Y';
      append_udec(out, v.as_bytes().size());
      out += ':';
      for (uint8_t b : v.as_bytes()) append_hex(out, b, 2);
      return;
    case RuntimeKind::Vector:
      out += 'V';
      append_udec(out, v.as_vector().size());
      out += ':';
      for (float f : v.as_vector()) append_hex(out, std::bit_cast<uint32_t>(f), 8);
      return;
    case RuntimeKind::Vector8:
      out += 'W';
      append_hex(out, std::bit_cast<uint32_t>(v.as_vector8().scale), 8);
      out += ':';
      append_udec(out, v.as_vector8().codes.size());
      out += ':';
      for (int8_t c : v.as_vector8().codes) append_hex(out, static_cast<uint8_t>(c), 2);
      return;
  }
}

namespace {

// Whether a NaN sits anywhere inside a list or map: `=` then never holds.
bool holds_nan(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Float:
      return std::isnan(v.as_float());
    case RuntimeKind::List:
      for (const auto& e : v.as_list()) {
        if (holds_nan(e)) return true;
      }
      return false;
    case RuntimeKind::Map:
      for (const auto& [k, e] : v.as_map()) {
        if (holds_nan(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool encode_join_key(std::string& out, const RuntimeValue& v) {
  double d;
  switch (v.kind()) {
    case RuntimeKind::Null:
    case RuntimeKind::Path:
    case RuntimeKind::Vector:
    case RuntimeKind::Vector8:
      return false;
    case RuntimeKind::Integer:
      // The conversion gives 1 and 1.0 the same key, "F3ff0000000000000;". Above 2^53 neighbours
      // collapse: 9007199254740993 rounds to 9007199254740992, so these two integers share a key
      // although they differ.
      d = static_cast<double>(v.as_integer());
      break;
    case RuntimeKind::Float:
      d = v.as_float();
      if (std::isnan(d)) return false;
      break;
    case RuntimeKind::List:
    case RuntimeKind::Map:
      // Tested before anything is appended, so a false return leaves `out` as it was.
      if (holds_nan(v)) return false;
      encode_value_key(out, v);
      return true;
    default:
      encode_value_key(out, v);
      return true;
  }
  if (d == 0.0) d = 0.0;  // -0.0 = 0.0
  out += 'F';
  append_hex(out, std::bit_cast<uint64_t>(d), 16);
  out += ';';
  return true;
}

std::string encode_row_key(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    out += name;
    out += '=';
    encode_value_key(out, value);
    out += ';';
  }
  return out;
}

Rows group_rows_by_key(Rows rows) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  Rows out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // insert() reports whether the key is new. The key is a string of its own, so the row can be
    // moved out once it has been built.
    if (seen.insert(encode_row_key(row)).second) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tavrin
