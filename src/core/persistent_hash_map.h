// PersistentHashMap: an unordered map with structural sharing, a hash array
// mapped trie whose nodes are reference counted.
//
// The trie consumes the 64-bit hash of a key five bits at a time, low bits
// first: each node has 32 slots, and a slot holds one entry inline, a child
// node for the keys that share the slot, or nothing. Keys whose whole hashes
// are equal meet in a collision node below the last level, searched by Eq.
// The shape is a function of the key set alone (a subtree that would hold a
// single entry is always that entry, inline in its parent), so the depth is
// at most 14 nodes whatever the order of changes. `Hash` should spread its
// result over all 64 bits; a hash that leaves the low bits equal makes long
// chains of one-child nodes (correct, but slow). Keys that outsiders choose
// (stored property values) want a keyed hash: a crafted set of whole-hash
// collisions makes every change to them linear, as in any hash table.
//
// Copying a map is O(1): the copy shares every node. A change (insert, erase)
// copies only the nodes on the path it touches that are shared with another
// map; nodes this map holds alone are changed in place, or rebuilt from
// their own moved entries when their shape changes. A copy therefore never
// sees changes made to the map it was copied from, nor the reverse.
//
// Keys and values are stored by value; a copied node copies its keys and
// values, so both should be cheap to copy (values that own large structures
// hold them by shared reference).
//
// An allocation failure or a throwing copy inside insert() or erase() may
// leave that map object inconsistent (copies taken before are unaffected);
// callers treat it as fatal for the map.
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
#include <new>
#include <optional>
#include <utility>

namespace tavrin {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class PersistentHashMap {
 public:
  using key_type = K;
  using mapped_type = V;
  // What iteration yields, by const reference into the node.
  using Entry = std::pair<K, V>;

  class Iterator;

  PersistentHashMap() = default;
  explicit PersistentHashMap(Hash hash, Eq eq = Eq())
      : hash_(std::move(hash)), eq_(std::move(eq)) {}

  // O(1) and noexcept: copies share every node.
  PersistentHashMap(const PersistentHashMap& other) noexcept
      : root_(retain(other.root_)), size_(other.size_), hash_(other.hash_), eq_(other.eq_) {}
  PersistentHashMap& operator=(const PersistentHashMap& other) noexcept {
    Node* old = std::exchange(root_, retain(other.root_));
    release(old);
    size_ = other.size_;
    hash_ = other.hash_;
    eq_ = other.eq_;
    return *this;
  }
  PersistentHashMap(PersistentHashMap&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        hash_(other.hash_),
        eq_(other.eq_) {}
  PersistentHashMap& operator=(PersistentHashMap&& other) noexcept {
    if (this != &other) {
      release(std::exchange(root_, std::exchange(other.root_, nullptr)));
      size_ = std::exchange(other.size_, 0);
      hash_ = other.hash_;
      eq_ = other.eq_;
    }
    return *this;
  }
  ~PersistentHashMap() { release(root_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    release(std::exchange(root_, nullptr));
    size_ = 0;
  }

  // Stores `value` under `key`. Returns the value it replaced, or nullopt when
  // the key was new.
  std::optional<V> insert(K key, V value) {
    std::optional<V> replaced;
    uint64_t h = hash_of(key);
    if (!root_) {
      Entry e(std::move(key), std::move(value));
      root_ = build(
          bit_at(h, 0), 0, 1, false, [&](Entry* p, uint32_t) { new (p) Entry(std::move(e)); },
          no_children);
      size_ = 1;
      return replaced;
    }
    if (insert_into(root_, 0, h, key, value, replaced)) ++size_;
    return replaced;
  }

  // Removes `key`. Returns its value, or nullopt when it was absent.
  std::optional<V> erase(const K& key) {
    std::optional<V> removed;
    uint64_t h = hash_of(key);
    if (!find_hashed(key, h)) return removed;  // an absent key copies nothing
    erase_present(root_, 0, h, key, removed);
    --size_;
    if (root_->entry_count == 0 && root_->nodemap == 0) release(std::exchange(root_, nullptr));
    return removed;
  }

  // The value under `key`, or null. Borrowed (see the header comment).
  const V* find(const K& key) const { return find_hashed(key, hash_of(key)); }

  bool contains(const K& key) const { return find(key) != nullptr; }

  // Iteration in an unspecified order. Iterators borrow from the map (see the
  // header comment).
  Iterator begin() const {
    Iterator it;
    if (root_) {
      it.push(root_);
      it.settle();
    }
    return it;
  }
  Iterator end() const { return Iterator(); }

  // True when both maps share the same root (one is an unchanged copy of the
  // other). Used by tests of the sharing.
  bool shares_root_with(const PersistentHashMap& other) const { return root_ == other.root_; }

  // Checks the trie's structural rules (every entry in the slot its hash
  // names, no subtree of a single entry, collision nodes only below the last
  // level with equal hashes and distinct keys, reference counts, size). For
  // tests; O(n) plus the square of the largest collision node.
  bool check_invariants() const {
    if (!root_) return size_ == 0;
    if (root_->entry_count == 0 && root_->nodemap == 0) return false;
    size_t count = 0;
    return check_node(root_, 0, 0, count) && count == size_;
  }

 private:
  // A node is one allocation: this header, then its child pointers, then its
  // entries. Bitmap nodes place slot s's entry at the rank of bit s in
  // `datamap` and its child at the rank of bit s in `nodemap`; collision
  // nodes have no children and `entry_count` entries in any order.
  struct Node {
    Node(uint32_t dm, uint32_t nm, uint32_t count, bool is_collision)
        : datamap(dm), nodemap(nm), entry_count(count), collision(is_collision) {}
    std::atomic<size_t> refs{1};
    uint32_t datamap;
    uint32_t nodemap;
    uint32_t entry_count;
    const bool collision;

    uint32_t child_count() const { return static_cast<uint32_t>(std::popcount(nodemap)); }
    Node** children() {
      char* at = reinterpret_cast<char*>(this) + kChildrenOffset;
      return std::launder(reinterpret_cast<Node**>(at));
    }
    Node* const* children() const { return const_cast<Node*>(this)->children(); }
    Entry* entries() {
      return std::launder(
          reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + entries_offset(child_count())));
    }
    const Entry* entries() const { return const_cast<Node*>(this)->entries(); }
  };

  static constexpr unsigned kBits = 5;
  // The level below the last bitmap level (shift 60 uses the top 4 bits).
  static constexpr unsigned kCollisionShift = 65;
  static constexpr uint32_t kNone = ~uint32_t{0};
  static constexpr size_t kAlign = std::max(alignof(Node), alignof(Entry));
  static constexpr size_t round_up(size_t n, size_t align) {
    return (n + align - 1) / align * align;
  }
  static constexpr size_t kChildrenOffset = round_up(sizeof(Node), alignof(Node*));

  static constexpr size_t entries_offset(uint32_t children) {
    return round_up(kChildrenOffset + children * sizeof(Node*), alignof(Entry));
  }
  static uint32_t bit_at(uint64_t h, unsigned shift) { return uint32_t{1} << ((h >> shift) & 31); }
  static uint32_t rank(uint32_t map, uint32_t bit) {
    return static_cast<uint32_t>(std::popcount(map & (bit - 1)));
  }

  uint64_t hash_of(const K& key) const { return static_cast<uint64_t>(hash_(key)); }

  static Node* retain(Node* n) {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void release(Node* n) {
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
  }
  // A count of 1 means no other map can reach the node (any holder of a
  // reference would count), so this map may change it; the acquire orders our
  // writes after the reads of a holder that just let go.
  static bool unique(const Node* n) { return n->refs.load(std::memory_order_acquire) == 1; }

  static void deallocate(Node* n) {
    n->~Node();
    ::operator delete(static_cast<void*>(n), std::align_val_t{kAlign});
  }
  // Destroys the entries and frees the node; its child references are
  // released unless `keep_children` says they were handed on.
  static void dispose(Node* n, bool keep_children, uint32_t dropped_child = kNone) {
    Entry* e = n->entries();
    for (uint32_t i = 0; i < n->entry_count; ++i) e[i].~Entry();
    for (uint32_t i = 0; i < n->child_count(); ++i) {
      if (!keep_children || i == dropped_child) release(n->children()[i]);
    }
    deallocate(n);
  }
  static void destroy(Node* n) { dispose(n, false); }

  static constexpr auto no_children = [](uint32_t) -> Node* { return nullptr; };

  // Allocates a node of the given shape and fills it: entry j is constructed
  // by make_entry(&entries[j], j), child j is child(j) (a counted reference).
  // When make_entry throws, the entries made so far are destroyed and no
  // child has been asked for.
  template <class MakeEntry, class Child>
  static Node* build(uint32_t datamap, uint32_t nodemap, uint32_t count, bool collision,
                     MakeEntry&& make_entry, Child&& child) {
    uint32_t children = static_cast<uint32_t>(std::popcount(nodemap));
    size_t bytes = entries_offset(children) + count * sizeof(Entry);
    void* mem = ::operator new(bytes, std::align_val_t{kAlign});
    Node* n = new (mem) Node(datamap, nodemap, count, collision);
    Entry* e = n->entries();
    uint32_t j = 0;
    try {
      for (; j < count; ++j) make_entry(e + j, j);
    } catch (...) {
      while (j > 0) e[--j].~Entry();
      n->~Node();
      ::operator delete(mem, std::align_val_t{kAlign});
      throw;
    }
    for (uint32_t k = 0; k < children; ++k) n->children()[k] = child(k);
    return n;
  }

  // A change of one node's shape: at most one entry dropped or added and at
  // most one child dropped or added, at the given positions.
  struct Shape {
    uint32_t datamap = 0;
    uint32_t nodemap = 0;
    uint32_t entry_count = 0;
    uint32_t drop_entry = kNone;  // position in the old node
    uint32_t add_entry = kNone;   // position in the new node of *entry
    Entry* entry = nullptr;
    uint32_t drop_child = kNone;  // position in the old node
    uint32_t add_child = kNone;   // position in the new node of child
    Node* child = nullptr;        // a counted reference, consumed
  };

  static uint32_t old_position(uint32_t j, uint32_t added, uint32_t dropped) {
    if (added != kNone && j > added) --j;
    if (dropped != kNone && j >= dropped) ++j;
    return j;
  }

  // The node `old` with `s` applied. When `steal` (this map holds `old`
  // alone) its entries are moved and its children handed on, and `old` is
  // freed; otherwise they are copied and this map's reference to `old` is
  // dropped. Consumes s.child whatever happens.
  static Node* reshape(Node* old, bool steal, const Shape& s) {
    Node* n;
    try {
      n = build(
          s.datamap, s.nodemap, s.entry_count, old->collision,
          [&](Entry* p, uint32_t j) {
            if (j == s.add_entry) {
              new (p) Entry(std::move(*s.entry));
              return;
            }
            Entry& from = old->entries()[old_position(j, s.add_entry, s.drop_entry)];
            if (steal)
              new (p) Entry(std::move_if_noexcept(from));
            else
              new (p) Entry(from);
          },
          [&](uint32_t k) {
            if (k == s.add_child) return s.child;
            Node* c = old->children()[old_position(k, s.add_child, s.drop_child)];
            return steal ? c : retain(c);
          });
    } catch (...) {
      release(s.child);
      throw;
    }
    if (steal)
      dispose(old, true, s.drop_child);
    else
      release(old);
    return n;
  }

  // The same node with nothing changed.
  static Shape same_shape(const Node* n) {
    Shape s;
    s.datamap = n->datamap;
    s.nodemap = n->nodemap;
    s.entry_count = n->entry_count;
    return s;
  }

  // Makes the node in `slot` one that this map alone holds, copying it when
  // it is shared.
  static void make_unique(Node*& slot) {
    if (!unique(slot)) slot = reshape(slot, false, same_shape(slot));
  }

  // Takes entry i out of `n` for the caller: moved when `steal`, else copied.
  static Entry take_entry(Node* n, uint32_t i, bool steal) {
    Entry& e = n->entries()[i];
    if (steal) return Entry(std::move_if_noexcept(e));
    return Entry(e);
  }

  // The smallest subtree at `shift` holding the two entries, whose hashes
  // differ somewhere at or above `shift` unless they are whole-hash equal.
  static Node* make_pair(unsigned shift, Entry& a, uint64_t ha, Entry& b, uint64_t hb) {
    if (shift >= 64) {
      return build(
          0, 0, 2, true, [&](Entry* p, uint32_t j) { new (p) Entry(std::move(j == 0 ? a : b)); },
          no_children);
    }
    uint32_t ba = bit_at(ha, shift);
    uint32_t bb = bit_at(hb, shift);
    if (ba == bb) {
      Node* sub = make_pair(shift + kBits, a, ha, b, hb);
      try {
        return build(
            0, ba, 0, false, [](Entry*, uint32_t) {}, [&](uint32_t) { return sub; });
      } catch (...) {
        release(sub);
        throw;
      }
    }
    Entry& first = ba < bb ? a : b;
    Entry& second = ba < bb ? b : a;
    return build(
        ba | bb, 0, 2, false,
        [&](Entry* p, uint32_t j) { new (p) Entry(std::move(j == 0 ? first : second)); },
        no_children);
  }

  const V* find_hashed(const K& key, uint64_t h) const {
    const Node* n = root_;
    unsigned shift = 0;
    while (n) {
      if (n->collision) {
        for (uint32_t i = 0; i < n->entry_count; ++i) {
          if (eq_(n->entries()[i].first, key)) return &n->entries()[i].second;
        }
        return nullptr;
      }
      uint32_t bit = bit_at(h, shift);
      if (n->datamap & bit) {
        const Entry& e = n->entries()[rank(n->datamap, bit)];
        return eq_(e.first, key) ? &e.second : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->children()[rank(n->nodemap, bit)];
      shift += kBits;
    }
    return nullptr;
  }

  // Returns true when the key was new.
  bool insert_into(Node*& slot, unsigned shift, uint64_t h, K& key, V& value,
                   std::optional<V>& replaced) {
    Node* n = slot;
    if (n->collision) {
      for (uint32_t i = 0; i < n->entry_count; ++i) {
        if (eq_(n->entries()[i].first, key)) return replace_value(slot, i, value, replaced);
      }
      Entry fresh(std::move(key), std::move(value));
      Shape s = same_shape(n);
      s.entry_count = n->entry_count + 1;
      s.add_entry = n->entry_count;
      s.entry = &fresh;
      slot = reshape(n, unique(n), s);
      return true;
    }
    uint32_t bit = bit_at(h, shift);
    if (n->datamap & bit) {
      uint32_t i = rank(n->datamap, bit);
      if (eq_(n->entries()[i].first, key)) return replace_value(slot, i, value, replaced);
      // Two keys share the slot: both move down into a new subtree.
      bool steal = unique(n);
      Entry existing = take_entry(n, i, steal);
      uint64_t existing_hash = hash_of(existing.first);
      Entry fresh(std::move(key), std::move(value));
      Shape s = same_shape(n);
      s.datamap = n->datamap & ~bit;
      s.nodemap = n->nodemap | bit;
      s.entry_count = n->entry_count - 1;
      s.drop_entry = i;
      s.add_child = rank(s.nodemap, bit);
      s.child = make_pair(shift + kBits, existing, existing_hash, fresh, h);
      slot = reshape(n, steal, s);
      return true;
    }
    if (n->nodemap & bit) {
      make_unique(slot);
      return insert_into(slot->children()[rank(slot->nodemap, bit)], shift + kBits, h, key, value,
                         replaced);
    }
    Entry fresh(std::move(key), std::move(value));
    Shape s = same_shape(n);
    s.datamap = n->datamap | bit;
    s.entry_count = n->entry_count + 1;
    s.add_entry = rank(s.datamap, bit);
    s.entry = &fresh;
    slot = reshape(n, unique(n), s);
    return true;
  }

  static bool replace_value(Node*& slot, uint32_t i, V& value, std::optional<V>& replaced) {
    make_unique(slot);
    replaced.emplace(std::exchange(slot->entries()[i].second, std::move(value)));
    return false;
  }

  // Erases `key`, which is present below `slot`, and keeps a subtree that is
  // left with a single entry inline in its parent.
  void erase_present(Node*& slot, unsigned shift, uint64_t h, const K& key,
                     std::optional<V>& removed) {
    Node* n = slot;
    uint32_t i = kNone;
    Shape s = same_shape(n);
    if (n->collision) {
      i = 0;
      while (!eq_(n->entries()[i].first, key)) ++i;
    } else {
      uint32_t bit = bit_at(h, shift);
      if (n->datamap & bit) {
        i = rank(n->datamap, bit);
        s.datamap = n->datamap & ~bit;
      } else {
        make_unique(slot);
        n = slot;
        uint32_t c = rank(n->nodemap, bit);
        Node*& child = n->children()[c];
        erase_present(child, shift + kBits, h, key, removed);
        if (child->nodemap != 0 || child->entry_count != 1) return;
        // The child holds a single entry now: it moves up into this slot.
        Entry lone = take_entry(child, 0, unique(child));
        s = same_shape(n);
        s.datamap = n->datamap | bit;
        s.nodemap = n->nodemap & ~bit;
        s.entry_count = n->entry_count + 1;
        s.drop_child = c;
        s.add_entry = rank(s.datamap, bit);
        s.entry = &lone;
        slot = reshape(n, true, s);
        return;
      }
    }
    bool steal = unique(n);
    Entry& e = n->entries()[i];
    if (steal)
      removed.emplace(std::move(e.second));
    else
      removed.emplace(e.second);
    s.entry_count = n->entry_count - 1;
    s.drop_entry = i;
    slot = reshape(n, steal, s);
  }

  // Checks the subtree of `n` at `shift`, whose keys' hashes agree with
  // `prefix` in the bits below `shift`; adds its entries to `count`.
  bool check_node(const Node* n, unsigned shift, uint64_t prefix, size_t& count) const {
    if (n->refs.load(std::memory_order_relaxed) == 0) return false;
    uint64_t mask = shift >= 64 ? ~uint64_t{0} : (uint64_t{1} << shift) - 1;
    size_t before = count;
    if (n->collision) {
      if (shift != kCollisionShift || n->nodemap != 0 || n->datamap != 0 || n->entry_count < 2)
        return false;
      uint64_t h0 = hash_of(n->entries()[0].first);
      for (uint32_t i = 0; i < n->entry_count; ++i) {
        const K& k = n->entries()[i].first;
        if (hash_of(k) != h0 || (hash_of(k) & mask) != prefix) return false;
        for (uint32_t j = 0; j < i; ++j) {
          if (eq_(n->entries()[j].first, k)) return false;
        }
      }
      count += n->entry_count;
      return true;
    }
    if (shift >= 64 || (n->datamap & n->nodemap) != 0) return false;
    if (n->entry_count != static_cast<uint32_t>(std::popcount(n->datamap))) return false;
    for (uint32_t slot = 0; slot < 32; ++slot) {
      uint32_t bit = uint32_t{1} << slot;
      if (n->datamap & bit) {
        uint64_t h = hash_of(n->entries()[rank(n->datamap, bit)].first);
        if ((h & mask) != prefix || bit_at(h, shift) != bit) return false;
        ++count;
      } else if (n->nodemap & bit) {
        const Node* c = n->children()[rank(n->nodemap, bit)];
        if (!c || !check_node(c, shift + kBits, prefix | (uint64_t{slot} << shift), count))
          return false;
      }
    }
    // Only the root may hold fewer than two entries.
    return shift == 0 || count - before >= 2;
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;

 public:
  // Forward iterator over the entries: a node's entries, then its children.
  // Holds the path from the root to the current node; end() is the iterator
  // with an empty path.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = const Entry&;
    using pointer = const Entry*;

    Iterator() = default;

    const Entry& operator*() const { return top().node->entries()[top().entry]; }
    const Entry* operator->() const { return &**this; }
    Iterator& operator++() {
      ++top().entry;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.top().node == b.top().node && a.top().entry == b.top().entry;
    }

   private:
    friend class PersistentHashMap;
    struct Frame {
      const Node* node = nullptr;
      uint32_t entry = 0;  // next entry of the node to visit
      uint32_t child = 0;  // next child of the node to descend into
    };
    // Bitmap levels at shifts 0, 5, ..., 60, then the collision level.
    static constexpr size_t kMaxDepth = 64 / kBits + 2;

    Frame& top() { return path_[depth_ - 1]; }
    const Frame& top() const { return path_[depth_ - 1]; }
    void push(const Node* n) {
      assert(depth_ < kMaxDepth);
      path_[depth_++] = Frame{n, 0, 0};
    }
    // Moves to the next entry not yet visited, or to end().
    void settle() {
      while (depth_ > 0) {
        Frame& f = top();
        if (f.entry < f.node->entry_count) return;
        if (f.child < f.node->child_count()) {
          push(f.node->children()[f.child++]);
          continue;
        }
        --depth_;
      }
    }

    std::array<Frame, kMaxDepth> path_{};
    size_t depth_ = 0;
  };
};

}  // namespace tavrin
