#include "storage/sst/text/v2/format.h"

#include <limits>

#include "core/binary.h"
#include "core/debug_text.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin::text_v2 {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// Heap bytes of one allocation of `n` bytes, with the allocator's header.
uint64_t heap_block(uint64_t n) { return n == 0 ? 0 : sat_add(n, 16); }
// A map node holding a term and its posting list, with the allocator's
// header, and the term's own buffer when it is too long to sit inline.
uint64_t term_node_bytes(uint64_t term_len) {
  constexpr uint64_t kNode = 32 + sizeof(std::string) + sizeof(std::vector<TextBodyPosting>);
  return sat_add(heap_block(kNode), term_len > 15 ? heap_block(term_len + 1) : 0);
}

StorageError decode_fault(std::string_view why) {
  return StorageError::invariant(fill(kBodyDecodeFailed, {why}));
}

// Reads the layout once. Without `out` it only measures: the heap bytes the
// decoded body takes, everything checked, nothing allocated. With `out` it
// fills the body; every list is reserved at its exact count, which the
// bytes have already proven.
StorageResult<uint64_t> walk(ByteView object, TextIndexBody* out) {
  if (object.size() < kMagic.size()) return std::unexpected(StorageError::invariant(kBodyTooShort));
  const std::string_view magic(reinterpret_cast<const char*>(object.data()), kMagic.size());
  if (magic != kMagic) {
    return std::unexpected(
        StorageError::invariant(fill(kBodyMagicMismatch, {debug_quoted(magic)})));
  }
  BinaryReader r(object.subview(kMagic.size(), object.size() - kMagic.size()));
  const auto doc_count = r.u32();
  const auto total_len = r.u64();
  if (!doc_count || !total_len) return std::unexpected(decode_fault(kWireUnexpectedEnd));
  uint64_t heap = 0;
  const auto ids = r.count_u64(16);
  if (!ids) return std::unexpected(decode_fault(kWireUnexpectedEnd));
  heap = sat_add(heap, heap_block(sat_mul(*ids, 16)));
  if (out) {
    out->doc_count = *doc_count;
    out->total_len = *total_len;
    out->doc_ids.reserve(*ids);
  }
  for (uint64_t i = 0; i < *ids; ++i) {
    const ByteView b = *r.bytes(16);  // count_u64 proved the room
    if (out) {
      Uuid::Bytes raw;
      std::copy(b.begin(), b.end(), raw.begin());
      out->doc_ids.push_back(NodeId(Uuid(raw)));
    }
  }
  const auto lens = r.count_u64(4);
  if (!lens) return std::unexpected(decode_fault(kWireUnexpectedEnd));
  heap = sat_add(heap, heap_block(sat_mul(*lens, 4)));
  if (out) out->doc_lens.reserve(*lens);
  for (uint64_t i = 0; i < *lens; ++i) {
    const uint32_t len = *r.u32();
    if (out) out->doc_lens.push_back(len);
  }
  // A term takes at least its length and its posting count.
  const auto terms = r.count_u64(16);
  if (!terms) return std::unexpected(decode_fault(kWireUnexpectedEnd));
  for (uint64_t t = 0; t < *terms; ++t) {
    const auto term_len = r.u64();
    if (!term_len || *term_len > r.remaining()) {
      return std::unexpected(decode_fault(kWireUnexpectedEnd));
    }
    const ByteView tb = *r.bytes(*term_len);
    const std::string_view term(reinterpret_cast<const char*>(tb.data()), tb.size());
    if (auto fault = utf8_fault(term)) {
      return std::unexpected(decode_fault(fill(kWireInvalidUtf8, {*fault})));
    }
    heap = sat_add(heap, term_node_bytes(term.size()));
    // A posting takes at least doc, tf and its position count.
    const auto postings = r.count_u64(16);
    if (!postings) return std::unexpected(decode_fault(kWireUnexpectedEnd));
    heap = sat_add(heap, heap_block(sat_mul(*postings, sizeof(TextBodyPosting))));
    std::vector<TextBodyPosting> list;
    if (out) list.reserve(*postings);
    for (uint64_t p = 0; p < *postings; ++p) {
      // Earlier postings' positions may have used the room the count proved.
      const auto doc = r.u32();
      const auto tf = r.u32();
      if (!doc || !tf) return std::unexpected(decode_fault(kWireUnexpectedEnd));
      TextBodyPosting posting;
      posting.doc = *doc;
      posting.tf = *tf;
      const auto positions = r.count_u64(4);
      if (!positions) return std::unexpected(decode_fault(kWireUnexpectedEnd));
      heap = sat_add(heap, heap_block(sat_mul(*positions, 4)));
      if (out) posting.positions.reserve(*positions);
      for (uint64_t i = 0; i < *positions; ++i) {
        const uint32_t pos = *r.u32();
        if (out) posting.positions.push_back(pos);
      }
      if (out) list.push_back(std::move(posting));
    }
    if (out) out->postings.insert_or_assign(std::string(term), std::move(list));
  }
  return heap;
}

}  // namespace

StorageResult<TextIndexBody> decode_text_index_body(ByteView object) {
  TextIndexBody body;
  TRY(walk(object, &body));
  return body;
}

StorageResult<uint64_t> measure_text_index_body(ByteView object) { return walk(object, nullptr); }

}  // namespace tavrin::text_v2
