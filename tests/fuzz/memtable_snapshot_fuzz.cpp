// The memtable snapshot decoder on arbitrary input: no crash, no allocation
// beyond what the input can hold, and whatever decodes must come back the
// same through the encoder.
//
// Input: one mode byte, then the body. Mode bit 0 clear: the body is the
// object's bytes as they are. Mode bit 0 set: the next byte is a binding
// length b, and the body is payload || binding (the last b bytes); the
// harness wraps them in a well-formed appendix with a correct checksum, so
// that the checks after the checksum are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/binary.h"
#include "core/xxh3.h"
#include "storage/recovery/memtable_snapshot.h"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> build(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  uint8_t mode = data[0];
  if ((mode & 1) == 0 || size < 2) return {data + 1, data + size};
  size_t body = size - 2;
  size_t b = data[1] < body ? data[1] : body;
  const uint8_t* payload = data + 2;
  std::vector<uint8_t> out(payload, payload + (body - b));
  ByteVectorWriter w(out);
  w.bytes(kMemtableSnapshotMagic);
  w.u64(b);
  w.bytes(ByteView(payload + (body - b), b));
  w.u64(xxh3_64(ByteView(out)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharedBytes bytes = SharedBytes::from_vector(build(data, size));
  auto snap = decode_memtable_snapshot(bytes, RecordBytes::Share);
  if (!snap) return 0;
  check(snap->payload_version == kMemtableSnapshotVersion);

  // Stored entries may repeat or be out of order; the table keeps the last
  // write of each key, as a restore does.
  Memtable table;
  MemtableSnapshot copy = *snap;
  restore_memtable_snapshot(std::move(copy), table);
  auto again = encode_memtable_snapshot(table, snap->snapshot_lsn, snap->binding);
  check(again.has_value());
  auto back = decode_memtable_snapshot(*again, RecordBytes::Copy);
  check(back.has_value());
  check(back->snapshot_lsn == snap->snapshot_lsn);
  check(back->binding == snap->binding);
  check(back->entries.size() == table.len());
  size_t i = 0;
  for (const auto& [key, entry] : table) {
    const SnapshotEntry& e = back->entries[i++];
    check(e.key == key && e.lsn == entry.lsn && e.value == entry.value);
  }
  (void)memtable_snapshot_matches(*back,
                                  back->binding ? *back->binding : std::vector<BoundWalSegment>{});
  return 0;
}
