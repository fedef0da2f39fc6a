// A test-only encoder of vector graph objects: the system reads them but
// never writes them, so fixtures are made here.
#pragma once

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "storage/sst/search_delta/wire.h"
#include "storage/sst/vector/graph_object.h"

namespace tavrin::graph_fixture {

// The parts of a graph object in the order encode writes them. Nothing here keeps the lists
// consistent with each other, so a test that edits one must adjust those that go with it.
struct Body {
  uint32_t dimension = 2;
  std::string metric = "cosine";
  std::vector<NodeId> ids;
  // Selects the stored form: false writes vectors, true writes codes and scales and ignores
  // vectors.
  bool int8 = false;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<int8_t>> codes;
  std::vector<float> scales;
  ann::Adjacency adjacency;
  // Ordinal of a node, as are the adjacency members, not a NodeId.
  uint32_t entry = 0;
  // property -> [(value key, posting)], written in this order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, GraphFilterPosting>>>>
      postings;
};

inline NodeId id(uint64_t i) { return NodeId::from_halves(0, i); }

// A complete graph of `vectors` (dimension from the first), ids 1..n.
inline Body complete(std::vector<std::vector<float>> vectors, std::string metric = "cosine") {
  Body b;
  b.metric = std::move(metric);
  // Without vectors there is no first one to measure, so the dimension falls back to 2.
  b.dimension = vectors.empty() ? 2 : static_cast<uint32_t>(vectors[0].size());
  const auto n = static_cast<uint32_t>(vectors.size());
  for (uint32_t i = 0; i < n; ++i) {
    b.ids.push_back(id(i + 1));
    // Every other ordinal is a neighbour: with n = 3, ordinal 1 gets {0, 2}. Since each node is
    // one step from the entry, a missing hit cannot be blamed on a poorly linked graph.
    std::vector<uint32_t> adj;
    for (uint32_t j = 0; j < n; ++j)
      if (j != i) adj.push_back(j);
    b.adjacency.push_back(adj);
  }
  b.vectors = std::move(vectors);
  return b;
}

inline std::string encode(const Body& b, bool v4 = true) {
  std::string out(v4 ? kVectorGraphMagicV4 : kVectorGraphMagicV3);
  // The writer appends to out behind the magic, so the calls below fix the byte layout and their
  // order must match what the decoder reads.
  WireWriter w(out);
  w.u32(b.dimension);
  w.text(b.metric);
  w.count(b.ids.size());
  for (const auto& i : b.ids) w.node_id(i);
  w.variant(b.int8 ? 1 : 0);
  if (!b.int8) {
    w.count(b.vectors.size());
    for (const auto& v : b.vectors) {
      w.count(v.size());
      // Floats go out as their bit patterns, which keeps values such as -0.0 exact.
      for (float x : v) w.u32(std::bit_cast<uint32_t>(x));
    }
  } else {
    w.count(b.codes.size());
    for (const auto& c : b.codes) {
      w.count(c.size());
      for (int8_t x : c) w.u8(static_cast<uint8_t>(x));
    }
    w.count(b.scales.size());
    for (float s : b.scales) w.u32(std::bit_cast<uint32_t>(s));
  }
  w.count(b.adjacency.size());
  for (const auto& l : b.adjacency) {
    w.count(l.size());
    for (uint32_t m : l) w.u32(m);
  }
  w.u32(b.entry);
  // The older layout ends after the entry ordinal, so postings in the Body are dropped when v4 is
  // false.
  if (v4) {
    w.count(b.postings.size());
    for (const auto& [name, values] : b.postings) {
      w.text(name);
      w.count(values.size());
      for (const auto& [key, p] : values) {
        w.text(key);
        w.variant(p.dense ? 1 : 0);
        if (p.dense) {
          w.count(p.words.size());
          for (uint64_t x : p.words) w.u64(x);
        } else {
          w.count(p.ordinals.size());
          for (uint32_t x : p.ordinals) w.u32(x);
        }
      }
    }
  }
  return out;
}

// Lists the matching ordinals one by one and leaves dense at its default, which makes encode take
// the ordinals branch.
inline GraphFilterPosting sparse(std::vector<uint32_t> o) {
  GraphFilterPosting p;
  p.ordinals = std::move(o);
  return p;
}
// Bit i of the words stands for ordinal i: the single word 0b1010 selects ordinals 1 and 3.
inline GraphFilterPosting dense(std::vector<uint64_t> w) {
  GraphFilterPosting p;
  p.dense = true;
  p.words = std::move(w);
  return p;
}

}  // namespace tavrin::graph_fixture
