// LabelDict: the label dictionary of a namespace. A label's id is its
// position in the name list (unsigned 32-bit, from 0); ids are never reused
// or renumbered, the list only grows. The manifest stores the list; node
// write records and SSTs carry the ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class LabelDict {
 public:
  LabelDict() = default;

  // Keeps `names` unchanged as the list. A name listed more than once maps
  // to its first position; the later entries keep their positions, so the
  // ids of all other names stay equal to their positions.
  static LabelDict from_names(std::vector<std::string> names);

  // The id of `name`, appending it first when it is new.
  // Precondition: fewer than 2^32 names.
  uint32_t intern(std::string_view name);

  // The id of `name`, or nullopt when it has none.
  std::optional<uint32_t> id_of(std::string_view name) const;
  // The name at position `id`, or nullopt beyond the list. The view is valid
  // until the dictionary changes or is destroyed.
  std::optional<std::string_view> name_of(uint32_t id) const;

  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

  // Equal when the name lists are equal (the index follows from the list).
  bool operator==(const LabelDict& other) const { return names_ == other.names_; }

 private:
  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> index_;
};

}  // namespace tavrin
