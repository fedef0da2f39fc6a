// MemKey, WriteValue and WalEntry: the key of a write, its value and one
// staged write as the write-ahead log carries it.
//
// WalEntry byte layout (integers little-endian, nothing between fields):
//
//   size  field
//   4     key tag: 0 = Node, 1 = Edge
//         Node:  8  id length (16)       16  id
//         Edge:  8  type length n        n   edge type, UTF-8
//                8  source length (16)   16  source id
//                8  destination len (16) 16  destination id
//   4     value tag: 0 = Upsert, 1 = Tombstone
//         Upsert: 8  record length m     m   write-record JSON
//   8     LSN
//
// Encoded sizes: node upsert 48 + m, node tombstone 40, edge upsert
// 80 + n + m, edge tombstone 72 + n. Bytes after the LSN are ignored when
// decoding. The key and value encodings are shared with the memtable snapshot
// object (storage/recovery/memtable_snapshot.h), which writes the LSN between them.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/binary.h"
#include "core/node_id.h"
#include "core/result.h"
#include "core/shared_bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

// The key of a write: a node, or an edge (edge type, source, destination).
// Total order: every Node key before every Edge key; nodes by id bytes; edges
// by edge type bytes (unsigned, a prefix first), then source, then
// destination id bytes.
class MemKey {
 public:
  enum class Kind : uint8_t { Node = 0, Edge = 1 };

  // The node key of the all-zero id.
  MemKey() = default;
  MemKey(const MemKey& other) : a_(other.a_), b_(other.b_), type_(other.type_) {
    if (type_) type_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  MemKey(MemKey&& other) noexcept
      : a_(other.a_), b_(other.b_), type_(std::exchange(other.type_, nullptr)) {}
  MemKey& operator=(const MemKey& other) {
    MemKey copy(other);
    swap(copy);
    return *this;
  }
  MemKey& operator=(MemKey&& other) noexcept {
    MemKey taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~MemKey() {
    if (type_) release(type_);
  }

  static MemKey node(const NodeId& id) { return MemKey(id, NodeId(), nullptr); }
  static MemKey edge(std::string_view edge_type, const NodeId& src, const NodeId& dst) {
    return MemKey(src, dst, type_text(edge_type));
  }
  // An edge key of the edge type of `typed` (an edge key), sharing its
  // text without looking the type up: for keys made by the million from a
  // run of one type.
  static MemKey edge_like(const MemKey& typed, const NodeId& src, const NodeId& dst) {
    typed.type_->refs.fetch_add(1, std::memory_order_relaxed);
    return MemKey(src, dst, typed.type_);
  }
  // The least key of `edge_type`: every edge key of that type sorts at or
  // after it, every key of a smaller type before it.
  static MemKey edge_type_start(std::string_view edge_type) {
    return edge(std::string(edge_type), NodeId(), NodeId());
  }
  // The least key after every edge key of `edge_type` (the start of the
  // type edge_type + "\0", the next type name in byte order).
  static MemKey edge_type_end(std::string_view edge_type);
  // The least edge key: every node key sorts before it.
  static MemKey first_edge() { return edge_type_start({}); }

  Kind kind() const { return type_ ? Kind::Edge : Kind::Node; }
  bool is_node() const { return type_ == nullptr; }
  bool is_edge() const { return type_ != nullptr; }

  // Node keys.
  const NodeId& node_id() const { return a_; }
  // Edge keys.
  const std::string& edge_type() const { return type_ ? type_->text : no_type(); }
  const NodeId& src() const { return a_; }
  const NodeId& dst() const { return b_; }

  // Key bytes as the memtable counts them: 16 for a node, 32 + type length
  // for an edge.
  uint64_t approx_bytes() const {
    return is_node() ? 16 : 32 + static_cast<uint64_t>(type_->text.size());
  }
  // Bytes of the key's encoding: 28 for a node, 60 + type length for an edge.
  uint64_t encoded_size() const {
    return is_node() ? 28 : 60 + static_cast<uint64_t>(type_->text.size());
  }

  std::strong_ordering operator<=>(const MemKey& other) const;
  // The order of this key against the key with these fields (an edge key of
  // `type`, `a` and `b` when `edge`, else the node key of `a`), without
  // making that key.
  std::strong_ordering compare_fields(bool edge, std::string_view type, const NodeId& a,
                                      const NodeId& b) const;
  bool operator==(const MemKey& other) const {
    if (a_ != other.a_ || b_ != other.b_) return false;
    if (type_ == other.type_) return true;
    return type_ && other.type_ && type_->text == other.type_->text;
  }

  // Node(<uuid>) or Edge("<type>", <src>, <dst>).
  std::string debug_string() const;

 private:
  // An edge type's text, shared by the keys that name it: copies of a key
  // share it, and so do the keys one thread makes of the type it made its
  // last few keys of. A memtable of edges so keeps the text a few times,
  // not once per key, and its keys are 40 bytes whatever the type.
  struct TypeText {
    std::atomic<uint64_t> refs;
    std::string text;
  };
  // A counted reference to a TypeText holding `text`.
  static TypeText* type_text(std::string_view text);
  static void release(TypeText* type) {
    if (type->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete type;
  }
  static const std::string& no_type();
  struct RecentTypes;

  MemKey(const NodeId& a, const NodeId& b, TypeText* type) : a_(a), b_(b), type_(type) {}
  void swap(MemKey& other) noexcept {
    std::swap(a_, other.a_);
    std::swap(b_, other.b_);
    std::swap(type_, other.type_);
  }

  NodeId a_;                  // node id, or edge source
  NodeId b_;                  // edge destination; zero for nodes
  TypeText* type_ = nullptr;  // null for node keys
};

// What the writer knew of a node upsert's labels without reading its
// record: the one label id it carries, or one of these.
inline constexpr uint32_t kLabelsUnread = 0xFFFFFFFF;  // read the record to know
inline constexpr uint32_t kNoLabels = 0xFFFFFFFE;      // the record carries none

// The value of a write: an upsert carrying the write-record JSON bytes
// (shared, never copied by copies of the value), or a tombstone.
class WriteValue {
 public:
  // A tombstone.
  WriteValue() = default;

  static WriteValue upsert(SharedBytes record) { return WriteValue(false, std::move(record)); }
  static WriteValue tombstone() { return WriteValue(); }

  bool is_tombstone() const { return tombstone_; }
  bool is_upsert() const { return !tombstone_; }
  // The record bytes of an upsert; empty for a tombstone.
  const SharedBytes& record() const { return record_; }
  // Value bytes as the memtable counts them: record length, 0 for a tombstone.
  uint64_t approx_bytes() const { return tombstone_ ? 0 : record_.size(); }
  // Bytes of the value's encoding: 12 + record length, or 4.
  uint64_t encoded_size() const { return tombstone_ ? 4 : 12 + record_.size(); }

  // The labels of a node upsert's record as its writer knew them (set by
  // whoever wrote the record, so that the commit and the caches need not
  // parse it); kLabelsUnread otherwise. Held in memory only: never encoded,
  // and not part of the value's equality.
  uint32_t label_hint() const { return label_hint_; }
  void set_label_hint(uint32_t hint) { label_hint_ = hint; }

  bool operator==(const WriteValue& other) const {
    return tombstone_ == other.tombstone_ && record_ == other.record_;
  }

 private:
  WriteValue(bool tombstone, SharedBytes record)
      : tombstone_(tombstone), record_(std::move(record)) {}

  bool tombstone_ = true;
  uint32_t label_hint_ = kLabelsUnread;  // in the padding after tombstone_
  SharedBytes record_;
};

// How decoded record bytes are held: Share refers into the decoded buffer
// (no copy; the whole buffer stays alive while any record of it does), Copy
// gives each record its own buffer.
enum class RecordBytes : uint8_t { Share, Copy };

// One staged write.
struct WalEntry {
  MemKey key;
  WriteValue value;
  uint64_t lsn = 0;

  uint64_t encoded_size() const { return key.encoded_size() + value.encoded_size() + 8; }

  // Appends the layout above to `out` (which the caller may have reserved).
  void encode_to(std::vector<uint8_t>& out) const;
  // The layout above in a buffer of exactly encoded_size() bytes.
  SharedBytes encode() const;

  // Reads one entry from the start of `payload`. Fails with Invariant,
  // kWalEntryDecodeFailed around one of kMemKeyFaultTexts: a key or value
  // tag other than 0 and 1, an id length other than 16, an edge type that is
  // not UTF-8, or bytes ending before the LSN.
  static StorageResult<WalEntry> decode(const SharedBytes& payload,
                                        RecordBytes hold = RecordBytes::Share);

  bool operator==(const WalEntry&) const = default;
};

// Decoder messages of the key and value encodings; placeholders in order.
enum class MemKeyFault : uint8_t {
  kTruncated = 0,  // what was being read
  kKeyTag,         // tag
  kIdLength,       // which id, length
  kEdgeTypeUtf8,   //
  kValueTag,       // tag
};
inline constexpr std::string_view kMemKeyFaultTexts[] = {
    "input ends inside the {}",     "invalid key tag {}",   "{} length {} is not 16",
    "edge type is not valid UTF-8", "invalid value tag {}",
};
inline constexpr std::string_view kWalEntryDecodeFailed = "failed to decode WalEntry: {}";

// The key and value encodings on their own, for formats that embed them.
void append_mem_key(ByteVectorWriter& w, const MemKey& key);
void append_write_value(ByteVectorWriter& w, const WriteValue& value);
// Each returns the decoder message (from kMemKeyFaultTexts) on failure;
// `source` is the buffer `r` reads, for sharing record bytes.
Result<MemKey, std::string> read_mem_key(BinaryReader& r);
Result<WriteValue, std::string> read_write_value(BinaryReader& r, const SharedBytes& source,
                                                 RecordBytes hold);

// An encoded WalEntry read in place, field by field, without checks: only
// for payloads this process encoded itself (WalEntry::encode), whose layout
// is known good, such as the records of a batch being staged. Reading one
// costs no allocation and shares nothing; the bytes must outlive the view.
class OwnEntryView {
 public:
  OwnEntryView(const uint8_t* payload, size_t size) : p_(payload), size_(size) {}

  bool is_node() const { return load_le<uint32_t>(p_) == 0; }
  // Node keys: the id after the tag and its length.
  NodeId node_id() const { return id_at(12); }
  // Edge keys.
  std::string_view edge_type() const {
    return {reinterpret_cast<const char*>(p_ + 12), type_size()};
  }
  NodeId src() const { return id_at(20 + type_size()); }
  NodeId dst() const { return id_at(44 + type_size()); }
  MemKey key() const {
    return is_node() ? MemKey::node(node_id()) : MemKey::edge(edge_type(), src(), dst());
  }

  bool is_tombstone() const { return load_le<uint32_t>(p_ + key_size()) == 1; }
  // The upsert's record bytes (inside the payload); empty for a tombstone.
  const uint8_t* record_data() const { return p_ + key_size() + 12; }
  size_t record_size() const {
    return is_tombstone() ? 0 : static_cast<size_t>(load_le<uint64_t>(p_ + key_size() + 4));
  }
  std::string_view record() const {
    return {reinterpret_cast<const char*>(record_data()), record_size()};
  }
  uint64_t lsn() const { return load_le<uint64_t>(p_ + size_ - 8); }

  // What is told of a payload by its size and its key's size alone, without
  // reading it: a tombstone is its key, the value's tag and the LSN; an
  // upsert's record follows the tag and the record's length, and the LSN
  // follows the record.
  static constexpr size_t key_bytes(bool node, size_t type_size) {
    return node ? 28 : 60 + type_size;
  }
  static constexpr bool sized_as_tombstone(size_t size, size_t key_bytes) {
    return size == key_bytes + 12;
  }
  static std::string_view record_by_size(const uint8_t* payload, size_t size, size_t key_bytes) {
    return {reinterpret_cast<const char*>(payload + key_bytes + 12), size - key_bytes - 20};
  }

 private:
  size_t type_size() const { return static_cast<size_t>(load_le<uint64_t>(p_ + 4)); }
  size_t key_size() const { return key_bytes(is_node(), type_size()); }
  NodeId id_at(size_t at) const {
    NodeId::Bytes b;
    std::memcpy(b.data(), p_ + at, b.size());
    return NodeId(b);
  }

  const uint8_t* p_;
  size_t size_;
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::MemKey> {
  size_t operator()(const tavrin::MemKey& key) const noexcept;
};
