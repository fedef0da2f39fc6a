// Memtable: the committed writes not yet flushed to SSTs, the latest write
// of each key, in MemKey order; and the read view published from it.
//
// The table is a value: copying it is O(1) and shares every node and every
// record buffer (core/persistent_map.h), and a copy never sees later
// changes to the original. The writer changes its working table; readers
// hold a published copy (ReadView), which is never changed. The staged
// overlay of a writer session is a second table of the same kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistent_map.h"
#include "storage/wal/wal_entry.h"

namespace tavrin {

// The value of one key: its latest write and that write's LSN.
struct MemEntry {
  WriteValue value;
  uint64_t lsn = 0;

  bool operator==(const MemEntry&) const = default;
};

// The order-preserving 64-bit prefix of a key that the map searches first:
// the kind in the top bit, then the id's high bits for a node; for an edge,
// the type in 6 bits a byte, a 0 after its last byte, then the source id's
// high bits, as far as 63 bits go. Types are mostly short names of letters,
// digits and '_', so the edges of one type still differ in their prefixes
// and a seek to one source rarely compares whole keys.
//
// Those 63 bytes have codes 1..63 in byte order (0 ends the type). Any other
// byte takes the code of the greatest of them below it (0 if none), then
// every later bit is 1: a type with such a byte shares its prefix with the
// types that agree with it up to that byte, which sort together anyway, and
// never gets a prefix above a type it sorts before.
namespace memkey_prefix_detail {

struct Code {
  uint8_t code;
  bool exact;
};

constexpr std::array<Code, 256> make_codes() {
  std::array<Code, 256> t{};
  uint8_t code = 0;
  for (int c = 0; c < 256; ++c) {
    const bool exact =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
    if (exact) ++code;
    t[c] = Code{code, exact};
  }
  return t;
}

inline constexpr std::array<Code, 256> kCodes = make_codes();

}  // namespace memkey_prefix_detail

struct MemKeyPrefix {
  uint64_t operator()(const MemKey& key) const {
    if (key.is_node()) return key.node_id().high() >> 1;
    return (uint64_t{1} << 63) | edge_bits(key.edge_type(), key.src());
  }

 private:
  // 63 bits: the type's codes, then the end of the type and the source.
  static uint64_t edge_bits(const std::string& type, const NodeId& src) {
    uint64_t out = 0;
    int room = 63;
    for (char ch : type) {
      const auto c = memkey_prefix_detail::kCodes[static_cast<uint8_t>(ch)];
      if (room <= 6) return (out << room) | (uint64_t{c.code} >> (6 - room));
      out = (out << 6) | c.code;
      room -= 6;
      if (!c.exact) return (out << room) | ((uint64_t{1} << room) - 1);
    }
    if (room <= 6) return out << room;
    out <<= 6;  // the 0 that ends the type
    room -= 6;
    return (out << room) | (src.high() >> (64 - room));
  }
};

using MemMap = PersistentMap<MemKey, MemEntry, std::less<>, MemKeyPrefix>;

class Memtable {
 public:
  using Iterator = MemMap::Iterator;

  // Bytes counted per entry beside its key and value.
  static constexpr uint64_t kEntryOverhead = 24;
  // A run shorter than 1/kKeyByKeyRatio of the table is inserted key by key:
  // a merge would visit every leaf for it.
  static constexpr size_t kKeyByKeyRatio = 256;
  // Shortest stretch of a run one thread merges on its own.
  static constexpr size_t kMinPieceEntries = size_t{1} << 15;

  Memtable() = default;

  // Stores (value, lsn) under `key`, replacing any entry unconditionally
  // (whatever the two LSNs); returns the replaced entry.
  std::optional<MemEntry> insert(MemKey key, uint64_t lsn, WriteValue value);

  // Stores a run of `n` entries in strictly ascending key order, as
  // insert() of each would. key_at(i) returns entry i's key, as a reference
  // or a value, or a value of another type ordered against MemKeys as the
  // key it names (any i, before it is taken); take(p, i) returns entry i as a
  // std::pair<MemKey, MemEntry>, once per i, p naming the key range (piece)
  // it is taken for, below merge_pieces(n). A run that is small beside the
  // table goes key by key (O(log n) each, take in order, p = 0); a larger
  // one is merged in one pass over the leaves, sharing every leaf it does
  // not touch (PersistentMap::merge_sorted_split), and a large one in
  // disjoint key ranges on the worker pool: key_at and take must then be
  // safe to call for different i at once.
  template <class KeyAt, class Take>
  void insert_sorted_run(size_t n, KeyAt&& key_at, Take&& take) {
    touch_lineage();
    if (n * kKeyByKeyRatio < map_.size()) {
      for (size_t i = 0; i < n; ++i) {
        std::pair<MemKey, MemEntry> e = take(size_t{0}, i);
        insert(std::move(e.first), e.second.lsn, std::move(e.second.value));
      }
      return;
    }
    const size_t pieces = merge_pieces(n);
    // Per piece: bytes added, and the key bytes of the entry it last took
    // (which its next replaced() refers to). Padded apart: pieces run at once.
    struct alignas(64) Tally {
      uint64_t bytes = 0;
      uint64_t key_bytes = 0;
    };
    std::vector<Tally> tally(pieces);
    map_.merge_sorted_split(
        n, pieces, key_at,
        [&](size_t p, size_t i) {
          std::pair<MemKey, MemEntry> e = take(p, i);
          tally[p].key_bytes = e.first.approx_bytes();
          tally[p].bytes += tally[p].key_bytes + e.second.value.approx_bytes() + kEntryOverhead;
          return e;
        },
        [&](size_t p, size_t, MemEntry&& old) {
          tally[p].bytes -= tally[p].key_bytes + old.value.approx_bytes() + kEntryOverhead;
        },
        [](size_t count, auto&& body) { run_merge_pieces(count, body); });
    for (const Tally& t : tally) approx_bytes_ += t.bytes;
  }

  // The entry of `key`, or null. Borrowed: valid while this table (or a copy
  // sharing the entry) is alive and unchanged.
  const MemEntry* lookup(const MemKey& key) const { return map_.find(key); }

  uint64_t len() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Sum over entries of key bytes + value bytes + 24 (MemKey::approx_bytes,
  // WriteValue::approx_bytes); wrapping arithmetic.
  uint64_t approx_bytes() const { return approx_bytes_; }

  // Entries in key order. Iterators borrow like lookup().
  Iterator begin() const { return map_.begin(); }
  Iterator end() const { return map_.end(); }
  // The first entry at or after `key`.
  Iterator seek(const MemKey& key) const { return map_.lower_bound(key); }
  // out[i] = seek(keys[i]) for each i, the searches overlapped.
  void seek_many(std::span<const MemKey> keys, Iterator* out) const {
    map_.lower_bounds(keys, out);
  }
  // The first edge entry (node entries end here).
  Iterator edges_begin() const { return map_.lower_bound(MemKey::first_edge()); }
  // The first entry of `edge_type`, or the first of a later type; the
  // entries of the type end at seek(MemKey::edge_type_end(edge_type)).
  Iterator seek_edge_type(std::string_view edge_type) const {
    return map_.lower_bound(MemKey::edge_type_start(edge_type));
  }
  // The edge types that have at least one entry (tombstones included), in
  // byte order. One seek per type, not a walk over every edge.
  std::vector<std::string> edge_types() const;

  const MemMap& map() const { return map_; }

  // An identity this table shares with the tables it was copied from or
  // to, before or after later writes, until clear() starts a new one (null
  // before the first write). Caches built over one version use it to find a
  // version a later one can be diffed against (MemMap::diff); holders()
  // counts the tables alive that share it.
  const void* lineage() const { return lineage_.get(); }
  long lineage_holders() const { return lineage_.use_count(); }

  // Makes the table empty.
  void clear();

  // How many key ranges a merged run of `n` entries is cut into: four per
  // pool thread and this one (a thread the pool is still busy with leaves
  // its share to the others), each at least kMinPieceEntries long.
  static size_t merge_pieces(size_t n);

 private:
  // Calls body(p) for each p in [0, count) on the worker pool.
  static void run_merge_pieces(size_t count, const std::function<void(size_t)>& body);

  void touch_lineage() {
    if (!lineage_) lineage_ = std::make_shared<const char>(0);
  }

  MemMap map_;
  uint64_t approx_bytes_ = 0;
  std::shared_ptr<const char> lineage_;
};

// What readers see as the memtable: an immutable shared copy. Publishing one
// is O(1) and copies no entry.
//
// A writer that holds the current view while it changes the working table
// makes every change copy the nodes it touches (they are shared with the
// view). Releasing its own reference first (read_view.reset(), then apply,
// then publish again) lets the nodes no snapshot holds be changed in place;
// snapshots that do hold the old view keep it intact either way.
using ReadView = std::shared_ptr<const Memtable>;

inline ReadView publish(const Memtable& table) { return std::make_shared<const Memtable>(table); }

// The entry that wins between a key's staged entry and its committed
// (memtable) entry, either of which may be null: the larger LSN wins, the
// staged entry on equal LSNs.
inline const MemEntry* newer_entry(const MemEntry* staged, const MemEntry* committed) {
  if (!staged) return committed;
  if (!committed) return staged;
  return committed->lsn > staged->lsn ? committed : staged;
}

}  // namespace tavrin
