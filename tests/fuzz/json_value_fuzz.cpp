// Feeds arbitrary bytes to the Value reader and to both write-record readers.
// Anything accepted must serialize, read back, and serialize to the same text;
// the properties of an accepted record must pass the storable check. The
// record readers (fast path for the written form, then the general reader)
// must agree with the general reader alone: the same record or the same
// error at the same position. The projected node read (labels and a few
// named values) must accept exactly what the whole fast read accepts and
// give the same labels and, per name, the whole read's value or none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/canonical_record.h"
#include "core/value_json.h"
#include "core/write_record.h"

namespace {

void check_value(std::string_view text) {
  auto v = tavrin::value_from_json_text(text);
  if (!v) return;
  std::string first = tavrin::value_to_json_text(*v);
  auto again = tavrin::value_from_json_text(first);
  if (!again) std::abort();
  if (tavrin::value_to_json_text(*again) != first) std::abort();
}

template <class Record>
void check_record(std::string_view text) {
  auto r = Record::deserialize(text);
  if (!r) return;
  if (!tavrin::validate_storable(r->properties)) std::abort();
  auto first = r->to_json();
  auto again = Record::deserialize(*first);
  if (!again) std::abort();
  if (*again->to_json() != *first) std::abort();
}

std::string describe(const tavrin::ValueMap& properties) {
  return tavrin::Value::map(properties).debug_string();
}

template <class T>
bool same_outcome(const tavrin::Result<T, tavrin::JsonError>& a,
                  const tavrin::Result<T, tavrin::JsonError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
    return *a == *b;
  } else if constexpr (std::is_same_v<T, tavrin::NodeWriteRecord>) {
    return a->schema_version == b->schema_version && a->labels == b->labels &&
           describe(a->properties) == describe(b->properties);
  } else {
    return a->schema_version == b->schema_version &&
           describe(a->properties) == describe(b->properties);
  }
}

void check_fast_path(std::string_view text) {
  namespace general = tavrin::write_record_general;
  if (!same_outcome(tavrin::NodeWriteRecord::deserialize(text), general::read_node(text)))
    std::abort();
  if (!same_outcome(tavrin::NodeWriteRecord::deserialize_labels(text),
                    general::read_node_labels(text)))
    std::abort();
  if (!same_outcome(tavrin::EdgeWriteRecord::deserialize(text), general::read_edge(text)))
    std::abort();
}

// Name lists: every name the record holds, every other one of them, a name
// no record holds and a few common ones; each sorted and distinct, as the
// projected read requires.
void check_projection(std::string_view text) {
  tavrin::NodeWriteRecord whole;
  const bool accepted = tavrin::read_canonical_node_record(text, whole);
  std::vector<std::string> all;
  for (const auto& [name, value] : whole.properties) all.push_back(name);
  std::vector<std::vector<std::string>> lists = {{}, {"a", "age", "missing", "name"}};
  if (accepted) {
    lists.push_back(all);
    std::vector<std::string> alternate;
    for (size_t i = 0; i < all.size(); i += 2) alternate.push_back(all[i]);
    alternate.push_back("missing");
    lists.push_back(std::move(alternate));
  }
  std::vector<uint32_t> labels;
  std::vector<std::optional<tavrin::Value>> values;
  for (auto& names : lists) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (tavrin::read_canonical_node_projection(text, names, labels, values) != accepted)
      std::abort();
    if (!accepted) continue;
    if (labels != whole.labels || values.size() != names.size()) std::abort();
    for (size_t i = 0; i < names.size(); ++i) {
      const auto it = whole.properties.find(names[i]);
      const bool held = it != whole.properties.end();
      if (values[i].has_value() != held) std::abort();
      if (held && values[i]->debug_string() != it->second.debug_string()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  check_record<tavrin::NodeWriteRecord>(text);
  check_record<tavrin::EdgeWriteRecord>(text);
  check_fast_path(text);
  check_projection(text);
  return 0;
}
