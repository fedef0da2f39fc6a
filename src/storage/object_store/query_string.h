// Splitting the query string of a URI or URL into its `name=value` pieces.
// One splitter for every reader of queries (store URIs, their redaction,
// cloud request URLs, SAS tokens); each decodes the pieces its own way.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin {

// One piece between '&' separators, undecoded, viewing the query it came
// from (which must outlive it).
struct QueryPiece {
  std::string_view text;                  // the whole piece
  std::string_view name;                  // up to the first '='; all of it without one
  std::optional<std::string_view> value;  // after the first '='; none without one
};

// The pieces of `query` (the text after '?', without it) in order. Empty
// pieces are kept ("" gives one, "a&" two), so a caller can rebuild the
// query piece by piece; callers that read values skip them.
std::vector<QueryPiece> split_query(std::string_view query);

}  // namespace tavrin
