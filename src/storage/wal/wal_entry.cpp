/*
 * Turns a log entry (key, value, LSN) into bytes and back, and defines the order and hash of the
 * keys. The encoding is the key, then the value, then the LSN, each variant led by a tag; decode
 * reads the same sequence and turns the first malformed field into a StorageError. Edge types are
 * reference-counted texts that a small per-thread list lets keys share. The two comparison methods
 * must keep giving the same order, because one takes a MemKey and the other loose fields.
 */
#include "storage/wal/wal_entry.h"

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

constexpr uint32_t kNodeTag = 0;
constexpr uint32_t kEdgeTag = 1;
constexpr uint32_t kUpsertTag = 0;
constexpr uint32_t kTombstoneTag = 1;
constexpr uint64_t kIdBytes = 16;
// Scratch space a thread keeps between encodings; more is let go.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;

std::string fault(MemKeyFault f, std::initializer_list<std::string_view> args = {}) {
  return fill(kMemKeyFaultTexts[static_cast<size_t>(f)], args);
}

// Byte order, as two big-endian words: the memtable's merges compare keys
// by the million, and a call to memcmp costs more than the compare.
std::strong_ordering compare_ids(const NodeId& a, const NodeId& b) {
  // On a little-endian machine the raw words would sort wrongly: ids starting 01 00 and 00 02 load
  // with low parts 0x0001 and 0x0200, which puts the first id below the second. Swapping makes the
  // first byte the most significant.
  auto word = [](const NodeId& id, size_t at) {
    uint64_t w;
    std::memcpy(&w, id.bytes().data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  };
  if (auto c = word(a, 0) <=> word(b, 0); c != 0) return c;
  return word(a, 8) <=> word(b, 8);
}

void append_id(ByteVectorWriter& w, const NodeId& id) {
  w.u64(kIdBytes);
  w.bytes(ByteView(id.bytes()));
}

// The length is checked before any id bytes are read, so a wrong length gets its own error rather
// than a misaligned read of the fields after it.
Result<NodeId, std::string> read_id(BinaryReader& r, std::string_view what) {
  auto len = r.u64();
  if (!len) return std::unexpected(fault(MemKeyFault::kTruncated, {what}));
  if (*len != kIdBytes) return std::unexpected(fault(MemKeyFault::kIdLength, {what, dec(*len)}));
  auto bytes = r.bytes(kIdBytes);
  if (!bytes) return std::unexpected(fault(MemKeyFault::kTruncated, {what}));
  NodeId::Bytes b;
  std::memcpy(b.data(), bytes->data(), kIdBytes);
  return NodeId(b);
}

}  // namespace

// Gives an exclusive upper bound for a scan over one edge type. Appending a zero byte makes the
// smallest string above edge_type, and types compare before ids: every "KNOWS" key sorts below
// "KNOWS\0", which sorts below "KNOWS2".
MemKey MemKey::edge_type_end(std::string_view edge_type) {
  std::string next(edge_type);
  next.push_back('\0');
  return edge(std::move(next), NodeId(), NodeId());
}

// The types a thread made its last keys of, each holding a reference.
struct MemKey::RecentTypes {
  static constexpr size_t kSlots = 4;
  TypeText* slot[kSlots] = {};
  size_t next = 0;

  RecentTypes() = default;
  RecentTypes(const RecentTypes&) = delete;
  RecentTypes& operator=(const RecentTypes&) = delete;
  // Runs when the thread ends and gives up only the list's references; keys that outlive the
  // thread hold their own.
  ~RecentTypes() {
    for (TypeText* held : slot)
      if (held) release(held);
  }
};

const std::string& MemKey::no_type() {
  static const std::string empty;
  return empty;
}

MemKey::TypeText* MemKey::type_text(std::string_view text) {
  thread_local RecentTypes recent;
  for (TypeText* held : recent.slot) {
    if (held && held->text == text) {
      // Relaxed order is enough for the increment: the list's own reference already keeps the text
      // alive.
      held->refs.fetch_add(1, std::memory_order_relaxed);
      return held;
    }
  }
  // One reference for the key, one for the thread's list.
  auto* made = new TypeText{2, std::string(text)};
  // Slots are replaced in turn and a hit does not change the turn: with four types held, a fifth
  // new one takes slot 0. Keys still using the dropped text keep it through their own references.
  if (TypeText* dropped = recent.slot[recent.next]) release(dropped);
  recent.slot[recent.next] = made;
  recent.next = (recent.next + 1) % RecentTypes::kSlots;
  return made;
}

std::strong_ordering MemKey::operator<=>(const MemKey& other) const {
  if (is_edge() != other.is_edge()) return kind() <=> other.kind();
  if (is_edge()) {
    // std::string compares as unsigned bytes, a prefix first.
    int c = type_ == other.type_ ? 0 : type_->text.compare(other.type_->text);
    if (c != 0) return c <=> 0;
    auto s = compare_ids(a_, other.a_);
    if (s != 0) return s;
    return compare_ids(b_, other.b_);
  }
  return compare_ids(a_, other.a_);
}

// Compares against loose fields, so a lookup needs no MemKey and no type text made for it.
std::strong_ordering MemKey::compare_fields(bool edge, std::string_view type, const NodeId& a,
                                            const NodeId& b) const {
  if (is_edge() != edge) return is_edge() <=> edge;  // node keys first
  if (!edge) return compare_ids(a_, a);
  // string_view compares as unsigned bytes, a prefix first, as std::string does.
  int c = std::string_view(type_->text).compare(type);
  if (c != 0) return c <=> 0;
  auto s = compare_ids(a_, a);
  if (s != 0) return s;
  return compare_ids(b_, b);
}

std::string MemKey::debug_string() const {
  if (is_node()) return "Node(" + a_.to_string() + ")";
  return "Edge(\"" + type_->text + "\", " + a_.to_string() + ", " + b_.to_string() + ")";
}

// A node key takes 4 tag bytes, 8 length bytes and 16 id bytes, 28 in all. An edge key writes
// type, source and destination, the order read_mem_key expects.
void append_mem_key(ByteVectorWriter& w, const MemKey& key) {
  if (key.is_node()) {
    w.u32(kNodeTag);
    append_id(w, key.node_id());
    return;
  }
  w.u32(kEdgeTag);
  w.blob_u64(key.edge_type());
  append_id(w, key.src());
  append_id(w, key.dst());
}

void append_write_value(ByteVectorWriter& w, const WriteValue& value) {
  if (value.is_tombstone()) {
    w.u32(kTombstoneTag);
    return;
  }
  w.u32(kUpsertTag);
  w.blob_u64(value.record().span());
}

Result<MemKey, std::string> read_mem_key(BinaryReader& r) {
  auto tag = r.u32();
  if (!tag) return std::unexpected(fault(MemKeyFault::kTruncated, {"key tag"}));
  if (*tag == kNodeTag) {
    TRY_ASSIGN(NodeId id, read_id(r, "node id"));
    return MemKey::node(id);
  }
  if (*tag != kEdgeTag) return std::unexpected(fault(MemKeyFault::kKeyTag, {dec(*tag)}));
  auto type = r.blob_u64();
  if (!type) return std::unexpected(fault(MemKeyFault::kTruncated, {"edge type"}));
  // Checked before the ids are read, so no key is made from an edge type that is not valid UTF-8.
  if (!json_text_is_utf8(type->as_chars()))
    return std::unexpected(fault(MemKeyFault::kEdgeTypeUtf8));
  TRY_ASSIGN(NodeId src, read_id(r, "source id"));
  TRY_ASSIGN(NodeId dst, read_id(r, "destination id"));
  return MemKey::edge(type->to_string(), src, dst);
}

// The reader must be running over the bytes of source itself, because the slice below is found by
// pointer difference. With RecordBytes::Copy the value gets its own bytes instead.
Result<WriteValue, std::string> read_write_value(BinaryReader& r, const SharedBytes& source,
                                                 RecordBytes hold) {
  auto tag = r.u32();
  if (!tag) return std::unexpected(fault(MemKeyFault::kTruncated, {"value tag"}));
  if (*tag == kTombstoneTag) return WriteValue::tombstone();
  if (*tag != kUpsertTag) return std::unexpected(fault(MemKeyFault::kValueTag, {dec(*tag)}));
  auto record = r.blob_u64();
  if (!record) return std::unexpected(fault(MemKeyFault::kTruncated, {"record"}));
  if (hold == RecordBytes::Copy) return WriteValue::upsert(SharedBytes::copy_of(record->span()));
  // A record that starts 40 bytes into source and is 100 long becomes slice(40, 140).
  size_t start = static_cast<size_t>(record->data() - source.data());
  return WriteValue::upsert(source.slice(start, start + record->size()));
}

void WalEntry::encode_to(std::vector<uint8_t>& out) const {
  ByteVectorWriter w(out);
  append_mem_key(w, key);
  append_write_value(w, value);
  w.u64(lsn);
}

SharedBytes WalEntry::encode() const {
  // Written into a per-thread scratch vector, then copied into one block of
  // the exact size that also holds the reference count: one allocation per
  // entry instead of a vector and its owner.
  thread_local std::vector<uint8_t> scratch;
  // This size also becomes the length of the returned bytes, so encoded_size must match exactly
  // what encode_to writes; change the two together.
  const uint64_t size = encoded_size();
  scratch.clear();
  scratch.reserve(size);
  encode_to(scratch);
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(scratch.size());
  std::memcpy(block.get(), scratch.data(), scratch.size());
  // Taken before the move below, which may leave block empty.
  const uint8_t* data = block.get();
  // clear() keeps capacity, so one huge entry would pin its memory for the life of the thread.
  // Above 1 MiB (1,048,576 bytes) the swap with an empty vector frees it.
  if (scratch.capacity() > kMaxKeptScratch) std::vector<uint8_t>().swap(scratch);
  return SharedBytes::from_owner(std::move(block), data, size);
}

StorageResult<WalEntry> WalEntry::decode(const SharedBytes& payload, RecordBytes hold) {
  // Wraps each field's message in the same decode error, whichever step failed.
  auto failed = [](const std::string& message) {
    return std::unexpected(StorageError::invariant(fill(kWalEntryDecodeFailed, {message})));
  };
  BinaryReader r(payload.span());
  auto key = read_mem_key(r);
  if (!key) return failed(key.error());
  auto value = read_write_value(r, payload, hold);
  if (!value) return failed(value.error());
  auto lsn = r.u64();
  if (!lsn) return failed(fault(MemKeyFault::kTruncated, {"LSN"}));
  return WalEntry{std::move(*key), std::move(*value), *lsn};
}

}  // namespace tavrin

// Packs the kind byte and two 16-byte ids into 33 bytes on the stack, so hashing ids needs no
// allocation. The edge type is hashed by its text and not its pointer, because equal keys made on
// different threads may hold different copies and must still hash alike.
size_t std::hash<tavrin::MemKey>::operator()(const tavrin::MemKey& key) const noexcept {
  uint8_t buf[33];
  buf[0] = static_cast<uint8_t>(key.kind());
  std::memcpy(buf + 1, key.is_node() ? key.node_id().bytes().data() : key.src().bytes().data(), 16);
  std::memcpy(buf + 17, key.dst().bytes().data(), 16);
  uint64_t h = tavrin::xxh3_64(tavrin::ByteView(buf, sizeof buf));
  if (key.is_edge()) h ^= tavrin::xxh3_64(key.edge_type()) * 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(h);
}
