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
// The leaves a merge into an empty map builds are allocated in blocks, each
// leaf still counting its own references: a block's memory goes when the
// last of its leaves does, whichever map or copy held it.
//
// `Prefix`, when given, maps a key to a 64-bit number that preserves the
// order (a < b implies Prefix(a) <= Prefix(b)). Nodes keep these numbers in a
// contiguous array and search it first, comparing whole keys only on equal
// prefixes, which saves most cache misses when keys are large. Lookups by a
// key of another type (heterogeneous, with a transparent Compare) do not use
// it.
//
// An allocation failure inside insert() or erase() may leave that map object
// inconsistent (copies taken before are unaffected); callers treat it as
// fatal for the map.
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
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

// No key prefix: nodes are searched with Compare alone.
struct NoKeyPrefix {};

namespace persistent_map_detail {

// A vector of at most N elements stored inside the object.
template <class T, size_t N>
class InlineVec {
 public:
  InlineVec() = default;
  InlineVec(const InlineVec& other) {
    try {
      for (; size_ < other.size_; ++size_) new (slot(size_)) T(other[size_]);
    } catch (...) {
      clear();
      throw;
    }
  }
  InlineVec& operator=(const InlineVec&) = delete;
  ~InlineVec() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return *std::launder(reinterpret_cast<T*>(slot(i))); }
  const T& operator[](size_t i) const { return *std::launder(reinterpret_cast<const T*>(slot(i))); }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T v) {
    assert(size_ < N);
    new (slot(size_)) T(std::move(v));
    ++size_;
  }
  void pop_back() {
    (*this)[size_ - 1].~T();
    --size_;
  }
  void insert(size_t pos, T v) {
    assert(size_ < N && pos <= size_);
    if (pos == size_) {
      push_back(std::move(v));
      return;
    }
    new (slot(size_)) T(std::move(back()));
    ++size_;
    for (size_t i = size_ - 2; i > pos; --i) (*this)[i] = std::move((*this)[i - 1]);
    (*this)[pos] = std::move(v);
  }
  void erase(size_t pos) {
    for (size_t i = pos; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    pop_back();
  }
  // Moves [from, size()) to the end of `dst` and drops them here.
  template <size_t M>
  void move_tail_to(size_t from, InlineVec<T, M>& dst) {
    for (size_t i = from; i < size_; ++i) dst.push_back(std::move((*this)[i]));
    while (size_ > from) pop_back();
  }
  void clear() {
    while (size_ > 0) pop_back();
  }

 private:
  void* slot(size_t i) { return storage_ + i * sizeof(T); }
  const void* slot(size_t i) const { return storage_ + i * sizeof(T); }

  uint32_t size_ = 0;
  alignas(T) unsigned char storage_[N * sizeof(T)];
};

struct Empty {};

// Blocks of leaves alive in the process, over every map type (for tests of
// when a block's memory goes).
inline std::atomic<size_t> global_live_leaf_blocks{0};

}  // namespace persistent_map_detail

template <class K, class V, class Compare = std::less<>, class Prefix = NoKeyPrefix,
          size_t kLeafCapacity = 32, size_t kInnerCapacity = 32>
class PersistentMap {
  static_assert(kLeafCapacity >= 4 && kInnerCapacity >= 4, "fan-out too small");
  template <class T, size_t N>
  using InlineVec = persistent_map_detail::InlineVec<T, N>;
  static constexpr bool kHasPrefix = !std::is_same_v<Prefix, NoKeyPrefix>;

 public:
  using key_type = K;
  using mapped_type = V;
  // What iteration yields: references into the node.
  using Entry = std::pair<const K&, const V&>;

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
      auto leaf = std::make_shared<Leaf>();
      leaf->keys.push_back(std::move(key));
      leaf->values.push_back(std::move(value));
      root_ = std::move(leaf);
      size_ = 1;
      return replaced;
    }
    uint64_t p = prefix_of(key);
    std::optional<Split> split = insert_into(root_, key, p, value, replaced);
    if (split) {
      auto inner = std::make_shared<Inner>();
      inner->keys.push_back(std::move(split->separator));
      inner->children.push_back(std::move(root_));
      inner->children.push_back(std::move(split->right));
      root_ = std::move(inner);
    }
    if (!replaced) ++size_;
    return replaced;
  }

  // Stores a run of `n` entries given in strictly ascending key order, as
  // inserting them one by one would: take(i) returns entry i as a
  // std::pair<K, V> (called once per i, in order); replaced(i, old) receives
  // the value entry i replaced, after take(i) and before take(i + 1). One
  // pass over the leaves: a leaf no entry falls into is shared as it is (with
  // copies of this map too), the others are rebuilt merged with their
  // entries, and the inner levels are rebuilt above them. That costs O(n +
  // leaves), so it pays for runs that are not tiny beside the map; a few
  // entries go through insert() instead.
  template <class Take, class Replaced>
  void merge_sorted(size_t n, Take&& take, Replaced&& replaced) {
    // Entry i is taken when its key is first asked for, and handed over
    // when the merge takes it.
    std::optional<std::pair<K, V>> ahead;
    auto fetch = [&](size_t i) -> std::pair<K, V>& {
      if (!ahead) ahead.emplace(take(i));
      return *ahead;
    };
    merge_sorted_split(
        n, 1, [&](size_t i) -> const K& { return fetch(i).first; },
        [&](size_t, size_t i) {
          std::pair<K, V> e = std::move(fetch(i));
          ahead.reset();
          return e;
        },
        [&](size_t, size_t i, V&& old) { replaced(i, std::move(old)); },
        [](size_t count, auto&& body) {
          for (size_t p = 0; p < count; ++p) body(p);
        });
  }

  // merge_sorted with the run and the leaves cut into up to `pieces`
  // disjoint key ranges of about equal work, merged independently and then
  // joined. run_all(count, body) calls body(p) once for each p in [0,
  // count), possibly on several threads at once (parallel_for does).
  // key_at(i) returns entry i's key (a reference, or a value when keys are
  // made on demand: a K, or a key Compare orders against Ks as the K it
  // names would be ordered, so that comparing needs no K), for any i not
  // yet taken:
  // it is called on this thread to place the cuts, and within piece p for
  // the piece's entries before each is taken. Within piece p take(p, i) and
  // replaced(p, i, old) are called as merge_sorted calls them, for the
  // entries of that piece in order; different pieces may call key_at, take
  // and replaced at the same time. A leaf shared with a copy is never
  // changed, so copies may still be read meanwhile.
  template <class KeyAt, class Take, class Replaced, class RunAll>
  void merge_sorted_split(size_t n, size_t pieces, KeyAt&& key_at, Take&& take, Replaced&& replaced,
                          RunAll&& run_all) {
    if (n == 0) return;
    std::vector<NodePtr> old_leaves;
    if (root_) {
      collect_leaves(root_, old_leaves);
      root_.reset();  // the old inner nodes go; leaves no one else holds become ours alone
    }
    // Piece p merges leaves [leaf_cut[p], leaf_cut[p + 1]) with the entries
    // [run_cut[p], run_cut[p + 1]): those below the first key of the next
    // piece's first leaf.
    std::vector<size_t> leaf_cut{0};
    std::vector<size_t> run_cut{0};
    const size_t count = old_leaves.size();
    pieces = std::max<size_t>(1, pieces);
    if (count == 0) {
      for (size_t p = 1; p < pieces; ++p) {
        leaf_cut.push_back(0);
        run_cut.push_back(n * p / pieces);
      }
    } else if (pieces > 1) {
      // Work of a prefix: the leaves before a cut and the run entries below
      // its first key. Cuts are tried only at every stride-th leaf.
      const size_t stride = std::max<size_t>(1, count / (pieces * 16));
      const double total = static_cast<double>(count * kLeafCapacity + n);
      size_t at = 0;  // run entries below the candidate leaf's first key
      for (size_t li = stride; li < count && leaf_cut.size() < pieces; li += stride) {
        const K& first = as_leaf(old_leaves[li].get())->keys[0];
        size_t hi = n;
        while (at < hi) {
          const size_t mid = at + (hi - at) / 2;
          if (cmp_(key_at(mid), first))
            at = mid + 1;
          else
            hi = mid;
        }
        const double done = static_cast<double>(li * kLeafCapacity + at);
        if (done >= total * static_cast<double>(leaf_cut.size()) / static_cast<double>(pieces)) {
          leaf_cut.push_back(li);
          run_cut.push_back(at);
        }
      }
    }
    leaf_cut.push_back(count);
    run_cut.push_back(n);
    const size_t used = leaf_cut.size() - 1;
    std::vector<std::vector<NodePtr>> built(used);
    std::vector<size_t> added(used, 0);
    run_all(used, [&](size_t p) {
      // A piece built from the run alone (into an empty map) makes all its
      // leaves fresh, so they come from blocks. Not beside old leaves: a
      // later merge that replaces only some leaves of a block would keep
      // the whole block.
      LeafBuilder b(count == 0 ? block_leaves_for(run_cut[p + 1] - run_cut[p]) : 0);
      added[p] = merge_piece(
          p, std::span<NodePtr>(old_leaves).subspan(leaf_cut[p], leaf_cut[p + 1] - leaf_cut[p]),
          run_cut[p], run_cut[p + 1], key_at, take, replaced, b);
      built[p] = b.take_leaves();
    });
    std::vector<NodePtr> leaves;
    for (std::vector<NodePtr>& piece : built) {
      for (NodePtr& leaf : piece) append_joining_thin(leaves, std::move(leaf));
    }
    root_ = build_tree(std::move(leaves));
    for (size_t a : added) size_ += a;
  }

  // Removes `key`. Returns its value, or nullopt when it was absent.
  template <class Q>
  std::optional<V> erase(const Q& key) {
    std::optional<V> removed;
    if (!root_ || !find(key)) return removed;
    erase_present(root_, key, prefix_of(key), removed);
    --size_;
    if (root_->leaf) {
      if (as_leaf(root_.get())->keys.empty()) root_.reset();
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
    uint64_t p = prefix_of(key);
    while (!n->leaf) {
      const Inner* inner = as_inner(n);
      n = inner->children[child_index(inner->keys, key, p)].get();
    }
    const Leaf* leaf = as_leaf(n);
    size_t i = lower_index(leaf->keys, key, p);
    if (i == leaf->keys.size() || cmp_(key, leaf->keys[i])) return nullptr;
    return &leaf->values[i];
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
    uint64_t p = prefix_of(key);
    while (!n->leaf) {
      const Inner* inner = as_inner(n);
      size_t i = child_index(inner->keys, key, p);
      it.push(n, i);
      n = inner->children[i].get();
    }
    const Leaf* leaf = as_leaf(n);
    size_t i = lower_index(leaf->keys, key, p);
    it.push(n, i);
    if (i == leaf->keys.size()) it.advance_past_leaf();
    return it;
  }

  // out[i] = lower_bound(keys[i]) for each i. The searches of a group go
  // down the tree together, each starting the load of its next node before
  // the group reads any of them, so their cache misses overlap instead of
  // following one another: for many searches into a map larger than the
  // caches.
  void lower_bounds(std::span<const K> keys, Iterator* out) const {
    constexpr size_t kGroup = 16;
    const Node* root = root_.get();
    size_t height = 0;  // levels above the leaves
    for (const Node* n = root; n && !n->leaf; n = as_inner(n)->children[0].get()) ++height;
    for (size_t g = 0; g < keys.size(); g += kGroup) {
      const size_t m = std::min(kGroup, keys.size() - g);
      std::array<const Node*, kGroup> at;
      std::array<uint64_t, kGroup> p;
      for (size_t j = 0; j < m; ++j) {
        out[g + j] = Iterator();
        at[j] = root;
        p[j] = prefix_of(keys[g + j]);
      }
      if (!root) continue;
      for (size_t level = 0; level < height; ++level) {
        const bool to_leaf = level + 1 == height;
        for (size_t j = 0; j < m; ++j) {
          const Inner* inner = as_inner(at[j]);
          const size_t i = child_index(inner->keys, keys[g + j], p[j]);
          out[g + j].push(inner, i);
          at[j] = inner->children[i].get();
          if (to_leaf)
            prefetch_keys(as_leaf(at[j])->keys);
          else
            prefetch_keys(as_inner(at[j])->keys);
        }
      }
      for (size_t j = 0; j < m; ++j) {
        const Leaf* leaf = as_leaf(at[j]);
        const size_t i = lower_index(leaf->keys, keys[g + j], p[j]);
        out[g + j].push(leaf, i);
        if (i == leaf->keys.size()) {
          out[g + j].advance_past_leaf();
        } else {
          // The entry a caller reads next.
          __builtin_prefetch(&leaf->keys[i]);
          __builtin_prefetch(&leaf->values[i]);
        }
      }
    }
  }

  // Walks what differs between this map and `newer` in key order: removed(k)
  // for a key only this map holds, added(k, v) for a key only `newer` holds,
  // and kept(k, v) for a key both hold that lies in a node `newer` does not
  // share with this map (its value may or may not have changed; k and v are
  // `newer`'s). Subtrees the two maps share are skipped whole, so a map
  // changed by a few writes since it was copied costs about those writes'
  // paths, not its size. Each callback returns false to stop the walk, which
  // then returns false. Both maps must stay unchanged meanwhile; shared
  // nodes never change, so `newer` may be a later version of this map's
  // working table only while this map is alive (it keeps them shared).
  template <class Removed, class Added, class Kept>
  bool diff(const PersistentMap& newer, Removed&& removed, Added&& added, Kept&& kept) const {
    Iterator a = begin(), b = newer.begin();
    const Iterator end;
    while (a != end && b != end) {
      if (a.path_[a.depth_ - 1].index == 0 && b.path_[b.depth_ - 1].index == 0 && skip_shared(a, b))
        continue;
      if (cmp_(a.key(), b.key())) {
        if (!removed(a.key())) return false;
        ++a;
      } else if (cmp_(b.key(), a.key())) {
        if (!added(b.key(), b.value())) return false;
        ++b;
      } else {
        if (!kept(b.key(), b.value())) return false;
        ++a;
        ++b;
      }
    }
    for (; a != end; ++a)
      if (!removed(a.key())) return false;
    for (; b != end; ++b)
      if (!added(b.key(), b.value())) return false;
    return true;
  }

  // True when both maps share the same root (one is an unchanged copy of the
  // other). Used by tests of the sharing.
  bool shares_root_with(const PersistentMap& other) const { return root_ == other.root_; }

  // Checks the tree's structural rules (order, separators, prefixes, fill,
  // equal leaf depth, size). For tests; O(n).
  bool check_invariants() const {
    if (!root_) return size_ == 0;
    size_t count = 0;
    int leaf_depth = -1;
    if (!check_node(root_.get(), nullptr, nullptr, true, 0, leaf_depth, count)) return false;
    return count == size_;
  }

 private:
  // Both cursors at the first entry of a leaf: when a node holding that
  // leaf's first entry in one map is the same node in the other (the
  // largest such), moves both past it and returns true.
  static bool skip_shared(Iterator& a, Iterator& b) {
    size_t shared_level = 0;
    bool found = false;
    for (size_t j = 0; j < a.depth_ && j < b.depth_; ++j) {
      const size_t fa = a.depth_ - 1 - j, fb = b.depth_ - 1 - j;
      // A cursor is at a node's first entry when it is in the node's first
      // child (or at a leaf's first entry) all the way down.
      if (a.path_[fa].index != 0 || b.path_[fb].index != 0) break;
      if (a.path_[fa].node == b.path_[fb].node) {
        shared_level = j;
        found = true;
      }
    }
    if (!found) return false;
    for (Iterator* it : {&a, &b}) {
      it->depth_ -= shared_level;
      it->advance_past_leaf();
    }
    return true;
  }

  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    const bool leaf;
  };
  using NodePtr = std::shared_ptr<Node>;

  // Keys with their prefixes, kept in step.
  template <size_t N>
  struct Keys {
    InlineVec<K, N> keys;
    [[no_unique_address]] std::conditional_t<kHasPrefix, InlineVec<uint64_t, N>,
                                             persistent_map_detail::Empty>
        prefixes;

    size_t size() const { return keys.size(); }
    bool empty() const { return keys.empty(); }
    const K& operator[](size_t i) const { return keys[i]; }
    K& operator[](size_t i) { return keys[i]; }
    const K& front() const { return keys.front(); }
    const K& back() const { return keys.back(); }
    uint64_t prefix(size_t i) const {
      if constexpr (kHasPrefix) return prefixes[i];
      return 0;
    }
    void insert(size_t pos, K k) {
      if constexpr (kHasPrefix) prefixes.insert(pos, Prefix{}(k));
      keys.insert(pos, std::move(k));
    }
    void push_back(K k) { insert(keys.size(), std::move(k)); }
    void pop_back() {
      if constexpr (kHasPrefix) prefixes.pop_back();
      keys.pop_back();
    }
    void erase(size_t pos) {
      if constexpr (kHasPrefix) prefixes.erase(pos);
      keys.erase(pos);
    }
    void set(size_t i, K k) {
      if constexpr (kHasPrefix) prefixes[i] = Prefix{}(k);
      keys[i] = std::move(k);
    }
    K take(size_t i) { return std::move(keys[i]); }
    template <size_t M>
    void move_tail_to(size_t from, Keys<M>& dst) {
      if constexpr (kHasPrefix) prefixes.move_tail_to(from, dst.prefixes);
      keys.move_tail_to(from, dst.keys);
    }
  };

  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf(const Leaf& other) : Node(true), keys(other.keys), values(other.values) {}
    Keys<kLeafCapacity + 1> keys;
    InlineVec<V, kLeafCapacity + 1> values;
  };
  // keys[i] separates children[i] and children[i + 1]: every key of
  // children[i] is less than it, every key of children[i + 1] is not.
  struct Inner : Node {
    Inner() : Node(false) {}
    Inner(const Inner& other) : Node(false), keys(other.keys), children(other.children) {}
    Keys<kInnerCapacity + 1> keys;
    InlineVec<NodePtr, kInnerCapacity + 2> children;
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

  template <class Q>
  static constexpr bool uses_prefix() {
    return kHasPrefix && std::is_same_v<std::remove_cvref_t<Q>, K>;
  }
  template <class Q>
  static uint64_t prefix_of(const Q& key) {
    if constexpr (uses_prefix<Q>()) return Prefix{}(key);
    return 0;
  }

  // Starts loading what a search of `keys` reads first: the prefixes, or
  // the keys without them.
  template <size_t N>
  static void prefetch_keys(const Keys<N>& keys) {
    const char* from;
    size_t bytes;
    if constexpr (kHasPrefix) {
      from = reinterpret_cast<const char*>(&keys.prefixes);
      bytes = sizeof(keys.prefixes);
    } else {
      from = reinterpret_cast<const char*>(&keys.keys);
      bytes = sizeof(keys.keys);
    }
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(from + at);
  }

  // Index of the first key not less than `key`.
  template <class Q, size_t N>
  size_t lower_index(const Keys<N>& keys, const Q& key, uint64_t p) const {
    size_t lo = 0, hi = keys.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      bool less;
      if constexpr (uses_prefix<Q>()) {
        uint64_t m = keys.prefix(mid);
        less = m != p ? m < p : cmp_(keys[mid], key);
      } else {
        less = cmp_(keys[mid], key);
      }
      if (less)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // Number of separators not greater than `key`: the child to descend into.
  template <class Q, size_t N>
  size_t child_index(const Keys<N>& keys, const Q& key, uint64_t p) const {
    size_t lo = 0, hi = keys.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      bool key_less;
      if constexpr (uses_prefix<Q>()) {
        uint64_t m = keys.prefix(mid);
        key_less = p != m ? p < m : cmp_(key, keys[mid]);
      } else {
        key_less = cmp_(key, keys[mid]);
      }
      if (key_less)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }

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

  std::optional<Split> insert_into(NodePtr& slot, K& key, uint64_t p, V& value,
                                   std::optional<V>& replaced) {
    make_unique(slot);
    if (slot->leaf) {
      Leaf* leaf = as_leaf(slot.get());
      size_t i = lower_index(leaf->keys, key, p);
      if (i < leaf->keys.size() && !cmp_(key, leaf->keys[i])) {
        replaced.emplace(std::exchange(leaf->values[i], std::move(value)));
        return std::nullopt;
      }
      leaf->keys.insert(i, std::move(key));
      leaf->values.insert(i, std::move(value));
      if (leaf->keys.size() <= kLeafCapacity) return std::nullopt;
      auto right = std::make_shared<Leaf>();
      size_t half = leaf->keys.size() / 2;
      leaf->keys.move_tail_to(half, right->keys);
      leaf->values.move_tail_to(half, right->values);
      K separator = right->keys.front();
      return Split{std::move(separator), std::move(right)};
    }
    Inner* inner = as_inner(slot.get());
    size_t i = child_index(inner->keys, key, p);
    std::optional<Split> below = insert_into(inner->children[i], key, p, value, replaced);
    if (!below) return std::nullopt;
    inner->keys.insert(i, std::move(below->separator));
    inner->children.insert(i + 1, std::move(below->right));
    if (inner->keys.size() <= kInnerCapacity) return std::nullopt;
    // Split: the middle separator moves up.
    auto right = std::make_shared<Inner>();
    size_t mid = inner->keys.size() / 2;
    inner->keys.move_tail_to(mid + 1, right->keys);
    inner->children.move_tail_to(mid + 1, right->children);
    K up = inner->keys.take(mid);
    inner->keys.pop_back();
    return Split{std::move(up), std::move(right)};
  }

  // Erases `key`, which is present below `slot`, and restores the fill rule
  // of every node on the way back up.
  template <class Q>
  void erase_present(NodePtr& slot, const Q& key, uint64_t p, std::optional<V>& removed) {
    make_unique(slot);
    if (slot->leaf) {
      Leaf* leaf = as_leaf(slot.get());
      size_t i = lower_index(leaf->keys, key, p);
      removed.emplace(std::move(leaf->values[i]));
      leaf->keys.erase(i);
      leaf->values.erase(i);
      return;
    }
    Inner* inner = as_inner(slot.get());
    size_t i = child_index(inner->keys, key, p);
    erase_present(inner->children[i], key, p, removed);
    rebalance(inner, i);
  }

  // Restores the fill rule of children[i] of `parent` after an erase, by
  // borrowing from a sibling or merging with it.
  void rebalance(Inner* parent, size_t i) {
    Node* child = parent->children[i].get();
    if (child->leaf) {
      if (as_leaf(child)->keys.size() >= kLeafMin) return;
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
      Leaf* ll = as_leaf(left);
      Leaf* rl = as_leaf(right);
      if (ll->keys.size() + rl->keys.size() <= kLeafCapacity) {
        rl->keys.move_tail_to(0, ll->keys);
        rl->values.move_tail_to(0, ll->values);
        remove_child(parent, l + 1);
      } else if (ll->keys.size() < rl->keys.size()) {
        ll->keys.push_back(rl->keys.take(0));
        ll->values.push_back(std::move(rl->values[0]));
        rl->keys.erase(0);
        rl->values.erase(0);
        parent->keys.set(l, rl->keys.front());
      } else {
        size_t last = ll->keys.size() - 1;
        rl->keys.insert(0, ll->keys.take(last));
        rl->values.insert(0, std::move(ll->values[last]));
        ll->keys.pop_back();
        ll->values.pop_back();
        parent->keys.set(l, rl->keys.front());
      }
      return;
    }
    Inner* li = as_inner(left);
    Inner* ri = as_inner(right);
    if (li->children.size() + ri->children.size() <= kInnerCapacity + 1) {
      li->keys.push_back(parent->keys.take(l));
      ri->keys.move_tail_to(0, li->keys);
      ri->children.move_tail_to(0, li->children);
      remove_child(parent, l + 1);
    } else if (li->children.size() < ri->children.size()) {
      li->keys.push_back(parent->keys.take(l));
      li->children.push_back(std::move(ri->children[0]));
      parent->keys.set(l, ri->keys.take(0));
      ri->keys.erase(0);
      ri->children.erase(0);
    } else {
      ri->keys.insert(0, parent->keys.take(l));
      ri->children.insert(0, std::move(li->children.back()));
      parent->keys.set(l, li->keys.take(li->keys.size() - 1));
      li->keys.pop_back();
      li->children.pop_back();
    }
  }

  static void collect_leaves(const NodePtr& node, std::vector<NodePtr>& out) {
    if (node->leaf) {
      out.push_back(node);
      return;
    }
    const Inner* inner = as_inner(node.get());
    for (size_t c = 0; c < inner->children.size(); ++c) collect_leaves(inner->children[c], out);
  }

  // A run of leaves allocated together and freed when the last of them
  // goes. Each leaf slot holds the leaf's reference count (the shared_ptr
  // control block) and then the leaf, so a leaf counts its own references
  // like any other and is changed in place or copied as any other; only
  // its memory stays until every leaf of the block is gone.
  class LeafBlock {
   public:
    // The control block: counts, its vtable, the leaf pointer and the block.
    static constexpr size_t kCountBytes = 32;
    static constexpr size_t kSlotAlign = alignof(std::max_align_t);
    static constexpr size_t kSlotBytes =
        (kCountBytes + sizeof(Leaf) + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
    static_assert(alignof(Leaf) <= kSlotAlign);

    // A block of `capacity` slots, held once by the caller (drop()).
    static LeafBlock* make(size_t capacity) {
      void* mem = ::operator new(kHeaderBytes + capacity * kSlotBytes);
      persistent_map_detail::global_live_leaf_blocks.fetch_add(1, std::memory_order_relaxed);
      return new (mem) LeafBlock(capacity);
    }
    bool full() const { return carved_ == capacity_; }
    // A new empty leaf in the next slot. Precondition: !full().
    std::shared_ptr<Leaf> carve() {
      holds_.fetch_add(1, std::memory_order_relaxed);
      Leaf* leaf = new (slot(carved_) + kCountBytes) Leaf();
      // The control block goes into slot(carved_) too (SlotAlloc).
      std::shared_ptr<Leaf> out(leaf, DestroyLeaf{}, SlotAlloc<Leaf>{this});
      ++carved_;
      return out;
    }
    // Lets go of one hold: the caller's, or a freed leaf's.
    void drop() {
      if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      this->~LeafBlock();
      ::operator delete(this);
      persistent_map_detail::global_live_leaf_blocks.fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    static constexpr size_t kHeaderBytes = 64;

    explicit LeafBlock(size_t capacity) : capacity_(capacity) {}
    std::byte* slot(size_t i) {
      return reinterpret_cast<std::byte*>(this) + kHeaderBytes + i * kSlotBytes;
    }

    struct DestroyLeaf {
      void operator()(Leaf* leaf) const { leaf->~Leaf(); }
    };
    // Places the control block of the leaf being carved in its slot;
    // freeing it drops the leaf's hold on the block.
    template <class T>
    struct SlotAlloc {
      using value_type = T;
      explicit SlotAlloc(LeafBlock* b) : block(b) {}
      template <class U>
      SlotAlloc(const SlotAlloc<U>& other) : block(other.block) {}
      T* allocate(size_t n) {
        static_assert(sizeof(T) <= kCountBytes, "control block does not fit its slot");
        assert(n == 1);
        (void)n;
        return reinterpret_cast<T*>(block->slot(block->carved_));
      }
      void deallocate(T*, size_t) { block->drop(); }
      template <class U>
      bool operator==(const SlotAlloc<U>& other) const {
        return block == other.block;
      }
      LeafBlock* block;
    };

    std::atomic<size_t> holds_{1};
    const size_t capacity_;
    size_t carved_ = 0;
  };

  // Makes the new leaves of one merge piece: the first `block_leaves` from
  // blocks of up to kBlockLeaves (one allocation each instead of one per
  // leaf: a worker thread's heap grows a page-rounded step per allocation,
  // a system call apiece under the process's address-space lock), any
  // further ones one by one.
  class LeafMaker {
   public:
    static constexpr size_t kBlockLeaves = 128;

    explicit LeafMaker(size_t block_leaves) : left_(block_leaves) {}
    LeafMaker(const LeafMaker&) = delete;
    LeafMaker& operator=(const LeafMaker&) = delete;
    ~LeafMaker() {
      if (block_) block_->drop();
    }

    std::shared_ptr<Leaf> make() {
      if (!block_ || block_->full()) {
        if (block_) std::exchange(block_, nullptr)->drop();
        if (left_ == 0) return std::make_shared<Leaf>();
        const size_t capacity = std::min(left_, kBlockLeaves);
        block_ = LeafBlock::make(capacity);
        left_ -= capacity;
      }
      return block_->carve();
    }

   private:
    size_t left_;
    LeafBlock* block_ = nullptr;
  };

  // How many leaves a piece building `entries` entries alone makes at
  // most (full ones, a last thin one and the leaf joining it with the one
  // before); none from blocks when that is a few.
  static size_t block_leaves_for(size_t entries) {
    const size_t leaves = (entries + kLeafCapacity - 1) / kLeafCapacity + 1;
    return leaves >= kMinBlockLeaves ? leaves : 0;
  }
  static constexpr size_t kMinBlockLeaves = 8;

  // The leaves of one piece of a merge, in key order. New leaves are filled
  // to capacity; a thin one (below the fill rule) left before a shared leaf
  // or at the end is joined with its predecessor.
  class LeafBuilder {
   public:
    // Makes its new leaves from blocks when `block_leaves` > 0 (see
    // LeafMaker); one at a time otherwise.
    explicit LeafBuilder(size_t block_leaves = 0) : maker_(block_leaves) {}

    void add(std::pair<K, V>&& e) {
      if (!open_) open_ = maker_.make();
      open_->keys.push_back(std::move(e.first));
      open_->values.push_back(std::move(e.second));
      if (open_->keys.size() == kLeafCapacity) leaves_.push_back(std::move(open_));
    }
    // Appends a leaf that stays as it is, unless the open leaf is thin and
    // has no predecessor: then the leaf's entries join the open one.
    void shared(NodePtr leaf) {
      if (open_ && open_->keys.size() < kLeafMin && leaves_.empty()) {
        Leaf* l = as_leaf(leaf.get());
        const bool own = leaf.use_count() == 1;
        if (own) std::atomic_thread_fence(std::memory_order_acquire);
        for (size_t k = 0; k < l->keys.size(); ++k) {
          if (own)
            add(std::pair<K, V>(l->keys.take(k), std::move(l->values[k])));
          else
            add(std::pair<K, V>(l->keys[k], l->values[k]));
        }
        return;
      }
      settle_open();
      leaves_.push_back(std::move(leaf));
    }
    // The leaves built, in key order; the builder is left empty.
    std::vector<NodePtr> take_leaves() {
      settle_open();
      return std::move(leaves_);
    }
    // Closes the open leaf; a thin one joins the leaf before it (or shares
    // its entries with it when both do not fit in one).
    void settle_open() {
      if (!open_) return;
      std::shared_ptr<Leaf> open = std::move(open_);
      if (open->keys.size() >= kLeafMin || leaves_.empty()) {
        leaves_.push_back(std::move(open));
        return;
      }
      make_unique(leaves_.back());
      Leaf* prev = as_leaf(leaves_.back().get());
      if (prev->keys.size() + open->keys.size() <= kLeafCapacity) {
        open->keys.move_tail_to(0, prev->keys);
        open->values.move_tail_to(0, prev->values);
        return;
      }
      std::shared_ptr<Leaf> joined = maker_.make();
      const size_t from = prev->keys.size() - (kLeafMin - open->keys.size());
      prev->keys.move_tail_to(from, joined->keys);
      prev->values.move_tail_to(from, joined->values);
      open->keys.move_tail_to(0, joined->keys);
      open->values.move_tail_to(0, joined->values);
      leaves_.push_back(std::move(joined));
    }

   private:
    LeafMaker maker_;
    std::vector<NodePtr> leaves_;
    std::shared_ptr<Leaf> open_;
  };

  // The key key_at(i) returns for the entry at hand: held when key_at
  // makes it by value (a K, or a key of another type that Compare orders
  // among Ks), pointed to when it returns a reference.
  template <class KeyAt>
  class RunKey {
    using Made = std::invoke_result_t<KeyAt&, size_t>;
    using Held = std::remove_cvref_t<Made>;
    static constexpr bool kByValue = !std::is_reference_v<Made>;

   public:
    const Held& at(KeyAt& key_at, size_t i) {
      if (i != index_) {
        if constexpr (kByValue)
          held_.emplace(key_at(i));
        else
          held_ = &key_at(i);
        index_ = i;
      }
      return *held_;
    }

   private:
    std::conditional_t<kByValue, std::optional<Held>, const Held*> held_{};
    size_t index_ = SIZE_MAX;
  };

  // One piece of merge_sorted_split: `leaves` (consecutive old leaves)
  // merged with the run entries [i, end) into `out`. Returns how many keys
  // were new. An entry is compared by key_at() and taken only to be stored,
  // so it moves once, straight into its leaf.
  template <class KeyAt, class Take, class Replaced>
  size_t merge_piece(size_t p, std::span<NodePtr> leaves, size_t i, size_t end, KeyAt& key_at,
                     Take& take, Replaced& replaced, LeafBuilder& out) {
    size_t added = 0;
    // Entry i's key, made once however often it is compared (key_at may
    // build it from the entry's encoding each time it is called).
    RunKey<KeyAt> run_key;
    for (size_t li = 0; li < leaves.size(); ++li) {
      // The piece's entries end below the next piece's first key, so its
      // last leaf takes every entry left.
      const K* bound = li + 1 < leaves.size() ? &as_leaf(leaves[li + 1].get())->keys[0] : nullptr;
      auto in_leaf = [&] { return i < end && (!bound || cmp_(run_key.at(key_at, i), *bound)); };
      if (!in_leaf()) {
        out.shared(std::move(leaves[li]));
        continue;
      }
      // Merge the leaf's entries with the run's entries below `bound`.
      NodePtr leaf_ptr = std::move(leaves[li]);
      const bool own = leaf_ptr.use_count() == 1;
      if (own) std::atomic_thread_fence(std::memory_order_acquire);
      Leaf* leaf = as_leaf(leaf_ptr.get());
      size_t k = 0;
      const size_t count = leaf->keys.size();
      auto old_entry = [&](size_t at) {
        if (own) return std::pair<K, V>(leaf->keys.take(at), std::move(leaf->values[at]));
        return std::pair<K, V>(leaf->keys[at], leaf->values[at]);
      };
      while (in_leaf()) {
        const auto& key = run_key.at(key_at, i);
        if (k < count && cmp_(leaf->keys[k], key)) {
          out.add(old_entry(k++));
          continue;
        }
        if (k < count && !cmp_(key, leaf->keys[k])) {
          // Equal keys: the run's value replaces the leaf's.
          std::pair<K, V> e = take(p, i);
          replaced(p, i, own ? std::move(leaf->values[k]) : V(leaf->values[k]));
          ++k;
          out.add(std::move(e));
        } else {
          ++added;
          out.add(take(p, i));
        }
        ++i;
      }
      while (k < count) out.add(old_entry(k++));
    }
    for (; i < end; ++i, ++added) out.add(take(p, i));
    out.settle_open();
    return added;
  }

  // Appends `leaf` to `leaves`; where it or the leaf before it is thin
  // (below the fill rule; pieces may end in one), the two are joined into
  // one leaf, or their entries shared so that both keep the rule.
  static void append_joining_thin(std::vector<NodePtr>& leaves, NodePtr leaf) {
    if (leaves.empty() || (as_leaf(leaf.get())->keys.size() >= kLeafMin &&
                           as_leaf(leaves.back().get())->keys.size() >= kLeafMin)) {
      leaves.push_back(std::move(leaf));
      return;
    }
    make_unique(leaves.back());
    make_unique(leaf);
    Leaf* left = as_leaf(leaves.back().get());
    Leaf* right = as_leaf(leaf.get());
    if (left->keys.size() + right->keys.size() <= kLeafCapacity) {
      right->keys.move_tail_to(0, left->keys);
      right->values.move_tail_to(0, left->values);
      return;
    }
    // More than a leaf holds, so both can keep the fill rule.
    while (left->keys.size() < kLeafMin) {
      left->keys.push_back(right->keys.take(0));
      left->values.push_back(std::move(right->values[0]));
      right->keys.erase(0);
      right->values.erase(0);
    }
    while (right->keys.size() < kLeafMin) {
      const size_t last = left->keys.size() - 1;
      right->keys.insert(0, left->keys.take(last));
      right->values.insert(0, std::move(left->values[last]));
      left->keys.pop_back();
      left->values.pop_back();
    }
    leaves.push_back(std::move(leaf));
  }

  // The tree over `leaves` (in key order, each keeping the fill rule but a
  // lone one); null for none.
  static NodePtr build_tree(std::vector<NodePtr> level) {
    if (level.empty()) return nullptr;
    std::vector<K> mins;
    mins.reserve(level.size());
    for (const NodePtr& l : level) mins.push_back(as_leaf(l.get())->keys[0]);
    while (level.size() > 1) {
      const size_t m = level.size();
      const size_t groups = (m + kInnerCapacity) / (kInnerCapacity + 1);
      std::vector<NodePtr> up;
      std::vector<K> up_mins;
      up.reserve(groups);
      up_mins.reserve(groups);
      size_t start = 0;
      for (size_t g = 0; g < groups; ++g) {
        // Even shares: every group gets at least the fill rule's children.
        const size_t end = start + (m - start) / (groups - g);
        auto inner = std::make_shared<Inner>();
        for (size_t c = start; c < end; ++c) {
          if (c > start) inner->keys.push_back(std::move(mins[c]));
          inner->children.push_back(std::move(level[c]));
        }
        up_mins.push_back(std::move(mins[start]));
        up.push_back(std::move(inner));
        start = end;
      }
      level = std::move(up);
      mins = std::move(up_mins);
    }
    return std::move(level[0]);
  }

  // Removes children[j] (j >= 1) and the separator before it.
  static void remove_child(Inner* parent, size_t j) {
    parent->keys.erase(j - 1);
    parent->children.erase(j);
  }

  template <size_t N>
  bool check_keys(const Keys<N>& keys, const K* lo, const K* hi) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (lo && cmp_(keys[i], *lo)) return false;
      if (hi && !cmp_(keys[i], *hi)) return false;
      if (i > 0 && !cmp_(keys[i - 1], keys[i])) return false;
      if constexpr (kHasPrefix) {
        if (keys.prefixes.size() != keys.size() || keys.prefix(i) != Prefix{}(keys[i]))
          return false;
        if (i > 0 && keys.prefix(i - 1) > keys.prefix(i)) return false;
      }
    }
    return true;
  }

  bool check_node(const Node* n, const K* lo, const K* hi, bool is_root, int depth, int& leaf_depth,
                  size_t& count) const {
    if (n->leaf) {
      const Leaf* leaf = as_leaf(n);
      size_t size = leaf->keys.size();
      if (size == 0 || size > kLeafCapacity || leaf->values.size() != size) return false;
      if (!is_root && size < kLeafMin) return false;
      if (!check_keys(leaf->keys, lo, hi)) return false;
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return false;
      count += size;
      return true;
    }
    const Inner* inner = as_inner(n);
    if (inner->children.size() != inner->keys.size() + 1) return false;
    if (inner->children.size() < 2 || inner->keys.size() > kInnerCapacity) return false;
    if (!is_root && inner->children.size() < kInnerMinChildren) return false;
    if (!check_keys(inner->keys, lo, hi)) return false;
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
    using reference = Entry;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    Iterator() = default;

    const K& key() const { return leaf()->keys[path_[depth_ - 1].index]; }
    const V& value() const { return leaf()->values[path_[depth_ - 1].index]; }
    Entry operator*() const { return Entry(key(), value()); }
    pointer operator->() const { return pointer{**this}; }
    Iterator& operator++() {
      Frame& f = path_[depth_ - 1];
      if (++f.index >= as_leaf(f.node)->keys.size()) advance_past_leaf();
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
