/*
 * Runs a vector query end to end, from a manifest and an object store through a Snapshot to
 * search_vector_v6_segments. SnapshotIndex builds one delta of three rows and a matching barrier,
 * stores both objects and patches their descriptors into the manifest. The test first searches the
 * intact index, then damages a fresh one for each case and checks which outcome kind comes back.
 * Missing objects are expected as an outcome and not as an error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "search_lsm_fixture.h"
#include "storage/read/snapshot.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/read/vector_query.h"
#include "storage/sst/vector/v6/builder.h"
#include "support/node_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Kind = SearchLsmVectorOutcome::Kind;
using tavrin::testing::scratch_bytes;
using tavrin::testing::SnapshotNamespace;

// The whole query through a snapshot: the fixture manifest whose "emb"
// state holds one real delta, its barrier and both objects in the store.
struct SnapshotIndex {
  SnapshotIndex() {
    using namespace tavrin::search_lsm_test;
    space.manifest = valid_manifest();
    Manifest& m = space.manifest;
    // The position is fixed by the fixture manifest: entry 1 is the state named "emb".
    SearchLsmState& emb = m.search_lsm[1];
    // The fixture's own barrier descriptor goes away here, because a barrier made from the rebuilt
    // segment is added at the end.
    std::erase_if(m.ssts,
                  [&](const SstDescriptor& d) { return d.id == emb.compat_barrier_sst_id; });
    const VectorIndexDescriptor index = emb_descriptor();
    struct Row {
      NodeId node_id;
      uint64_t lsn;
      VectorV6Payload payload;
    };
    std::vector<Row> rows;
    // One LSN for each row, ascending together with the node keys.
    const uint64_t lsns[] = {2, 5, 7};
    for (uint64_t i = 0; i < 3; ++i)
      rows.push_back({key(1000 + i), lsns[i], VectorV6Payload{{float(i), 1, 0}, {}}});
    // The build uses the id of the delta already listed in the manifest, so the loop below can
    // find its descriptor and path.
    VectorV6BuildContext context{{{0, 3}}, {}, uid(kEmbDelta)};
    auto b = VectorV6ExternalBuilder::create(emb, index, context, VectorV6BuildBudget{}, false, 0);
    EXPECT_TRUE(b.has_value());
    // Rows are pushed in ascending key order, 1000 to 1002.
    for (const Row& r : rows) EXPECT_TRUE(b->push(nullptr, &r.payload, r.node_id, r.lsn));
    auto done = std::move(*b).finish();
    EXPECT_TRUE(done.has_value() && done->has_value());
    auto bytes = scratch_bytes((*done)->file);
    EXPECT_TRUE(bytes.has_value());
    const std::string object(bytes->begin(), bytes->end());
    // Must happen before the barrier is prepared, since the barrier is derived from emb as it
    // stands at that moment.
    emb.segments[0] = (*done)->segment;
    for (SstDescriptor& d : m.ssts)
      if (d.id == uid(kEmbDelta)) {
        // The descriptor has to state the size of the object really stored, not the size the
        // fixture manifest came with.
        d.size_bytes = object.size();
        put(d.path, object);
      }
    auto barrier = prepare_search_lsm_barrier(emb, 0);
    EXPECT_TRUE(barrier.has_value());
    put(barrier->path, barrier->bytes);
    // The barrier stays the last descriptor, and the "barrier object missing" case finds it
    // through ssts.back().
    m.ssts.push_back(barrier->descriptor);
  }
  void put(const std::string& path, const std::string& bytes) {
    EXPECT_TRUE(space.ns.store
                    ->put(object_path_join_unchecked(space.ns.location, path),
                          SharedBytes::copy_of(std::string_view(bytes)))
                    .has_value());
  }
  StorageResult<SearchLsmVectorOutcome> search(std::string_view name = "emb") {
    // The snapshot is created for each search, after a case has changed the manifest or the store,
    // so it is opened on the damaged state. The query asks for 2 hits.
    auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
    const std::vector<float> q = {1, 0, 0};
    return search_vector_v6_segments(*snap, name, q, {}, 2, 16, pool);
  }
  SnapshotNamespace space;
  SearchWorkspacePool pool{64ull << 20};
};

TEST(VectorQuery, whole_query_through_a_snapshot) {
  {
    SnapshotIndex s;
    auto got = s.search();
    ASSERT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    ASSERT_EQ(int(got->kind), int(Kind::Hits));
    ASSERT_EQ(got->result.hits.size(), 2u);
    // Row i holds (i, 1, 0), so its dot product with (1, 0, 0) is i and its cosine is i / sqrt(i *
    // i + 1). Node 1002 with i = 2 wins under either measure.
    EXPECT_EQ(got->result.hits[0].node_id, search_lsm_test::key(1002));
    // Counts every live row of the index, not the two hits returned.
    EXPECT_EQ(got->result.live_count, 3u);
  }
  struct Case {
    const char* name;
    std::function<void(SnapshotIndex&)> arrange;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no such index", [](SnapshotIndex&) {}, Kind::NotAuthoritative},
      {"barrier object missing",
       [](SnapshotIndex& s) {
         // Only the object is removed; the manifest still lists it, so the mismatch appears when
         // the query tries to use it.
         ASSERT_TRUE(s.space.ns.store->remove(
             object_path_join_unchecked(s.space.ns.location, s.space.manifest.ssts.back().path)));
       },
       Kind::NotAuthoritative},
      {"delta object missing",
       [](SnapshotIndex& s) {
         for (const SstDescriptor& d : s.space.manifest.ssts)
           if (d.id == search_lsm_test::uid(search_lsm_test::kEmbDelta))
             ASSERT_TRUE(
                 s.space.ns.store->remove(object_path_join_unchecked(s.space.ns.location, d.path)));
       },
       Kind::NotAuthoritative},
      {"legacy index object without state",
       [](SnapshotIndex& s) {
         // With the state gone but the delta's VectorGraph descriptor kept, the answer is
         // NotSearchLsm. That differs from the first case, where a name with nothing behind it
         // gives NotAuthoritative.
         std::erase_if(s.space.manifest.search_lsm,
                       [](const SearchLsmState& st) { return st.index_name == "emb"; });
         std::erase_if(s.space.manifest.ssts, [](const SstDescriptor& d) {
           return d.kind == SstKind::VectorGraph &&
                  d.id != search_lsm_test::uid(search_lsm_test::kEmbDelta);
         });
       },
       Kind::NotSearchLsm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index for each case, because arrange damages the manifest or the store.
    SnapshotIndex s;
    c.arrange(s);
    auto got = s.search(std::string_view(c.name) == "no such index" ? "none" : "emb");
    ASSERT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    EXPECT_EQ(int(got->kind), int(c.kind));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
