/*
 * Translates between label names and numeric ids; loading and interning update the list and the
 * map together, and each lookup reads just one of them.
 */
#include "core/label_dict.h"

namespace tavrin {

LabelDict LabelDict::from_names(std::vector<std::string> names) {
  LabelDict d;
  d.names_ = std::move(names);
  for (size_t i = 0; i < d.names_.size(); ++i) {
    d.index_.try_emplace(d.names_[i], static_cast<uint32_t>(i));  // first occurrence wins
  }
  return d;
}

uint32_t LabelDict::intern(std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return it->second;
  // Read before the append, and counts positions rather than distinct names: after loading a, b, a
  // the map holds two keys, yet the next new name gets 3.
  uint32_t id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> LabelDict::id_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> LabelDict::name_of(uint32_t id) const {
  if (id >= names_.size()) return std::nullopt;
  return std::string_view(names_[id]);
}

}  // namespace tavrin
