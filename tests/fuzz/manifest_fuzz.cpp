// Feeds arbitrary bytes to the manifest, pointer and Search-LSM state readers.
// A reader returns a record or an error and never crashes; an accepted input
// writes back, reads back equal, and writes the same bytes again. The one
// refusal allowed on writing is a creation time that an offset moved outside
// the years 0000 to 9999 (it reads, but has no RFC 3339 text in UTC).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/manifest/manifest.h"

namespace {

void check_manifest(std::string_view text) {
  auto m = tavrin::Manifest::from_json(text);
  if (!m) {
    if (m.error().kind() != tavrin::StorageErrorKind::Json) std::abort();
    return;
  }
  auto first = tavrin::Manifest::to_json(*m);
  if (!first) {
    if (first.error().kind() != tavrin::StorageErrorKind::Invariant) std::abort();
    if (first.error().message().find("outside the years") == std::string::npos) std::abort();
    return;
  }
  auto again = tavrin::Manifest::from_json(*first);
  if (!again || !(*again == *m)) std::abort();
  auto second = tavrin::Manifest::to_json(*again);
  if (!second || *second != *first) std::abort();
  (void)tavrin::manifest_object_keys(*again);
}

void check_pointer(std::string_view text) {
  auto p = tavrin::ManifestPointer::from_json(text);
  if (!p) return;
  std::string first = tavrin::ManifestPointer::to_json(*p);
  auto again = tavrin::ManifestPointer::from_json(first);
  if (!again || !(*again == *p)) std::abort();
  if (tavrin::ManifestPointer::to_json(*again) != first) std::abort();
}

void check_search_state(std::string_view text) {
  auto s = tavrin::search_lsm_state_from_json(text);
  if (!s) return;
  std::string first = tavrin::search_lsm_state_to_json(*s);
  auto again = tavrin::search_lsm_state_from_json(first);
  if (!again || !(*again == *s)) std::abort();
  if (tavrin::search_lsm_state_to_json(*again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_pointer(text);
  check_search_state(text);
  return 0;
}
