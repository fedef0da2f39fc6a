/*
 * Packs the partner ids of one key into a block and reads them back by full decode, by search in
 * place or by a step-by-step cursor. The full decode and the cursor share read_block_head, then
 * both check the payload's minimum size before touching a partner. In a split block each id
 * depends on a running sum that starts at 0, so it can only be read from the front, while a dense
 * block allows direct indexing. The decode cap applies only where partners are copied into a
 * vector.
 */
#include "storage/sst/edges/encoding.h"

#include <cstring>
#include <limits>

#include "core/ascii.h"
#include "core/binary.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The first degree at which 16 * d no longer fits: 16 * 2^60 is 2^64. Refusing it up front keeps
// the later products 16 * d and 9 * d exact.
constexpr uint64_t k2p60 = uint64_t{1} << 60;

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

struct BlockHead {
  uint64_t degree = 0;
  uint64_t payload = 0;  // absolute position of the first payload byte
  uint8_t tag = 0;
};

// Degree, tag and the expected-degree check, in the decoder's order.
StorageResult<BlockHead> read_block_head(ByteView section, uint64_t block_offset,
                                         std::optional<uint64_t> expected_degree) {
  using namespace edge_text;
  // An offset equal to the section's size passes here and fails in read_varint as truncated. Past
  // this test the narrowing to size_t loses nothing.
  if (block_offset > section.size()) return std::unexpected(invariant(kVarintTruncated));
  TRY_ASSIGN(Varint d, read_varint(section, static_cast<size_t>(block_offset)));
  if (d.length > kU64Max - block_offset) return std::unexpected(invariant(kBlockCursorOverflow));
  const uint64_t tag_pos = block_offset + d.length;
  if (tag_pos >= section.size()) return std::unexpected(invariant(kBlockMissingTag));
  if (expected_degree && *expected_degree != d.value) {
    return std::unexpected(
        invariant(fill(kBlockDegreeMismatch, {dec(d.value), dec(*expected_degree)})));
  }
  // The payload position may equal the section's size when the tag is the last byte, so callers
  // can subtract it from the size without wrapping.
  return BlockHead{d.value, tag_pos + 1, section[tag_pos]};
}

StorageError unknown_tag(uint8_t tag) {
  return edge_corrupted(fill(edge_text::kUnknownBlockTag, {hex_digits(tag, 2)}));
}

}  // namespace

StorageResult<Varint> read_varint(ByteView bytes, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos + i >= bytes.size()) {
      return std::unexpected(invariant(edge_text::kVarintTruncated));
    }
    const uint8_t b = bytes[pos + i];
    if (i == 9) {
      // Nine bytes have supplied 63 bits, so the tenth may add only bit 63: its low seven bits
      // must be 0 or 1, and it must not announce another byte.
      if ((b & 0x7F) > 1) return std::unexpected(invariant(edge_text::kVarintTopByte));
      if (b & 0x80) return std::unexpected(invariant(edge_text::kVarintOverflow));
    }
    // Low groups come first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300, with length 2.
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::unexpected(invariant(edge_text::kVarintOverflow));  // unreachable
}

size_t varint_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t write_varint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit. For 300 this writes AC, and the
    // remaining 2 follows as the final byte.
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

void append_varint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[10];
  size_t n = write_varint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

uint64_t split_hi(const uint8_t* id) { return load_le<uint64_t>(id); }

void encode_partner_block(std::span<const Id16> partners, uint64_t max_split_degree,
                          std::vector<uint8_t>& out) {
  const uint64_t d = partners.size();
  uint64_t cost = 0;
  uint64_t prev = 0;
  for (const auto& p : partners) {
    const uint64_t hi = split_hi(p.data());
    // The difference is taken modulo 2^64, as hi need not grow from one partner to the next. Going
    // from 256 to 1 gives 2^64 - 255, a ten-byte varint, and the decoder's wrapping sum returns to
    // 1.
    cost += varint_length(hi - prev) + 8;
    prev = hi;
  }
  // A tie goes to dense: one partner whose hi needs an eight-byte varint costs 8 + 8 = 16, which
  // is not below 16. An empty list is dense as well, since 0 < 0 is false.
  const bool split = d <= max_split_degree && cost < 16 * d;
  append_varint(out, d);
  out.push_back(split ? kSplitBlockTag : kDenseBlockTag);
  prev = 0;
  for (const auto& p : partners) {
    if (split) {
      const uint64_t hi = split_hi(p.data());
      append_varint(out, hi - prev);
      prev = hi;
      out.insert(out.end(), p.begin() + 8, p.end());
    } else {
      out.insert(out.end(), p.begin(), p.end());
    }
  }
}

StorageResult<uint64_t> decode_partner_block_into(ByteView section, uint64_t block_offset,
                                                  std::optional<uint64_t> expected_degree,
                                                  uint64_t cap, std::vector<Id16>& out) {
  using namespace edge_text;
  TRY_ASSIGN(BlockHead head, read_block_head(section, block_offset, expected_degree));
  const uint64_t d = head.degree;
  if (d >= k2p60) return std::unexpected(invariant(kBlockSizeOverflow));
  // Checked before any resize, so a degree read from the bytes cannot cause an allocation above
  // the cap. Four partners need 64 bytes and pass with a cap of 64.
  if (d * 16 > cap) {
    return std::unexpected(invariant(
        fill(kBlockAboveCap, {dec(d * 16), std::string(kEnvEdgeDecodeMaxBytes), dec(cap)})));
  }
  const uint64_t avail = section.size() - head.payload;
  const size_t base = out.size();
  if (head.tag == kSplitBlockTag) {
    // Nine bytes is the least a split partner takes: a one-byte varint and eight stored bytes.
    // Passing does not prove the block complete, because longer varints need more, so the loop
    // still checks each step.
    if (avail < 9 * d) {
      return std::unexpected(invariant(fill(kSplitTooShort, {dec(d), dec(9 * d), dec(avail)})));
    }
    out.resize(base + d);
    uint64_t pos = head.payload;
    uint64_t hi = 0;
    for (uint64_t j = 0; j < d; ++j) {
      auto v = read_varint(section, static_cast<size_t>(pos));
      if (!v) {
        // Drops the partners written so far along with the unused slots, leaving the caller's
        // earlier entries as they were.
        out.resize(base);
        return std::unexpected(v.error());
      }
      hi += v->value;
      pos += v->length;
      if (section.size() - pos < 8 || pos > section.size()) {
        out.resize(base);
        return std::unexpected(invariant(j == 0 ? kSplitTruncatedFirst : kSplitTruncatedLater));
      }
      uint8_t* dst = out[base + j].data();
      store_le<uint64_t>(dst, hi);
      std::memcpy(dst + 8, section.data() + pos, 8);
      pos += 8;
    }
    return pos - block_offset;
  }
  if (head.tag == kDenseBlockTag) {
    if (avail < 16 * d) {
      return std::unexpected(invariant(fill(kDenseTruncated, {dec(16 * d), dec(avail)})));
    }
    out.resize(base + d);
    // With degree 0 there is no element at base to take an address from, hence the guard.
    if (d != 0) std::memcpy(out[base].data(), section.data() + head.payload, 16 * d);
    return head.payload + 16 * d - block_offset;
  }
  return std::unexpected(unknown_tag(head.tag));
}

StorageResult<DecodedPartnerBlock> decode_partner_block(ByteView section, uint64_t block_offset,
                                                        std::optional<uint64_t> expected_degree,
                                                        uint64_t cap) {
  DecodedPartnerBlock block;
  TRY_ASSIGN(block.consumed, decode_partner_block_into(section, block_offset, expected_degree, cap,
                                                       block.partners));
  return block;
}

StorageResult<DecodedPartnerBlock> decode_partner_block_capped(ByteView section,
                                                               uint64_t block_offset,
                                                               uint64_t expected_degree) {
  // An unusable setting fails the call before the block is looked at.
  TRY_ASSIGN(const uint64_t cap, edge_decode_max_bytes());
  return decode_partner_block(section, block_offset, expected_degree, cap);
}

StorageResult<uint64_t> parse_edge_decode_max_bytes(const std::optional<std::string>& raw) {
  using namespace edge_text;
  const std::string name(kEnvEdgeDecodeMaxBytes);
  if (!raw) return kDefaultEdgeDecodeMaxBytes;
  if (!Env::is_utf8(*raw)) return std::unexpected(invariant(fill(kEnvNotUtf8, {name})));
  std::string_view s = trim_ascii_space(*raw);
  auto refuse = [&](std::string_view why) {
    return std::unexpected(invariant(fill(kEnvNotByteCount, {name, why})));
  };
  if (s.empty()) return refuse(kIntEmpty);
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return refuse(kIntInvalidDigit);
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return refuse(kIntInvalidDigit);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + digit still fits, without computing it. At v = 1844674407370955161 a
    // 5 fits exactly and a 6 does not. The scan goes on after an overflow so that a later
    // non-digit is reported as such, not as a number too large.
    if (v > (kU64Max - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow) return refuse(kIntTooLarge);
  if (v < kMinEdgeDecodeMaxBytes) return std::unexpected(invariant(fill(kEnvBelowMin, {name})));
  return v;
}

StorageResult<uint64_t> edge_decode_max_bytes(const Env& env) {
  return parse_edge_decode_max_bytes(env.get(kEnvEdgeDecodeMaxBytes));
}

StorageResult<std::optional<uint64_t>> search_key_ids(ByteView ids, const Id16& id) {
  if (ids.size() % 16 != 0) {
    return std::unexpected(invariant(fill(edge_text::kFixed16Length, {dec(uint64_t{ids.size()})})));
  }
  size_t lo = 0, hi = ids.size() / 16;
  while (lo < hi) {
    // The range [lo, hi) is half open and counts ids, not bytes, so the result is an ordinal.
    // Empty input skips the loop and gives nullopt.
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compare_id16(ids.data() + mid * 16, id.data());
    if (c == 0) return std::optional<uint64_t>(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::optional<uint64_t>();
}

StorageResult<std::optional<uint64_t>> find_partner_in_block(ByteView block, const Id16& partner) {
  using namespace edge_text;
  TRY_ASSIGN(Varint d, read_varint(block, 0));
  if (d.length >= block.size()) return std::unexpected(invariant(kBlockMissingTag));
  const uint8_t tag = block[d.length];
  const uint64_t payload = d.length + 1;
  if (tag == kDenseBlockTag) {
    if (d.value >= k2p60) return std::unexpected(invariant(kDenseSizeOverflow));
    const uint64_t need = d.value * 16;
    if (need > kU64Max - payload) return std::unexpected(invariant(kDenseEndOverflow));
    const uint64_t have = block.size() - payload;
    if (have < need) {
      return std::unexpected(invariant(fill(kDenseTruncated, {dec(need), dec(have)})));
    }
    // Cut to exactly the payload, because the block view may run on into whatever follows.
    return search_key_ids(block.subview(payload, need), partner);
  }
  if (tag == kSplitBlockTag) {
    uint64_t pos = payload;
    uint64_t hi = 0;
    Id16 id;
    // The degree needs no upper limit here: nothing is allocated or multiplied by it, and each
    // round checks its own bytes, so an excessive degree ends in a truncation error.
    for (uint64_t j = 0; j < d.value; ++j) {
      auto v = read_varint(block, static_cast<size_t>(pos));
      if (!v) return std::unexpected(v.error());
      hi += v->value;
      pos += v->length;
      if (pos > block.size() || block.size() - pos < 8) {
        return std::unexpected(invariant(fill(kSplitTruncatedAt, {dec(j)})));
      }
      store_le<uint64_t>(id.data(), hi);
      std::memcpy(id.data() + 8, block.data() + pos, 8);
      pos += 8;
      const int c = compare_id16(id, partner);
      if (c == 0) return std::optional<uint64_t>(j);
      // Ascending order means the partner cannot come later. Bytes beyond this point are not
      // examined, so a fault there goes unreported by this search.
      if (c > 0) return std::optional<uint64_t>();
    }
    return std::optional<uint64_t>();
  }
  return std::unexpected(unknown_tag(tag));
}

StorageResult<PartnerBlockCursor> PartnerBlockCursor::open(
    ByteView section, uint64_t block_offset, std::optional<uint64_t> expected_degree) {
  using namespace edge_text;
  TRY_ASSIGN(BlockHead head, read_block_head(section, block_offset, expected_degree));
  const uint64_t d = head.degree;
  if (d >= k2p60) return std::unexpected(invariant(kBlockSizeOverflow));
  const uint64_t avail = section.size() - head.payload;
  PartnerBlockCursor c;
  if (head.tag == kSplitBlockTag) {
    // The same minimum as in the full decoder, but without a cap, since the cursor yields partners
    // singly and stores none.
    if (avail < 9 * d) {
      return std::unexpected(invariant(fill(kSplitTooShort, {dec(d), dec(9 * d), dec(avail)})));
    }
    c.split_ = true;
  } else if (head.tag == kDenseBlockTag) {
    if (avail < 16 * d) {
      return std::unexpected(invariant(fill(kDenseTruncated, {dec(16 * d), dec(avail)})));
    }
  } else {
    return std::unexpected(unknown_tag(head.tag));
  }
  c.section_ = section;
  c.block_offset_ = block_offset;
  c.pos_ = head.payload;
  c.degree_ = d;
  return c;
}

StorageResult<void> PartnerBlockCursor::next(Id16& out) {
  using namespace edge_text;
  if (!split_) {
    // The payload's length was checked at open.
    std::memcpy(out.data(), section_.data() + pos_, 16);
    pos_ += 16;
    ++produced_;
    return {};
  }
  TRY_ASSIGN(Varint v, read_varint(section_, static_cast<size_t>(pos_)));
  // The sum carries over between calls, so partners must be taken in order. If the check below
  // fails, hi_ and pos_ have already moved while produced_ has not, so the walk cannot be resumed
  // after an error.
  hi_ += v.value;
  pos_ += v.length;
  if (pos_ > section_.size() || section_.size() - pos_ < 8) {
    return std::unexpected(invariant(produced_ == 0 ? kSplitTruncatedFirst : kSplitTruncatedLater));
  }
  store_le<uint64_t>(out.data(), hi_);
  std::memcpy(out.data() + 8, section_.data() + pos_, 8);
  pos_ += 8;
  ++produced_;
  return {};
}

}  // namespace tavrin
