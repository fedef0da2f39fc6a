/*
 * Turns the records, term entries, section references and footer of a text v4 segment into bytes
 * and back, and does the same for filter sort keys. The decoders read through one WireReader in
 * the order the header's encode templates write, so a change to either side needs the matching
 * change in the other. Size-limited encodings go through encode_bounded, and the footer and sort
 * key decoders check lengths before they parse. The functions share no mutable state, and
 * malformed footers and keys come back as Invariant errors.
 */
#include "storage/sst/text/v4/format.h"

#include <array>
#include <cstring>

#include "core/binary.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// Bounds the bytes before they become hexadecimal; the finished key can be twice that plus the
// 8-byte prefix.
constexpr uint64_t kMaxFilterKeyEncoding = uint64_t{512} << 20;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

// Joins a caller's label with the wire layer's reason, giving for instance "text v4 footer decode
// failed: " followed by the reason.
StorageError decode_failed(std::string_view label, std::string_view why) {
  return StorageError::invariant(std::string(label) + " decode failed: " + std::string(why));
}

}  // namespace

void TextV4DocumentRecord::encode(uint8_t out[40]) const {
  std::memcpy(out, node_id.bytes().data(), 16);
  store_le<uint64_t>(out + 16, lsn);
  store_le<uint64_t>(out + 24, payload_fingerprint);
  store_le<uint32_t>(out + 32, document_length);
  // The reserved bytes are written out because `out` may hold old data; equal records must give
  // equal bytes for the document table digest to be reproducible.
  store_le<uint32_t>(out + 36, 0);
}

// Bytes 36 to 39 are not looked at, so encoding the result again writes zeros there whatever the
// input held.
TextV4DocumentRecord TextV4DocumentRecord::decode(const uint8_t in[40]) {
  TextV4DocumentRecord r;
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), in, 16);
  r.node_id = NodeId(id);
  r.lsn = load_le<uint64_t>(in + 16);
  r.payload_fingerprint = load_le<uint64_t>(in + 24);
  r.document_length = load_le<uint32_t>(in + 32);
  return r;
}

// Takes 56 bytes: 28 for the five numbers and 28 for the block reference. The first read that
// fails ends the decode with its error.
WireResult<PostingBlockMeta> PostingBlockMeta::decode(WireReader& r) {
  PostingBlockMeta m;
  TRY_ASSIGN(m.first_ordinal, r.u64());
  TRY_ASSIGN(m.last_ordinal, r.u64());
  TRY_ASSIGN(m.posting_count, r.u32());
  TRY_ASSIGN(m.max_term_frequency, r.u32());
  TRY_ASSIGN(m.min_document_length, r.u32());
  TRY_ASSIGN(m.block, SearchBlockRef::decode(r));
  return m;
}

WireResult<TextV4TermEntry> TextV4TermEntry::decode(WireReader& r) {
  TextV4TermEntry e;
  TRY_ASSIGN(e.term, r.text());
  TRY_ASSIGN(e.df_delta, r.i64());
  TRY_ASSIGN(e.posting_count, r.u64());
  TRY_ASSIGN(e.blocks, read_wire_list<PostingBlockMeta>(r, wire_prealloc_cap<PostingBlockMeta>(),
                                                        PostingBlockMeta::decode));
  return e;
}

WireResult<TextV4SectionRef> TextV4SectionRef::decode(WireReader& r) {
  TextV4SectionRef s;
  TRY_ASSIGN(s.offset, r.u64());
  TRY_ASSIGN(s.length, r.u64());
  TRY_ASSIGN(s.count, r.u64());
  TRY_ASSIGN(s.digest, r.u64());
  return s;
}

StorageResult<std::string> encode_text_v4_footer(const TextV4Footer& footer) {
  return encode_bounded("text v4 footer", kTextV4MaxFooterBytes, 1, kTextV4MaxFooterBytes,
                        [&](auto& w) { footer.encode(w); });
}

StorageResult<TextV4Footer> decode_text_v4_footer(ByteView bytes) {
  if (bytes.size() == 0 || bytes.size() > kTextV4MaxFooterBytes) {
    return std::unexpected(fault("text v4 footer length is invalid"));
  }
  WireReader r(bytes);
  // The TRY macros return from the enclosing function, so the reads sit in a lambda called at
  // once. Its wire error then gets its label in one place below.
  auto decoded = [&]() -> WireResult<TextV4Footer> {
    TextV4Footer f;
    TRY_ASSIGN(f.footer_version, r.u16());
    TRY_ASSIGN(f.binding, CommonDeltaFooter::deserialize(r));
    TRY_ASSIGN(f.document_count, r.i64());
    TRY_ASSIGN(f.total_length, r.i64());
    TRY_ASSIGN(f.document_table, TextV4SectionRef::decode(r));
    TRY_ASSIGN(f.postings_region, TextV4SectionRef::decode(r));
    TRY_ASSIGN(f.dictionary, decode_search_record_list(r));
    TRY_ASSIGN(f.filters, decode_filter_directory(r));
    TRY(r.finish());
    return f;
  }();
  if (!decoded) return std::unexpected(decode_failed("text v4 footer", decoded.error()));
  return std::move(*decoded);
}

// The order and width of the fields written here are part of the format: changing either changes
// the digest of every segment. Of the binding only the version table reference goes in, which
// keeps the stored content digest from depending on itself.
StorageResult<uint64_t> text_v4_content_digest(const TextV4Footer& f) {
  TRY_ASSIGN(const std::string buffer,
             encode_bounded("text v4 content digest", kTextV4MaxFooterBytes, 1,
                            kTextV4MaxFooterBytes, [&](auto& w) {
                              w.text(kTextV4ContentDomain);
                              w.u16(kTextV4FormatVersion);
                              f.binding.version_table.encode(w);
                              w.i64(f.document_count);
                              w.i64(f.total_length);
                              f.document_table.encode(w);
                              f.postings_region.encode(w);
                              encode_dictionary_block_list(w, f.dictionary);
                              encode_filter_directory(w, f.filters);
                            }));
  return xxh3_nonzero(ByteView(buffer));
}

// The name's length goes first, so the boundary between name and value is unambiguous. Name "ab"
// starts the hexadecimal with 0200000000000000 and then 6162. Digits sort before lower-case
// letters in ASCII, so keys compare in the same order as their raw encodings.
StorageResult<std::string> text_v4_filter_sort_key(std::string_view name,
                                                   const FilterValue& value) {
  TRY_ASSIGN(const std::string raw, encode_bounded("text v4 filter sort key", kMaxFilterKeyEncoding,
                                                   1, kMaxFilterKeyEncoding, [&](auto& w) {
                                                     w.text(name);
                                                     value.encode(w);
                                                   }));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kTextV4FilterPrefix);
  key.reserve(key.size() + 2 * raw.size());
  for (const char c : raw) {
    // A plain char may be signed; without the cast a byte such as 0xe9 could give a negative table
    // index. As unsigned it yields 'e' and '9'.
    const auto b = static_cast<uint8_t>(c);
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

StorageResult<std::pair<std::string, FilterValue>> decode_text_v4_filter_sort_key(
    std::string_view key) {
  if (!key.starts_with(kTextV4FilterPrefix)) {
    return std::unexpected(fault("text v4 filter sort key prefix is invalid"));
  }
  const std::string_view hex = key.substr(kTextV4FilterPrefix.size());
  if (hex.size() % 2 != 0) {
    return std::unexpected(fault("text v4 filter sort key has odd hexadecimal length"));
  }
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Every character is checked first because the loop that joins digits below does not test for
  // -1.
  for (const char c : hex) {
    if (digit(c) < 0) {
      return std::unexpected(fault("text v4 filter sort key is not lowercase hexadecimal"));
    }
  }
  // An empty remainder passes the parity and digit checks, so it is refused here. The upper bound
  // is tested before the buffer is allocated.
  if (hex.empty() || hex.size() / 2 > kMaxFilterKeyEncoding) {
    return std::unexpected(fault("text v4 filter sort key length is invalid"));
  }
  std::vector<uint8_t> raw(hex.size() / 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    // The first digit of a pair is the high half: "2f" gives 2 * 16 + 15 = 47.
    raw[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  WireReader r{ByteView(raw.data(), raw.size())};
  auto decoded = [&]() -> WireResult<std::pair<std::string, FilterValue>> {
    TRY_ASSIGN(std::string name, r.text());
    TRY_ASSIGN(FilterValue value, FilterValue::decode(r));
    TRY(r.finish());
    return std::pair<std::string, FilterValue>(std::move(name), std::move(value));
  }();
  if (!decoded) return std::unexpected(decode_failed("text v4 filter sort key", decoded.error()));
  // Encoding the decoded pair again and comparing admits just one spelling per name and value, so
  // keys can be matched as plain bytes. The pair is moved out only after this comparison.
  TRY_ASSIGN(const std::string again, text_v4_filter_sort_key(decoded->first, decoded->second));
  if (again != key) return std::unexpected(fault("text v4 filter sort key is not canonical"));
  return std::move(*decoded);
}

}  // namespace tavrin
