// PersistentMap: an ordered map with structural sharing, a path-copying
// B+-tree whose nodes are reference counted.
//
// Copying a map is O(1): the copy shares every node. A change (insert, erase)
// copies only the nodes on the path it touches that are shared with another
// map; nodes this map holds alone are changed in place, so a run of changes to
// an unshared map costs no copies. A copy therefore never sees changes made to
// the map it was copied from, nor the reverse: taking a read view is copying
// the map, and a view stays exactly as it was for as long as it lives.
//
// Keys and values are stored by value; a copied node copies its keys and
// values, so both should be cheap to copy (values that own large buffers hold
// them by shared reference).
//
// Thread safety: a map object is not synchronised. Different map objects that
// share nodes may be used from different threads at the same time (one writer
// changing its map while readers iterate their copies), because a node that is
// shared is never changed. Iterators and pointers returned by find() borrow
// from the map: they stay valid while the map they came from (or a copy of it)
// is alive and that map object is not changed.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin {

template <class K, class V, class Compare = std::less<>, size_t kLeafCapacity = 32,
          size_t kInnerCapacity = 32>
class PersistentMap {
  static_assert(kLeafCapacity >= 4 && kInnerCapacity >= 4, "fan-out too small");

 public:
  using key_type = K;
  using mapped_type = V;
  using Entry = std::pair<K, V>;

  class Iterator;

  PersistentMap() = default;
  explicit PersistentMap(Compare cmp) : cmp_(std::move(cmp)) {}

  // O(1) and noexcept: copies share every node.
  PersistentMap(const PersistentMap&) = default;
  PersistentMap& operator=(const PersistentMap&) = default;
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)), cmp_(other.cmp_) {}
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = std::exchange(other.size_, 0);
    cmp_ = other.cmp_;
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    root_.reset();
    size_ = 0;
  }

  // Stores `value` under `key`. Returns the value it replaced, or nullopt when
  // the key was new.
  std::optional<V> insert(K key, V value) {
    std::optional<V> replaced;
    if (!root_) {
      auto leaf = make_leaf();
      leaf->entries.emplace_back(std::move(key), std::move(value));
      root_ = std::move(leaf);
      size_ = 1;
      return replaced;
    }
    std::optional<Split> split = insert_into(root_, key, value, replaced);
    if (split) {
      auto inner = make_inner();
      inner->keys.push_back(std::move(split->separator));
      inner->children.push_back(std::move(root_));
      inner->children.push_back(std::move(split->right));
      root_ = std::move(inner);
    }
    if (!replaced) ++size_;
    return replaced;
  }

  // Removes `key`. Returns its value, or nullopt when it was absent.
  template <class Q>
  std::optional<V> erase(const Q& key) {
    std::optional<V> removed;
    if (!root_) return removed;
    erase_from(root_, key, removed);
    if (!removed) return removed;
    --size_;
    if (root_->leaf) {
      if (as_leaf(root_.get())->entries.empty()) root_.reset();
    } else {
      Inner* inner = as_inner(root_.get());
      if (inner->children.size() == 1) {
        NodePtr only = std::move(inner->children[0]);
        root_ = std::move(only);
      }
    }
    return removed;
  }

  // The value under `key`, or null. Borrowed (see the header comment).
  template <class Q>
  const V* find(const Q& key) const {
    const Node* n = root_.get();
    if (!n) return nullptr;
    while (!n->leaf) {
      const Inner* inner = as_inner(n);
      n = inner->children[child_index(inner, key)].get();
    }
    const Leaf* leaf = as_leaf(n);
    auto it = leaf_lower_bound(leaf, key);
    if (it == leaf->entries.end() || cmp_(key, it->first)) return nullptr;
    return &it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != nullptr;
  }

  // Ordered iteration. Iterators borrow from the map (see the header comment).
  Iterator begin() const {
    Iterator it;
    if (!root_) return it;
    it.descend_leftmost(root_.get());
    return it;
  }
  Iterator end() const { return Iterator(); }

  // The first entry whose key is not less than `key`, or end().
  template <class Q>
  Iterator lower_bound(const Q& key) const {
    Iterator it;
    const Node* n = root_.get();
    if (!n) return it;
    while (!n->leaf) {
      const Inner* inner = as_inner(n);
      size_t i = child_index(inner, key);
      it.push(n, i);
      n = inner->children[i].get();
    }
    const Leaf* leaf = as_leaf(n);
    size_t i = static_cast<size_t>(leaf_lower_bound(leaf, key) - leaf->entries.begin());
    it.push(n, i);
    if (i == leaf->entries.size()) it.advance_past_leaf();
    return it;
  }

  // True when both maps share the same root (one is an unchanged copy of the
  // other). Used by tests of the sharing.
  bool shares_root_with(const PersistentMap& other) const { return root_ == other.root_; }

  // Checks the tree's structural rules (order, separators, fill, equal leaf
  // depth, size). For tests; O(n).
  bool check_invariants() const {
    if (!root_) return size_ == 0;
    size_t count = 0;
    int leaf_depth = -1;
    if (!check_node(root_.get(), nullptr, nullptr, true, 0, leaf_depth, count)) return false;
    return count == size_;
  }

 private:
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    const bool leaf;
  };
  using NodePtr = std::shared_ptr<Node>;
  struct Leaf : Node {
    Leaf() : Node(true) { entries.reserve(kLeafCapacity + 1); }
    Leaf(const Leaf& other) : Node(true) {
      entries.reserve(kLeafCapacity + 1);
      entries.insert(entries.end(), other.entries.begin(), other.entries.end());
    }
    std::vector<Entry> entries;
  };
  // keys[i] separates children[i] and children[i + 1]: every key of
  // children[i] is less than it, every key of children[i + 1] is not.
  struct Inner : Node {
    Inner() : Node(false) {
      keys.reserve(kInnerCapacity);
      children.reserve(kInnerCapacity + 1);
    }
    Inner(const Inner& other) : Inner() {
      keys.insert(keys.end(), other.keys.begin(), other.keys.end());
      children.insert(children.end(), other.children.begin(), other.children.end());
    }
    std::vector<K> keys;
    std::vector<NodePtr> children;
  };
  struct Split {
    K separator;
    NodePtr right;
  };

  static constexpr size_t kLeafMin = kLeafCapacity / 2;
  static constexpr size_t kInnerMinChildren = (kInnerCapacity + 1) / 2;

  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }
  static std::shared_ptr<Leaf> make_leaf() { return std::make_shared<Leaf>(); }
  static std::shared_ptr<Inner> make_inner() { return std::make_shared<Inner>(); }

  // Makes the node in `slot` one that this map alone holds, copying it when
  // it is shared. A count of 1 means no other map can reach the node (any
  // holder of a reference would count), so changing it in place is safe; the
  // fence orders our writes after the reads of a holder that just let go.
  static void make_unique(NodePtr& slot) {
    if (slot.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return;
    }
    if (slot->leaf)
      slot = std::make_shared<Leaf>(*as_leaf(slot.get()));
    else
      slot = std::make_shared<Inner>(*as_inner(slot.get()));
  }

  template <class Q>
  size_t child_index(const Inner* inner, const Q& key) const {
    // Number of separators not greater than key.
    auto it = std::upper_bound(inner->keys.begin(), inner->keys.end(), key,
                               [this](const Q& k, const K& sep) { return cmp_(k, sep); });
    return static_cast<size_t>(it - inner->keys.begin());
  }

  template <class Q>
  typename std::vector<Entry>::const_iterator leaf_lower_bound(const Leaf* leaf,
                                                               const Q& key) const {
    return std::lower_bound(leaf->entries.begin(), leaf->entries.end(), key,
                            [this](const Entry& e, const Q& k) { return cmp_(e.first, k); });
  }

  std::optional<Split> insert_into(NodePtr& slot, K& key, V& value, std::optional<V>& replaced) {
    make_unique(slot);
    if (slot->leaf) {
      Leaf* leaf = as_leaf(slot.get());
      auto it = std::lower_bound(leaf->entries.begin(), leaf->entries.end(), key,
                                 [this](const Entry& e, const K& k) { return cmp_(e.first, k); });
      if (it != leaf->entries.end() && !cmp_(key, it->first)) {
        replaced.emplace(std::exchange(it->second, std::move(value)));
        return std::nullopt;
      }
      leaf->entries.emplace(it, std::move(key), std::move(value));
      if (leaf->entries.size() <= kLeafCapacity) return std::nullopt;
      auto right = make_leaf();
      size_t half = leaf->entries.size() / 2;
      std::move(leaf->entries.begin() + half, leaf->entries.end(),
                std::back_inserter(right->entries));
      leaf->entries.erase(leaf->entries.begin() + half, leaf->entries.end());
      K separator = right->entries.front().first;
      return Split{std::move(separator), std::move(right)};
    }
    Inner* inner = as_inner(slot.get());
    size_t i = child_index(inner, key);
    std::optional<Split> below = insert_into(inner->children[i], key, value, replaced);
    if (!below) return std::nullopt;
    inner->keys.insert(inner->keys.begin() + i, std::move(below->separator));
    inner->children.insert(inner->children.begin() + i + 1, std::move(below->right));
    if (inner->keys.size() <= kInnerCapacity) return std::nullopt;
    // Split: the middle separator moves up.
    auto right = make_inner();
    size_t mid = inner->keys.size() / 2;
    K up = std::move(inner->keys[mid]);
    std::move(inner->keys.begin() + mid + 1, inner->keys.end(), std::back_inserter(right->keys));
    std::move(inner->children.begin() + mid + 1, inner->children.end(),
              std::back_inserter(right->children));
    inner->keys.erase(inner->keys.begin() + mid, inner->keys.end());
    inner->children.erase(inner->children.begin() + mid + 1, inner->children.end());
    return Split{std::move(up), std::move(right)};
  }

  template <class Q>
  bool contains_below(const Node* n, const Q& key) const {
    while (!n->leaf) {
      const Inner* inner = as_inner(n);
      n = inner->children[child_index(inner, key)].get();
    }
    const Leaf* leaf = as_leaf(n);
    auto it = leaf_lower_bound(leaf, key);
    return it != leaf->entries.end() && !cmp_(key, it->first);
  }

  // Erases `key` below `slot`; the caller fixes an underfull node afterwards.
  // Nothing is copied when the key is absent.
  template <class Q>
  void erase_from(NodePtr& slot, const Q& key, std::optional<V>& removed) {
    if (!contains_below(slot.get(), key)) return;
    erase_present(slot, key, removed);
  }

  template <class Q>
  void erase_present(NodePtr& slot, const Q& key, std::optional<V>& removed) {
    make_unique(slot);
    if (slot->leaf) {
      Leaf* leaf = as_leaf(slot.get());
      auto it = std::lower_bound(leaf->entries.begin(), leaf->entries.end(), key,
                                 [this](const Entry& e, const Q& k) { return cmp_(e.first, k); });
      removed.emplace(std::move(it->second));
      leaf->entries.erase(it);
      return;
    }
    Inner* inner = as_inner(slot.get());
    size_t i = child_index(inner, key);
    erase_present(inner->children[i], key, removed);
    rebalance(inner, i);
  }

  // Restores the fill rule of children[i] of `parent` after an erase, by
  // borrowing from a sibling or merging with it.
  void rebalance(Inner* parent, size_t i) {
    Node* child = parent->children[i].get();
    if (child->leaf) {
      if (as_leaf(child)->entries.size() >= kLeafMin) return;
    } else {
      if (as_inner(child)->children.size() >= kInnerMinChildren) return;
    }
    if (parent->children.size() < 2) return;  // only the root may be this thin
    // Pair children[l] and children[l + 1], l = i or i - 1.
    size_t l = i + 1 < parent->children.size() ? i : i - 1;
    make_unique(parent->children[l]);
    make_unique(parent->children[l + 1]);
    Node* left = parent->children[l].get();
    Node* right = parent->children[l + 1].get();
    if (left->leaf) {
      auto& le = as_leaf(left)->entries;
      auto& re = as_leaf(right)->entries;
      if (le.size() + re.size() <= kLeafCapacity) {
        std::move(re.begin(), re.end(), std::back_inserter(le));
        remove_child(parent, l + 1);
      } else if (le.size() < re.size()) {
        le.push_back(std::move(re.front()));
        re.erase(re.begin());
        parent->keys[l] = re.front().first;
      } else {
        re.insert(re.begin(), std::move(le.back()));
        le.pop_back();
        parent->keys[l] = re.front().first;
      }
      return;
    }
    Inner* li = as_inner(left);
    Inner* ri = as_inner(right);
    if (li->children.size() + ri->children.size() <= kInnerCapacity + 1) {
      li->keys.push_back(std::move(parent->keys[l]));
      std::move(ri->keys.begin(), ri->keys.end(), std::back_inserter(li->keys));
      std::move(ri->children.begin(), ri->children.end(), std::back_inserter(li->children));
      remove_child(parent, l + 1);
    } else if (li->children.size() < ri->children.size()) {
      li->keys.push_back(std::move(parent->keys[l]));
      li->children.push_back(std::move(ri->children.front()));
      parent->keys[l] = std::move(ri->keys.front());
      ri->keys.erase(ri->keys.begin());
      ri->children.erase(ri->children.begin());
    } else {
      ri->keys.insert(ri->keys.begin(), std::move(parent->keys[l]));
      ri->children.insert(ri->children.begin(), std::move(li->children.back()));
      parent->keys[l] = std::move(li->keys.back());
      li->keys.pop_back();
      li->children.pop_back();
    }
  }

  // Removes children[j] (j >= 1) and the separator before it.
  static void remove_child(Inner* parent, size_t j) {
    parent->keys.erase(parent->keys.begin() + (j - 1));
    parent->children.erase(parent->children.begin() + j);
  }

  bool check_node(const Node* n, const K* lo, const K* hi, bool is_root, int depth,
                  int& leaf_depth, size_t& count) const {
    auto in_range = [&](const K& k) {
      if (lo && cmp_(k, *lo)) return false;
      if (hi && !cmp_(k, *hi)) return false;
      return true;
    };
    if (n->leaf) {
      const auto& e = as_leaf(n)->entries;
      if (e.empty() || e.size() > kLeafCapacity) return false;
      if (!is_root && e.size() < kLeafMin) return false;
      for (size_t i = 0; i < e.size(); ++i) {
        if (!in_range(e[i].first)) return false;
        if (i > 0 && !cmp_(e[i - 1].first, e[i].first)) return false;
      }
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return false;
      count += e.size();
      return true;
    }
    const Inner* inner = as_inner(n);
    if (inner->children.size() != inner->keys.size() + 1) return false;
    if (inner->children.size() < 2 || inner->keys.size() > kInnerCapacity) return false;
    if (!is_root && inner->children.size() < kInnerMinChildren) return false;
    for (size_t i = 0; i < inner->keys.size(); ++i) {
      if (!in_range(inner->keys[i])) return false;
      if (i > 0 && !cmp_(inner->keys[i - 1], inner->keys[i])) return false;
    }
    for (size_t i = 0; i < inner->children.size(); ++i) {
      const K* clo = i == 0 ? lo : &inner->keys[i - 1];
      const K* chi = i == inner->keys.size() ? hi : &inner->keys[i];
      if (!check_node(inner->children[i].get(), clo, chi, false, depth + 1, leaf_depth, count))
        return false;
    }
    return true;
  }

  NodePtr root_;
  size_t size_ = 0;
  [[no_unique_address]] Compare cmp_;

 public:
  // Forward iterator over the entries in key order. Holds the path from the
  // root to the current leaf; end() is the iterator with an empty path.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() = default;

    reference operator*() const { return leaf()->entries[path_[depth_ - 1].index]; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      Frame& f = path_[depth_ - 1];
      if (++f.index >= as_leaf(f.node)->entries.size()) advance_past_leaf();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.path_[a.depth_ - 1].node == b.path_[b.depth_ - 1].node &&
             a.path_[a.depth_ - 1].index == b.path_[b.depth_ - 1].index;
    }

   private:
    friend class PersistentMap;
    struct Frame {
      const Node* node = nullptr;
      size_t index = 0;
    };
    // The fill rule gives every inner node but the root at least
    // kInnerMinChildren children, which bounds the depth of a tree of up to
    // 2^64 entries by this.
    static constexpr size_t kMaxDepth = 64 / (std::bit_width(kInnerMinChildren) - 1) + 2;

    const Leaf* leaf() const { return as_leaf(path_[depth_ - 1].node); }
    void push(const Node* n, size_t index) {
      assert(depth_ < kMaxDepth);
      path_[depth_++] = Frame{n, index};
    }
    void descend_leftmost(const Node* n) {
      while (!n->leaf) {
        push(n, 0);
        n = as_inner(n)->children[0].get();
      }
      push(n, 0);
    }
    // Moves to the first entry of the next leaf, or to end().
    void advance_past_leaf() {
      --depth_;  // drop the leaf
      while (depth_ > 0) {
        Frame& f = path_[depth_ - 1];
        const Inner* inner = as_inner(f.node);
        if (f.index + 1 < inner->children.size()) {
          ++f.index;
          descend_leftmost(inner->children[f.index].get());
          return;
        }
        --depth_;
      }
    }

    std::array<Frame, kMaxDepth> path_{};
    size_t depth_ = 0;
  };
};

}  // namespace tavrin
