/*
 * Turns two spools into the dictionary blocks and filter posting blocks of an object, compressing
 * each block with zstd and returning the references to them. The dictionary writer walks its spool
 * once in sequence and carries block state across entries, while the filter writer goes by its
 * directory and reads postings at their offsets. Both write blocks as they go, so an error can
 * come after earlier blocks are already in the output.
 */
#include "storage/sst/text/v4_external/sections.h"

#include <algorithm>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/text/v4/format.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Used where a spool contradicts its own description or a count outgrows its u32 field; refused()
// below is for results that are consistent but exceed the configured budgets.
StorageError fault(std::string_view m) { return StorageError::invariant(m); }
StorageError refused(std::string_view m) { return StorageError::precondition(std::string(m)); }

}  // namespace

// Each spool record is a u32 length, a u32 CRC-32 and then that many bytes of one encoded entry.
// With term_count 0 no block is written, and spool_length must be 0 too.
StorageResult<TextV4DictionaryOutput> write_text_v4_dictionary(ScratchFile& output,
                                                               ScratchFile& term_spool,
                                                               uint64_t term_count,
                                                               uint64_t spool_length,
                                                               const TextV4SectionLimits& limits) {
  TextV4DictionaryOutput out;
  const uint64_t p = limits.per_record_budget;
  std::vector<TextV4TermEntry> block;
  uint64_t block_size = 8;  // the count, then length + 64 per entry
  // Kept across blocks, not reset by close_block(), so the sort check also covers the step from
  // one block's last term to the next block's first.
  std::optional<std::string> previous;
  uint64_t position = 0;

  const auto close_block = [&]() -> StorageResult<void> {
    if (block.empty()) {
      return std::unexpected(
          refused("one text v4 dictionary entry cannot fit the configured block workspace"));
    }
    TRY_ASSIGN(const std::string raw, encode_bounded("dictionary block", kTextV4MaxRawBlockBytes, 1,
                                                     kTextV4MaxRawBlockBytes, [&](auto& w) {
                                                       w.count(block.size());
                                                       for (const TextV4TermEntry& e : block)
                                                         e.encode(w);
                                                     }));
    // The size that decided when to close was only an estimate, so the encoded size is tested
    // here. An empty block takes its first entry whatever the estimate says, which leaves it to
    // this test to refuse a single entry too big for P.
    if (raw.size() > p) {
      return std::unexpected(refused("text v4 dictionary block exceeds configured workspace"));
    }
    if (block.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(fault("text v4 dictionary term count exceeds u32"));
    }
    TRY_ASSIGN(const SearchBlockRef ref,
               write_zstd_block(output, ByteView(raw), limits.compression_level, "dictionary block",
                                kTextV4BlockLimits));
    TextV4DictionaryBlockRef d;
    d.first_term = block.front().term;
    d.last_term = block.back().term;
    d.term_count = static_cast<uint32_t>(block.size());
    d.block = ref;
    // Counted before d is moved into the list. A block from "apple" to "apricot" costs 88 + 5 + 7
    // = 100 bytes.
    out.resident += 88 + d.first_term.size() + d.last_term.size();
    out.blocks.push_back(std::move(d));
    if (out.resident > limits.resident_budget) {
      return std::unexpected(
          refused("text v4 sparse dictionary metadata exceeds configured resident budget"));
    }
    out.largest_block = std::max<uint64_t>(out.largest_block, raw.size());
    block.clear();
    block_size = 8;
    return {};
  };

  std::string bytes;
  for (uint64_t i = 0; i < term_count; ++i) {
    uint8_t head[8];
    TRY(term_spool.read_exact(head, 8));
    const uint32_t len = load_le<uint32_t>(head);
    const uint32_t crc = load_le<uint32_t>(head + 4);
    if (len == 0 || len > p) {
      return std::unexpected(fault("text v4 term spool record length is invalid"));
    }
    // The length in the record head is enough to decide, so the block closes before the entry is
    // read. With P = 1000 and records of 200 bytes, three bring block_size to 8 + 3 * 264 = 800; a
    // fourth would make 1064, so it starts a new block.
    if (!block.empty() &&
        (block.size() >= limits.dictionary_block_cardinality || block_size + len + 64 > p)) {
      TRY(close_block());
    }
    bytes.resize(len);
    TRY(term_spool.read_exact(reinterpret_cast<uint8_t*>(bytes.data()), len));
    position += 8 + uint64_t{len};
    if (crc32(ByteView(bytes)) != crc) {
      return std::unexpected(fault("text v4 term spool checksum mismatch"));
    }
    WireReader r{ByteView(bytes)};
    auto entry = [&]() -> WireResult<TextV4TermEntry> {
      TRY_ASSIGN(auto e, TextV4TermEntry::decode(r));
      TRY(r.finish());
      return e;
    }();
    if (!entry) {
      return std::unexpected(fault("term spool entry decode failed: " + entry.error()));
    }
    if (previous && !(*previous < entry->term)) {
      return std::unexpected(fault("text v4 term spool is not strictly sorted"));
    }
    previous = entry->term;
    block_size += len + 64;
    block.push_back(std::move(*entry));
  }
  if (!block.empty()) TRY(close_block());
  // position counts the heads and payloads consumed, so a spool holding more records than
  // term_count ends up short of spool_length here.
  if (position != spool_length)
    return std::unexpected(fault("text v4 term spool has trailing bytes"));
  if (out.blocks.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fault("text v4 dictionary block count exceeds u32"));
  }
  return out;
}

namespace {

// The checks of one spooled filter posting before it enters the object.
StorageResult<void> check_spooled_filter(const std::vector<uint8_t>& bytes,
                                         const TextV4FilterSpoolEntry& e, uint64_t n) {
  // The upper bound also limits how many varints the sparse branch tries to read.
  if (e.cardinality == 0 || e.cardinality > n) {
    return std::unexpected(fault("text v4 filter spool cardinality is invalid"));
  }
  if (e.encoding == FilterPostingEncoding::Dense) {
    if (bytes.size() != filter_bitmap_bytes(n)) {
      return std::unexpected(fault("text v4 dense filter spool length is invalid"));
    }
    uint64_t set = 0;
    // Ordinal i is bit i % 8 of byte i / 8, lowest bit first: ordinals 0 and 9 give the bytes 0x01
    // 0x02. The scan covers the padding bits too; with n = 10, a second byte of 0x04 sets ordinal
    // 10 and is refused.
    for (uint64_t i = 0; i < bytes.size() * 8; ++i) {
      if (!(bytes[i / 8] >> (i % 8) & 1)) continue;
      if (i >= n)
        return std::unexpected(fault("text v4 dense filter has bits beyond document table"));
      ++set;
    }
    if (set != e.cardinality) {
      return std::unexpected(fault("text v4 dense filter/cardinality mismatch"));
    }
    return {};
  }
  size_t pos = 0;
  uint64_t at = 0;
  for (uint64_t k = 0; k < e.cardinality; ++k) {
    TRY_ASSIGN(const uint64_t v, read_sparse_varint(bytes, pos, kTextV4VarintMessages));
    // The first varint is the ordinal itself and the later ones are gaps, so 3, 4, 1 stands for
    // ordinals 3, 7 and 8. A gap of 0 would repeat an ordinal.
    if (k == 0) {
      at = v;
    } else {
      if (v == 0) return std::unexpected(fault("text v4 filter spool ordinals are duplicated"));
      if (__builtin_add_overflow(at, v, &at)) {
        return std::unexpected(fault("text v4 filter spool ordinal overflows"));
      }
    }
    if (at >= n)
      return std::unexpected(fault("text v4 filter spool ordinal leaves document table"));
  }
  if (pos != bytes.size()) {
    return std::unexpected(fault("text v4 sparse filter spool has trailing bytes"));
  }
  return {};
}

}  // namespace

StorageResult<TextV4FilterOutput> write_text_v4_filters(
    ScratchFile& output, ScratchFile& filter_spool, uint64_t spool_length,
    const std::vector<TextV4FilterSpoolEntry>& directory,
    const std::vector<std::string>& complete_properties, uint64_t document_count,
    const TextV4SectionLimits& limits) {
  TextV4FilterOutput out;
  const uint64_t p = limits.per_record_budget;
  const auto charge = [&](uint64_t bytes) -> StorageResult<void> {
    out.resident += bytes;
    if (out.resident > limits.resident_budget) {
      return std::unexpected(
          refused("text v4 filter output directory exceeds configured resident budget"));
    }
    return {};
  };
  std::vector<bool> consumed(directory.size(), false);
  std::vector<uint8_t> bytes;
  for (const std::string& name : complete_properties) {
    FilterDirectoryEntry prop;
    prop.property = name;
    prop.row_count = document_count;
    // The binary search needs the directory sorted by property; the loop then takes the entries
    // with this name, and their order there becomes the order of prop.values.
    const auto first = std::lower_bound(
        directory.begin(), directory.end(), name,
        [](const TextV4FilterSpoolEntry& e, const std::string& n) { return e.property < n; });
    for (auto it = first; it != directory.end() && it->property == name; ++it) {
      const TextV4FilterSpoolEntry& e = *it;
      consumed[static_cast<size_t>(it - directory.begin())] = true;
      uint64_t end;
      // Checked before the range test, because a wrapped sum would look like a small end and pass
      // it.
      if (__builtin_add_overflow(e.offset, uint64_t{e.length}, &end)) {
        return std::unexpected(fault("text v4 filter spool range overflows"));
      }
      if (e.length == 0 || e.length > p || end > spool_length) {
        return std::unexpected(fault("text v4 filter spool reference is invalid"));
      }
      bytes.resize(e.length);
      TRY(filter_spool.read_at(e.offset, bytes.data(), bytes.size()));
      if (crc32(ByteView(bytes.data(), bytes.size())) != e.crc32) {
        return std::unexpected(fault("text v4 filter spool checksum mismatch"));
      }
      TRY(check_spooled_filter(bytes, e, document_count));
      TRY_ASSIGN(
          const SearchBlockRef ref,
          write_zstd_block(output, ByteView(bytes.data(), bytes.size()), limits.compression_level,
                           "filter posting block", kTextV4BlockLimits));
      out.largest_block = std::max<uint64_t>(out.largest_block, bytes.size());
      prop.values.push_back(FilterValueRef{e.value, e.cardinality, e.encoding, ref});
      TRY(charge(80 + text_v4_filter_value_bytes(e.value)));
    }
    TRY(charge(56 + name.size()));
    out.properties.push_back(std::move(prop));
  }
  // Entries are marked by index as their property is visited, so what is left unmarked belongs to
  // a name outside complete_properties.
  for (size_t i = 0; i < directory.size(); ++i) {
    if (!consumed[i]) {
      return std::unexpected(fault(
          fill("text v4 filter spool contains unadvertised property {}", {directory[i].property})));
    }
  }
  return out;
}

}  // namespace tavrin
