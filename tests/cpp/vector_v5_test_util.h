// Test fixtures for vector v5 segments: an assembler that lays pages and a
// caller-given tree out as an object, and a range source that records every
// request.
#pragma once

#include <zstd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/value.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/vector/v5/format.h"

namespace tavrin::v5_fixture {

// Puts `i` in the second half and zero in the first, so a test can name nodes by small integers.
inline NodeId id(uint64_t i) { return NodeId::from_halves(0, i); }

// `vector` must hold at least `Spec::dimension` floats, because both the centroid mean and the
// exact page read that many from its data.
struct Row {
  NodeId node_id;
  std::vector<float> vector;
  std::map<std::string, std::string> filters;  // property -> value key
};

struct Spec {
  uint32_t dimension = 2;
  std::string metric = "euclidean";
  std::vector<std::vector<Row>> pages;
  // Empty: a root branch over one leaf per page (pages must be <= 64), or
  // the root leaf alone for one page.
  std::vector<V5CentroidNode> nodes;
  // Copied to the footer as given and not derived from the rows' `filters`, so a test can make the
  // two disagree.
  std::vector<std::string> filter_properties;
  uint32_t page_rows = 0;  // 0: the largest page
  uint16_t branch_factor = 64;
};

// Makes the leaf's centroid from the component-wise mean of the page's rows, quantized to int8
// with its scale. Rows {0, 2} and {4, 6} give a mean of {2, 4}.
inline V5CentroidNode leaf_of(const std::vector<Row>& rows, uint32_t dim, uint32_t page) {
  std::vector<float> mean(dim, 0.0f);
  for (const auto& r : rows)
    for (uint32_t j = 0; j < dim; ++j) mean[j] += r.vector[j] / rows.size();
  const VecI8 q = quantize_int8(mean);
  V5CentroidNode n;
  n.centroid = q.codes;
  n.scale = q.scale;
  n.page = page;
  return n;
}

inline std::string zstd(const std::string& raw) {
  // The buffer starts at zstd's worst-case size, then shrinks to the length the compressor
  // returns.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

// `footer` is the one sealed into `object`, with any `mutate` changes, so tests can take block
// offsets from it.
struct Built {
  std::string object;
  V5Footer footer;
};

// Appends the footer `f`, the end marker, the footer's length and its CRC.
inline void seal(std::string& obj, const V5Footer& f) {
  const std::string footer = encode_v5_footer(f);
  obj += footer;
  obj += kVectorV5EndMarker;
  // Length and CRC cover the encoded footer only, not the end marker. They are the last 12 bytes,
  // so a reader can find the footer from the object's end.
  const uint64_t len = footer.size();
  const uint32_t crc = crc32(ByteView(footer));
  obj.append(reinterpret_cast<const char*>(&len), 8);
  obj.append(reinterpret_cast<const char*>(&crc), 4);
}

// `mutate` may change the footer before it is written (the CRC follows).
template <class Mutate>
Built assemble(const Spec& s, Mutate&& mutate) {
  Built b;
  V5Footer& f = b.footer;
  f.dimension = s.dimension;
  f.metric = s.metric;
  std::string& obj = b.object;
  obj = std::string(kVectorV5Magic);
  uint32_t max_rows = 0;
  for (size_t pi = 0; pi < s.pages.size(); ++pi) {
    const auto& rows = s.pages[pi];
    max_rows = std::max<uint32_t>(max_rows, rows.size());
    V5NavigationPage nav;
    std::string exact;
    // One 64-bit word per 64 rows, rounded up: 64 rows take 1 word and 65 take 2.
    const size_t words = (rows.size() + 63) / 64;
    for (size_t r = 0; r < rows.size(); ++r) {
      nav.node_ids.push_back(rows[r].node_id);
      const VecI8 q = quantize_int8(rows[r].vector);
      nav.codes.insert(nav.codes.end(), q.codes.begin(), q.codes.end());
      nav.scales.push_back(q.scale);
      exact.append(reinterpret_cast<const char*>(rows[r].vector.data()), 4 * s.dimension);
      for (const auto& [p, v] : rows[r].filters) {
        auto& bits = nav.filters[p][v];
        // The bitmap is sized when its value first appears on the page; later calls change
        // nothing. Row 70 would then set bit 6 of word 1.
        bits.resize(words, 0);
        bits[r / 64] |= uint64_t{1} << (r % 64);
      }
    }
    V5PageEntry e;
    e.rows = rows.size();
    const std::string raw_nav = encode_v5_navigation_page(nav);
    const std::string z_nav = zstd(raw_nav), z_exact = zstd(exact);
    // The offset is the object's size before the append, so this must run before `obj += z_nav`.
    // The CRC covers the compressed bytes.
    e.navigation = {obj.size(), uint32_t(z_nav.size()), uint32_t(raw_nav.size()),
                    crc32(ByteView(z_nav))};
    obj += z_nav;
    e.exact = {obj.size(), uint32_t(z_exact.size()), uint32_t(exact.size()),
               crc32(ByteView(z_exact))};
    obj += z_exact;
    f.pages.push_back(e);
    f.point_count += rows.size();
  }
  // Taken from the first and last rows as given, without sorting. There must be at least one page,
  // and the first and last pages must not be empty.
  f.min_node_id = s.pages.front().front().node_id;
  f.max_node_id = s.pages.back().back().node_id;
  f.nodes = s.nodes;
  if (f.nodes.empty()) {
    if (s.pages.size() == 1) {
      f.nodes.push_back(leaf_of(s.pages[0], s.dimension, 0));
    } else {
      V5CentroidNode root;
      root.centroid.assign(s.dimension, 0);
      root.scale = 0.0f;
      // Node 0 is the root, so the leaf of page `i` sits at index `i + 1`; three pages give
      // children 1, 2 and 3.
      for (uint32_t i = 0; i < s.pages.size(); ++i) root.children.push_back(i + 1);
      f.nodes.push_back(root);
      for (uint32_t i = 0; i < s.pages.size(); ++i)
        f.nodes.push_back(leaf_of(s.pages[i], s.dimension, i));
    }
  }
  f.filter_properties = s.filter_properties;
  f.page_rows = s.page_rows ? s.page_rows : max_rows;
  f.branch_factor = s.branch_factor;
  // Runs after every footer field is filled in and before sealing, so a changed footer still gets
  // a matching length and CRC.
  mutate(f);
  seal(obj, f);
  return b;
}
inline Built assemble(const Spec& s) {
  return assemble(s, [](V5Footer&) {});
}

// A memory source that records the ranges of every call.
class RecordingSource final : public RangeSource {
 public:
  explicit RecordingSource(std::string object)
      : inner_(SharedBytes::copy_of(object)), size_(object.size()) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    // Logged before the read, so a request that fails is recorded too. A single read counts as a
    // call of one range but adds nothing to `batches`.
    calls.push_back({{start, end}});
    return inner_.read_range(start, end);
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    calls.push_back(std::vector<ByteRange>(ranges.begin(), ranges.end()));
    batches.push_back(ranges.size());
    return inner_.read_ranges(ranges);
  }
  uint64_t size() const { return size_; }
  std::vector<std::vector<ByteRange>> calls;  // every call
  std::vector<size_t> batches;                // ranges per read_ranges call

 private:
  MemoryRangeSource inner_;
  uint64_t size_;
};

}  // namespace tavrin::v5_fixture
