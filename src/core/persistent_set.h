// PersistentSet: an ordered set with structural sharing, a PersistentMap whose
// values are empty. Copying is O(1); a copy never sees later changes to the
// original nor the reverse. Sharing, thread safety and the lifetime of
// iterators are as PersistentMap states.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include "core/persistent_map.h"

namespace tavrin {

template <class K, class Compare = std::less<>, class Prefix = NoKeyPrefix>
class PersistentSet {
  using Map = PersistentMap<K, persistent_map_detail::Empty, Compare, Prefix>;

 public:
  using key_type = K;

  class Iterator;

  PersistentSet() = default;
  explicit PersistentSet(Compare cmp) : map_(std::move(cmp)) {}

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

  // Adds `key`. Returns false, changing nothing (so sharing nothing less),
  // when it was already present.
  bool insert(K key) {
    if (map_.contains(key)) return false;
    map_.insert(std::move(key), {});
    return true;
  }

  // Removes `key`. Returns false when it was absent.
  template <class Q>
  bool erase(const Q& key) {
    return map_.erase(key).has_value();
  }

  template <class Q>
  bool contains(const Q& key) const {
    return map_.contains(key);
  }

  // Iteration in key order.
  Iterator begin() const { return Iterator(map_.begin()); }
  Iterator end() const { return Iterator(map_.end()); }
  // The first key not less than `key`, or end().
  template <class Q>
  Iterator lower_bound(const Q& key) const {
    return Iterator(map_.lower_bound(key));
  }

  bool shares_root_with(const PersistentSet& other) const {
    return map_.shares_root_with(other.map_);
  }
  // For tests; O(n).
  bool check_invariants() const { return map_.check_invariants(); }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using reference = const K&;
    using pointer = const K*;

    Iterator() = default;
    const K& operator*() const { return it_.key(); }
    const K* operator->() const { return &it_.key(); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.it_ == b.it_; }

   private:
    friend class PersistentSet;
    explicit Iterator(typename Map::Iterator it) : it_(it) {}
    typename Map::Iterator it_;
  };

 private:
  Map map_;
};

}  // namespace tavrin
