// Edge points over a flushed SST with its edge-point side file: a usable
// side file answers alone; every kind of damage makes the read fall back to
// the SST with unchanged answers; errors outside that class fail the read.
#include "storage/read/edge_point_lookup.h"

#include <gtest/gtest.h>

#include "core/crc32.h"
#include "storage/cancel.h"
#include "storage/sst/edges/edge_points.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/paged_index_builder.h"
#include "storage/sst/paged_index_reader.h"
#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

std::string key_of(uint64_t a, uint64_t b) {
  auto k = edge_point_key(node(a).bytes().data(), node(b).bytes().data());
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// One flushed SST of KNOWS: 1 -> 2..6 (3 tombstoned), props {"since": k}.
struct Flushed : Graph {
  std::string sst_path, sidecar_key;
  std::map<std::string, SharedBytes> values;  // the side file's records by key

  Flushed() : Graph(7) {
    for (uint64_t k = 2; k <= 6; ++k) {
      ValueMap p{{"since", Value::i64(static_cast<int64_t>(k))}, {"w", Value::f64(0.5)}};
      EXPECT_TRUE(session->upsert_edge("KNOWS", node(1), node(k), p, 1).has_value());
    }
    commit();
    EXPECT_TRUE(session->tombstone_edge("KNOWS", node(1), node(3)).has_value());
    commit();
    flush();
    for (const auto& d : session->manifest().manifest().ssts)
      if (d.kind == SstKind::EdgesFwd) sst_path = d.path;
    EXPECT_TRUE(sst_path.ends_with(".ep.csr"));
    sidecar_key = "root/ns/" + *edge_point_sidecar_name(sst_path);
    auto bytes = memory->get(ObjectPath::from_text(sidecar_key));
    EXPECT_TRUE(bytes.has_value());
    std::vector<std::string> keys;
    for (uint64_t k = 2; k <= 6; ++k) keys.push_back(key_of(1, k));
    MemoryRangeSource source(bytes->bytes);
    auto found = PagedIndexReader::lookup(source, keys, 0, PagedIndexKind::EdgePoint, {});
    EXPECT_TRUE(found.has_value());
    values = found->values;
  }

  // Replaces the side file by one holding `records` (in key order).
  void rewrite_sidecar(const std::map<std::string, std::vector<uint8_t>>& records) {
    PagedIndexBuilder builder(PagedIndexKind::EdgePoint);
    for (const auto& [k, v] : records) {
      ASSERT_TRUE(builder
                      .push_external(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
                                     ByteView(v.data(), v.size()))
                      .has_value());
    }
    auto parts = std::move(builder).finish_parts();
    ASSERT_TRUE(parts.has_value());
    std::vector<uint8_t> object = parts->index;
    object.insert(object.end(), parts->values.begin(), parts->values.end());
    ASSERT_TRUE(
        memory->put(ObjectPath::from_text(sidecar_key), SharedBytes::from_vector(std::move(object)))
            .has_value());
  }
  std::map<std::string, std::vector<uint8_t>> records() const {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& [k, v] : values) out[k] = v.to_vector();
    return out;
  }

  // The answers for 1 -> 2, 3, 4, 9 as "lsn props" texts.
  std::vector<std::string> answers(bool with_props) {
    std::vector<EdgePointPair> pairs;
    for (uint64_t k : {2, 3, 4, 9}) pairs.push_back({node(1), node(k)});
    auto got = batch_edge_point_lookup(*session->snapshot(), "KNOWS", pairs, with_props);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> out;
    for (const auto& r : *got)
      out.push_back(r ? std::to_string(r->lsn) + " " + props_text(r->properties) : "-");
    return out;
  }
};

std::vector<uint8_t> record(uint64_t lsn, uint8_t flags, std::string_view payload) {
  std::vector<uint8_t> out;
  encode_edge_point_record(lsn, flags != 0, payload, out);
  out[12] = flags;
  const uint32_t crc = [&] {
    std::vector<uint8_t> covered(out.begin() + 4, out.begin() + 17);
    covered.insert(covered.end(), out.begin() + 21, out.end());
    return crc32(ByteView(covered.data(), covered.size()));
  }();
  for (int i = 0; i < 4; ++i) out[17 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return out;
}

TEST(EdgePointSidecar, damaged_side_files_fall_back_to_the_sst_with_unchanged_answers) {
  Flushed f;
  const auto want_props = f.answers(true);
  const auto want_bare = f.answers(false);
  ASSERT_EQ(want_props[1], "-");  // tombstoned
  ASSERT_EQ(want_props[3], "-");  // never written
  ASSERT_NE(want_props[0], "-");
  const std::string target = key_of(1, 4);

  using Records = std::map<std::string, std::vector<uint8_t>>;
  struct Case {
    const char* name;
    std::function<void(Records&)> damage;
  };
  const Case cases[] = {
      {"short", [&](Records& r) { r[target].resize(20); }},
      {"bad magic", [&](Records& r) { r[target][0] = 'X'; }},
      {"bad flags", [&](Records& r) { r[target] = record(5, 2, "{}"); }},
      {"length mismatch", [&](Records& r) { r[target].push_back(' '); }},
      {"checksum", [&](Records& r) { r[target].back() ^= 1; }},
      {"tombstone with payload", [&](Records& r) { r[target] = record(5, 1, "{}"); }},
      {"payload not an object", [&](Records& r) { r[target] = record(5, 0, "{},"); }},
      {"entry count below the SST's rows", [&](Records& r) { r.erase(key_of(1, 6)); }},
  };
  bool sst_opened = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r = f.records();
    c.damage(r);
    f.rewrite_sidecar(r);
    f.store->reset_counts();
    EXPECT_EQ(f.answers(true), want_props);
    // The side file's HEAD, then the SST's: the SST answered. Once opened,
    // the SST's reader stays in the client's shared cache.
    EXPECT_EQ(f.store->count(StoreOp::Head), sst_opened ? 1u : 2u);
    sst_opened = true;
    // Without properties the payload is not parsed, but the record is still
    // checked.
    if (std::string_view(c.name) != "payload not an object") {
      EXPECT_EQ(f.answers(false), want_bare);
    }
  }

  // Control: a sound side file that disagrees with the SST is believed, so
  // the cases above were read from the rebuilt objects.
  Records r = f.records();
  r[target] = record(999, 0, "{\"lie\":1}");
  f.rewrite_sidecar(r);
  f.store->reset_counts();
  const auto lied = f.answers(true);
  EXPECT_EQ(lied[2], "999 {\"lie\":1}");
  EXPECT_EQ(lied[0], want_props[0]);
  EXPECT_EQ(f.store->count(StoreOp::Head), 1u);
}

// A complete side-file lookup adds to the shared caches' read figures; one
// that ends unusable adds nothing.
TEST(EdgePointSidecar, complete_lookups_are_counted_in_the_read_figures) {
  Flushed f;
  const auto shared =
      f.session->snapshot()->shared_caches();  // a copy: the snapshot is a temporary
  ASSERT_NE(shared, nullptr);
  const NodeReadStats& s = shared->node_read_stats();
  using C = NodeReadStats::Counter;
  const C counters[] = {NodeReadStats::kEdgePointLookups, NodeReadStats::kEdgePointPages,
                        NodeReadStats::kEdgePointValues, NodeReadStats::kEdgePointBytes};
  auto take = [&] {
    std::vector<uint64_t> out;
    for (C c : counters) out.push_back(s.get(c));
    return out;
  };
  const auto before = take();
  (void)f.answers(false);
  const auto after = take();
  EXPECT_EQ(after[0], before[0] + 1);
  for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i], before[i]) << i;
  // A side file whose entry count is not the SST's is not counted.
  auto r = f.records();
  r.erase(key_of(1, 6));
  f.rewrite_sidecar(r);
  (void)f.answers(false);
  EXPECT_EQ(take(), after);
}

TEST(EdgePointSidecar, missing_side_file_falls_back_and_a_store_timeout_fails) {
  Flushed f;
  const auto want = f.answers(true);
  f.store->fail_if(
      StoreOp::Head, [&](const ObjectPath& p, uint64_t) { return p.str() == f.sidecar_key; },
      ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"});
  EXPECT_EQ(f.answers(true), want);

  f.store->clear_faults();
  f.store->fail_if(
      StoreOp::Head, [&](const ObjectPath& p, uint64_t) { return p.str() == f.sidecar_key; },
      ObjectStoreError{ObjectStoreErrorKind::Timeout, "timed out"});
  const EdgePointPair pair{node(1), node(2)};
  auto got = batch_edge_point_lookup(*f.session->snapshot(), "KNOWS", {&pair, 1}, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectStore);
  // A passed deadline met reading the side file fails the read, and the
  // executor's form maps the storage Timeout to the query's.
  f.store->clear_faults();
  QueryContextScope scope(
      QueryContext{nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)});
  auto timed = edge_point_lookup(*f.session->snapshot(), "KNOWS", node(1), node(2), true);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind(), QueryErrorKind::Timeout);
}

TEST(EdgePointSingle, without_properties_the_row_has_lsn_zero) {
  Flushed f;
  auto bare = edge_point_lookup(*f.session->snapshot(), "KNOWS", node(1), node(2), false);
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->lsn, 0u);
  EXPECT_TRUE((*bare)->properties.empty());
  auto full = edge_point_lookup(*f.session->snapshot(), "KNOWS", node(1), node(2), true);
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_NE((*full)->lsn, 0u);
  EXPECT_EQ(props_text((*full)->properties), "{\"since\":2,\"w\":0.5}");
  auto gone = edge_point_exists(*f.session->snapshot(), "KNOWS", node(1), node(3));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
  // Type names are exact.
  auto other = edge_point_exists(*f.session->snapshot(), "knows", node(1), node(2));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
