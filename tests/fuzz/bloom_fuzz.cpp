// Bloom side-car decoding on arbitrary bytes: no crash; a decoded filter
// probes safely and encodes back to the same bytes.
#include <cstdlib>

#include "storage/sst/bloom.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = BloomFilter::decode(ByteView(data, size), "fuzz");
  if (!f) return 0;
  uint8_t key[16] = {};
  for (size_t i = 0; i < 16 && i < size; ++i) key[i] = data[i];
  (void)f->might_contain(ByteView(key, 16));
  if (f->encode() != std::vector<uint8_t>(data, data + size)) std::abort();
  f->insert(ByteView(key, 16));
  if (!f->might_contain(ByteView(key, 16))) std::abort();
  return 0;
}
