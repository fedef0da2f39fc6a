// What a compaction reads and writes beside the merge: the checked whole
// fetch of an input SST and the self-checked bloom side-car.
#include <gtest/gtest.h>

#include "core/binary.h"
#include "core/text_format.h"
#include "storage/compaction/compaction_bloom.h"
#include "storage/compaction/input_fetch.h"
#include "storage/object_store/memory_store.h"

namespace tavrin {
namespace {

GetResult answer(uint64_t size, uint64_t start, uint64_t end, size_t body) {
  GetResult g;
  g.meta.size = size;
  g.range = ByteRange{start, end};
  g.bytes = SharedBytes::copy_of(std::string(body, 'x'));
  return g;
}

TEST(CompactionGetCheck, refuses_partial_resized_and_empty_answers) {
  SstDescriptor d;
  d.path = "sst/level0/a.parquet";
  d.size_bytes = 100;
  struct Case {
    const char* name;
    GetResult got;
    std::optional<StorageErrorKind> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whole", answer(100, 0, 100, 100), std::nullopt, ""},
      {"inverted", answer(100, 50, 10, 0), StorageErrorKind::Invariant,
       std::string(fetch_msg::kInvertedRange)},
      {"partial before size check", answer(101, 0, 100, 100), StorageErrorKind::Invariant,
       std::string(fetch_msg::kPartialRange)},
      {"offset", answer(100, 1, 100, 99), StorageErrorKind::Invariant,
       std::string(fetch_msg::kPartialRange)},
      {"short body", answer(100, 0, 100, 60), StorageErrorKind::Invariant,
       std::string(fetch_msg::kPartialRange)},
      {"bigger than the manifest says", answer(101, 0, 101, 101), StorageErrorKind::Corrupted,
       fill(fetch_msg::kSizeMismatch, {"101", "100"})},
  };
  for (const Case& c : cases) {
    auto r = check_compaction_get(c.got, d);
    ASSERT_EQ(r.has_value(), !c.kind.has_value()) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << r.error().to_string();
    if (*c.kind == StorageErrorKind::Corrupted) {
      EXPECT_NE(r.error().to_string().find(d.path), std::string::npos) << c.name;
    }
  }
  d.size_bytes = 0;
  auto empty = check_compaction_get(answer(0, 0, 0, 0), d);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().to_string().find(std::string(fetch_msg::kEmptyBody)), std::string::npos);
}

TEST(CompactionInputFetch, reads_whole_objects_inside_the_namespace_only) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const NamespaceHandle ns{{"root", "ns"}, store};
  ASSERT_TRUE(store
                  ->put(object_path_join_unchecked(ns.location, "sst/level0/a.parquet"),
                        SharedBytes::copy_of(std::string_view("0123456789")))
                  .has_value());
  SstDescriptor d;
  d.path = "sst/level0/a.parquet";
  d.size_bytes = 10;
  auto body = fetch_compaction_input(ns, d);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(body->view(), "0123456789");
  d.size_bytes = 9;
  EXPECT_EQ(fetch_compaction_input(ns, d).error().kind(), StorageErrorKind::Corrupted);
  d.path = "../other/sst/level0/a.parquet";
  d.size_bytes = 10;
  EXPECT_FALSE(fetch_compaction_input(ns, d).has_value());
}

TEST(CompactionBloom, writes_the_checked_side_car_and_describes_it) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const NamespaceHandle ns{{"root", "ns"}, store};
  const Uuid id = Uuid::now_v7();
  auto none = write_compaction_bloom(std::nullopt, id, "nodes", "", 2, ns);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store->list(ObjectPath()).value().empty());

  BloomFilter filter = BloomFilter::for_keys(1, 10);
  filter.insert(ByteView("k"));
  auto written = write_compaction_bloom(filter, id, "edges-inv", "KNOWS", 2, ns);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_TRUE(written->has_value());
  const BloomDescriptor& b = **written;
  EXPECT_EQ(b.path, "sst/level2/" + id.to_string() + "-edges-inv-KNOWS.bloom");
  EXPECT_EQ(b.size_bytes, 36 + 32 * b.block_count);
  auto stored = store->get(object_path_join_unchecked(ns.location, b.path));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes.size(), b.size_bytes);
  EXPECT_EQ(b.xxhash3_64, load_le<uint64_t>(stored->bytes.data() + b.size_bytes - 8));
}

TEST(CompactionBloom, self_check_refuses_malformed_encodings) {
  BloomFilter filter = BloomFilter::for_keys(1, 10);
  const std::vector<uint8_t> good = filter.encode();
  ASSERT_TRUE(check_encoded_bloom(ByteView(good), "p").has_value());
  auto damaged = [&](std::function<void(std::vector<uint8_t>&)> f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {std::vector<uint8_t>(35, 0), fill(bloom_check_msg::kTooSmall, {"35"})},
      {damaged([](auto& b) { b[0] = 'X'; }), std::string(bloom_check_msg::kMagic)},
      {damaged([](auto& b) { b[8] = 2; }), fill(bloom_check_msg::kMajor, {"2"})},
      {damaged([](auto& b) { b.push_back(0); }),
       fill(bloom_check_msg::kSize, {dec(uint64_t{good.size()}), dec(uint64_t{good.size() + 1})})},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = check_encoded_bloom(ByteView(bytes), "sst/level1/x.bloom");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace tavrin
