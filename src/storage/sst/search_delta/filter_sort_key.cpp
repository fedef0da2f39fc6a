/*
 * Turns a FilterValue into a byte string whose byte-wise order matches the value order within one
 * kind, and turns such a string back into a value. Both directions share the tag in byte 0:
 * encoding picks the payload form by kind, and decoding picks the length check and the inverse
 * step by the same number. The payload of a Str or Bytes key runs to the end of the key, so a key
 * has to be handed to the decoder on its own.
 */
#include "storage/sst/search_delta/filter_sort_key.h"

#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does no bounds check: the caller has to compare the key's length first, as each numeric case of
// decode_filter_sort_key does.
uint64_t get_be(ByteView key, size_t from, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | key[from + i];
  return v;
}

// Flipping the sign bit makes signed values sort as unsigned bytes: -1 becomes 0x7FFFFFFFFFFFFFFF
// and 0 becomes 0x8000000000000000, so -1 comes first.
constexpr uint64_t kSign64 = 0x8000000000000000ull;
constexpr uint32_t kSign32 = 0x80000000u;

}  // namespace

void append_filter_sort_key(std::string& out, const FilterValue& value) {
  out.push_back(static_cast<char>(value.kind()));
  switch (value.kind()) {
    case FilterValueKind::Bool:
      out.push_back(value.as_bool() ? 1 : 0);
      break;
    case FilterValueKind::I64:
    case FilterValueKind::DateTime:
      put_be(out, static_cast<uint64_t>(value.as_i64()) ^ kSign64, 8);
      break;
    case FilterValueKind::F64:
      put_be(out, value.f64_bits(), 8);
      break;
    case FilterValueKind::Date:
      put_be(out, static_cast<uint32_t>(value.as_date()) ^ kSign32, 4);
      break;
    case FilterValueKind::Str:
    case FilterValueKind::Bytes:
      out += value.bytes();
      break;
  }
}

std::string filter_sort_key(const FilterValue& value) {
  std::string out;
  append_filter_sort_key(out, value);
  return out;
}

StorageResult<FilterValue> decode_filter_sort_key(ByteView key) {
  if (key.empty()) return std::unexpected(StorageError::invariant(kFilterSortKeyEmpty));
  const auto invalid = [] {
    return std::unexpected(StorageError::invariant(kFilterSortKeyInvalid));
  };
  const size_t n = key.size();
  switch (key[0]) {
    case 0:
      // Payload bytes above 1 are refused, so each Bool has exactly one key.
      if (n != 2 || key[1] > 1) return invalid();
      return FilterValue::of_bool(key[1] == 1);
    case 1:
      if (n != 9) return invalid();
      return FilterValue::of_i64(static_cast<int64_t>(get_be(key, 1, 8) ^ kSign64));
    case 2:
      if (n != 9) return invalid();
      return FilterValue::of_f64_bits(get_be(key, 1, 8));
    case 3: {
      // The key is not empty here, so n - 1 cannot wrap; a key of the tag alone gives the empty
      // string.
      std::string s(reinterpret_cast<const char*>(key.data() + 1), n - 1);
      if (auto fault = utf8_fault(s))
        return std::unexpected(StorageError::invariant(fill(kFilterSortKeyNotUtf8, {*fault})));
      return FilterValue::of_str(std::move(s));
    }
    case 4:
      return FilterValue::of_bytes(
          std::string(reinterpret_cast<const char*>(key.data() + 1), n - 1));
    case 5:
      if (n != 5) return invalid();
      return FilterValue::of_date(
          static_cast<int32_t>(static_cast<uint32_t>(get_be(key, 1, 4)) ^ kSign32));
    case 6:
      if (n != 9) return invalid();
      return FilterValue::of_datetime(static_cast<int64_t>(get_be(key, 1, 8) ^ kSign64));
    default:
      return invalid();
  }
}

}  // namespace tavrin
