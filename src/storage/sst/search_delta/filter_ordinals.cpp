/*
 * Combines sets of row numbers and codes integers as varints. unite and intersect take their
 * operands by value, so a bitmap can be changed in place and returned, and they branch on whether
 * two, one or none of the operands are dense. Where they weigh the two forms, a list is chosen
 * only if its 8 bytes per ordinal take less room than the bitmap. Failures become invariant errors
 * carrying the caller's messages.
 */
#include "storage/sst/search_delta/filter_ordinals.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace tavrin {

namespace {

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

StorageResult<void> set_bits(std::vector<uint8_t>& bitmap, const std::vector<uint64_t>& ordinals,
                             uint64_t rows, const FilterOrdinalMessages& m) {
  for (uint64_t i : ordinals) {
    if (i >= rows) return std::unexpected(fault(m.leaves_rows));
    // Checked apart from `rows`, since a bitmap may be shorter than the row count implies.
    if (i / 8 >= bitmap.size()) return std::unexpected(fault(m.leaves_bitmap));
    bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return {};
}

bool bit(const std::vector<uint8_t>& bitmap, uint64_t i) {
  // An ordinal past the bitmap counts as absent, not as an error.
  return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
}

}  // namespace

// Adding the remainder test avoids the overflow that rows + 63 could cause. 65 rows need 2 words,
// 16 bytes.
uint64_t filter_bitmap_bytes(uint64_t rows) { return (rows / 64 + (rows % 64 != 0)) * 8; }

bool FilterOrdinals::contains(uint64_t ordinal) const {
  if (is_dense()) return bit(as_dense().bitmap, ordinal);
  const auto& list = as_sparse().ordinals;
  // Relies on the list being ascending, as do the set operations below.
  return std::binary_search(list.begin(), list.end(), ordinal);
}

StorageResult<FilterOrdinals> FilterOrdinals::unite(FilterOrdinals left, FilterOrdinals right,
                                                    uint64_t rows, const FilterOrdinalMessages& m) {
  if (left.is_dense() && right.is_dense()) {
    auto& a = std::get<Dense>(left.form_).bitmap;
    const auto& b = right.as_dense().bitmap;
    if (a.size() != b.size()) return std::unexpected(fault(m.lengths_diverged));
    for (size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
    return left;
  }
  if (left.is_dense() != right.is_dense()) {
    FilterOrdinals& d = left.is_dense() ? left : right;
    const FilterOrdinals& s = left.is_dense() ? right : left;
    auto& bitmap = std::get<Dense>(d.form_).bitmap;
    TRY(set_bits(bitmap, s.as_sparse().ordinals, rows, m));
    // `d` is a reference, so without the move the bitmap would be copied.
    return std::move(d);
  }
  const auto& a = left.as_sparse().ordinals;
  const auto& b = right.as_sparse().ordinals;
  std::vector<uint64_t> merged;
  merged.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
  const uint64_t words = filter_bitmap_bytes(rows) / 8;
  // For 1000 rows the bitmap has 16 words: 15 ordinals stay a list of 120 bytes, while 16 would
  // equal its 128 bytes and become dense.
  if (merged.size() < words) return sparse(std::move(merged));
  std::vector<uint8_t> bitmap(filter_bitmap_bytes(rows), 0);
  TRY(set_bits(bitmap, merged, rows, m));
  return dense(std::move(bitmap));
}

StorageResult<FilterOrdinals> FilterOrdinals::intersect(FilterOrdinals left, FilterOrdinals right,
                                                        uint64_t rows,
                                                        const FilterOrdinalMessages& m) {
  if (left.is_dense() && right.is_dense()) {
    auto& a = std::get<Dense>(left.form_).bitmap;
    const auto& b = right.as_dense().bitmap;
    if (a.size() != b.size()) return std::unexpected(fault(m.lengths_diverged));
    uint64_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] &= b[i];
      count += static_cast<uint64_t>(std::popcount(a[i]));
    }
    // Same threshold as in unite: a 128-byte bitmap stays dense from 16 set bits upward.
    if (8 * count >= a.size()) return left;
    std::vector<uint64_t> list;
    list.reserve(count);
    // The bound on `rows` leaves out padding bits in the last word.
    for (uint64_t i = 0; i < rows && i / 8 < a.size(); ++i) {
      if (bit(a, i)) list.push_back(i);
    }
    return sparse(std::move(list));
  }
  if (left.is_dense() != right.is_dense()) {
    const auto& bitmap = (left.is_dense() ? left : right).as_dense().bitmap;
    const auto& list = (left.is_dense() ? right : left).as_sparse().ordinals;
    std::vector<uint64_t> kept;
    // Filtering keeps the list's order, so the result is ascending; this branch stays sparse
    // whatever its size.
    for (uint64_t i : list) {
      if (bit(bitmap, i)) kept.push_back(i);
    }
    return sparse(std::move(kept));
  }
  const auto& a = left.as_sparse().ordinals;
  const auto& b = right.as_sparse().ordinals;
  std::vector<uint64_t> common;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  return sparse(std::move(common));
}

StorageResult<uint64_t> read_sparse_varint(std::span<const uint8_t> bytes, size_t& pos,
                                           const SparseVarintMessages& m) {
  uint64_t value = 0;
  for (unsigned n = 0;; ++n) {
    if (pos >= bytes.size()) return std::unexpected(fault(m.truncated));
    const uint8_t byte = bytes[pos++];
    const uint64_t payload = byte & 0x7F;
    // Nine bytes carry 63 bits, so the tenth has room for one more. 0x82 there overflows, while
    // 0x81 fits but asks for an eleventh byte and is too long.
    if (n == 9) {
      if (payload > 1) return std::unexpected(fault(m.overflows));
      if (byte & 0x80) return std::unexpected(fault(m.too_long));
    }
    value |= payload << (7 * n);
    if ((byte & 0x80) == 0) {
      // A final zero byte after the first adds nothing: 0x80 0x00 is a longer form of 0. Such
      // input is refused only if the caller supplies a message for it.
      if (n > 0 && byte == 0 && !m.not_canonical.empty()) {
        return std::unexpected(fault(m.not_canonical));
      }
      return value;
    }
  }
}

void write_sparse_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits, with the top one set to mean "more follows". 300 gives 0xAC,
    // then 300 >> 7 = 2 gives 0x02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  // Runs for zero too, which is written as a single 0x00 byte.
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace tavrin
