/*
 * Cuts a query at each '&' and each piece at its first '=', so "a=b=c" has the value "b=c".
 */
#include "storage/object_store/query_string.h"

namespace tavrin {

std::vector<QueryPiece> split_query(std::string_view query) {
  std::vector<QueryPiece> out;
  size_t i = 0;
  for (;;) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    QueryPiece p;
    p.text = query.substr(i, j - i);
    size_t eq = p.text.find('=');
    // Without '=' eq is npos, and substr then takes the whole piece.
    p.name = p.text.substr(0, eq);
    if (eq != std::string_view::npos) p.value = p.text.substr(eq + 1);
    out.push_back(p);
    if (j == query.size()) return out;
    i = j + 1;
  }
}

}  // namespace tavrin
