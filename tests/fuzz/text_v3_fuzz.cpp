// Text v3 segments on arbitrary bytes: opening may only refuse, and a
// segment that opens must answer (or refuse) searches without a crash: the
// dictionary and posting blocks it reads are untrusted bytes. The block and
// posting decoders also see the raw input directly.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/crc32.h"
#include "fuzz_range_source.h"
#include "storage/sst/text/v3/search.h"

using namespace tavrin;
using namespace tavrin::text_v3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  // Mutations rarely keep the footer's CRC-32 right: when the last byte is
  // odd, the tail's CRC is recomputed so the footer decoder and its checks
  // see the mutated footer.
  std::vector<uint8_t> bytes(in, in + size);
  uint8_t* data = bytes.data();
  if (size >= 28 && (data[size - 1] & 1)) {
    uint64_t len;
    std::memcpy(&len, data + size - 20, 8);
    if (len <= size - 28) {
      const uint32_t crc = crc32(ByteView(data + size - 20 - len, len));
      std::memcpy(data + size - 4, &crc, 4);
    }
  }
  const ByteView view(data, size);
  (void)decode_text_v3_posting_block(view, 1000);  // refusals are the expected outcome
  (void)decode_text_v3_dictionary_block(view);

  auto source = std::make_shared<fuzz::InputRangeSource>(data, size);
  auto segment = open_text_v3_segment(source, size);
  if (!segment) return 0;
  static SearchWorkspacePool pool(uint64_t{64} << 20);
  // Direct block reads are charged to a small reservation of their own,
  // which refuses larger blocks before they are sized; it is given back
  // before the search reserves (a lease held while waiting could block).
  constexpr uint64_t kDirectRawLimit = 1 << 20;
  const auto& directory = segment->footer.dictionary_blocks;
  // Every term of the first dictionary block, a prefix and a phrase of them.
  TextQuery query;
  {
    auto charge = pool.acquire("fuzz block read", kDirectRawLimit + 1);
    if (!charge) return 0;
    TextV3Dictionary dictionary(*segment, *charge);
    if (!directory.empty()) {
      if (auto block = dictionary.load_block(0); block) {
        for (const TermEntry& e : **block) query.terms.push_back(e.term);
        query.prefixes.push_back(query.terms[0].substr(0, 1));
        query.phrases.push_back({query.terms.front(), query.terms.back()});
      }
    }
  }
  for (const std::optional<uint64_t> k : {std::optional<uint64_t>(3), std::optional<uint64_t>()}) {
    TextV3SearchStats stats;
    (void)search_text_v3_segment(*segment, query, k, 1 << 20, stats, pool);  // may refuse
  }
  // The in-memory variant of the block read, on every directory reference.
  auto charge = pool.acquire("fuzz block read", kDirectRawLimit + 1);
  if (!charge) return 0;
  for (const auto& d : directory)
    (void)read_text_v3_block(view, segment->data_end, d.block, "dictionary", *charge);
  return 0;
}
