// Feeds arbitrary bytes to the text v4 readers, chosen by the first byte:
//   0: a whole segment object, opened and walked (every dictionary block,
//      posting block, filter posting and document record). The trailer's
//      footer CRC is repaired first, and the catalog record is the one the
//      footer carries, so that mutations reach the footer's validation and
//      the block decoders.
//   1: a raw posting block, checked against a directory entry made from
//      its own leading bytes.
//   2: a raw filter posting (encoding, cardinality and row count first).
//   3: a "TFT4RUN1" run file through the run reader.
// None may crash or size an allocation from untrusted counts; what decodes
// must hold the invariants its reader promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "fuzz_range_source.h"
#include "storage/sst/text/run_file.h"
#include "storage/sst/text/v4/reader.h"
#include "storage/sst/text/v4_external/sort_run.h"

using namespace tavrin;

namespace {

SearchLsmState generation_of(const CommonDeltaFooter& b) {
  SearchLsmState g;
  g.kind = SearchIndexKind::Text;
  g.index_name = b.index_name;
  g.catalog_signature = b.catalog_signature;
  g.generation_id = b.generation_id;
  return g;
}

void check_postings(const std::vector<TextV4Posting>& postings, const PostingBlockMeta& meta) {
  if (postings.size() != meta.posting_count) std::abort();
  for (size_t i = 0; i < postings.size(); ++i) {
    const auto& p = postings[i];
    if (i > 0 && p.ordinal <= postings[i - 1].ordinal) std::abort();
    if (p.positions.empty() || p.positions.size() > p.document_length) std::abort();
    if (p.positions.back() >= p.document_length) std::abort();
  }
}

void walk_segment(const uint8_t* data, size_t size) {
  if (size < 28) return;
  std::vector<uint8_t> object(data, data + size);
  const uint64_t footer_len = load_le<uint64_t>(object.data() + size - 12);
  if (footer_len == 0 || footer_len > size - 20) return;
  const uint64_t footer_offset = size - 20 - footer_len;
  store_le<uint32_t>(object.data() + size - 4,
                     crc32(ByteView(object.data() + footer_offset, footer_len)));
  auto footer = decode_text_v4_footer(ByteView(object.data() + footer_offset, footer_len));
  if (!footer) return;
  auto source = std::make_shared<fuzz::InputRangeSource>(object.data(), object.size());
  auto seg =
      open_text_v4_segment(source, size, generation_of(footer->binding), footer->binding.segment);
  if (!seg) return;
  const TextV4Segment& s = **seg;
  for (uint64_t i = 0; i < s.footer().dictionary.size(); ++i) {
    auto block = load_text_v4_dictionary_block(s, i);
    if (!block) return;
    for (const TextV4TermEntry& e : **block) {
      for (const PostingBlockMeta& m : e.blocks) {
        auto stored = source->read_range(m.block.offset, m.block.offset + m.block.stored_len);
        if (!stored) return;
        auto raw =
            read_text_v4_block(ByteView(stored->data(), stored->size()), m.block, "posting block");
        if (!raw) return;
        auto postings = decode_text_v4_posting_block(ByteView(raw->data(), raw->size()), m);
        if (!postings) return;
        check_postings(*postings, m);
        std::vector<uint64_t> ordinals;
        for (const auto& p : *postings) ordinals.push_back(p.ordinal);
        (void)read_text_v4_document_records(s, ordinals);
      }
    }
  }
  const uint64_t n = s.footer().document_table.count;
  for (const auto& prop : s.footer().filters) {
    for (const auto& v : prop.values) {
      auto stored = source->read_range(v.block.offset, v.block.offset + v.block.stored_len);
      if (!stored) return;
      auto raw = read_text_v4_block(ByteView(stored->data(), stored->size()), v.block,
                                    "filter posting block");
      if (!raw) return;
      auto set = decode_text_v4_filter_posting(ByteView(raw->data(), raw->size()), v.cardinality,
                                               v.encoding, n);
      if (set && !set->is_dense()) {
        for (uint64_t o : set->as_sparse().ordinals) {
          if (o >= n) std::abort();
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 4) {
    case 0:
      walk_segment(rest, n);
      break;
    case 1: {
      if (n < 16) return 0;
      PostingBlockMeta meta;
      const ByteView raw(rest, n);
      // The directory entry the block would need: take its claims from the
      // block itself where they can be read, so decoding gets past them.
      meta.posting_count = load_le<uint32_t>(rest);
      if (n >= 12) meta.first_ordinal = load_le<uint64_t>(rest + 4);
      meta.last_ordinal = meta.first_ordinal;
      meta.max_term_frequency = 1;
      meta.min_document_length = 1;
      auto postings = decode_text_v4_posting_block(raw, meta);
      if (postings) check_postings(*postings, meta);
      break;
    }
    case 2: {
      if (n < 17) return 0;
      const auto encoding =
          rest[0] & 1 ? FilterPostingEncoding::Dense : FilterPostingEncoding::Sparse;
      const uint64_t cardinality = load_le<uint64_t>(rest + 1) % (1u << 16);
      const uint64_t rows = load_le<uint64_t>(rest + 9) % (1u << 20);
      auto set =
          decode_text_v4_filter_posting(ByteView(rest + 17, n - 17), cardinality, encoding, rows);
      if (set && !set->is_dense()) {
        const auto& o = set->as_sparse().ordinals;
        if (o.size() != cardinality) std::abort();
        for (size_t i = 0; i < o.size(); ++i) {
          if (o[i] >= rows || (i > 0 && o[i] <= o[i - 1])) std::abort();
        }
      }
      break;
    }
    case 3: {
      auto file = create_spool_file(std::nullopt);
      if (!file || !file->append(ByteView(rest, n))) return 0;
      auto reader = open_text_v4_run(SpoolRun{n, std::move(*file)}, 1 << 16);
      if (!reader) return 0;
      for (int i = 0; i < 100000; ++i) {
        auto rec = reader->next();
        if (!rec || !*rec) break;
        const auto& r = **rec;
        if (r.term.size() + kTextV4SortRecordBytes > (1u << 16)) std::abort();
        if (r.kind == TextV4RecordKind::Occurrence && r.position >= r.document_length) std::abort();
      }
      break;
    }
  }
  return 0;
}
