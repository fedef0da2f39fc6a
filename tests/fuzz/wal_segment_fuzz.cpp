// WAL segment decoder on arbitrary bytes: a record list or a Corrupted error,
// never a crash; whatever decodes has the exact size its records imply and
// re-encodes to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/wal/wal_segment.h"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_segment(const uint8_t* data, size_t size) {
  SharedBytes input = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  auto decoded = WalSegment::decode(7, input);
  if (!decoded) {
    check(decoded.error().kind() == StorageErrorKind::Corrupted);
    check(decoded.error().path_text() == "wal#7");
    return;
  }
  size_t expected = kWalEmptySegmentBytes;
  for (const WalRecord& r : *decoded) expected += kWalRecordHeaderBytes + r.payload.size();
  check(expected == size);

  auto encoded = WalSegment::encode(*decoded);
  check(encoded.has_value());
  check(encoded->size() == size);
  // Only the ignored header fields (version 0/1, flags, first LSN) and the
  // footer checksum over them may differ.
  check(std::equal(encoded->begin() + kWalHeaderBytes, encoded->end() - kWalFooterBytes,
                   data + kWalHeaderBytes));
  auto again = WalSegment::decode(7, SharedBytes::from_vector(std::move(*encoded)));
  check(again.has_value() && *again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_segment(data, size);
  // Random bytes almost never carry a matching footer checksum; with it
  // repaired the record walk is reached too.
  if (size >= kWalEmptySegmentBytes) {
    std::vector<uint8_t> fixed(data, data + size);
    const size_t footer = size - kWalFooterBytes;
    std::memcpy(fixed.data() + footer, kWalFooterMagic.data(), 4);
    ByteVectorWriter(fixed).patch_u32(footer + 4, crc32(ByteView(fixed.data(), footer)));
    check_segment(fixed.data(), fixed.size());
  }
  return 0;
}
