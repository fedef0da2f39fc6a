// Feeds arbitrary bytes to the text v3 decoders: the posting block, the
// footer and the dictionary block, chosen by the first byte. None may crash
// or size an allocation from untrusted counts. A posting block that decodes
// holds valid postings and survives a re-encoding; a footer or dictionary
// block that decodes encodes back to exactly its input (the fixed-width form
// has one encoding).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/sst/text/v3/format.h"

using namespace tavrin;
using namespace tavrin::text_v3;

namespace {

void check_postings(const std::vector<Posting>& postings, uint64_t doc_count) {
  for (size_t i = 0; i < postings.size(); ++i) {
    const Posting& p = postings[i];
    if (p.document >= doc_count) std::abort();
    if (i > 0 && p.document <= postings[i - 1].document) std::abort();
    if (p.term_frequency != p.positions.size() || p.term_frequency == 0) std::abort();
    for (size_t k = 0; k < p.positions.size(); ++k) {
      if (p.positions[k] >= p.document_length) std::abort();
      if (k > 0 && p.positions[k] <= p.positions[k - 1]) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (rest.size() < 4) return 0;
      const uint64_t doc_count = load_le<uint32_t>(rest.data());
      const ByteView raw(rest.data() + 4, rest.size() - 4);
      auto postings = decode_text_v3_posting_block(raw, doc_count);
      if (!postings) return 0;
      check_postings(*postings, doc_count);
      const auto again = encode_text_v3_posting_block(*postings);
      auto back = decode_text_v3_posting_block(ByteView(again.data(), again.size()), doc_count);
      if (!back || *back != *postings) std::abort();
      break;
    }
    case 1: {
      auto footer = decode_text_v3_footer(rest);
      if (!footer) return 0;
      const auto again = encode_text_v3_footer(*footer);
      if (again != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
      break;
    }
    case 2: {
      auto entries = decode_text_v3_dictionary_block(rest);
      if (!entries) return 0;
      const auto again = encode_text_v3_dictionary_block(*entries);
      if (again != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
      break;
    }
  }
  return 0;
}
