/*
 * Turns the bytes of a vector graph object into a LoadedVectorGraph in two stages. The magic picks
 * the layout and read_body copies the fields into a RawBody, testing nothing but the encoding. The
 * check functions then compare the values with one another, and after that the parts are flattened
 * or moved into the result. The comparison of list lengths has to run before those checks, because
 * they treat one n as the size of each list. The first failure ends the decode and comes back as
 * an invariant error.
 */
#include "storage/sst/vector/graph_object.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/text_format.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args = {}) {
  return StorageError::invariant(fill(tmpl, args));
}

// Vectors in the body are read through here, so the element type alone picks the preallocation cap
// handed to read_wire_list.
template <class T, class F>
WireResult<std::vector<T>> read_list(WireReader& r, F&& read) {
  return read_wire_list<T>(r, wire_prealloc_cap<T>(), read);
}

// Either vectors is filled (int8 false) or codes together with scales (int8 true). scales[i]
// belongs to codes[i], but their equal length is not established until check_vectors has run.
struct RawStorage {
  bool int8 = false;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<int8_t>> codes;
  std::vector<float> scales;
};

// The body as read, before its values are checked: entry and neighbours may be out of range and
// the lists may differ in length until decode_vector_graph_body has compared them.
struct RawBody {
  uint32_t dimension = 0;
  std::string metric;
  std::vector<NodeId> node_ids;
  RawStorage storage;
  ann::Adjacency adjacency;
  uint32_t entry = 0;
  GraphFilterPostings postings;
};

WireResult<RawStorage> read_storage(WireReader& r) {
  RawStorage s;
  TRY_ASSIGN(uint32_t tag, r.variant(2));
  // Tag 0 is F32; whatever other tag variant(2) lets through is read as Int8 below.
  if (tag == 0) {
    TRY_ASSIGN(s.vectors, (read_list<std::vector<float>>(r, [](WireReader& r) {
                 return read_list<float>(r, [](WireReader& x) { return x.f32(); });
               })));
    return s;
  }
  s.int8 = true;
  TRY_ASSIGN(s.codes, (read_list<std::vector<int8_t>>(r, [](WireReader& r) {
               return read_list<int8_t>(r, [](WireReader& r) -> WireResult<int8_t> {
                 // The byte is reinterpreted as two's complement, so 0xFF becomes -1 and 0x80
                 // becomes -128.
                 TRY_ASSIGN(uint8_t b, r.u8());
                 return static_cast<int8_t>(b);
               });
             })));
  TRY_ASSIGN(s.scales, read_list<float>(r, [](WireReader& x) { return x.f32(); }));
  return s;
}

WireResult<GraphFilterPosting> read_posting(WireReader& r) {
  GraphFilterPosting p;
  TRY_ASSIGN(uint32_t tag, r.variant(2));
  if (tag == 0) {
    TRY_ASSIGN(p.ordinals, read_list<uint32_t>(r, [](WireReader& r) { return r.u32(); }));
  } else {
    p.dense = true;
    TRY_ASSIGN(p.words, read_list<uint64_t>(r, [](WireReader& r) { return r.u64(); }));
  }
  return p;
}

// Without postings the body ends after the entry and b.postings stays empty, which later makes
// search_vector_graph_segment answer nullopt.
WireResult<RawBody> read_body(WireReader& r, bool with_postings) {
  RawBody b;
  TRY_ASSIGN(b.dimension, r.u32());
  TRY_ASSIGN(b.metric, r.text());
  TRY_ASSIGN(b.node_ids, read_list<NodeId>(r, [](WireReader& r) { return r.node_id(); }));
  TRY_ASSIGN(b.storage, read_storage(r));
  TRY_ASSIGN(b.adjacency, (read_list<std::vector<uint32_t>>(r, [](WireReader& r) {
               return read_list<uint32_t>(r, [](WireReader& r) { return r.u32(); });
             })));
  TRY_ASSIGN(b.entry, r.u32());
  if (with_postings) {
    TRY_ASSIGN(uint64_t props, r.count());
    for (uint64_t i = 0; i < props; ++i) {
      TRY_ASSIGN(std::string name, r.text());
      std::map<std::string, GraphFilterPosting> values;
      TRY_ASSIGN(uint64_t nvalues, r.count());
      for (uint64_t j = 0; j < nvalues; ++j) {
        TRY_ASSIGN(std::string key, r.text());
        TRY_ASSIGN(GraphFilterPosting p, read_posting(r));
        // A repeated value key keeps its last posting. In the same way a repeated property name
        // replaces the earlier map as a whole and does not merge with it.
        values.insert_or_assign(std::move(key), std::move(p));
      }
      b.postings.insert_or_assign(std::move(name), std::move(values));
    }
  }
  // Has to follow the last field, since bytes left over make the object invalid: a v4 body behind
  // a v3 magic ends here, with its postings unread.
  TRY(r.finish());
  return b;
}

// Prints the bytes as numbers because an unknown magic may not be printable: "TAVRVG03" would give
// [84, 65, 86, 82, 86, 71, 48, 51]. The caller must have checked that 8 bytes exist.
std::string magic_text(ByteView m) {
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i) out += ", ";
    out += dec(uint64_t{m[i]});
  }
  return out + "]";
}

StorageResult<void> check_vectors(const RawBody& b, VectorMetric metric) {
  const auto& s = b.storage;
  const std::string dim = dec(b.dimension);
  if (!s.int8) {
    for (size_t i = 0; i < s.vectors.size(); ++i) {
      const auto& v = s.vectors[i];
      // The decoder later joins the rows into one flat array with a stride of the dimension, so
      // one short row would shift each row behind it.
      if (v.size() != b.dimension)
        return std::unexpected(
            invariant(kVgF32Dimension, {dec(uint64_t{i}), dec(uint64_t{v.size()}), dim}));
      float sum = 0.0f;
      for (float x : v) {
        if (!std::isfinite(x))
          return std::unexpected(invariant(kVgF32Component, {dec(uint64_t{i})}));
        // Finite components can still overflow the float sum: a component of 1e20 squares to 1e40,
        // above the float maximum of about 3.4e38, and the vector is refused for its norm.
        sum += x * x;
        if (!std::isfinite(sum)) return std::unexpected(invariant(kVgF32Norm, {dec(uint64_t{i})}));
      }
    }
    return {};
  }
  // "dot-mips" arrives here as Dot and is refused too, so int8 rows do not meet the augmentation
  // step of the decoder.
  if (metric != VectorMetric::Cosine) return std::unexpected(invariant(kVgInt8Metric));
  if (s.scales.size() != s.codes.size()) return std::unexpected(invariant(kVgInt8Scales));
  for (size_t i = 0; i < s.codes.size(); ++i) {
    const auto& c = s.codes[i];
    const std::string at = dec(uint64_t{i});
    if (c.size() != b.dimension)
      return std::unexpected(invariant(kVgInt8Dimension, {at, dec(uint64_t{c.size()}), dim}));
    const float scale = s.scales[i];
    if (!std::isfinite(scale) || scale < 0.0f)
      return std::unexpected(invariant(kVgInt8Scale, {at}));
    // A zero scale wipes out the codes it multiplies, so it is accepted just for rows whose codes
    // are zero throughout.
    if (scale == 0.0f && std::any_of(c.begin(), c.end(), [](int8_t x) { return x != 0; }))
      return std::unexpected(invariant(kVgInt8ZeroScale, {at}));
    float cc = -0.0f;
    for (int8_t x : c) {
      const float f = static_cast<float>(x);
      cc += f * f;
    }
    // A finite scale can still give an infinite norm: four codes of 127 have the norm 254, and a
    // scale of 2e36 lifts that to about 5.1e38, beyond float.
    if (!std::isfinite(scale * std::sqrt(cc))) return std::unexpected(invariant(kVgInt8Norm, {at}));
  }
  return {};
}

// Sorts ordinals and not the ids themselves, because the position in ids is the ordinal the rest
// of the graph refers to. Equal ids end up side by side, so comparing neighbours is enough. The
// u32 indices need ids.size() below 2^32, which the caller has checked.
StorageResult<void> check_unique_ids(const std::vector<NodeId>& ids) {
  std::vector<uint32_t> order(ids.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (ids[order[i - 1]] == ids[order[i]]) return std::unexpected(invariant(kVgDuplicateIds));
  }
  return {};
}

StorageResult<void> check_adjacency(const ann::Adjacency& adj, uint32_t n) {
  // last[m] = the index of the last list that named m (n: none yet).
  std::vector<uint32_t> last(n, n);
  for (uint32_t i = 0; i < adj.size(); ++i) {
    const std::string at = dec(i);
    // A list without self-loops and duplicates can name at most n - 1 nodes. The caller has made
    // sure that adj has n lists, so n is at least 1 here and the subtraction cannot wrap.
    if (adj[i].size() > uint64_t{n} - 1) return std::unexpected(invariant(kVgAdjExceeds, {at}));
    for (uint32_t m : adj[i]) {
      // Must precede the lookup in last, which has n slots.
      if (m >= n) return std::unexpected(invariant(kVgAdjRange, {at}));
      if (m == i) return std::unexpected(invariant(kVgAdjSelfLoop, {at}));
      // One array serves every list without being cleared. With list 0 = [2] and list 1 = [2, 2],
      // last[2] goes from 0 to 1, and the second 2 of list 1 then finds its own index there.
      if (last[m] == i) return std::unexpected(invariant(kVgAdjDuplicate, {at}));
      last[m] = i;
    }
  }
  return {};
}

StorageResult<void> check_postings(const GraphFilterPostings& postings, uint32_t n) {
  // Words needed for n bits, rounded up: n = 130 gives 193 / 64 = 3. A dense posting may have
  // fewer, the absent words counting as zero.
  const uint64_t words = (uint64_t{n} + 63) / 64;
  for (const auto& [name, values] : postings) {
    for (const auto& [key, p] : values) {
      if (p.dense) {
        if (p.words.size() > words) return std::unexpected(invariant(kVgDenseExceeds));
        // Just the final word can hold bits past the corpus. For n = 130 it may use bits 0 and 1,
        // so shifting it right by 2 has to leave zero. When n is 0 the first test fails, which
        // keeps back() away from an empty list.
        if (n % 64 != 0 && p.words.size() == words && (p.words.back() >> (n % 64)) != 0)
          return std::unexpected(invariant(kVgDenseBits));
      } else {
        for (size_t i = 0; i < p.ordinals.size(); ++i) {
          if ((i > 0 && p.ordinals[i] <= p.ordinals[i - 1]))
            return std::unexpected(invariant(kVgSparseInvalid));
        }
        // The ordinals are strictly ascending by now, so testing the last one bounds them all.
        if (!p.ordinals.empty() && p.ordinals.back() >= n)
          return std::unexpected(invariant(kVgSparseInvalid));
      }
    }
  }
  return {};
}

}  // namespace

StorageResult<LoadedVectorGraph> decode_vector_graph_body(ByteView object) {
  if (object.size() < 8) return std::unexpected(invariant(kVgTooShort));
  const std::string_view magic(reinterpret_cast<const char*>(object.data()), 8);
  bool v4;
  if (magic == kVectorGraphMagicV4) {
    v4 = true;
  } else if (magic == kVectorGraphMagicV3) {
    v4 = false;
  } else {
    return std::unexpected(invariant(kVgMagicMismatch, {magic_text(object)}));
  }
  WireReader r(object.subview(8, object.size() - 8));
  auto body = read_body(r, v4);
  if (!body)
    return std::unexpected(invariant(v4 ? kVgDecodeFailed : kVgLegacyDecodeFailed, {body.error()}));
  RawBody& b = *body;

  LoadedVectorGraph g;
  // "dot-mips" keeps Dot as the metric for the final scores, while this flag switches the
  // navigation space to cosine over augmented vectors.
  bool mips = false;
  if (b.metric == "cosine") {
    g.metric = VectorMetric::Cosine;
  } else if (b.metric == "dot") {
    g.metric = VectorMetric::Dot;
  } else if (b.metric == "dot-mips") {
    g.metric = VectorMetric::Dot;
    mips = true;
  } else if (b.metric == "euclidean") {
    g.metric = VectorMetric::Euclidean;
  } else {
    return std::unexpected(invariant(kVgUnknownMetric, {b.metric}));
  }

  const uint64_t n64 = b.storage.int8 ? b.storage.codes.size() : b.storage.vectors.size();
  if (n64 != b.node_ids.size() || n64 != b.adjacency.size())
    return std::unexpected(invariant(kVgLengthMismatch));
  // Tested before the cast, which would turn 2^32 nodes into n = 0.
  if (n64 >= (uint64_t{1} << 32)) return std::unexpected(invariant(kVgOrdinalSpace));
  const auto n = static_cast<uint32_t>(n64);
  if (n == 0 && b.entry != 0) return std::unexpected(invariant(kVgEmptyEntry));
  if (n > 0 && b.entry >= n) return std::unexpected(invariant(kVgEntryRange));
  TRY(check_vectors(b, g.metric));
  TRY(check_unique_ids(b.node_ids));
  TRY(check_adjacency(b.adjacency, n));
  TRY(check_postings(b.postings, n));

  const size_t dim = b.dimension;
  if (b.storage.int8) {
    std::vector<int8_t> codes;
    codes.reserve(size_t{n} * dim);
    for (auto& row : b.storage.codes) codes.insert(codes.end(), row.begin(), row.end());
    g.space = ann::NavigationSpace::int8(std::move(codes), std::move(b.storage.scales), dim);
  } else {
    std::vector<float> flat;
    flat.reserve(size_t{n} * dim);
    for (auto& v : b.storage.vectors) flat.insert(flat.end(), v.begin(), v.end());
    b.storage.vectors = {};
    if (mips) {
      // The augmented rows are one component longer, hence the stride of dim + 1. Setting
      // augmented makes the search append a matching 0.0 to the query; the two have to change
      // together.
      g.space = ann::NavigationSpace::f32(ann::NavigationSpace::Kind::Cosine,
                                          ann::augment_dot_mips(flat, dim, n), dim + 1);
      g.augmented = 1;
    } else {
      // A plain dot graph is navigated by cosine as well; its dot metric comes into play when the
      // hits are scored.
      const auto kind = g.metric == VectorMetric::Euclidean ? ann::NavigationSpace::Kind::L2
                                                            : ann::NavigationSpace::Kind::Cosine;
      g.space = ann::NavigationSpace::f32(kind, std::move(flat), dim);
    }
  }
  g.metric_text = std::move(b.metric);
  g.node_ids = std::move(b.node_ids);
  g.adjacency = std::move(b.adjacency);
  g.entry = b.entry;
  g.filter_postings = std::move(b.postings);
  g.dimension = b.dimension;
  return g;
}

}  // namespace tavrin
