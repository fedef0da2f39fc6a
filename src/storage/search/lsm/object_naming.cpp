/*
 * Builds object names and relative paths by plain concatenation, with no I/O and no state. The
 * name joins the id, the kind word, the encoded index name and the suffix; the path function takes
 * a finished name and puts the level directory in front.
 */
#include "storage/search/lsm/object_naming.h"

#include "core/text_format.h"
#include "storage/flush/object_names.h"

namespace tavrin {

std::string_view search_kind_word(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? "vector-graph" : "text-index";
}

std::string_view search_object_suffix(SearchObjectSuffix suffix) {
  switch (suffix) {
    case SearchObjectSuffix::Barrier:
      return ".slb";
    case SearchObjectSuffix::TextV4:
      return ".ft4";
    case SearchObjectSuffix::VectorV6:
      return ".vg6";
    case SearchObjectSuffix::TextBase:
      return ".ft";
    case SearchObjectSuffix::VectorBase:
      return ".vg";
  }
  // Reached only for a value outside the enumerators, since the switch returns for each of them.
  return "";
}

std::string search_object_name(const Uuid& id, SearchIndexKind kind, std::string_view index_name,
                               SearchObjectSuffix suffix) {
  std::string out = id.to_string();
  out += '-';
  out += search_kind_word(kind);
  out += '-';
  out += object_name_component(index_name);
  out += search_object_suffix(suffix);
  return out;
}

// The name is used as given, so level 2 and name N yield "sst/level2/N".
std::string search_object_relative_path(uint32_t level, std::string_view name) {
  return "sst/level" + dec(level) + "/" + std::string(name);
}

}  // namespace tavrin
