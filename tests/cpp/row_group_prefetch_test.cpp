// Row groups read on the pool ahead of their taker: handed over in order,
// with at most `ahead` reads started beyond the one taken, and the first
// failure in row-group order reported, however the reads finish in time.
#include "storage/read/row_group_prefetch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/write_record.h"
#include "sst_test_util.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "support/scripted_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kGroupRows = 100;

using RangeHook = std::function<std::optional<StoreResult<GetResult>>(const ByteRange&)>;

// A node SST of `groups` row groups behind a store whose range reads a test
// can step into; `age` is the row's ordinal.
struct Fixture {
  ObjectStoreHandle inner = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<testing::ScriptedStore> store = std::make_shared<testing::ScriptedStore>(inner);
  RangeHook hook;
  ObjectPath path = ObjectPath::from_text("ns/sst/level0/a-nodes.parquet");
  uint64_t size = 0;
  std::vector<PropertyDef> defs = {{"age", DataType::of(DataTypeKind::Int64)}};
  // Per row group, the byte ranges its read asks the store for.
  std::map<int, std::vector<ByteRange>> ranges;

  explicit Fixture(int groups) {
    NodeSstWriterOptions options;
    options.row_group_rows = kGroupRows;
    auto w = NodeSstWriter::create(LabelDef{"L", defs}, options, 100);
    for (uint64_t i = 0; i < kGroupRows * static_cast<uint64_t>(groups); ++i) {
      NodeWriteRecord r;
      r.properties.emplace("age", Value::i64(int64_t(i)));
      std::string json;
      r.append_json(json);
      EXPECT_TRUE(w->push_row(PendingNodeRow{json, NodeId(testing::id16(i)), i}).has_value());
    }
    auto out = std::move(*w).finish();
    EXPECT_TRUE(out.has_value());
    size = out->file.size();
    EXPECT_TRUE(store->put(path, out->file).has_value());
    // An object without version or entity tag is read straight from the
    // store, never from a cache, so that every range read reaches the hook.
    store->before_get = [this](const ObjectPath& path,
                               const GetOptions& o) -> std::optional<StoreResult<GetResult>> {
      if (o.head) {
        auto got = inner->get_opts(path, o);
        if (got) {
          got->meta.e_tag.reset();
          got->meta.version.reset();
        }
        return got;
      }
      if (o.range && hook) return hook(*o.range);
      return std::nullopt;
    };
    // One serial pass records which ranges each row group reads.
    auto stream = open();
    int current = 0;
    hook = [&](const ByteRange& r) {
      ranges[current].push_back(r);
      return std::optional<StoreResult<GetResult>>();
    };
    for (current = 0; current < groups; ++current)
      EXPECT_TRUE(stream.read_row_group(current).has_value());
    hook = nullptr;
  }

  NodeSstStream open() {
    auto stream = NodeSstStream::open(store, path, size, defs, {}, std::nullopt);
    EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
    return std::move(*stream);
  }

  // The row group whose reads include `range`, or -1.
  int group_of(const ByteRange& range) const {
    for (const auto& [g, list] : ranges)
      for (const auto& r : list)
        if (r == range) return g;
    return -1;
  }
};

int64_t first_age(const RecordBatchList& group) {
  const auto& b = *group.front();
  const auto col = std::static_pointer_cast<arrow::Int64Array>(b.GetColumnByName("prop_age"));
  return col->Value(0);
}

TEST(RowGroupPrefetch, hands_groups_over_in_order_within_its_read_ahead) {
  constexpr int kGroups = 10;
  Fixture f(kGroups);
  ASSERT_EQ(f.ranges.size(), size_t{kGroups});
  auto stream = f.open();
  // Reads are slow enough that every started one is seen before the first
  // finishes.
  std::atomic<int> highest{-1};
  f.hook = [&](const ByteRange& r) {
    const int g = f.group_of(r);
    int seen = highest.load();
    while (seen < g && !highest.compare_exchange_weak(seen, g)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::optional<StoreResult<GetResult>>();
  };
  constexpr size_t kAhead = 2;
  RowGroupPrefetch prefetch(stream, node_read_msg::kRangedRowGroup, kAhead);
  for (int k = 0; k < kGroups; ++k) {
    auto got = prefetch.next();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(first_age(**got), int64_t(k) * int64_t(kGroupRows));
    EXPECT_LE(highest.load(), k + int(kAhead)) << "read ahead of group " << k;
  }
  auto end = prefetch.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(RowGroupPrefetch, reports_the_first_failure_in_row_group_order) {
  constexpr int kGroups = 6;
  Fixture f(kGroups);
  auto stream = f.open();
  // Groups 1 and 3 fail; group 1 only after group 3 has failed.
  std::atomic<bool> late_failed{false};
  f.hook = [&](const ByteRange& r) -> std::optional<StoreResult<GetResult>> {
    const int g = f.group_of(r);
    if (g == 3) {
      late_failed = true;
      return StoreResult<GetResult>(std::unexpected(store_generic("test", "group three")));
    }
    if (g == 1) {
      for (int i = 0; i < 200 && !late_failed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return StoreResult<GetResult>(std::unexpected(store_generic("test", "group one")));
    }
    return std::nullopt;
  };
  RowGroupPrefetch prefetch(stream, node_read_msg::kRangedRowGroup, 4);
  auto first = prefetch.next();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(first_age(**first), 0);
  auto failed = prefetch.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("group one"), std::string::npos)
      << failed.error().to_string();
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
