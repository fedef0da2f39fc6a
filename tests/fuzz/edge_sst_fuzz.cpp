// Edge SST readers on arbitrary bytes: the whole-object decode and every read
// of the decoded object, and the paged reader's open and reads. Anything may
// fail; nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/shared_bytes.h"
#include "core/xxh3.h"
#include "storage/read/adjacency.h"
#include "storage/sst/edges/identity_binding.h"
#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/edges/reader.h"

namespace {

using namespace tavrin;

// Keys worth asking about: the footer's bounds, their neighbours and zero.
std::vector<Id16> probe_keys(const EdgeSstFooter& f) {
  std::vector<Id16> keys = {f.min_key_id, f.max_key_id, Id16{}};
  Id16 mid = f.min_key_id;
  mid[15] ^= 1;
  keys.push_back(mid);
  return keys;
}

void exercise_decoded(const EdgeSst& sst) {
  (void)sst.all_edges();
  EdgeSst::Cursor cursor(sst);
  EdgeRecord rec;
  for (int i = 0; i < 100000; ++i) {
    auto more = cursor.next(rec);
    if (!more || !*more) break;
  }
  for (const auto& k : probe_keys(sst.footer())) {
    auto edges = sst.edges_for_key(k);
    if (edges && *edges && !(*edges)->partners.empty()) {
      (void)sst.edges_for_key((*edges)->partners.front());
    }
  }
  for (const auto& s : sst.footer().sections) {
    if (s.kind == static_cast<uint16_t>(SectionKind::PropertyStream)) {
      (void)sst.property_stream(s.name);
    }
  }
}

void exercise_paged(const SharedBytes& bytes) {
  auto source = std::make_shared<MemoryRangeSource>(bytes);
  auto reader = PagedEdgeReader::open("fuzz/obj", bytes.size(), source);
  if (!reader) return;
  const auto& r = **reader;
  for (const auto& k : probe_keys(r.footer())) {
    auto meta = r.edges_for_key(k);
    Id16 partner = k;
    if (meta && *meta && !(*meta)->partners.empty()) partner = (*meta)->partners.back();
    (void)r.edge_point(k, partner);
    size_t n = 0;
    (void)r.stream_key_edges(k, [&](const Id16&, uint64_t, bool) { return ++n < 100000; });
  }
  const uint64_t e = r.footer().edge_count;
  for (const auto& s : r.footer().sections) {
    if (s.kind == static_cast<uint16_t>(SectionKind::PropertyStream)) {
      (void)r.read_property_rows(s.name, 0, std::min<uint64_t>(e, 64));
    }
  }
}

// Recomputes every checksum of the object in place (footer, section
// records, binding, directory) so that mutations reach the checks behind
// them. Leaves the bytes alone when the footer cannot be found.
void reseal(std::vector<uint8_t>& o) {
  auto len = decode_footer_trailer(o);
  if (!len || *len > o.size() || *len < kEdgeFooterMinSize) return;
  const size_t start = o.size() - *len;
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) o[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put64(o.size() - 20, xxh3_64(ByteView(o.data() + start, *len - 20)));
  auto footer = EdgeSstFooter::decode(o.size(), ByteView(o.data() + start, *len));
  if (!footer) return;
  auto& table = footer->sections;
  auto rehash = [&](SectionRecord& r) {
    r.xxh3 = xxh3_64(ByteView(o.data() + r.offset, r.length));
  };
  for (auto& r : table) {
    if (r.kind != 8 && r.kind != 9) rehash(r);
  }
  for (auto& r : table) {
    if (r.kind != 9 || r.length != kBindingSize || o.size() < kEdgeHeaderSize) continue;
    auto b = IdentityBinding::decode(ByteView(o.data() + r.offset, r.length));
    if (!b) continue;
    auto fresh = IdentityBinding::compute(b->uuid, ByteView(o.data(), kEdgeHeaderSize), table);
    if (!fresh) continue;
    std::vector<uint8_t> bytes;
    fresh->encode(bytes);
    std::copy(bytes.begin(), bytes.end(), o.begin() + r.offset);
    rehash(r);
  }
  for (auto& r : table) {
    if (r.kind != 8 || r.length < 16) continue;
    uint32_t page = static_cast<uint32_t>(load_le_width(o.data() + r.offset + 8, 4));
    if (page < 4096 || page > 1048576 || (page & (page - 1)) != 0) continue;
    std::vector<uint8_t> bytes;
    PageChecksumDirectory::compute(o, table, page).encode(bytes);
    if (bytes.size() == r.length) std::copy(bytes.begin(), bytes.end(), o.begin() + r.offset);
    rehash(r);
  }
  std::vector<uint8_t> encoded;
  if (!EdgeSstFooter::encode(table, footer->key_count, footer->edge_count, footer->offsets_bits,
                             footer->min_key_id, footer->max_key_id, footer->min_lsn,
                             footer->max_lsn, footer->aux0, encoded) ||
      encoded.size() != *len) {
    return;
  }
  std::copy(encoded.begin(), encoded.end(), o.begin() + start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    // Keep one decode small enough to stay fast under the fuzzer.
    ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "1048576", 1);
    return true;
  }();
  (void)init;
  // The first byte chooses the mode: odd reseals the rest before reading.
  if (size == 0) return 0;
  std::vector<uint8_t> object(data + 1, data + size);
  if (data[0] & 1) reseal(object);
  SharedBytes bytes = SharedBytes::from_vector(std::move(object));
  auto sst = EdgeSst::decode(bytes);
  if (sst) exercise_decoded(*sst);
  exercise_paged(bytes);
  std::vector<SharedBytes> one = {bytes};
  (void)adjacency::build_adjacency("T", EdgeDirection::Out, 1, one);
  return 0;
}
