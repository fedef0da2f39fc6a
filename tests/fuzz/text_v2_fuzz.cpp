// Feeds arbitrary bytes to the whole-body text index decoder ("TAVRFT02"):
// the measuring pass and the decoder must agree on what they accept, and a
// decoded body must stand a search without reading outside its lists (a
// body whose postings name documents it does not list is refused, never
// indexed). Nothing may be sized from an untrusted count.
#include <cstdint>
#include <cstdlib>

#include "storage/search/read/legacy_text_search.h"
#include "storage/sst/text/v2/format.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  auto measured = text_v2::measure_text_index_body(bytes);
  auto body = text_v2::decode_text_index_body(bytes);
  if (measured.has_value() != body.has_value()) std::abort();
  if (!body) return 0;
  DecodedTextBody decoded{std::move(*body), {}};
  static SearchWorkspacePool pool(uint64_t{1} << 30);
  for (const char* q : {"a", "\"a b\"", "a* b"}) {
    auto hits = search_text_body(decoded, parse_text_query(q), 10, 1 << 20, pool);
    if (hits && hits->size() > 10) std::abort();
  }
  return 0;
}
