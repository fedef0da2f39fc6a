// Sets of row ordinals of one search segment, held as a bitmap (Dense) or an
// ascending list (Sparse), and the canonical LEB128 varints of sparse
// postings. One algebra serves every segment family; each passes the
// messages its format reports.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/storage_error.h"

namespace tavrin {

struct FilterOrdinalMessages {
  std::string_view lengths_diverged;
  std::string_view leaves_rows;
  std::string_view leaves_bitmap;
};

inline constexpr FilterOrdinalMessages kVectorV6FilterMessages = {
    "vector v6 dense query filter lengths diverged",
    "vector v6 filter ordinal leaves vector rows",
    "vector v6 filter ordinal leaves bitmap",
};

struct SparseVarintMessages {
  std::string_view truncated;
  std::string_view overflows;
  std::string_view too_long;
  std::string_view not_canonical;  // empty: non-minimal forms are accepted
};

inline constexpr SparseVarintMessages kVectorV6VarintMessages = {
    "vector v6 sparse varint is truncated",
    "vector v6 sparse varint overflows",
    "vector v6 sparse varint is too long",
    "vector v6 sparse varint is not canonical",
};

class FilterOrdinals {
 public:
  struct Dense {
    std::vector<uint8_t> bitmap;  // ceil(rows / 64) * 8 bytes, bit i of byte i / 8
    bool operator==(const Dense&) const = default;
  };
  struct Sparse {
    std::vector<uint64_t> ordinals;  // strictly ascending
    bool operator==(const Sparse&) const = default;
  };

  static FilterOrdinals dense(std::vector<uint8_t> bitmap) {
    return FilterOrdinals(Dense{std::move(bitmap)});
  }
  static FilterOrdinals sparse(std::vector<uint64_t> ordinals) {
    return FilterOrdinals(Sparse{std::move(ordinals)});
  }

  bool is_dense() const { return std::holds_alternative<Dense>(form_); }
  const Dense& as_dense() const { return std::get<Dense>(form_); }
  const Sparse& as_sparse() const { return std::get<Sparse>(form_); }

  bool contains(uint64_t ordinal) const;

  static StorageResult<FilterOrdinals> unite(FilterOrdinals left, FilterOrdinals right,
                                             uint64_t rows, const FilterOrdinalMessages& messages);
  static StorageResult<FilterOrdinals> intersect(FilterOrdinals left, FilterOrdinals right,
                                                 uint64_t rows,
                                                 const FilterOrdinalMessages& messages);

  bool operator==(const FilterOrdinals&) const = default;

 private:
  explicit FilterOrdinals(std::variant<Dense, Sparse> form) : form_(std::move(form)) {}
  std::variant<Dense, Sparse> form_;
};

// Bytes of the bitmap of `rows` ordinals: ceil(rows / 64) * 8.
uint64_t filter_bitmap_bytes(uint64_t rows);

// Reads one canonical unsigned LEB128 value at `pos` and advances it.
StorageResult<uint64_t> read_sparse_varint(std::span<const uint8_t> bytes, size_t& pos,
                                           const SparseVarintMessages& messages);
// Appends the canonical encoding of `value`.
void write_sparse_varint(std::vector<uint8_t>& out, uint64_t value);

}  // namespace tavrin
