// WAL segment decoder on arbitrary bytes: a record list or a Corrupted error,
// never a crash; whatever decodes has the exact size its records imply and
// re-encodes to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/wal_segment.h"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharedBytes input = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  auto decoded = WalSegment::decode(7, input);
  if (!decoded) {
    check(decoded.error().kind() == StorageErrorKind::Corrupted);
    check(decoded.error().path_text() == "wal#7");
    return 0;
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
  return 0;
}
