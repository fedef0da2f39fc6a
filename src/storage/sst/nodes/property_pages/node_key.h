// NodeKey: a NodeId as its two big-endian 64-bit halves. Comparing keys is
// NodeId order (unsigned bytewise) at the cost of two integer compares, for
// the loops that compare an id per cell.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/node_id.h"

namespace tavrin {

struct NodeKey {
  uint64_t hi = 0;
  uint64_t lo = 0;

  static NodeKey of(const uint8_t* bytes16) {
    uint64_t h, l;
    std::memcpy(&h, bytes16, 8);
    std::memcpy(&l, bytes16 + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      h = std::byteswap(h);
      l = std::byteswap(l);
    }
    return {h, l};
  }
  static NodeKey of(const NodeId& id) { return of(id.bytes().data()); }

  bool operator<(const NodeKey& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
  bool operator==(const NodeKey& o) const = default;
};

}  // namespace tavrin
