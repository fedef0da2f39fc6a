#include "storage/sst/parquet_splice.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin {

namespace msg = parquet_splice_msg;

namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

// Thrift compact protocol type codes.
enum : uint8_t {
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Nesting deeper than this is refused (the footer nests a few levels).
constexpr int kMaxDepth = 32;

// A bounded reader of compact-protocol bytes; any overrun or malformed
// value clears ok() and reads zeros from then on.
class In {
 public:
  explicit In(ByteView bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok() const { return ok_; }
  const uint8_t* pos() const { return p_; }

  uint8_t byte() {
    if (!ok_ || p_ == end_) return fail();
    return *p_++;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = byte();
      if (!ok_) return 0;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail();
  }
  int64_t zigzag() {
    const uint64_t v = varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  void skip_bytes(uint64_t n) {
    if (!ok_ || n > static_cast<uint64_t>(end_ - p_)) {
      fail();
      return;
    }
    p_ += n;
  }

  // The next field's id and type; false at the struct's end (or on error).
  bool field(int16_t& id, uint8_t& type) {
    const uint8_t b = byte();
    if (!ok_ || b == 0) return false;
    type = b & 0x0f;
    const uint8_t delta = b >> 4;
    id = delta ? static_cast<int16_t>(id + delta) : static_cast<int16_t>(zigzag());
    return ok_;
  }
  // A list's (or set's) element type and size.
  std::pair<uint8_t, uint64_t> list_header() {
    const uint8_t b = byte();
    uint64_t size = b >> 4;
    if (size == 15) size = varint();
    if (size > static_cast<uint64_t>(end_ - p_)) fail();  // every element takes a byte or more
    return {static_cast<uint8_t>(b & 0x0f), ok_ ? size : 0};
  }

  // Skips a value; `element` is set inside lists, sets and maps, where a
  // bool takes a byte of its own.
  void skip(uint8_t type, bool element, int depth) {
    if (depth > kMaxDepth) {
      fail();
      return;
    }
    switch (type) {
      case kTrue:
      case kFalse:
        if (element) byte();
        return;
      case kByte:
        byte();
        return;
      case kI16:
      case kI32:
      case kI64:
        varint();
        return;
      case kDouble:
        skip_bytes(8);
        return;
      case kBinary:
        skip_bytes(varint());
        return;
      case kList:
      case kSet: {
        auto [elem, size] = list_header();
        for (uint64_t i = 0; i < size && ok_; ++i) skip(elem, true, depth + 1);
        return;
      }
      case kMap: {
        const uint64_t size = varint();
        if (size == 0) return;
        const uint8_t kv = byte();
        if (size > static_cast<uint64_t>(end_ - p_)) fail();
        for (uint64_t i = 0; i < size && ok_; ++i) {
          skip(kv >> 4, true, depth + 1);
          skip(kv & 0x0f, true, depth + 1);
        }
        return;
      }
      case kStruct: {
        int16_t id = 0;
        uint8_t t = 0;
        while (field(id, t)) skip(t, false, depth + 1);
        return;
      }
      default:
        fail();
    }
  }

 private:
  uint8_t fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

class Out {
 public:
  explicit Out(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void put(uint8_t b) { bytes_.push_back(b); }
  void append(const uint8_t* begin, const uint8_t* end) { bytes_.insert(bytes_.end(), begin, end); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      put(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    put(static_cast<uint8_t>(v));
  }
  void zigzag(int64_t v) {
    varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }
  void list_header(uint8_t elem, uint64_t size) {
    if (size < 15) {
      put(static_cast<uint8_t>(size << 4 | elem));
    } else {
      put(static_cast<uint8_t>(0xf0 | elem));
      varint(size);
    }
  }

 private:
  std::vector<uint8_t>& bytes_;
};

void copy_value(In& in, Out& out, uint8_t type, int depth) {
  const uint8_t* start = in.pos();
  in.skip(type, false, depth);
  if (in.ok()) out.append(start, in.pos());
}

// Copies a struct field by field; `on(id, type)` may take a field's value
// (reading it from `in`, writing its replacement to `out`) and return true,
// else the value is copied as it stands. Field headers are kept, so the
// replacement must have the field's type.
template <class F>
void rewrite_struct(In& in, Out& out, int depth, F&& on) {
  int16_t id = 0;
  uint8_t type = 0;
  for (;;) {
    const uint8_t* header = in.pos();
    if (!in.field(id, type)) break;
    out.append(header, in.pos());
    if (!on(id, type)) copy_value(in, out, type, depth + 1);
    if (!in.ok()) return;
  }
  out.put(0);
}

// Copies a list of structs, each through `each(index)` → rewrite_struct.
template <class F>
void rewrite_struct_list(In& in, Out& out, F&& each) {
  auto [elem, size] = in.list_header();
  if (!in.ok() || elem != kStruct) {
    in.skip_bytes(std::numeric_limits<uint64_t>::max());  // fails
    return;
  }
  out.list_header(elem, size);
  for (uint64_t i = 0; i < size && in.ok(); ++i) each(i);
}

void shift_i64(In& in, Out& out, int64_t delta) { out.zigzag(in.zigzag() + delta); }

// Where a column chunk's page indexes are: in the part, then in the file.
struct IndexPlace {
  int64_t column_offset = -1;
  int64_t column_length = 0;
  int64_t offset_offset = -1;
  int64_t offset_length = 0;
};

// Rewrites the RowGroup structs of a row_groups list (elements only, the
// list header already read): data offsets moved by `delta`, ordinals from
// `first_ordinal`, page index places by `place(chunk, part_place)`, which
// returns the new place. Sets `unsupported` when a chunk has a bloom
// filter or is encrypted.
template <class Place>
void rewrite_row_groups(In& in, Out& out, uint64_t count, int64_t delta, int64_t first_ordinal,
                        bool& unsupported, Place&& place) {
  size_t chunk = 0;
  for (uint64_t g = 0; g < count && in.ok(); ++g) {
    rewrite_struct(in, out, 1, [&](int16_t id, uint8_t type) {
      if (id == 1 && type == kList) {  // columns
        rewrite_struct_list(in, out, [&](uint64_t) {
          // A column chunk's index fields come after its metadata: read
          // them first into a copy, then write the chunk with new places.
          IndexPlace old;
          {
            In scan = in;
            int16_t fid = 0;
            uint8_t t = 0;
            while (scan.field(fid, t)) {
              if (fid == 4 && t == kI64)
                old.offset_offset = scan.zigzag();
              else if (fid == 5 && t == kI32)
                old.offset_length = scan.zigzag();
              else if (fid == 6 && t == kI64)
                old.column_offset = scan.zigzag();
              else if (fid == 7 && t == kI32)
                old.column_length = scan.zigzag();
              else
                scan.skip(t, false, 3);
            }
            if (!scan.ok()) {
              in = scan;
              return;
            }
          }
          const IndexPlace now = place(chunk++, old);
          rewrite_struct(in, out, 2, [&](int16_t cid, uint8_t ct) {
            switch (cid) {
              case 2: {  // file_offset: 0 when the writer leaves it unset
                if (ct != kI64) return false;
                const int64_t v = in.zigzag();
                out.zigzag(v == 0 ? 0 : v + delta);
                return true;
              }
              case 3:  // meta_data
                if (ct != kStruct) return false;
                rewrite_struct(in, out, 3, [&](int16_t mid, uint8_t mt) {
                  if (mid == 14) unsupported = true;
                  // data_page_offset, index_page_offset, dictionary_page_offset
                  if ((mid == 9 || mid == 10 || mid == 11) && mt == kI64) {
                    shift_i64(in, out, delta);
                    return true;
                  }
                  return false;
                });
                return true;
              case 4:
                if (ct != kI64) return false;
                in.zigzag();
                out.zigzag(now.offset_offset);
                return true;
              case 5:
                if (ct != kI32) return false;
                in.zigzag();
                out.zigzag(now.offset_length);
                return true;
              case 6:
                if (ct != kI64) return false;
                in.zigzag();
                out.zigzag(now.column_offset);
                return true;
              case 8:
              case 9:  // crypto metadata, encrypted column metadata
                unsupported = true;
                return false;
              default:
                return false;
            }
          });
        });
        return true;
      }
      if (id == 5 && type == kI64) {  // file_offset
        shift_i64(in, out, delta);
        return true;
      }
      if (id == 7 && type == kI16) {  // ordinal
        in.zigzag();
        out.zigzag(first_ordinal + static_cast<int64_t>(g));
        return true;
      }
      return false;
    });
  }
}

// An OffsetIndex with its page locations moved by `delta`.
bool shift_offset_index(ByteView bytes, int64_t delta, std::vector<uint8_t>& result) {
  In in(bytes);
  Out out(result);
  rewrite_struct(in, out, 0, [&](int16_t id, uint8_t type) {
    if (id != 1 || type != kList) return false;  // page_locations
    rewrite_struct_list(in, out, [&](uint64_t) {
      rewrite_struct(in, out, 1, [&](int16_t pid, uint8_t pt) {
        if (pid != 1 || pt != kI64) return false;  // offset
        shift_i64(in, out, delta);
        return true;
      });
    });
    return true;
  });
  return in.ok();
}

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }

}  // namespace

StorageResult<std::vector<ByteView>> ParquetSplice::add(ByteView part) {
  const uint8_t* data = part.data();
  const size_t size = part.size();
  if (size < 12 || std::memcmp(data, kMagic, 4) != 0 || std::memcmp(data + size - 4, kMagic, 4))
    return std::unexpected(invariant(msg::kNotParquet));
  const uint32_t footer_len = load_le32(data + size - 8);
  if (footer_len > size - 12) return std::unexpected(invariant(msg::kNotParquet));
  const size_t footer_start = size - 8 - footer_len;
  const ByteView footer(data + footer_start, footer_len);

  // The footer: every field but num_rows (3) and row_groups (4) must match
  // the first part's, byte for byte.
  In in(footer);
  int16_t id = 0;
  uint8_t type = 0;
  const uint8_t* num_rows_field = nullptr;    // its header
  const uint8_t* row_groups_field = nullptr;  // its header
  const uint8_t* groups_start = nullptr;      // the list's first element
  const uint8_t* suffix_start = nullptr;
  int64_t rows = 0;
  uint64_t group_count = 0;
  const uint8_t* previous_end = footer.data();  // where the previous value ended
  for (const uint8_t* field_start = in.pos(); in.field(id, type); field_start = in.pos()) {
    if (id == 3 && type == kI64) {
      // num_rows, then row_groups right after it, each with a one-byte header.
      if (num_rows_field || in.pos() != field_start + 1)
        return std::unexpected(invariant(msg::kMalformed));
      num_rows_field = field_start;
      rows = in.zigzag();
    } else if (id == 4 && type == kList) {
      if (!num_rows_field || row_groups_field || field_start != previous_end ||
          in.pos() != field_start + 1)
        return std::unexpected(invariant(msg::kMalformed));
      row_groups_field = field_start;
      auto [elem, count] = in.list_header();
      if (elem != kStruct) return std::unexpected(invariant(msg::kMalformed));
      group_count = count;
      groups_start = in.pos();
      for (uint64_t g = 0; g < count && in.ok(); ++g) in.skip(kStruct, true, 1);
      suffix_start = in.pos();
    } else if (id == 8 || id == 9) {  // encryption
      return std::unexpected(invariant(msg::kUnsupported));
    } else {
      in.skip(type, false, 1);
    }
    previous_end = in.pos();
  }
  if (!in.ok() || !row_groups_field) return std::unexpected(invariant(msg::kMalformed));
  const uint8_t* footer_end = in.pos();
  const ByteView prefix(footer.data(), static_cast<size_t>(num_rows_field - footer.data()));
  const ByteView suffix(suffix_start, static_cast<size_t>(footer_end - suffix_start));

  // Find the page indexes (copied for the tail) and where the chunks end.
  Part p;
  p.row_group_count = group_count;
  uint64_t chunks_end = footer_start;
  bool unsupported = false;
  bool bad_place = false;
  {
    In groups(ByteView(groups_start, static_cast<size_t>(suffix_start - groups_start)));
    std::vector<uint8_t> scratch;
    Out sink(scratch);
    rewrite_row_groups(
        groups, sink, group_count, 0, 0, unsupported, [&](size_t, const IndexPlace& old) {
          auto take = [&](int64_t offset, int64_t length, std::vector<IndexBlob>& into) {
            IndexBlob blob;
            if (offset >= 0) {
              if (length < 0 || static_cast<uint64_t>(offset) < 4 ||
                  static_cast<uint64_t>(length) > footer_start ||
                  static_cast<uint64_t>(offset) > footer_start - static_cast<uint64_t>(length)) {
                bad_place = true;
              } else {
                blob.present = true;
                blob.bytes.assign(data + offset, data + offset + length);
                chunks_end = std::min<uint64_t>(chunks_end, offset);
              }
            }
            into.push_back(std::move(blob));
          };
          take(old.column_offset, old.column_length, p.column_indexes);
          take(old.offset_offset, old.offset_length, p.offset_indexes);
          return old;
        });
    if (!groups.ok() || groups.pos() != suffix_start || bad_place)
      return std::unexpected(invariant(msg::kMalformed));
  }
  if (unsupported) return std::unexpected(invariant(msg::kUnsupported));

  if (parts_.empty()) {
    prefix_.assign(prefix.data(), prefix.data() + prefix.size());
    suffix_.assign(suffix.data(), suffix.data() + suffix.size());
    num_rows_header_.assign(num_rows_field, num_rows_field + 1);
    row_groups_header_.assign(row_groups_field, row_groups_field + 1);
  } else if (prefix.as_chars() != ByteView(prefix_).as_chars() ||
             suffix.as_chars() != ByteView(suffix_).as_chars()) {
    return std::unexpected(invariant(msg::kMismatch));
  }

  std::vector<ByteView> out;
  if (parts_.empty()) {
    out.emplace_back(kMagic, 4);
    length_ = 4;
  }
  const ByteView chunks(data + 4, static_cast<size_t>(chunks_end - 4));
  p.delta = static_cast<int64_t>(length_) - 4;
  p.row_groups.assign(groups_start, suffix_start);
  out.push_back(chunks);
  length_ += chunks.size();
  rows_ += rows;
  parts_.push_back(std::move(p));
  return out;
}

StorageResult<std::vector<uint8_t>> ParquetSplice::finish() && {
  if (parts_.empty()) return std::unexpected(invariant(msg::kNoParts));
  std::vector<uint8_t> tail;
  // Column indexes, then offset indexes, each in row group then column order.
  std::vector<std::vector<IndexPlace>> places(parts_.size());
  for (size_t i = 0; i < parts_.size(); ++i) {
    for (const IndexBlob& blob : parts_[i].column_indexes) {
      IndexPlace place;
      if (blob.present) {
        place.column_offset = static_cast<int64_t>(length_ + tail.size());
        place.column_length = static_cast<int64_t>(blob.bytes.size());
        tail.insert(tail.end(), blob.bytes.begin(), blob.bytes.end());
      }
      places[i].push_back(place);
    }
  }
  for (size_t i = 0; i < parts_.size(); ++i) {
    for (size_t c = 0; c < parts_[i].offset_indexes.size(); ++c) {
      const IndexBlob& blob = parts_[i].offset_indexes[c];
      if (!blob.present) continue;
      IndexPlace& place = places[i][c];
      place.offset_offset = static_cast<int64_t>(length_ + tail.size());
      const size_t before = tail.size();
      if (!shift_offset_index(ByteView(blob.bytes.data(), blob.bytes.size()), parts_[i].delta,
                              tail))
        return std::unexpected(invariant(msg::kMalformed));
      place.offset_length = static_cast<int64_t>(tail.size() - before);
    }
  }

  const size_t footer_start = tail.size();
  Out out(tail);
  out.append(prefix_.data(), prefix_.data() + prefix_.size());
  out.append(num_rows_header_.data(), num_rows_header_.data() + num_rows_header_.size());
  out.zigzag(rows_);
  out.append(row_groups_header_.data(), row_groups_header_.data() + row_groups_header_.size());
  uint64_t groups = 0;
  for (const Part& p : parts_) groups += p.row_group_count;
  out.list_header(kStruct, groups);
  int64_t ordinal = 0;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    In in(ByteView(p.row_groups.data(), p.row_groups.size()));
    bool unsupported = false;
    rewrite_row_groups(in, out, p.row_group_count, p.delta, ordinal, unsupported,
                       [&](size_t chunk, const IndexPlace& old) {
                         return chunk < places[i].size() ? places[i][chunk] : old;
                       });
    if (!in.ok()) return std::unexpected(invariant(msg::kMalformed));
    ordinal += static_cast<int64_t>(p.row_group_count);
  }
  out.append(suffix_.data(), suffix_.data() + suffix_.size());
  const uint64_t footer_len = tail.size() - footer_start;
  for (int k = 0; k < 4; ++k) out.put(static_cast<uint8_t>(footer_len >> (8 * k)));
  out.append(kMagic, kMagic + 4);
  return tail;
}

}  // namespace tavrin
