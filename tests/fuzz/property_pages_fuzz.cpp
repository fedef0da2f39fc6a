// Node property pages reader on arbitrary bytes: opening, loading page
// entries, fetching and walking every page must end in a value or an error,
// never a crash. The first input byte picks the mode:
//   0  the rest is an object, read as it is;
//   1  the rest is an object whose checksums are rewritten first, so the
//      checks behind them are reached;
//   2  the rest is one cell value for the value decoder, which must give a
//      value whose encoding is exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../cpp/property_pages_reseal.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/nodes/property_pages/value_codec.h"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class BytesSource final : public RangeSource {
 public:
  explicit BytesSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    if (start > end || end > bytes_.size())
      return std::unexpected(StorageError::corrupted("fuzz", "range outside the object"));
    return SharedBytes::copy_of(std::span<const uint8_t>(bytes_.data() + start, end - start));
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<SharedBytes> out;
    for (const auto& r : ranges) {
      auto b = read_range(r.start, r.end);
      if (!b) return std::unexpected(b.error());
      out.push_back(std::move(*b));
    }
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class AllCells final : public NodePropertyCellVisitor {
 public:
  bool wanted(const NodeId&) override { return true; }
  StorageResult<void> cell(const NodeId&, uint64_t, std::optional<Value>) override { return {}; }
};

NodePropertyLimits fuzz_limits() {
  NodePropertyLimits l;
  // Small ceilings keep a hostile page from asking for much memory.
  l.max_value_bytes = 1 << 20;
  l.max_page_bytes = 2 << 20;
  l.max_index_query_bytes = 1 << 20;
  return l;
}

void read_object(std::vector<uint8_t> bytes) {
  Uuid::Bytes id{};
  if (bytes.size() >= 32) std::memcpy(id.data(), bytes.data() + 16, 16);
  const uint64_t size = bytes.size();
  auto source = std::make_shared<BytesSource>(std::move(bytes));
  auto opened = NodePropertyReader::open_object(
      "fuzz", NodePropertyObjectHandle{size, source, nullptr}, Uuid(id), fuzz_limits());
  if (!opened) {
    const auto kind = opened.error().kind();
    check(kind == StorageErrorKind::Corrupted || kind == StorageErrorKind::Invariant);
    return;
  }
  const NodePropertyReader& reader = **opened;
  AllCells all;
  for (const auto& entry : reader.catalog()) {
    auto pages = reader.load_page_entries(entry);
    if (!pages) continue;
    size_t at = 0;
    for (size_t n : reader.fetch_groups(*pages)) {
      auto group = std::span(*pages).subspan(at, n);
      at += n;
      auto stored = reader.fetch_pages(group);
      if (!stored) break;
      check(stored->size() == group.size());
      for (size_t i = 0; i < group.size(); ++i) {
        auto walked = reader.walk_page(group[i], (*stored)[i].span(), all);
        if (walked) check(*walked == group[i].row_count);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      read_object(std::move(rest));
      break;
    case 1:
      testing::reseal(rest);
      read_object(std::move(rest));
      break;
    case 2: {
      const NodePropertyLimits limits = fuzz_limits();
      auto v = decode_node_property_value(rest, limits);
      if (v) {
        auto again = encode_node_property_value(*v, limits);
        check(again.has_value() && *again == rest);
      }
      break;
    }
  }
  return 0;
}
