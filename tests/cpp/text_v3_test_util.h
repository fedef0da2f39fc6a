// Test fixtures for text v3 segments: an assembler that lays documents out
// as an object through the format's encoders (with hooks to damage any
// structure on the way), and a range source that records every request and
// may tamper with its answers.
#pragma once

#include <zstd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/text/v3/format.h"
#include "storage/text/tokenizer.h"

namespace tavrin::text_v3_fixture {

using namespace tavrin::text_v3;

inline NodeId id(uint64_t i) { return NodeId::from_halves(0, i); }

struct Doc {
  NodeId node_id;
  std::vector<std::string> tokens;  // position = index
};

// Documents with ids 1, 2, ... and the tokens of each text.
inline std::vector<Doc> docs_of(const std::vector<std::string>& texts) {
  std::vector<Doc> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({id(i + 1), tokenize_text(texts[i])});
  return docs;
}

inline std::vector<uint8_t> zstd(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), kZstdLevel));
  return out;
}

// Each hook sees one structure after it is made and before it is used.
struct Hooks {
  // Postings of block `block` of `term`, before they are encoded.
  std::function<void(const std::string& term, size_t block, std::vector<Posting>&)> postings;
  // The reference of that block, after it is made.
  std::function<void(const std::string& term, size_t block, PostingBlockRef&)> posting_ref;
  // Entries of dictionary block `block`, before they are encoded.
  std::function<void(size_t block, std::vector<TermEntry>&)> entries;
  // The raw bytes of dictionary block `block`, before compression.
  std::function<void(size_t block, std::vector<uint8_t>&)> dictionary_raw;
  // The footer, before it is encoded (the tail's CRC follows it).
  std::function<void(Footer&)> footer;
  // The encoded footer, before the CRC is taken.
  std::function<void(std::vector<uint8_t>&)> footer_bytes;
};

struct Layout {
  size_t postings_per_block = kPostingsPerBlock;
  size_t terms_per_block = kTermsPerDictionaryBlock;
};

struct Built {
  std::vector<uint8_t> object;
  Footer footer;
  uint64_t data_end = 0;
};

// `docs` must be in ascending NodeId order and non-empty.
inline Built assemble(const std::vector<Doc>& docs, const Hooks& hooks = {},
                      const Layout& layout = {}) {
  Built out;
  std::vector<uint8_t>& obj = out.object;
  obj.assign(kMagic.begin(), kMagic.end());
  Footer& f = out.footer;
  std::map<std::string, std::vector<Posting>> postings;
  for (size_t d = 0; d < docs.size(); ++d) {
    const uint32_t len = static_cast<uint32_t>(docs[d].tokens.size());
    const auto entry = DocumentTableEntry{docs[d].node_id, len}.encode();
    obj.insert(obj.end(), entry.begin(), entry.end());
    f.total_len += len;
    for (uint32_t p = 0; p < len; ++p) {
      auto& list = postings[docs[d].tokens[p]];
      if (list.empty() || list.back().document != d) {
        list.push_back({static_cast<uint32_t>(d), 0, len, {}});
      }
      ++list.back().term_frequency;
      list.back().positions.push_back(p);
    }
  }
  std::vector<TermEntry> terms;
  for (auto& [term, list] : postings) {
    TermEntry e{term, static_cast<uint32_t>(list.size()), {}};
    for (size_t start = 0, b = 0; start < list.size(); start += layout.postings_per_block, ++b) {
      std::vector<Posting> block(
          list.begin() + start,
          list.begin() + std::min(list.size(), start + layout.postings_per_block));
      PostingBlockRef ref;
      ref.first_doc = block.front().document;
      ref.last_doc = block.back().document;
      ref.min_doc_len = UINT32_MAX;
      for (const Posting& p : block) {
        ref.max_tf = std::max(ref.max_tf, p.term_frequency);
        ref.min_doc_len = std::min(ref.min_doc_len, p.document_length);
      }
      if (hooks.postings) hooks.postings(term, b, block);
      const auto raw = encode_text_v3_posting_block(block);
      const auto stored = zstd(raw);
      ref.block = {obj.size(), uint32_t(stored.size()), uint32_t(raw.size()),
                   crc32(ByteView(stored))};
      obj.insert(obj.end(), stored.begin(), stored.end());
      if (hooks.posting_ref) hooks.posting_ref(term, b, ref);
      e.posting_blocks.push_back(ref);
    }
    terms.push_back(std::move(e));
  }
  f.doc_count = static_cast<uint32_t>(docs.size());
  f.doc_table_len = kDocumentEntryBytes * docs.size();
  f.term_count = terms.size();
  f.min_node_id = docs.front().node_id;
  f.max_node_id = docs.back().node_id;
  for (size_t start = 0, b = 0; start < terms.size(); start += layout.terms_per_block, ++b) {
    std::vector<TermEntry> block(
        terms.begin() + start,
        terms.begin() + std::min(terms.size(), start + layout.terms_per_block));
    DictionaryBlockRef d{block.front().term, block.back().term, {}};
    if (hooks.entries) hooks.entries(b, block);
    auto raw = encode_text_v3_dictionary_block(block);
    if (hooks.dictionary_raw) hooks.dictionary_raw(b, raw);
    const auto stored = zstd(raw);
    d.block = {obj.size(), uint32_t(stored.size()), uint32_t(raw.size()), crc32(ByteView(stored))};
    obj.insert(obj.end(), stored.begin(), stored.end());
    f.dictionary_blocks.push_back(d);
  }
  if (hooks.footer) hooks.footer(f);
  auto footer = encode_text_v3_footer(f);
  if (hooks.footer_bytes) hooks.footer_bytes(footer);
  out.data_end = obj.size();
  obj.insert(obj.end(), footer.begin(), footer.end());
  const auto tail = Tail{footer.size(), crc32(ByteView(footer))}.encode();
  obj.insert(obj.end(), tail.begin(), tail.end());
  return out;
}

// A memory source that records every call and lets a test change answers.
class RecordingSource final : public RangeSource {
 public:
  explicit RecordingSource(const std::vector<uint8_t>& object)
      : inner_(SharedBytes::copy_of(std::span<const uint8_t>(object))) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    calls.push_back({{start, end}});
    auto out = inner_.read_range(start, end);
    if (out && tamper_one) tamper_one(*out);
    return out;
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    calls.push_back(std::vector<ByteRange>(ranges.begin(), ranges.end()));
    auto out = inner_.read_ranges(ranges);
    if (out && tamper_many) tamper_many(calls.back(), *out);
    return out;
  }

  std::vector<std::vector<ByteRange>> calls;  // every request, single ranges included
  std::function<void(SharedBytes&)> tamper_one;
  std::function<void(const std::vector<ByteRange>&, std::vector<SharedBytes>&)> tamper_many;

 private:
  MemoryRangeSource inner_;
};

}  // namespace tavrin::text_v3_fixture
