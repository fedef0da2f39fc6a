// Feeds arbitrary bytes to the compatibility-barrier decoder (frame, version
// 1 and version 2 payloads), to the version-1 payload reader directly and to
// the catalog JSON reader. Every decoder returns a state or an error and
// never crashes; a decoded state encodes into a barrier that decodes equal,
// and an accepted catalog text writes back to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_v1.h"

using namespace tavrin;

namespace {

void check_round_trip(const SearchLsmState& s) {
  auto bytes = encode_search_lsm_barrier(s);
  if (!bytes) return;  // larger than a barrier can hold
  auto back = decode_search_lsm_barrier(ByteView(*bytes));
  if (!back || !(*back == s)) std::abort();
  if (!verify_search_lsm_barrier(s, ByteView(*bytes))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  if (auto s = decode_search_lsm_barrier(bytes)) check_round_trip(*s);
  if (auto s = decode_search_catalog_v1(bytes)) check_round_trip(*s);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = deserialize_search_catalog(text)) {
    std::string first = serialize_search_catalog(*s);
    auto again = deserialize_search_catalog(first);
    if (!again || !(*again == *s) || serialize_search_catalog(*again) != first) std::abort();
    check_round_trip(*s);
  }
  return 0;
}
