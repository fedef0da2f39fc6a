/*
 * Runs the compaction of one edge type's SSTs end to end against an in-memory object store and
 * checks what it returns and what it leaves stored. A test writes level-0 SSTs through the flush's
 * build, hands their descriptors to compact_edge_type, then compares the returned descriptor with
 * the objects in the store. The wrapper around that store counts operations and injects failures,
 * while reads and listings through inner() go round it. Since flushes use the same wrapper, counts
 * are reset and faults armed only after the inputs exist.
 */
#include "storage/compaction/edges/edge_type_compaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "storage/flush/edge_build.h"
#include "storage/flush/uploads.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/sst/edges/reader.h"
#include "support/edge_sst_fixture.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::edge;
using testing::FaultInjectingStore;
using testing::id16;
using testing::StoreOp;
namespace ct = fetch_msg;

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a suffix longer than s the unsigned subtraction would wrap
  // and substr would throw out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A namespace on an in-memory store behind a fault-injecting, counting
// wrapper, and level-0 edge SSTs written there by the flush's own build.
struct Fixture {
  // Declared before ns because members are initialised in declaration order and the initialiser of
  // ns uses store.
  std::shared_ptr<FaultInjectingStore> store =
      std::make_shared<FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
  NamespaceHandle ns{NamespaceLocation{"tenants", "cedges"}, store};

  // Builds the rows into an SST, lets edge_sst_built assign its descriptor, then uploads the body
  // and any side artefacts. The descriptor returned is what a compaction takes as input, and the
  // objects behind it are already stored.
  SstDescriptor flush_sst(std::vector<EdgeSstRecord> rows, bool inverse) {
    auto build = build_edge_sst("KNOWS", nullptr, std::move(rows), inverse);
    EXPECT_TRUE(build.has_value()) << build.error().to_string();
    auto built = edge_sst_built(ns.location, "KNOWS", std::move(*build));
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_TRUE(upload_sst_artifact(*store, std::move(built->body)).has_value());
    for (auto& a : built->artefacts) EXPECT_TRUE(upload_sst_artifact(*store, std::move(a)));
    return built->descriptor;
  }

  // The caller states through drop whether tombstones may go; it is not derived from level, so a
  // test can ask for either at any output level. The inputs keep the order given, which the
  // removed_ids checks rely on.
  EdgeRewriteRequest request(std::vector<SstDescriptor> inputs, bool inverse, bool drop,
                             uint32_t level = 1) {
    EdgeRewriteRequest r;
    r.ns = ns;
    r.edge_type = "KNOWS";
    r.inverse = inverse;
    r.inputs = std::move(inputs);
    r.output_level = level;
    r.drop_tombstones = drop;
    return r;
  }

  // Reads through inner(), so a check neither adds to the operation counts nor meets an injected
  // fault. Any failed get, not just a missing object, becomes nullopt.
  std::optional<std::vector<uint8_t>> object(std::string_view relative) {
    auto got = store->inner()->get(object_path_join_unchecked(ns.location, relative));
    if (!got) return std::nullopt;
    return std::vector<uint8_t>(got->bytes.data(), got->bytes.data() + got->bytes.size());
  }
};

// Keys run from 0 to keys - 1 and partners from 1000 to 1000 + degree - 1, grouped by key. Two
// calls therefore overlap on the keys and partners they share, which lets a test work out the
// merged size by arithmetic.
std::vector<EdgeSstRecord> many_edges(uint64_t keys, uint64_t degree, uint64_t lsn) {
  std::vector<EdgeSstRecord> out;
  for (uint64_t k = 0; k < keys; ++k) {
    for (uint64_t p = 0; p < degree; ++p) out.push_back(edge(id16(k), id16(1000 + p), lsn));
  }
  return out;
}

// An inverse compaction of KNOWS to level 1: one object named after a fresh
// id, described as the flush describes its SSTs, holding the merged edges.
TEST(EdgeTypeCompaction, inverse_output_is_named_uploaded_and_described) {
  Fixture f;
  auto a = f.flush_sst({edge(id16(1), id16(2), 4), edge(id16(1), id16(3), 4)}, true);
  auto b = f.flush_sst({edge(id16(1), id16(3), 9, true), edge(id16(5), id16(6), 7)}, true);
  auto result = compact_edge_type(f.request({a, b}, true, false));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->output.has_value());
  const SstDescriptor& d = *result->output;
  // The ids are expected in the order of the request's inputs, as the vectors are compared element
  // by element.
  EXPECT_EQ(result->removed_ids, (std::vector<Uuid>{a.id, b.id}));
  EXPECT_NE(d.id, a.id);
  EXPECT_NE(d.id, b.id);
  EXPECT_EQ(d.kind, SstKind::EdgesInv);
  EXPECT_EQ(d.scope, "KNOWS");
  EXPECT_EQ(d.level, 1u);
  EXPECT_EQ(d.path, "sst/level1/" + d.id.to_string() + "-edges-inv-KNOWS.csr");
  // Four rows go in, but edge 1 to 3 occurs twice and its LSN 9 tombstone replaces the LSN 4
  // write. The tombstone still counts as a row because the request keeps tombstones.
  EXPECT_EQ(d.row_count, 3u);
  EXPECT_EQ(d.min_key, NodeId(NodeId::Bytes(id16(1))));
  // Bounds cover keys, not partners: partner 6 is the largest id in the data, yet the maximum
  // stays 5.
  EXPECT_EQ(d.max_key, NodeId(NodeId::Bytes(id16(5))));
  EXPECT_EQ(d.min_lsn, 4u);
  EXPECT_EQ(d.max_lsn, 9u);
  const auto& stats = std::get<EdgesSstStats>(d.kind_specific);
  EXPECT_EQ(stats.key_count, 2u);
  EXPECT_EQ(stats.tombstone_count, 1u);
  EXPECT_FALSE(result->bloom_written);  // a small object carries no bloom
  EXPECT_FALSE(d.bloom.has_value());

  auto bytes = f.object(d.path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), d.size_bytes);
  // Decoding the stored bytes checks the contents apart from what the descriptor claims about
  // them.
  auto sst = EdgeSst::decode(testing::to_shared(*bytes));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  auto edges = sst->all_edges();
  ASSERT_TRUE(edges.has_value());
  const std::vector<EdgeRecord> want = {
      {id16(1), id16(2), 4, false}, {id16(1), id16(3), 9, true}, {id16(5), id16(6), 7, false}};
  EXPECT_EQ(*edges, want);
}

// A large forward output gets its edge-point side-car (".ep.csr" beside
// ".epidx") and its bloom side-car at the output level.
TEST(EdgeTypeCompaction, forward_output_carries_edge_points_and_bloom) {
  Fixture f;
  auto a = f.flush_sst(many_edges(2000, 10, 3), false);
  // The inputs hold 20000 and 18000 rows. They share keys 0 to 1499 with partners 1000 to 1009, so
  // 15000 pairs collapse and 23000 rows remain.
  auto b = f.flush_sst(many_edges(1500, 12, 5), false);
  auto result = compact_edge_type(f.request({a, b}, false, true, 2));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->output.has_value());
  const SstDescriptor& d = *result->output;
  const std::string stem = "sst/level2/" + d.id.to_string() + "-edges-fwd-KNOWS";
  EXPECT_EQ(d.path, stem + ".ep.csr");
  EXPECT_TRUE(f.object(stem + ".epidx").has_value());
  // Asserted rather than expected, since the lines below dereference the bloom descriptor.
  ASSERT_TRUE(result->bloom_written);
  ASSERT_TRUE(d.bloom.has_value());
  EXPECT_EQ(d.bloom->path, stem + ".bloom");
  auto bloom = f.object(d.bloom->path);
  ASSERT_TRUE(bloom.has_value());
  EXPECT_EQ(bloom->size(), d.bloom->size_bytes);
  EXPECT_EQ(d.row_count, 2000u * 10 + 1500u * 2);  // keys 0..1499 gain two partners
  auto sst = EdgeSst::decode(testing::to_shared(*f.object(d.path)));
  ASSERT_TRUE(sst.has_value());
  EXPECT_EQ(sst->edge_count(), d.row_count);
}

// Every edge dies at the bottom: nothing is uploaded and the inputs are
// still listed, so the install removes them without a replacement.
TEST(EdgeTypeCompaction, all_tombstones_at_the_bottom_write_nothing) {
  Fixture f;
  auto a = f.flush_sst({edge(id16(1), id16(2), 4), edge(id16(3), id16(4), 4)}, false);
  auto b = f.flush_sst({edge(id16(1), id16(2), 8, true), edge(id16(3), id16(4), 8, true)}, false);
  // The flushes above uploaded through this same counting store, so without a reset the zero
  // checks below would see their puts.
  f.store->reset_counts();
  auto result = compact_edge_type(f.request({a, b}, false, true));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->output.has_value());
  EXPECT_FALSE(result->bloom_written);
  EXPECT_EQ(result->removed_ids, (std::vector<Uuid>{a.id, b.id}));
  EXPECT_EQ(f.store->count(StoreOp::Put), 0u);
  // An upload can start as a single put or as a multipart one, so both counts must be zero to show
  // that nothing was written.
  EXPECT_EQ(f.store->count(StoreOp::CreateMultipart), 0u);
  // Above the bottom the tombstones are kept.
  result = compact_edge_type(f.request({a, b}, false, false));
  // The second run can use the same descriptors because the first left the input objects in the
  // store; compaction only lists them for removal. The LSN 8 tombstones beat the LSN 4 writes,
  // leaving two rows.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->output.has_value());
  EXPECT_EQ(std::get<EdgesSstStats>(result->output->kind_specific).tombstone_count, 2u);
}

// A fetch that fails ends the call before anything is merged or uploaded.
TEST(EdgeTypeCompaction, failed_input_fetch_uploads_nothing) {
  // The change is applied to the second input's descriptor, and text later receives that changed
  // descriptor, not the original.
  struct Case {
    const char* name;
    std::function<void(Fixture&, SstDescriptor&)> change;
    StorageErrorKind kind;
    std::function<std::string(const SstDescriptor&)> text;  // substring of the error
  };
  const std::vector<Case> cases = {
      {"size disagrees", [](Fixture&, SstDescriptor& d) { d.size_bytes -= 1; },
       StorageErrorKind::Corrupted,
       [](const SstDescriptor& d) {
         // The descriptor was already lowered by one, so adding one gives back the real body size,
         // which the message names before the size the descriptor claims.
         return fill(ct::kSizeMismatch, {dec(d.size_bytes + 1), dec(d.size_bytes)});
       }},
      {"empty body",
       [](Fixture& f, SstDescriptor& d) {
         d.path = "sst/level0/empty.csr";
         // Set to match the empty object, so that the empty-body check is what fails and not the
         // size comparison.
         d.size_bytes = 0;
         ASSERT_TRUE(f.store->inner()->put(object_path_join_unchecked(f.ns.location, d.path),
                                           SharedBytes()));
       },
       StorageErrorKind::Corrupted,
       [](const SstDescriptor&) { return std::string(ct::kEmptyBody); }},
      {"path leaves the namespace",
       [](Fixture&, SstDescriptor& d) { d.path = "../other/sst/level0/x.csr"; },
       StorageErrorKind::Invariant, [](const SstDescriptor&) { return std::string(".."); }},
      {"object missing", [](Fixture&, SstDescriptor& d) { d.path = "sst/level0/gone.csr"; },
       StorageErrorKind::ObjectStore, [](const SstDescriptor&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto good = f.flush_sst({edge(id16(1), id16(2), 4)}, false);
    auto bad = f.flush_sst({edge(id16(3), id16(2), 4)}, false);
    c.change(f, bad);
    f.store->reset_counts();
    // The intact input comes first, so one fetch that could succeed does not lead to a partial
    // merge or upload.
    auto result = compact_edge_type(f.request({good, bad}, false, false));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(c.text(bad)), std::string::npos)
        << c.name << ": " << result.error().to_string();
    EXPECT_EQ(f.store->count(StoreOp::Put), 0u) << c.name;
  }
}

// An upload that fails ends the call with the store's error and returns no
// descriptor, so nothing it wrote is ever referenced; uploads after the
// failed one are not attempted.
TEST(EdgeTypeCompaction, failed_upload_fails_the_call_and_stops_later_uploads) {
  struct Case {
    const char* name;
    std::string_view failing_suffix;
    std::vector<std::string_view> written;      // suffixes present afterwards
    std::vector<std::string_view> not_written;  // suffixes absent afterwards
  };
  // Read downwards, the rows trace the upload order: SST body, edge points, bloom. Each row
  // expects the objects before the failing one to exist and the rest to be absent.
  const std::vector<Case> cases = {
      {"SST", ".ep.csr", {}, {".ep.csr", ".epidx", ".bloom"}},
      {"edge points", ".epidx", {".ep.csr"}, {".epidx", ".bloom"}},
      {"bloom", ".bloom", {".ep.csr", ".epidx"}, {".bloom"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The size matters: the output must be large enough to carry a bloom, or the third case would
    // have no upload to fail. The second input only overwrites pairs already here, so the merge
    // has 20000 rows.
    auto a = f.flush_sst(many_edges(2000, 10, 3), false);
    auto b = f.flush_sst(many_edges(100, 3, 5), false);
    auto pick = [&](const ObjectPath& p, uint64_t) { return ends_with(p.str(), c.failing_suffix); };
    // Armed after both flushes so that the inputs' own uploads cannot trip it, and for both
    // operations because either may begin an upload.
    for (StoreOp op : {StoreOp::Put, StoreOp::CreateMultipart}) f.store->fail_if(op, pick);
    // An empty level1 beforehand proves that whatever is listed there afterwards came from this
    // call.
    auto before = f.store->inner()->list(namespace_path(f.ns.location, "sst", "level1"));
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(before->empty());
    auto result = compact_edge_type(f.request({a, b}, false, false));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), StorageErrorKind::ObjectStore) << c.name;
    auto after = f.store->inner()->list(namespace_path(f.ns.location, "sst", "level1"));
    ASSERT_TRUE(after.has_value());
    for (auto suffix : c.written) {
      // A failed call returns no descriptor and so no output id, which is why objects are looked
      // up by suffix.
      bool found = false;
      for (const auto& m : *after) found = found || ends_with(m.location.str(), suffix);
      EXPECT_TRUE(found) << c.name << " " << suffix;
    }
    for (auto suffix : c.not_written) {
      for (const auto& m : *after) {
        EXPECT_FALSE(ends_with(m.location.str(), suffix)) << c.name << " " << m.location.str();
      }
    }
  }
}

// A descriptor of another kind or scope than the group's is refused before
// anything is fetched.
TEST(EdgeTypeCompaction, inputs_of_another_group_are_refused) {
  Fixture f;
  auto fwd = f.flush_sst({edge(id16(1), id16(2), 4)}, false);
  auto inv = f.flush_sst({edge(id16(2), id16(1), 4)}, true);
  // A copy with only the scope altered: its path still leads to a stored object, so nothing but
  // the scope can cause the refusal.
  auto other = fwd;
  other.scope = "LIKES";
  for (const auto& bad : {inv, other}) {
    f.store->reset_counts();
    auto result = compact_edge_type(f.request({fwd, bad}, false, false));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StorageErrorKind::Invariant);
    EXPECT_NE(result.error().to_string().find("was handed SST " + bad.id.to_string()),
              std::string::npos)
        << result.error().to_string();
    // The valid descriptor comes first, so zero gets shows that the whole list is checked before
    // the first fetch.
    EXPECT_EQ(f.store->count(StoreOp::Get), 0u);
  }
}

TEST(EdgeTypeCompaction, make_edge_rewrite_runs_the_compaction) {
  Fixture f;
  auto a = f.flush_sst({edge(id16(1), id16(2), 4)}, false);
  auto b = f.flush_sst({edge(id16(1), id16(2), 6)}, false);
  int fetches = 0;
  // The callback counts and then delegates to fetch_compaction_input, so the rewrite works on real
  // bytes while the count shows it fetched through the function it was given, once per input.
  EdgeRewrite rewrite = make_edge_rewrite([&](const NamespaceHandle& ns, const SstDescriptor& d) {
    ++fetches;
    return fetch_compaction_input(ns, d);
  });
  auto result = rewrite(f.request({a, b}, false, false));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(fetches, 2);
  ASSERT_TRUE(result->output.has_value());
  EXPECT_EQ(result->output->max_lsn, 6u);
  // Both inputs hold the same edge, at LSN 4 and LSN 6; the newer one survives as the single row.
  EXPECT_EQ(result->output->row_count, 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
