// Sameness for DISTINCT, grouping, hash joins and value hashing: two values
// are the same exactly when their key encodings are equal. So 1 and 1.0
// differ, -0.0 and 0.0 match, nodes match by id, Null matches Null.
//
// Encoding (numbers in decimal ASCII, hex lower-case and zero-padded):
//   Null "Z;"                 Bool "B1" / "B0"          Integer "I<dec>;"
//   Float "F<16 hex of the bits>;" (-0.0 as 0.0)        String "S<len>:<bytes>"
//   List "L<n>:<elems>"       Map "M<n>:" then per entry "<keylen>=<key><value>"
//   Node "N<uuid>;"           Rel "R<len>:<type><src uuid>><dst uuid>;"
//   Date "D<dec>;"            DateTime "T<dec>;"        Bytes "Y<n>:<2 hex per byte>"
//   Vector "V<n>:<8 hex per f32>"   Vector8 "W<8 hex scale>:<n>:<2 hex per code>"
//   Path "P<n>:<elems>"
#pragma once

#include <string>

#include "query/exec/runtime_value.h"

namespace tavrin {

// Appends the encoding of `v` to `out`. Never fails.
void encode_value_key(std::string& out, const RuntimeValue& v);

// The hash-join form of `v`, appended to `out`, under which every pair of
// values that `=` finds equal has equal keys: Integer and Float are both
// keyed by their value as a double. The converse does not hold (two large
// integers may share a key), so a join confirms each match with `=`. False,
// with nothing appended, when `v` equals nothing: Null, NaN, vectors and
// paths.
bool encode_join_key(std::string& out, const RuntimeValue& v);

// For each binding in name order: the name, "=", the encoded value, ";".
std::string encode_row_key(const Row& row);

// The rows without duplicates under the row key; the first row of every key
// survives, in input order.
Rows group_rows_by_key(Rows rows);

}  // namespace tavrin
