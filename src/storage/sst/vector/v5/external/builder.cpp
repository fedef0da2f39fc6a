/*
 * Builds a v5 vector segment from a stream of rows while keeping the bulk of the data in scratch
 * files. push appends each row to a spool as a checksummed frame; finish copies the rows into a
 * root partition, derives a page size from the budget and lets Build split partitions until each
 * fits a leaf. Leaf blocks go straight to the output, while tree nodes and page entries stay in
 * memory until the footer is written behind the blocks. The byte counts compared with the budget
 * are estimates by formula, not measured allocations. Rows must arrive in NodeId order, and finish
 * consumes the builder.
 */
#include "storage/sst/vector/v5/external/builder.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "core/xxh3.h"
#include "storage/ann/space.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

// push and read_v5_spool_row apply the same two filter limits, so a row that was accepted can be
// read back. The text limit holds for a property name and for an encoded value, its prefix
// included.
constexpr uint64_t kMaxFilters = 65536;
constexpr uint64_t kMaxFilterText = 16777216;
// Bounds the recursion of build_partition, where each level keeps its own spool and those of its
// children alive.
constexpr uint64_t kMaxDepth = 64;
// A split holds one scratch file per child open at the same time, so the branch factor is capped
// here.
constexpr uint64_t kMaxBranch = 64;

StorageError fail(std::string_view tmpl, std::initializer_list<std::string_view> args = {}) {
  return StorageError::invariant(fill(tmpl, args));
}

// Saturates so that an overflowing size estimate reads as UINT64_MAX and not as a small number
// that would pass the budget test.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

void put_u32(std::string& out, uint32_t v) {
  const uint32_t le = htole32(v);
  out.append(reinterpret_cast<const char*>(&le), 4);
}

// Writes one frame: u32 length, payload, u32 CRC-32 of the payload. Callers therefore count
// payload.size() + 8 bytes, for example 44 for a payload of 36. The checksum does not cover the
// length, which the reader tests on its own.
StorageResult<void> write_row(ScratchFile& file, ByteView payload) {
  if (payload.size() > UINT32_MAX)
    return std::unexpected(fail("vector v5 spool row exceeds u32 bytes"));
  std::string frame;
  put_u32(frame, static_cast<uint32_t>(payload.size()));
  TRY(file.append(ByteView(frame)));
  TRY(file.append(payload));
  frame.clear();
  put_u32(frame, crc32(payload));
  return file.append(ByteView(frame));
}

// Creates a partition spool with its 12-byte header, 8 of magic and 4 of dimension. The callers
// account for these 12 bytes themselves.
StorageResult<ScratchFile> new_spool(const std::filesystem::path& dir, uint32_t dimension) {
  TRY_ASSIGN(auto f, ScratchFile::create_in(dir));
  std::string header(kV5SpoolMagic);
  put_u32(header, dimension);
  TRY(f.append(ByteView(header)));
  return f;
}

// Estimated memory of one row read back: the floats, the raw payload kept beside them, and 48
// bytes of overhead per filter. A row of dimension 4 without filters has a payload of 36 bytes and
// counts as 16 + 36 = 52.
uint64_t decoded_size(const V5SpoolRow& r) {
  uint64_t s = sat_add(4 * uint64_t{r.components.size()}, r.payload.size());
  for (const auto& [p, v] : r.filters) s = sat_add(s, p.size() + v.size() + 48);
  return s;
}

// A Buffer for BasicWireWriter that hands every full chunk to `emit`
// instead of growing, so a record streams out in fixed memory. The first
// failure of `emit` is kept and later bytes are dropped.
class ChunkSink {
 public:
  using value_type = char;
  static constexpr size_t kChunk = 64 * 1024;

  explicit ChunkSink(std::function<StorageResult<void>(ByteView)> emit) : emit_(std::move(emit)) {
    buf_.reserve(kChunk);
  }
  int end() { return 0; }  // appends only: the position is ignored
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kChunk) flush();
  }
  void insert(int, const char* first, const char* last) {
    while (first != last) {
      // flush runs as soon as the buffer is full, so there is room for at least one byte here and
      // the loop advances. With 65530 bytes buffered and 10 arriving, 6 complete the chunk and 4
      // start the next.
      const size_t n = std::min<size_t>(static_cast<size_t>(last - first), kChunk - buf_.size());
      buf_.append(first, n);
      first += n;
      if (buf_.size() >= kChunk) flush();
    }
  }
  // Emits what is left; the first failure of any emit.
  StorageResult<void> finish() {
    // push_back and insert cannot report an error, so a writer learns of a failed emit here. The
    // call is also needed on success, because the last chunk is rarely full.
    flush();
    if (failed_) return std::unexpected(*failed_);
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  void flush() {
    if (!failed_ && !buf_.empty()) {
      if (auto r = emit_(ByteView(buf_)); !r) failed_ = r.error();
      // Counts a chunk whether or not emit_ accepted it, so the count describes the output just
      // when finish() has succeeded.
      count_ += buf_.size();
    }
    // Cleared after a failure too; otherwise the buffer would stay full and insert would find no
    // room to go on.
    buf_.clear();
  }

  std::function<StorageResult<void>(ByteView)> emit_;
  std::string buf_;
  uint64_t count_ = 0;
  std::optional<StorageError> failed_;
};
using ChunkWireWriter = BasicWireWriter<ChunkSink>;

constexpr ZstdBlockLimits kV5BlockLimits = {"vector v5", kV5MaxRawBlock, kV5MaxStoredBlock, false};

// The zstd library's text behind a compressor failure ("... failed: {}").
std::string zstd_reason(const StorageError& e) {
  const std::string& m = e.message();
  const size_t at = m.rfind(": ");
  return at == std::string::npos ? m : m.substr(at + 2);
}

// The raw length is passed before the first byte is compressed, which is why the callers compute
// it in advance.
StorageResult<ZstdBlockStream> start_block(ScratchFile& out, int level, std::string_view which,
                                           uint64_t raw_len) {
  auto s = ZstdBlockStream::start(out, level, which, kV5BlockLimits, raw_len);
  if (!s)
    return std::unexpected(
        fail("vector v5 {} zstd init failed: {}", {which, zstd_reason(s.error())}));
  return std::move(*s);
}

StorageResult<ZstdBlockStream::Block> finish_block(ZstdBlockStream& s, std::string_view which) {
  auto b = s.finish();
  if (!b)
    return std::unexpected(
        fail("vector v5 {} zstd finish failed: {}", {which, zstd_reason(b.error())}));
  return *b;
}

}  // namespace

// Without expected_dimension it tests just for an empty or non-finite row. push calls it that way
// first, since the row that sets the dimension has nothing to be compared with.
StorageResult<void> check_vector_v5_row(std::span<const float> components,
                                        std::optional<uint32_t> expected_dimension) {
  if (components.empty())
    return std::unexpected(fail("vector v5 external rows cannot have dimension zero"));
  for (float x : components) {
    if (!std::isfinite(x))
      return std::unexpected(fail("vector v5 external row contains a non-finite component"));
  }
  if (expected_dimension && components.size() != *expected_dimension)
    return std::unexpected(fail("vector v5 external row dimension {} != first row dimension {}",
                                {dec(uint64_t{components.size()}), dec(*expected_dimension)}));
  return {};
}

// The directory has to be prepared before a scratch file is created in it. The spool gets no
// header yet, because the dimension is unknown until the first push.
StorageResult<VectorV5ExternalBuilder> VectorV5ExternalBuilder::create(VectorV5BuildConfig config) {
  TRY(prepare_vector_v5_spool_dir(config));
  TRY_ASSIGN(auto spool, ScratchFile::create_in(config.spool_dir));
  return VectorV5ExternalBuilder(std::move(config), std::move(spool));
}

StorageResult<void> VectorV5ExternalBuilder::push(const NodeId& node_id,
                                                  std::span<const float> components,
                                                  const std::map<std::string, Value>& filters) {
  // Equal ids are refused along with descending ones. finish depends on this order: it takes the
  // first and last rows it keeps as the minimum and maximum NodeId.
  if (last_ && !(*last_ < node_id))
    return std::unexpected(
        fail("vector v5 external winner stream must be strictly NodeId ascending"));
  TRY(check_vector_v5_row(components, std::nullopt));
  // The first row fixes the dimension for the whole build and writes the spool header. dimension_
  // is set after the append has succeeded, and it stays set even if the row is refused for its
  // filters below.
  if (!dimension_) {
    if (components.size() > UINT32_MAX)
      return std::unexpected(fail("vector v5 spool dimension exceeds u32"));
    const auto dim = static_cast<uint32_t>(components.size());
    std::string header(kV5SpoolMagic);
    put_u32(header, dim);
    TRY(spool_.append(ByteView(header)));
    dimension_ = dim;
    spool_bytes_ = sat_add(spool_bytes_, 12);
  } else {
    TRY(check_vector_v5_row(components, dimension_));
  }
  if (filters.size() > kMaxFilters)
    return std::unexpected(fail("vector v5 row has too many filters"));
  // The names are pointers into the caller's map and are used within this call alone; the values
  // are encoded copies.
  std::vector<std::pair<const std::string*, std::string>> pairs;
  uint64_t filter_bytes = 0;
  for (const auto& [name, value] : filters) {
    if (name.size() > kMaxFilterText)
      return std::unexpected(fail("vector v5 filter property is too large"));
    std::string encoded;
    switch (value.kind()) {
      // A null is left out of the payload, but its name still enters schema_ further down, so the
      // footer lists the property.
      case ValueKind::Null:
        continue;
      case ValueKind::Bool:
        encoded = value.as_bool() ? "b:1" : "b:0";
        break;
      case ValueKind::Str:
        // The prefix keeps the kinds apart: the string "b:1" is stored as "s:b:1" and cannot be
        // mistaken for true.
        encoded = "s:" + value.as_str();
        break;
      default:
        return std::unexpected(
            fail("vector v5 native filter `{}` must be String, Bool, or Null", {name}));
    }
    if (encoded.size() > kMaxFilterText)
      return std::unexpected(fail("vector v5 filter value is too large"));
    filter_bytes += name.size() + encoded.size() + 8;  // bounded by the limits above
    pairs.push_back({&name, std::move(encoded)});
  }
  // The fixed 20 bytes are the NodeId and the filter count, and each filter adds two u32 lengths.
  // With dimension 4 and one filter color = "red", stored as "s:red", this is 20 + 16 + (5 + 5 +
  // 8) = 54.
  const uint64_t payload_len = 20 + 4 * uint64_t{*dimension_} + filter_bytes;
  std::string payload;
  payload.reserve(payload_len);
  payload.append(reinterpret_cast<const char*>(node_id.bytes().data()), 16);
  for (float x : components) put_u32(payload, std::bit_cast<uint32_t>(x));
  put_u32(payload, static_cast<uint32_t>(pairs.size()));
  for (const auto& [name, value] : pairs) {
    put_u32(payload, static_cast<uint32_t>(name->size()));
    payload += *name;
    put_u32(payload, static_cast<uint32_t>(value.size()));
    payload += value;
  }
  // The grown schema is computed on the side, so a row refused for the budget leaves schema_ and
  // schema_bytes_ as they were. Names already known cost nothing again.
  uint64_t new_schema = schema_bytes_;
  for (const auto& [name, value] : filters) {
    if (!schema_.count(name)) new_schema = sat_add(new_schema, name.size() + 72);
  }
  const uint64_t required = sat_add(payload.size() + 8, new_schema);
  if (required > config_.memory_budget)
    return std::unexpected(
        fail("vector v5 spool row + filter schema requires {} bytes, above the configured memory "
             "budget {}",
             {dec(required), dec(config_.memory_budget)}));
  TRY(write_row(spool_, ByteView(payload)));
  // The schema, the sizes and last_ change after the frame has been written, so a row refused by
  // the checks above leaves no trace in them.
  for (const auto& [name, value] : filters) schema_.insert(name);
  schema_bytes_ = new_schema;
  largest_frame_ = std::max<uint64_t>(largest_frame_, payload.size() + 8);
  peak_payload_ = std::max(peak_payload_, sat_add(payload.size(), schema_bytes_));
  spool_bytes_ = sat_add(spool_bytes_, payload.size() + 8);
  if (rows_ == UINT64_MAX) return std::unexpected(fail("vector v5 external input count overflows"));
  ++rows_;
  last_ = node_id;
  return {};
}

// Rewinds the file and leaves it just behind the header, where the first frame starts. Each pass
// over a spool begins with this call, and read_v5_spool_row expects the position it sets.
StorageResult<void> check_v5_spool_header(ScratchFile& file, uint32_t dimension) {
  TRY(file.rewind());
  uint8_t h[12];
  auto got = file.read_exact(h, 12);
  if (!got)
    return std::unexpected(
        fail("vector v5 spool header is truncated: {}", {got.error().to_string()}));
  if (std::string_view(reinterpret_cast<const char*>(h), 8) != kV5SpoolMagic)
    return std::unexpected(fail("vector v5 spool magic mismatch"));
  uint32_t d;
  std::memcpy(&d, h + 8, 4);
  d = le32toh(d);
  if (d != dimension)
    return std::unexpected(
        fail("vector v5 spool dimension {} != expected {}", {dec(d), dec(dimension)}));
  return {};
}

StorageResult<std::optional<V5SpoolRow>> read_v5_spool_row(ScratchFile& file, uint32_t dimension,
                                                           uint64_t limit) {
  uint8_t len_bytes[4];
  size_t got = 0;
  // read_some may deliver fewer bytes than asked for, hence the loop. An end of file before the
  // first byte is the regular end of the spool, while one after 1 to 3 bytes is a cut frame.
  while (got < 4) {
    TRY_ASSIGN(size_t n, file.read_some(len_bytes + got, 4 - got));
    if (n == 0) break;
    got += n;
  }
  if (got == 0) return std::optional<V5SpoolRow>();
  if (got < 4)
    return std::unexpected(
        fail("vector v5 spool row length is truncated ({}/4 bytes)", {dec(uint64_t{got})}));
  uint32_t len;
  std::memcpy(&len, len_bytes, 4);
  len = le32toh(len);
  // Tested before the resize, so a damaged length cannot ask for more memory than limit. The least
  // possible payload is the NodeId, the components and a filter count of zero, which is 36 bytes
  // for dimension 4. The 64-bit arithmetic keeps len + 8 from wrapping.
  if (uint64_t{len} + 8 > limit || uint64_t{len} < 4 * uint64_t{dimension} + 20)
    return std::unexpected(
        fail("vector v5 spool row length {} is invalid for dim {}", {dec(len), dec(dimension)}));
  V5SpoolRow row;
  row.payload.resize(len);
  if (auto r = file.read_exact(row.payload.data(), len); !r)
    return std::unexpected(
        fail("vector v5 spool row payload is truncated: {}", {r.error().to_string()}));
  uint8_t crc_bytes[4];
  if (auto r = file.read_exact(crc_bytes, 4); !r)
    return std::unexpected(fail("vector v5 spool CRC is truncated: {}", {r.error().to_string()}));
  uint32_t crc;
  std::memcpy(&crc, crc_bytes, 4);
  // The fields are parsed after the checksum has matched, and take still tests each length against
  // what is left.
  if (le32toh(crc) != crc32(ByteView(row.payload)))
    return std::unexpected(fail("vector v5 spool row checksum mismatch"));
  const uint8_t* p = row.payload.data();
  size_t at = 0;
  const auto take = [&](size_t n, std::string_view field) -> StorageResult<const uint8_t*> {
    // at does not exceed len, so the subtraction cannot wrap, whereas at + n could for other types
    // of n.
    if (n > len - at) return std::unexpected(fail("vector v5 spool {} is truncated", {field}));
    const uint8_t* out = p + at;
    at += n;
    return out;
  };
  const auto take_u32 = [&](std::string_view field) -> StorageResult<uint32_t> {
    TRY_ASSIGN(const uint8_t* b, take(4, field));
    uint32_t v;
    // Copied with memcpy because filter text of odd length leaves the next field at an unaligned
    // address.
    std::memcpy(&v, b, 4);
    return le32toh(v);
  };
  TRY_ASSIGN(const uint8_t* idb, take(16, "node id"));
  row.node_id = *NodeId::from_bytes(ByteView(idb, 16));
  row.components.resize(dimension);
  for (uint32_t j = 0; j < dimension; ++j) {
    TRY_ASSIGN(uint32_t bits, take_u32("vector component"));
    const float x = std::bit_cast<float>(bits);
    if (!std::isfinite(x))
      return std::unexpected(fail("vector v5 spool contains a non-finite component"));
    row.components[j] = x;
  }
  TRY_ASSIGN(uint32_t count, take_u32("filter count"));
  if (count > kMaxFilters) return std::unexpected(fail("vector v5 spool filter count is invalid"));
  for (uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(uint32_t plen, take_u32("filter property length"));
    if (plen > kMaxFilterText)
      return std::unexpected(fail("vector v5 spool filter property is oversized"));
    TRY_ASSIGN(const uint8_t* pb, take(plen, "filter property"));
    std::string prop(reinterpret_cast<const char*>(pb), plen);
    if (!is_utf8(prop))
      return std::unexpected(
          fail("vector v5 spool filter property is not UTF-8: {}", {"invalid UTF-8"}));
    TRY_ASSIGN(uint32_t vlen, take_u32("filter value length"));
    if (vlen > kMaxFilterText)
      return std::unexpected(fail("vector v5 spool filter value is oversized"));
    TRY_ASSIGN(const uint8_t* vb, take(vlen, "filter value"));
    std::string value(reinterpret_cast<const char*>(vb), vlen);
    if (!is_utf8(value))
      return std::unexpected(
          fail("vector v5 spool filter value is not UTF-8: {}", {"invalid UTF-8"}));
    row.filters.push_back({std::move(prop), std::move(value)});
  }
  if (at != len) return std::unexpected(fail("vector v5 spool row has trailing bytes"));
  // The raw payload travels with the parsed fields, because finish and Build::put copy it
  // unchanged into the next spool.
  return std::optional<V5SpoolRow>(std::move(row));
}

// Picks the largest page whose rows fit the budget, up to target. The fixed part is 16 bytes per
// dimension for the variance sums plus two of the largest frames; each row then costs a frame, one
// code byte per dimension and 212 bytes. With dimension 4, a largest frame of 44 and a budget of
// 10000, fixed is 152, a row costs 260 and 9848 / 260 gives 37 rows. A budget above the fixed part
// yields at least one row.
StorageResult<uint64_t> effective_page_rows(uint64_t target, uint64_t dimension,
                                            uint64_t largest_frame, uint64_t budget) {
  const uint64_t twice = largest_frame > UINT64_MAX / 2 ? UINT64_MAX : 2 * largest_frame;
  uint64_t fixed;
  if (dimension > UINT64_MAX / 16 || __builtin_add_overflow(16 * dimension, twice, &fixed))
    return std::unexpected(fail("vector v5 external fixed memory estimate overflows"));
  if (budget <= fixed)
    return std::unexpected(
        fail("vector v5 external dimension/row requires at least {} bytes, above budget {}",
             {dec(sat_add(fixed, 1)), dec(budget)}));
  uint64_t per_row;
  if (__builtin_add_overflow(largest_frame, dimension, &per_row) ||
      __builtin_add_overflow(per_row, uint64_t{212}, &per_row))
    return std::unexpected(fail("vector v5 external per-row estimate overflows"));
  return std::min(target, std::max<uint64_t>(1, (budget - fixed) / per_row));
}

namespace {

// A spool with the number of rows written to it. Later passes compare what they read with rows;
// bytes starts at 12 for the header.
struct Partition {
  ScratchFile file;
  uint64_t rows = 0;
  uint64_t bytes = 12;
};

// sample_key decides whether a row enters the sample, tie_key orders rows of equal value. The
// routing pass sets sample_key to 0, because split_less does not look at it.
struct SampleItem {
  NodeId node_id;
  uint64_t sample_key;
  uint64_t tie_key;
  float value;
};

// Split order: value (totalOrder), tie key, NodeId.
bool split_less(const SampleItem& a, const SampleItem& b) {
  const int32_t ka = ann::float_order_key(a.value), kb = ann::float_order_key(b.value);
  if (ka != kb) return ka < kb;
  // Rows that share one value are spread by their hash, so pivots can fall between them and a
  // frequent value does not have to end up in a single child.
  if (a.tie_key != b.tie_key) return a.tie_key < b.tie_key;
  return a.node_id < b.node_id;
}

// Hashes the NodeId, split dimension, depth and tag, with the integers in little-endian order. The
// result depends on nothing else, so the second pass over a partition gets the same tie key as the
// first and equal input gives an equal tree. The tag keeps the sample key and the tie key apart.
uint64_t split_key(const NodeId& id, uint64_t j, uint64_t depth, uint8_t tag) {
  uint8_t buf[33];
  std::memcpy(buf, id.bytes().data(), 16);
  const uint64_t jl = htole64(j), dl = htole64(depth);
  std::memcpy(buf + 16, &jl, 8);
  std::memcpy(buf + 24, &dl, 8);
  buf[32] = tag;
  return xxh3_64(ByteView(buf, 33));
}

// Builds the tree depth first and owns the output file while it does so. config_ and stats_ are
// references to objects held by the caller, which must outlive it. Once build_partition has
// returned for the root, the caller moves out nodes, pages and the file.
class Build {
 public:
  Build(const VectorV5BuildConfig& config, uint32_t dim, VectorMetric metric, uint64_t branch,
        uint64_t page_rows, int32_t level, ScratchFile out, VectorV5BuildStats& stats,
        uint64_t start_peak)
      : config_(config),
        dim_(dim),
        metric_(metric),
        branch_(branch),
        page_rows_(page_rows),
        level_(level),
        out_(std::move(out)),
        stats_(stats) {
    stats_.workspace_bytes = std::max(stats_.workspace_bytes, start_peak);
    stats_.peak_bytes = std::max(stats_.peak_bytes, start_peak);
  }

  std::vector<V5CentroidNode> nodes;
  std::vector<V5PageEntry> pages;
  ScratchFile& out() { return out_; }
  ScratchFile take_out() { return std::move(out_); }

  void raise(uint64_t working) {
    stats_.workspace_bytes = std::max(stats_.workspace_bytes, working);
    // The third term adds the present tree to the largest workspace seen so far, even if the two
    // did not occur together. With a tree of 100 bytes, an earlier workspace of 500 and working =
    // 200, the peak becomes at least 600.
    stats_.peak_bytes = std::max({stats_.peak_bytes, sat_add(working, stats_.tree_bytes),
                                  sat_add(stats_.tree_bytes, stats_.workspace_bytes)});
  }
  StorageResult<void> check_peak(std::string_view tmpl) {
    // Adds no working set, but brings the peak up to date after tree_bytes has grown.
    raise(0);
    if (stats_.peak_bytes > config_.memory_budget)
      return std::unexpected(fail(tmpl, {dec(stats_.peak_bytes), dec(config_.memory_budget)}));
    return {};
  }

  // Scans the partition for its centroid and widest dimension, adds a node, then either splits and
  // recurses or writes a leaf. Returns the node's index. A node is added before its children, so
  // the root gets index 0 and a parent comes before its descendants.
  StorageResult<uint32_t> build_partition(Partition p, uint64_t depth) {
    if (depth > kMaxDepth)
      return std::unexpected(fail("vector v5 external partition depth exceeded safety limit"));
    if (stats_.partition_count == UINT64_MAX)
      return std::unexpected(fail("vector v5 partition counter overflows"));
    ++stats_.partition_count;
    stats_.max_depth = std::max(stats_.max_depth, depth);
    TRY(check_v5_spool_header(p.file, dim_));
    const uint64_t acc = 16 * uint64_t{dim_};
    if (acc >= config_.memory_budget)
      return std::unexpected(
          fail("vector v5 variance accumulators require {} bytes, above budget {}",
               {dec(acc), dec(config_.memory_budget)}));
    std::vector<double> sum(dim_, 0.0), sumsq(dim_, 0.0);
    uint64_t n = 0;
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      for (uint32_t i = 0; i < dim_; ++i) {
        const double x = row->components[i];
        sum[i] += x;
        sumsq[i] += x * x;
      }
      ++n;
      raise(sat_add(decoded_size(*row), acc));
    }
    // Besides catching a damaged spool, this keeps n above zero for the divisions below.
    if (n == 0 || n != p.rows)
      return std::unexpected(fail("vector v5 partition row count mismatch: scanned {}, expected {}",
                                  {dec(n), dec(p.rows)}));
    std::vector<float> centroid(dim_);
    uint32_t split_dim = 0;
    double best_var = -1.0;
    for (uint32_t i = 0; i < dim_; ++i) {
      const double mean = sum[i] / static_cast<double>(n);
      centroid[i] = static_cast<float>(mean);
      // Variance as the mean of squares minus the square of the mean: values 1 and 3 give 10 / 2 -
      // 4 = 1. Rounding can push the result slightly below zero, hence the clamp.
      const double v = std::max(sumsq[i] / static_cast<double>(n) - mean * mean, 0.0);
      // best_var starts at -1, so dimension 0 is chosen even when no dimension varies; equal
      // variances keep the lower dimension.
      if (v > best_var) {
        best_var = v;
        split_dim = i;
      }
    }
    if (metric_ == VectorMetric::Cosine) {
      float len = 0.0f;
      for (float c : centroid) len += c * c;
      // Vectors that cancel out leave a zero centroid, which stays as it is because it cannot be
      // scaled to unit length.
      if (len > 0.0f) {
        const float root = std::sqrt(len);
        for (float& c : centroid) c /= root;
      }
    }
    const VecI8 q = quantize_int8(centroid);
    if (nodes.size() >= (uint64_t{1} << 32))
      return std::unexpected(fail("vector v5 external tree exceeds u32 nodes"));
    const auto index = static_cast<uint32_t>(nodes.size());
    // Doubles the capacity by hand, 4, 8, 16 and so on, so that the slots charged below follow
    // this rule and not the growth policy of push_back.
    if (nodes.size() == nodes.capacity()) nodes.reserve(nodes.empty() ? 4 : 2 * nodes.capacity());
    stats_.tree_bytes = sat_add(stats_.tree_bytes, dim_);
    charge_slots(node_slots_, nodes.capacity(), 64);
    // The node starts without children or page. They are filled in later through nodes[index],
    // since the recursion may reallocate the vector and would leave a reference dangling.
    nodes.push_back(V5CentroidNode{q.codes, q.scale, {}, std::nullopt});
    TRY(check_peak("vector v5 external metadata + workspace requires {} bytes, above budget {}"));
    if (p.rows > page_rows_) {
      // One child per full page of rows, rounded up, between 2 and the branch factor. With pages
      // of 300 rows and a branch factor of 8, 1000 rows give 4 children and 10000 rows would give
      // 34, cut to 8.
      const uint64_t k =
          std::max<uint64_t>(2, std::min(branch_, (p.rows + page_rows_ - 1) / page_rows_));
      TRY_ASSIGN(auto children, split_partition(p, split_dim, k, depth, best_var));
      // A single child would hold the same rows again and the recursion would not end by itself.
      if (children.size() < 2)
        return std::unexpected(fail("vector v5 external partition failed to make progress"));
      std::vector<uint32_t> child_nodes;
      for (auto& c : children) {
        TRY_ASSIGN(uint32_t ci, build_partition(std::move(c), depth + 1));
        child_nodes.push_back(ci);
      }
      stats_.tree_bytes = sat_add(stats_.tree_bytes, 4 * child_nodes.size());
      nodes[index].children = std::move(child_nodes);
      TRY(check_peak("vector v5 external metadata + workspace requires {} bytes, above budget {}"));
      return index;
    }
    TRY_ASSIGN(uint32_t page, write_leaf_pages(p));
    nodes[index].page = page;
    return index;
  }

 private:
  // Charges just the growth since the last call: going from 4 to 8 slots at 64 bytes adds 256
  // bytes to the tree.
  void charge_slots(uint64_t& charged, uint64_t capacity, uint64_t per) {
    if (capacity > charged) {
      stats_.tree_bytes = sat_add(stats_.tree_bytes, (capacity - charged) * per);
      charged = capacity;
    }
  }

  StorageResult<std::vector<Partition>> children(uint64_t k) {
    std::vector<Partition> out;
    for (uint64_t i = 0; i < k; ++i) {
      TRY_ASSIGN(auto f, new_spool(config_.spool_dir, dim_));
      stats_.spool_bytes = sat_add(stats_.spool_bytes, 12);
      out.push_back(Partition{std::move(f), 0, 12});
    }
    return out;
  }

  // Appends the row's payload unchanged, filters included, and keeps the child's counts in step
  // with its file.
  StorageResult<void> put(Partition& child, const V5SpoolRow& row) {
    TRY(write_row(child.file, ByteView(row.payload)));
    if (child.rows == UINT64_MAX)
      return std::unexpected(fail("vector v5 partition row count overflows"));
    ++child.rows;
    const uint64_t frame = row.payload.size() + 8;
    if (__builtin_add_overflow(child.bytes, frame, &child.bytes))
      return std::unexpected(fail("vector v5 partition byte count overflows"));
    stats_.spool_bytes = sat_add(stats_.spool_bytes, frame);
    return {};
  }

  // build_partition refuses a partition without rows, so empty children must not reach it.
  static std::vector<Partition> drop_empty(std::vector<Partition> list) {
    std::vector<Partition> out;
    for (auto& p : list)
      if (p.rows > 0) out.push_back(std::move(p));
    return out;
  }

  // Cuts the partition into k runs of nearly equal length in spool order, whatever the values are.
  // With 10 rows and k = 3, rows 0 to 3 go to child 0, rows 4 to 6 to child 1 and rows 7 to 9 to
  // child 2. The callers pass a k no larger than p.rows, so each child gets a row and the split
  // makes progress.
  StorageResult<std::vector<Partition>> split_by_position(Partition& p, uint64_t k) {
    TRY_ASSIGN(auto kids, children(k));
    TRY(check_v5_spool_header(p.file, dim_));
    uint64_t i = 0;
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      // The product is taken in 128 bits because i * k could exceed 64.
      const unsigned __int128 t = static_cast<unsigned __int128>(i) * k / p.rows;
      const uint64_t c = std::min<uint64_t>(k - 1, static_cast<uint64_t>(t));
      TRY(put(kids[c], *row));
      ++i;
    }
    return drop_empty(std::move(kids));
  }

  // Splits on dimension j in two passes: the first draws a sample and takes its quantiles as
  // pivots, the second sends each row to the child between its pivots. The source spool is only
  // read, so it can still be split by position if this fails to separate the rows.
  StorageResult<std::vector<Partition>> split_partition(Partition& p, uint32_t j, uint64_t k,
                                                        uint64_t depth, double variance) {
    // With almost no variance in the widest dimension the values cannot tell rows apart, so
    // position decides.
    if (variance <= 2.220446049250313e-16) return split_by_position(p, k);
    // The sample is limited by the rows, by the configured size and by one item per 160 bytes of
    // budget, but holds at least 2. A budget of 16000 allows 100 items even if the partition has
    // 5000 rows.
    const uint64_t cap = std::max<uint64_t>(
        2, std::min(p.rows, std::min(std::max<uint64_t>(2, config_.memory_budget / 160),
                                     config_.quantile_sample_rows)));
    TRY(check_v5_spool_header(p.file, dim_));
    std::vector<SampleItem> heap;
    const auto sample_less = [](const SampleItem& a, const SampleItem& b) {
      return a.sample_key != b.sample_key ? a.sample_key < b.sample_key : a.node_id < b.node_id;
    };
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      const SampleItem item{row->node_id, split_key(row->node_id, j, depth, 0x51),
                            split_key(row->node_id, j, depth, 0xA7), row->components[j]};
      // Keeps the cap rows with the smallest sample keys. The heap has the largest kept key in
      // front, so a new row enters a full heap just when it beats that one. As the keys are hashes
      // of the NodeId, the choice does not depend on the order of the rows.
      if (heap.size() < cap) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end(), sample_less);
      } else if (sample_less(item, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), sample_less);
        // pop_heap has moved the largest item to the back, where it is overwritten.
        heap.back() = item;
        std::push_heap(heap.begin(), heap.end(), sample_less);
      }
      raise(sat_add(decoded_size(*row), 40 * cap));
    }
    const uint64_t u = heap.size();
    stats_.max_sample_rows = std::max(stats_.max_sample_rows, u);
    std::sort(heap.begin(), heap.end(), split_less);
    const uint64_t kk = std::max<uint64_t>(2, std::min(u, k));
    std::vector<SampleItem> pivots;
    for (uint64_t i = 1; i < kk; ++i) {
      uint64_t prod;
      if (__builtin_mul_overflow(i, u, &prod))
        return std::unexpected(fail("vector v5 sample quantile index overflows"));
      // Takes evenly spaced items of the sorted sample: 100 items and 4 children give positions
      // 25, 50 and 75, so three pivots bound four children.
      pivots.push_back(heap[std::min(u - 1, prod / kk)]);
    }
    TRY_ASSIGN(auto kids, children(kk));
    TRY(check_v5_spool_header(p.file, dim_));
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      // The tie key must use the same dimension, depth and tag as in the sampling pass, or rows of
      // equal value would not line up with the pivots.
      const SampleItem item{row->node_id, 0, split_key(row->node_id, j, depth, 0xA7),
                            row->components[j]};
      // The child number is the count of pivots that order before the row. With pivots at 10 and
      // 20, a value of 5 goes to child 0, 15 to child 1 and 25 to child 2; a pivot row itself
      // falls to the child on its left.
      const auto t = static_cast<size_t>(
          std::lower_bound(pivots.begin(), pivots.end(), item, split_less) - pivots.begin());
      TRY(put(kids[t], *row));
    }
    auto kept = drop_empty(std::move(kids));
    if (kept.size() < 2) return split_by_position(p, k);
    return kept;
  }

  // The reference of a written block, with the limits of the format.
  static StorageResult<V5PageBlockRef> block_ref(const ZstdBlockStream::Block& b,
                                                 std::string_view label) {
    // The limits are tested before the lengths are narrowed to the u32 fields of the reference.
    if (b.stored_len < 1 || b.stored_len > kV5MaxStoredBlock)
      return std::unexpected(fail("vector v5 external {} compressed length {} is invalid",
                                  {label, dec(b.stored_len)}));
    if (b.raw_len > UINT32_MAX)
      return std::unexpected(fail("vector v5 {} raw length exceeds u32", {label}));
    return V5PageBlockRef{b.offset, static_cast<uint32_t>(b.stored_len),
                          static_cast<uint32_t>(b.raw_len), b.crc32};
  }

  // The leaf's navigation block, serialised straight into the compressor,
  // then its exact block from a second pass over the leaf's spool. Only the
  // navigation page's own buffers are held; neither block is ever whole in
  // memory, raw or compressed.
  StorageResult<uint32_t> write_leaf_pages(Partition& p) {
    const uint64_t n = p.rows;
    uint64_t codes_len;
    if (__builtin_mul_overflow(n, uint64_t{dim_}, &codes_len))
      return std::unexpected(fail("vector v5 leaf code capacity overflows"));
    V5NavigationPage nav;
    nav.node_ids.reserve(n);
    nav.codes.reserve(codes_len);
    nav.scales.reserve(n);
    const uint64_t words = (n + 63) / 64;
    uint64_t filter_bytes = 0;
    TRY(check_v5_spool_header(p.file, dim_));
    uint64_t i = 0;
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      // A surplus row is caught before its number is used as a bit position, which could lie past
      // the end of the bitmaps.
      if (i >= n)
        return std::unexpected(fail("vector v5 leaf row count changed while emitting nav page"));
      nav.node_ids.push_back(row->node_id);
      const VecI8 q = quantize_int8(row->components);
      if (q.codes.size() != dim_ || !std::isfinite(q.scale) || q.scale < 0.0f)
        return std::unexpected(fail("vector v5 external quantizer returned an invalid row"));
      nav.codes.insert(nav.codes.end(), q.codes.begin(), q.codes.end());
      nav.scales.push_back(q.scale);
      for (const auto& [prop, value] : row->filters) {
        auto [pit, new_prop] = nav.filters.try_emplace(prop);
        if (new_prop) filter_bytes += prop.size() + 72;
        auto [vit, new_value] = pit->second.try_emplace(value);
        if (new_value) {
          // The bitmap covers the whole leaf from the moment a value is first seen, so rows read
          // earlier count as not having it. A leaf of 100 rows takes 2 words per value.
          vit->second.assign(words, 0);
          filter_bytes += value.size() + 8 * words + 72;
        }
        // Row i of the leaf has the same number in node_ids, codes, scales, these bitmaps and the
        // exact block. The exact block holds no ids, so both passes must read the spool in the
        // same order.
        vit->second[i / 64] |= uint64_t{1} << (i % 64);
      }
      // Ids, codes and scales are charged for all n rows from the first row on, because their
      // memory is reserved up front; the filter part grows as new names and values turn up.
      const uint64_t working =
          sat_add(sat_add((16 + dim_ + 4) * n, filter_bytes), decoded_size(*row));
      raise(working);
      if (working > config_.memory_budget)
        return std::unexpected(fail("vector v5 leaf requires {} logical bytes, above budget {}",
                                    {dec(working), dec(config_.memory_budget)}));
      ++i;
    }
    if (i != n)
      return std::unexpected(fail("vector v5 leaf row count changed while emitting nav page"));
    // A first run of the serialiser just measures, since the compressor is given the raw length
    // before any data. The second run must write the same fields.
    WireSizer sizer;
    write_v5_navigation_page_fields(sizer, nav);
    if (sizer.size() < 1 || sizer.size() > kV5MaxRawBlock)
      return std::unexpected(fail("vector v5 external {} raw length {} is invalid",
                                  {"navigation page", dec(sizer.size())}));
    TRY_ASSIGN(auto stream, start_block(out_, level_, "nav", sizer.size()));
    {
      ChunkSink sink([&](ByteView chunk) { return stream.write(chunk); });
      ChunkWireWriter w(sink);
      write_v5_navigation_page_fields(w, nav);
      if (auto r = sink.finish(); !r)
        return std::unexpected(fail("vector v5 nav encode failed: {}", {r.error().to_string()}));
    }
    // The navigation block has to be finished before the exact block starts, as both are written
    // to out_ one after the other.
    TRY_ASSIGN(const auto nav_block, finish_block(stream, "nav"));
    TRY_ASSIGN(auto nav_ref, block_ref(nav_block, "navigation page"));
    nav = V5NavigationPage();  // the exact pass needs none of it
    TRY_ASSIGN(auto exact_ref, write_exact_page(p));
    if (pages.size() >= (uint64_t{1} << 32))
      return std::unexpected(fail("vector v5 external page count exceeds u32"));
    if (n >= (uint64_t{1} << 32)) return std::unexpected(fail("vector v5 leaf rows exceed u32"));
    const auto index = static_cast<uint32_t>(pages.size());
    if (pages.size() == pages.capacity()) pages.reserve(pages.empty() ? 4 : 2 * pages.capacity());
    charge_slots(page_slots_, pages.capacity(), 56);
    pages.push_back(V5PageEntry{static_cast<uint32_t>(n), nav_ref, exact_ref});
    TRY(check_peak("vector v5 external metadata + workspace requires {} bytes, above budget {}"));
    return index;
  }

  // The leaf's vectors, row after row, streamed from its spool into one
  // block.
  StorageResult<V5PageBlockRef> write_exact_page(Partition& p) {
    const uint64_t n = p.rows;
    uint64_t raw_len;
    // Rows times dimension times 4 bytes: 1000 rows of dimension 128 give 512000. The length is
    // known without a measuring pass because the block holds nothing but floats.
    if (__builtin_mul_overflow(n, uint64_t{dim_}, &raw_len) ||
        __builtin_mul_overflow(raw_len, uint64_t{4}, &raw_len) || raw_len > (uint64_t{1} << 62) - 1)
      return std::unexpected(fail("vector v5 exact block raw length overflows"));
    if (raw_len < 1 || raw_len > kV5MaxRawBlock)
      return std::unexpected(
          fail("vector v5 external {} raw length {} is invalid", {"exact page", dec(raw_len)}));
    TRY_ASSIGN(auto stream, start_block(out_, level_, "exact", raw_len));
    // Goes back to the start of the spool, which the navigation pass has read to its end.
    TRY(check_v5_spool_header(p.file, dim_));
    uint64_t rows = 0;
    std::string floats;
    floats.reserve(4 * uint64_t{dim_});
    while (true) {
      TRY_ASSIGN(auto row, read_v5_spool_row(p.file, dim_, config_.memory_budget));
      if (!row) break;
      if (rows >= n)
        return std::unexpected(fail("vector v5 leaf row count changed while emitting exact page"));
      raise(sat_add(decoded_size(*row), floats.capacity()));
      // clear keeps the capacity reserved above, so one buffer serves every row.
      floats.clear();
      for (float x : row->components) put_u32(floats, std::bit_cast<uint32_t>(x));
      TRY(stream.write(ByteView(floats)));
      ++rows;
    }
    if (rows != n)
      return std::unexpected(fail("vector v5 leaf row count changed while emitting exact page"));
    TRY_ASSIGN(const auto block, finish_block(stream, "exact"));
    return block_ref(block, "exact page");
  }

  const VectorV5BuildConfig& config_;
  uint32_t dim_;
  VectorMetric metric_;
  uint64_t branch_;
  uint64_t page_rows_;
  int32_t level_;
  ScratchFile out_;
  VectorV5BuildStats& stats_;
  // The largest capacity of nodes, and below it of pages, that charge_slots has already added to
  // tree_bytes.
  uint64_t node_slots_ = 0;
  uint64_t page_slots_ = 0;
};

// Streams the footer and the tail onto the end of `out`: the footer's
// length is known from a size pass, its CRC-32 is kept on the way.
StorageResult<void> write_v5_footer(ScratchFile& out, const V5Footer& f) {
  WireSizer sizer;
  write_v5_footer_fields(sizer, f);
  const uint64_t len = sizer.size();
  if (len > kV5MaxFooterBytes)
    return std::unexpected(fail("vector v5 external footer length {} is invalid", {dec(len)}));
  Crc32 crc;
  ChunkSink sink([&](ByteView chunk) -> StorageResult<void> {
    crc.update(chunk);
    return out.append(chunk);
  });
  ChunkWireWriter w(sink);
  write_v5_footer_fields(w, f);
  if (auto r = sink.finish(); !r)
    return std::unexpected(fail("vector v5 footer encode failed: {}", {r.error().to_string()}));
  // The tail records the length from the size pass, so a different number of bytes written would
  // make it point to the wrong start of the footer.
  if (sink.count() != len)
    return std::unexpected(fail("vector v5 footer serialized length changed unexpectedly"));
  // The tail has a fixed layout of end marker, u64 footer length and u32 CRC. Standing last, it
  // lets a reader find the footer from the end of the object.
  std::string tail(kVectorV5EndMarker);
  const uint64_t flen = htole64(len);
  tail.append(reinterpret_cast<const char*>(&flen), 8);
  put_u32(tail, crc.value());
  return out.append(ByteView(tail));
}

std::string_view metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::Dot:
      return "dot";
    case VectorMetric::Euclidean:
      break;
  }
  return "euclidean";
}

}  // namespace

// Checks the settings, copies the rows into a root partition, builds the tree and appends the
// footer. Returns an empty optional and no error when there is nothing to index, either because no
// row was pushed or because a cosine build dropped them all.
StorageResult<std::optional<VectorV5Segment>> VectorV5ExternalBuilder::finish(
    uint32_t dimension, VectorMetric metric, const VectorV5PageConfig& page) && {
  if (dimension < 1 || dimension > kV5MaxDimension)
    return std::unexpected(fail("vector v5 dimension {} is invalid", {dec(dimension)}));
  if (page.target_rows_per_page < 1 || page.target_rows_per_page > UINT32_MAX)
    return std::unexpected(fail("vector v5 target_rows_per_page must be in 1..=4294967295"));
  if (page.branch_factor < 2 || page.branch_factor > 65535)
    return std::unexpected(fail("vector v5 branch_factor must be in 2..=65535"));
  if (page.zstd_level < -7 || page.zstd_level > 22)
    return std::unexpected(fail("vector v5 zstd_level must be in -7..=22"));
  // Narrower than the range test above: a factor of 100 passes that one but is refused here,
  // because a split would open 100 spools at once.
  if (page.branch_factor > kMaxBranch)
    return std::unexpected(
        fail("vector v5 external branch_factor {} exceeds the file-descriptor-safe maximum {}",
             {dec(page.branch_factor), dec(kMaxBranch)}));
  // Must come before *dimension_ is read, which is unset until a row has been pushed.
  if (rows_ == 0) return std::optional<VectorV5Segment>();
  if (*dimension_ != dimension)
    return std::unexpected(fail("vector v5 external spool dimension {} != descriptor dimension {}",
                                {dec(*dimension_), dec(dimension)}));
  VectorV5BuildStats stats;
  stats.input_rows = rows_;
  stats.spool_bytes = spool_bytes_;
  stats.workspace_bytes = stats.peak_bytes = peak_payload_;

  // Copy pass: the root partition, without the zero vectors of a cosine index.
  TRY(check_v5_spool_header(spool_, dimension));
  TRY_ASSIGN(auto root_file, new_spool(config_.spool_dir, dimension));
  stats.spool_bytes = sat_add(stats.spool_bytes, 12);
  Partition root{std::move(root_file), 0, 12};
  uint64_t copy_frame = 0;
  NodeId min_id, max_id;
  while (true) {
    TRY_ASSIGN(auto row, read_v5_spool_row(spool_, dimension, config_.memory_budget));
    if (!row) break;
    const uint64_t d = decoded_size(*row);
    stats.workspace_bytes = std::max(stats.workspace_bytes, d);
    stats.peak_bytes = std::max(stats.peak_bytes, stats.workspace_bytes);
    // A zero vector has no direction to compare by cosine. The test also matches -0.0, and rows
    // dropped here do not count as points or towards the id range.
    if (metric == VectorMetric::Cosine &&
        std::all_of(row->components.begin(), row->components.end(),
                    [](float x) { return x == 0.0f; }))
      continue;
    TRY(write_row(root.file, ByteView(row->payload)));
    // The spool is in ascending NodeId order, so the first row kept is the minimum and the latest
    // one the maximum.
    if (root.rows == 0) min_id = row->node_id;
    max_id = row->node_id;
    ++root.rows;
    root.bytes += row->payload.size() + 8;
    stats.spool_bytes = sat_add(stats.spool_bytes, row->payload.size() + 8);
    copy_frame = std::max<uint64_t>(copy_frame, row->payload.size() + 8);
  }
  if (root.rows == 0) return std::optional<VectorV5Segment>();
  const uint64_t points = root.rows;
  TRY_ASSIGN(uint64_t R,
             effective_page_rows(page.target_rows_per_page, dimension,
                                 std::max(largest_frame_, copy_frame), config_.memory_budget));
  stats.page_rows = R;
  TRY_ASSIGN(auto out, ScratchFile::create_in(config_.spool_dir));
  // Written first, so that the blocks appended by Build follow the magic.
  TRY(out.append(ByteView(kVectorV5Magic)));
  Build build(config_, dimension, metric, page.branch_factor, R, page.zstd_level, std::move(out),
              stats, peak_payload_);
  TRY_ASSIGN(uint32_t root_index, build.build_partition(std::move(root), 0));
  // The names go into the footer and are charged to the tree before the last budget test, which
  // runs before the footer is put together.
  for (const auto& name : schema_) stats.tree_bytes = sat_add(stats.tree_bytes, name.size() + 24);
  TRY(build.check_peak(
      "vector v5 footer + working set requires {} logical bytes, above budget {}"));

  V5Footer f;
  f.dimension = dimension;
  f.metric = std::string(metric_name(metric));
  f.point_count = points;
  f.min_node_id = min_id;
  f.max_node_id = max_id;
  f.root = root_index;
  f.nodes = std::move(build.nodes);
  f.pages = std::move(build.pages);
  f.filter_properties.assign(schema_.begin(), schema_.end());
  // Neither cast loses anything: R is at most target_rows_per_page, which fits a u32, and the
  // branch factor is at most kMaxBranch.
  f.page_rows = static_cast<uint32_t>(R);
  f.branch_factor = static_cast<uint16_t>(page.branch_factor);
  ScratchFile file = build.take_out();
  TRY(write_v5_footer(file, f));
  const uint64_t length = file.length();
  TRY(file.rewind());
  stats.point_count = points;
  stats.page_count = f.pages.size();
  stats.object_bytes = length;
  VectorV5Segment seg{std::move(file), length,    f.metric,   points, min_id,
                      max_id,          dimension, root_index, stats};
  return std::optional<VectorV5Segment>(std::move(seg));
}

}  // namespace tavrin
