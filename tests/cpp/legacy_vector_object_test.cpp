/*
 * Opens vector index objects through open_vector_index_object and checks what comes back: a
 * decoded graph, a v5 reader, a null pointer for an absent object, or a storage error. Small
 * encoded objects are put into an AccessSpace, described as SSTs, and reached through a snapshot
 * of its manifest. Some tests attach a shared cache or a workspace pool to the open. They then
 * check store request counts, cache weights and pool reservations, which show how far an open got
 * and what it kept.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "storage/search/read/legacy_vector.h"
#include "support/search_object_space.h"
#include "vector_graph_test_util.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::AccessSpace;
using testing::store_error;
using testing::StoreOp;

// Encodes a complete graph of three vectors of dimension 2, the shape add_vector declares by
// default. The flag picks the v4 encoding or, when false, the v3 one.
std::string graph_object(bool v4 = true) {
  return graph_fixture::encode(graph_fixture::complete({{1, 0}, {0, 1}, {1, 1}}), v4);
}

// Builds a v5 object with a single page holding vectors 1 and 2, which is why the page-cache test
// looks only at pages[0].
std::string v5_object() {
  v5_fixture::Spec s;
  s.pages = {{{v5_fixture::id(1), {1, 0}, {}}, {v5_fixture::id(2), {0, 1}, {}}}};
  return v5_fixture::assemble(s).object;
}

// A vector index descriptor over `bytes` holding `points` vectors of 2.
SstDescriptor& add_vector(AccessSpace& s, std::string_view bytes, uint64_t points = 3) {
  // The reference is to the descriptor held by the space, so edits made through it before
  // snapshot() reach the manifest that the open reads.
  SstDescriptor& d = s.add(SstKind::VectorGraph, "emb", "sst/level0/v.vg", bytes);
  VectorGraphSstStats stats;
  stats.dim = 2;
  stats.point_count = points;
  d.kind_specific = stats;
  return d;
}

TEST(VectorIndexObjectOpen, outcome_table) {
  std::string damaged = graph_object();
  // The cut comes before add_vector sees the bytes, so this case is about decoding and not about a
  // size that differs from the descriptor.
  damaged.resize(damaged.size() - 3);
  std::string v6 = v5_object();
  // Byte 7 is the last of the eight magic bytes, the version digit; the rest stays a valid v5
  // object.
  v6[7] = '6';
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(AccessSpace&, SstDescriptor&)> arrange;
    const char* expected;  // "graph", "v5", "absent" or an error kind
  };
  auto none = [](AccessSpace&, SstDescriptor&) {};
  const Case cases[] = {
      {"graph v4", graph_object(), none, "graph"},
      {"graph v3", graph_object(false), none, "graph"},
      {"v5 base", v5_object(), none, "v5"},
      {"v6 delta", v6, none, "absent"},
      {"shorter than a magic", "TAVRVG0", none, "absent"},
      {"graph that does not decode", damaged, none, "absent"},
      {"size differs from the descriptor", graph_object(),
       [](AccessSpace&, SstDescriptor& d) { d.size_bytes--; }, "absent"},
      {"deleted", graph_object(), [](AccessSpace& s, SstDescriptor& d) { s.remove(d); }, "absent"},
      {"path leaves the namespace", graph_object(),
       [](AccessSpace&, SstDescriptor& d) { d.path = "../../v.vg"; }, "absent"},
      {"replaced under the pin", v5_object(),
       [](AccessSpace& s, SstDescriptor&) {
         // A failed precondition on Get means the object changed after it was pinned, so it counts
         // as absent and not as an error.
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Precondition));
       },
       "absent"},
      {"store failure", graph_object(),
       [](AccessSpace& s, SstDescriptor&) {
         // Unlike the cases above, a generic failure proves nothing about the object, so it must
         // surface as an error and not as absent.
         s.store->fail_from(StoreOp::Head, 1, store_error(ObjectStoreErrorKind::Generic));
       },
       "ObjectStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessSpace s;
    SstDescriptor& d = add_vector(s, c.bytes);
    // Has to run before the snapshot is taken, or the open would not see the edited descriptor.
    c.arrange(s, d);
    auto snap = s.snapshot();
    SearchWorkspacePool pool(1 << 30);
    auto r = open_vector_index_object(*snap, snap->manifest().ssts[0], pool);
    // The order matters: error() is valid only when r holds no value, and the null check must come
    // before graph is read.
    std::string got =
        !r            ? std::string(kStorageErrorKindNames[static_cast<size_t>(r.error().kind())])
        : !*r         ? "absent"
        : (*r)->graph ? "graph"
                      : "v5";
    EXPECT_EQ(got, c.expected);
    // The reservation must be back at zero for every outcome, failures included.
    EXPECT_EQ(pool.stats().reserved_bytes, 0u);
  }
}

TEST(VectorIndexObjectOpen, descriptor_without_vector_statistics_asks_the_store_nothing) {
  AccessSpace s;
  SstDescriptor& d = add_vector(s, graph_object());
  // The stored bytes remain a good graph, so a null result can come only from the descriptor's
  // statistics being of another kind.
  d.kind_specific = TextIndexSstStats{};
  auto snap = s.snapshot();
  auto r = open_vector_index_object(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(s.store->count(StoreOp::Head) + s.store->count(StoreOp::Get), 0u);
}

// The cache counts a graph at the size it is estimated to take decoded, as
// the capacity pre-check does, not at its object length: six times that or
// more.
TEST(VectorIndexObjectOpen, cached_graph_is_weighed_by_its_decoded_estimate) {
  const std::string bytes = graph_object();
  AccessSpace s;
  add_vector(s, bytes);
  auto cache = SharedCache::build(testing::search_budget(1 << 20));
  auto snap = s.snapshot(cache);
  auto first = open_vector_index_object(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(first && *first && (*first)->graph);
  const std::string key = s.key(snap->manifest().ssts[0]).str();
  // The 3 and 2 are the point count and dimension that add_vector put in the descriptor.
  const uint64_t estimate = vector_index_weight(bytes.size(), 3, 2);
  EXPECT_GE(estimate, 6 * bytes.size());
  EXPECT_EQ(cache->usage(CacheKind::VectorIndex),
            SharedCache::entry_weight(CacheKind::VectorIndex, key, estimate));
  // A second open is served by the cache alone.
  const uint64_t requests = s.store->count(StoreOp::Head) + s.store->count(StoreOp::Get);
  // A new snapshot over the same cache, so the hit cannot come from state held by the first
  // snapshot. Equal pointers below show that the decoded object is shared, not decoded again.
  auto again = open_vector_index_object(*s.snapshot(cache), snap->manifest().ssts[0]);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(s.store->count(StoreOp::Head) + s.store->count(StoreOp::Get), requests);
}

// An opened v5 base keeps its decoded pages in the snapshot's shared cache,
// under the object's key: a second search decodes nothing.
TEST(VectorIndexObjectOpen, v5_pages_are_kept_under_the_object_key) {
  AccessSpace s;
  add_vector(s, v5_object(), 2);
  auto cache = SharedCache::build(testing::search_budget(1 << 20));
  auto snap = s.snapshot(cache);
  auto opened = open_vector_index_object(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(opened && *opened && (*opened)->v5);
  const VectorV5Reader& reader = *(*opened)->v5;
  SearchWorkspacePool pool(1 << 20);
  const std::vector<float> q = {1, 0};
  const VectorV5SearchRequest req{q, {}, 1, 1, 1, 8};
  auto first = reader.search(req, pool);
  auto second = reader.search(req, pool);
  ASSERT_TRUE(first && second);
  // The first search decodes two blocks; the second finds the same two in the cache.
  EXPECT_EQ(first->blocks_decoded, 2u);
  EXPECT_EQ(second->blocks_decoded, 0u);
  EXPECT_EQ(second->blocks_cached, 2u);
  const std::string key = s.key(snap->manifest().ssts[0]).str();
  // The cache key of a page is the object's key plus the offset of the page's navigation block.
  const uint64_t page = reader.footer().pages[0].navigation.offset;
  EXPECT_TRUE(cache->contains_key(CacheKey{CacheKind::VectorIndex, key, page}));
}

TEST(VectorIndexObjectOpen, graph_above_the_cache_fails_before_it_is_read) {
  // Only the magic is real and the rest is zeros; the open has to fail on size before that
  // matters.
  std::string bytes = "TAVRVG04";
  bytes.resize(200'000, '\0');
  AccessSpace s;
  add_vector(s, bytes);
  auto cache = SharedCache::build(testing::search_budget(1 << 20));
  auto snap = s.snapshot(cache);
  const std::string key = s.key(snap->manifest().ssts[0]).str();
  auto r = open_vector_index_object(*snap, snap->manifest().ssts[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::CacheCapacity);
  EXPECT_STREQ(r.error().static_text(), "vector");
  EXPECT_EQ(r.error().path_text(), key);
  // The weight is the key length plus 192 plus six times the object: 1,200,192 bytes and the key,
  // against a capacity of 1,048,576.
  EXPECT_EQ(r.error().first(), key.size() + 192 + 6 * 200'000);
  EXPECT_EQ(r.error().second(), uint64_t{1} << 20);
  EXPECT_EQ(s.store->count(StoreOp::Get), 1u);  // the magic probe alone
  EXPECT_EQ(cache->counters().get(CacheCounters::oversize(CacheKind::VectorIndex)), 1u);
  // Deleted by the time of the existence test: absent.
  s.store->fail_if(
      StoreOp::Head, [](const ObjectPath&, uint64_t n) { return n == 4; },
      store_error(ObjectStoreErrorKind::NotFound));
  // The object is still too large for the cache, so a null result shows that absence takes
  // precedence over the capacity error.
  auto gone = open_vector_index_object(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
}

// A v5 footer of nothing but empty centroid nodes decodes to several times
// its length; the open reserves that bound before it reads the footer.
TEST(VectorIndexObjectOpen, hostile_v5_footer_is_refused_before_it_is_decoded) {
  const std::string good = v5_object();
  uint64_t footer_len;
  // The footer length is the eight bytes that start 12 before the end, leaving four after it.
  // memcpy is used because that position need not be aligned.
  std::memcpy(&footer_len, good.data() + good.size() - 12, 8);
  const uint64_t bound = vector_v5_footer_decode_bound(footer_len);
  // The bound allows two nodes for every 21 footer bytes on top of the footer itself: a 210-byte
  // footer gives 210 plus 20 times the node size.
  EXPECT_GE(bound, footer_len + 2 * (footer_len / 21) * sizeof(V5CentroidNode));
  AccessSpace s;
  add_vector(s, good, 2);
  auto snap = s.snapshot();
  // An empty pool refuses any reservation. The object is well formed, so the workspace error comes
  // from reserving and not from decoding.
  SearchWorkspacePool none(0);
  auto refused = open_vector_index_object(*snap, snap->manifest().ssts[0], none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
