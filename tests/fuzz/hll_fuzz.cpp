// HyperLogLog sketch decoding and the planner's merge on arbitrary bytes.
#include <cstdlib>

#include "storage/sst/hll.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  auto s = HllSketch::decode(bytes);
  if (s) {
    (void)s->estimate();
    if (s->encode() != std::vector<uint8_t>(data, data + size) && size >= 8) {
      // Bytes 6..8 are not kept; everything else must round-trip.
      auto e = s->encode();
      for (size_t i = 0; i < size; ++i)
        if (i != 6 && i != 7 && e[i] != data[i]) std::abort();
    }
  }
  PropertyHllMap map;
  const std::pair<std::string, std::string> key{"L", "p"};
  merge_property_hll(map, key, bytes);
  merge_property_hll(map, key, bytes);
  if (map.at(key)) (void)map.at(key)->estimate();
  return 0;
}
