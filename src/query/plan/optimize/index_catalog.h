// IndexCatalog: what the planner asks about property indexes when it picks a
// seek: whether a label's property is unique or has an equality index, and
// which composite indexes a label has. Answered from the schema facts of the
// planner statistics, which copy them from the manifest's schema; it never
// reads the store, so a seek it allows may still be served by a scan
// fallback until compaction builds the index (see the EXPLAIN route lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/plan/optimize/cost/statistics.h"

namespace tavrin {

class IndexCatalog {
 public:
  explicit IndexCatalog(const PlannerStatistics& statistics) : s_(statistics) {}

  // The schema facts of (label, property); null when either is unknown.
  const PropertyStatistics* property(std::string_view label, std::string_view property) const {
    auto l = s_.labels.find(label);
    if (l == s_.labels.end()) return nullptr;
    auto p = l->second.properties.find(property);
    return p == l->second.properties.end() ? nullptr : &p->second;
  }
  bool is_unique(std::string_view label, std::string_view property) const {
    const auto* p = this->property(label, property);
    return p && p->unique;
  }
  // Unique or with an equality index.
  bool is_seekable(std::string_view label, std::string_view property) const {
    const auto* p = this->property(label, property);
    return p && (p->unique || p->indexed);
  }
  // Whether some label has a unique or indexed property of that name.
  bool seekable_in_any_label(std::string_view property) const {
    for (const auto& [name, l] : s_.labels)
      if (is_seekable(name, property)) return true;
    return false;
  }
  // The declared indexes, in schema order.
  const std::vector<IndexDef>& indexes() const { return s_.indexes; }

 private:
  const PlannerStatistics& s_;
};

}  // namespace tavrin
