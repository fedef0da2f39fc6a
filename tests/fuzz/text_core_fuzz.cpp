// Feeds arbitrary bytes to the full-text tokenizer and query parser, the
// checked zstd block reader, the sparse varint reader and the occurrence
// run reader. None may crash or size an allocation from untrusted lengths;
// tokens are never empty, query terms and prefixes come out sorted and
// distinct, a block that reads back matches its digest, and a run record
// that reads back has its position inside its document.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/text/v3_external/occurrence_run.h"
#include "storage/text/text_query.h"
#include "storage/text/tokenizer.h"

using namespace tavrin;

namespace {

uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

bool sorted_distinct(const std::vector<std::string>& v) {
  return std::adjacent_find(v.begin(), v.end(), [](auto& a, auto& b) { return a >= b; }) == v.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& t : tokenize_text(text)) {
    if (t.empty()) std::abort();
  }
  const TextQuery q = parse_text_query(text);
  if (!sorted_distinct(q.terms) || !sorted_distinct(q.prefixes)) std::abort();
  for (const auto& phrase : q.phrases) {
    if (phrase.empty()) std::abort();
  }

  if (size >= 12) {
    // A block reference from the first 12 bytes (lengths and CRC), the
    // stored bytes after them.
    SearchBlockRef ref;
    ref.raw_len = static_cast<uint32_t>(load_le(data, 4));
    ref.crc32 = static_cast<uint32_t>(load_le(data + 4, 4));
    ref.digest = load_le(data + 8, 4);
    ByteView stored(data + 12, size - 12);
    ref.stored_len = static_cast<uint32_t>(stored.size());
    ref.crc32 = (data[0] & 1) ? crc32(stored) : ref.crc32;  // reach past the CRC check
    ref.raw_len %= 1u << 20;                                // keep the buffer small
    if (auto raw = read_checked_zstd_block(stored, ref, "fuzz block", kVectorV6BlockLimits)) {
      if (raw->size() != ref.raw_len ||
          xxh3_nonzero(ByteView(raw->data(), raw->size())) != ref.digest)
        std::abort();
    }
  }

  std::span<const uint8_t> bytes(data, size);
  size_t pos = 0;
  std::vector<uint64_t> ordinals;
  uint64_t last = 0;
  while (pos < size && ordinals.size() < 4096) {
    auto v = read_sparse_varint(bytes, pos, kVectorV6VarintMessages);
    if (!v) break;
    if (ordinals.empty() || (*v != 0 && last <= ~uint64_t{0} - *v)) {
      last = ordinals.empty() ? *v : last + *v;
      ordinals.push_back(last);
    }
  }
  const uint64_t rows = 4096;
  std::erase_if(ordinals, [&](uint64_t o) { return o >= rows; });
  auto a = FilterOrdinals::sparse(ordinals);
  auto b = FilterOrdinals::sparse({1, 2, 3, 4000});
  auto u = FilterOrdinals::unite(a, b, rows, kVectorV6FilterMessages);
  auto i = FilterOrdinals::intersect(a, b, rows, kVectorV6FilterMessages);
  if (!u || !i) std::abort();
  for (uint64_t o : ordinals) {
    if (!u->contains(o)) std::abort();
  }

  // The bytes as a run file, read with a 64 KiB record limit.
  if (auto file = create_spool_file(std::nullopt); file && file->append(ByteView(data, size))) {
    if (auto reader = OccurrenceRunReader::open(SpoolRun{size, std::move(*file)}, 1 << 16)) {
      for (;;) {
        auto rec = reader->next();
        if (!rec || !*rec) break;
        if ((*rec)->position >= (*rec)->document_length) std::abort();
      }
    }
  }
  return 0;
}
