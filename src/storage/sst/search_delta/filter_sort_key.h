// The ordered encoding of a FilterValue: the sort key under which builders
// group (property, value) observations, so that byte-wise order of two keys
// of one kind agrees with FilterValue::cmp.
//
//   byte 0   the kind's tag (0 Bool .. 6 DateTime)
//   Bool     one byte 0 or 1
//   I64, DateTime  8 bytes big-endian of the value with its sign bit flipped
//   F64      8 bytes big-endian of the stored bit pattern
//   Date     4 bytes big-endian of the value with its sign bit flipped
//   Str, Bytes  the raw bytes, no length
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "storage/sst/search_delta/filter_value.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kFilterSortKeyEmpty = "vector filter value is empty";
inline constexpr std::string_view kFilterSortKeyInvalid =
    "vector filter value has an invalid ordered encoding";
inline constexpr std::string_view kFilterSortKeyNotUtf8 = "vector filter string is not UTF-8: {}";

// Appends the ordered encoding of `value` to `out`.
void append_filter_sort_key(std::string& out, const FilterValue& value);
std::string filter_sort_key(const FilterValue& value);

// The value of an ordered encoding. Invariant errors: kFilterSortKeyEmpty,
// kFilterSortKeyInvalid (unknown tag or a length that does not fit the
// kind), kFilterSortKeyNotUtf8 (a Str that is not valid UTF-8).
StorageResult<FilterValue> decode_filter_sort_key(ByteView key);

}  // namespace tavrin
