// Feeds arbitrary bytes to the Value reader and to both write-record readers.
// Anything accepted must serialize, read back, and serialize to the same text;
// the properties of an accepted record must pass the storable check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  check_record<tavrin::NodeWriteRecord>(text);
  check_record<tavrin::EdgeWriteRecord>(text);
  return 0;
}
