// Vector v5 segments on arbitrary bytes: open may only refuse, and a segment
// that opens must answer (or refuse) every query without a crash: the query
// trusts the footer's validation for its bounds and decodes every page block
// it reads as untrusted bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/crc32.h"
#include "fuzz_range_source.h"
#include "storage/sst/vector/v5/format.h"
#include "storage/sst/vector/v5/reader.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  // Mutations rarely keep checksums right. When bit 1 of the last byte is
  // set, every page block's CRC-32 in the footer is made to agree with the
  // block's bytes, so damaged blocks reach decode_navigation_page and the
  // exact-page check. When the last byte is odd (or blocks were repaired),
  // the tail's CRC is recomputed so the footer decoder and the tree checks
  // see the mutated footer.
  std::vector<uint8_t> bytes(in, in + size);
  uint8_t* data = bytes.data();
  if (size >= 28) {
    uint64_t len;
    std::memcpy(&len, data + size - 12, 8);
    if (len <= size - 28) {
      uint8_t* footer = data + size - 20 - len;
      bool repaired = false;
      if (data[size - 1] & 2) {
        if (auto f = decode_v5_footer(ByteView(footer, len))) {
          for (V5PageEntry& page : f->pages)
            for (V5PageBlockRef* ref : {&page.navigation, &page.exact})
              if (ref->offset <= size && ref->stored_len <= size - ref->offset)
                ref->crc32 = crc32(ByteView(data + ref->offset, ref->stored_len));
          const std::string fixed = encode_v5_footer(*f);
          if (fixed.size() == len) {
            std::memcpy(footer, fixed.data(), len);
            repaired = true;
          }
        }
      }
      if (repaired || (data[size - 1] & 1)) {
        const uint32_t crc = crc32(ByteView(footer, len));
        std::memcpy(data + size - 4, &crc, 4);
      }
    }
  }
  auto src = std::make_shared<fuzz::InputRangeSource>(data, size);
  auto reader = VectorV5Reader::open(src, size);
  if (!reader) return 0;
  const auto& f = (*reader)->footer();
  if (f.dimension > 4096) return 0;
  std::vector<float> q(f.dimension, 0.5f);
  static SearchWorkspacePool pool(64 << 20);
  std::vector<VectorV5QueryFilter> filters;
  if (!f.filter_properties.empty())
    filters.push_back({f.filter_properties[0], {Value::boolean(true), Value::str("a")}});
  for (uint64_t k : {1, 10}) {
    VectorV5SearchRequest req{q, filters, k, 2, 8, 8};
    (void)(*reader)->search(req, pool);
  }
  return 0;
}
