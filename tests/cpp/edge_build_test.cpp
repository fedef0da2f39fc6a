// The edge half of a flush, object by object: a fixed memtable of edges
// gives edge SSTs, bloom side-cars and edge-point side files whose bytes are
// pinned by digest. The SST id is the only thing that differs between two
// builds; it is checked to be the only one (the object rebuilt around its
// own id is byte-identical) and then replaced by the nil id before
// hashing. Any change to how the flush prepares rows or how the writer
// encodes them shows up here.
#include "storage/flush/edge_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/flush/uploads.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/edges/edge_points.h"
#include "storage/sst/edges/property_pages.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId node(uint64_t hi, uint64_t lo) { return NodeId::from_halves(hi, lo); }

SharedBytes record_bytes(ValueMap props, uint64_t schema_version = 3) {
  EdgeWriteRecord r;
  r.properties = std::move(props);
  r.schema_version = schema_version;
  return SharedBytes::from_string(r.to_json());
}

PropertyDef declared(std::string name, DataTypeKind kind) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  return p;
}

// Property values of every kind, with the texts that need escaping.
Value odd_value(uint64_t i) {
  switch (i % 14) {
    case 0:
      return Value::str("quote\" back\\ tab\t ctl\x01 \xc3\xa9 \xe2\x82\xac");
    case 1:
      return Value::bytes({0, 1, 0xfe, 0xff});
    case 2:
      return Value::date(-719162 + static_cast<int32_t>(i));
    case 3:
      return Value::date_time(-1 - static_cast<int64_t>(i) * 1'000'003);
    case 4:
      return Value::list({Value::i64(1), Value::str("x"), Value::null(), Value::f64(0.5)});
    case 5:
      return Value::map({{"b", Value::i64(2)}, {"a", Value::list({})}, {"", Value::str("")}});
    case 6:
      return Value::null();
    case 7:
      return Value::f64(2.0);
    case 8:
      return Value::f64(1e300 * static_cast<double>(i));
    case 9:
      return Value::f64(-0.1 * static_cast<double>(i));
    case 10:
      return Value::i64(INT64_MIN + static_cast<int64_t>(i));
    case 11:
      return Value::vec({0.1f, -2.5f, 3e-8f});
    case 12:
      return Value::vec_i8(VecI8{{-127, 0, 127}, 0.25f});
    default:
      return Value::boolean(i % 2 == 0);
  }
}

// A fixed memtable: FOLLOWS has a schema definition with two declared
// properties, more than 65536 sources (fence index), a hub of degree 1500
// (dense block, high-degree flag), a key of degree exactly 1024, tombstones
// and undeclared extras; LIKES has no definition and values of every kind;
// "a/b..c" has a name that must be encoded in object names.
struct FixedFlush {
  FlushEdgeRows rows;
  Schema schema;
};

FixedFlush fixed_flush() {
  FixedFlush f;
  f.schema.edge_types["FOLLOWS"] =
      EdgeTypeDef{"FOLLOWS",
                  "Person",
                  "Person",
                  {declared("since", DataTypeKind::Int64), declared("w", DataTypeKind::Float64)}};
  std::mt19937_64 rng(20261214);
  uint64_t lsn = 1000;
  std::map<std::pair<NodeId, NodeId>, FlushEdgeRow> follows;
  auto add = [&](std::map<std::pair<NodeId, NodeId>, FlushEdgeRow>& m, NodeId s, NodeId d,
                 std::optional<SharedBytes> payload) {
    m[{s, d}] = FlushEdgeRow{std::move(payload), s, d, lsn++};
  };
  for (uint64_t i = 0; i < 70'000; ++i) {
    const NodeId src = node(rng() % 3, i * 7919);
    const NodeId dst = node(rng() % 3, rng() % 5000);
    const uint64_t r = rng();
    if (r % 29 == 0) {
      add(follows, src, dst, std::nullopt);
      continue;
    }
    ValueMap p;
    if (r % 3 != 0) p.emplace("since", Value::i64(static_cast<int64_t>(r % 100'000)));
    if (r % 5 != 0) p.emplace("w", Value::f64(static_cast<double>(r % 1000) / 7.0));
    if (r % 11 == 0) p.emplace("extra", Value::str("x" + std::to_string(r % 97)));
    if (r % 13 == 0) p.emplace("since", Value::str("not an int"));
    add(follows, src, dst, record_bytes(std::move(p)));
  }
  for (uint64_t j = 0; j < 1500; ++j) {
    add(follows, node(9, 1), node(rng() % 3, j * 31),
        record_bytes({{"since", Value::i64(static_cast<int64_t>(j))}}));
  }
  for (uint64_t j = 0; j < 1024; ++j) {
    add(follows, node(9, 2), node(0, j), j % 2 ? std::nullopt : std::optional(record_bytes({})));
  }
  std::map<std::pair<NodeId, NodeId>, FlushEdgeRow> likes;
  for (uint64_t i = 0; i < 3000; ++i) {
    const NodeId src = node(1, rng() % 400);
    const NodeId dst = node(2, rng() % 400);
    ValueMap p;
    p.emplace("v", odd_value(i));
    if (i % 3 == 0) p.emplace("k\"ey", odd_value(i + 5));
    add(likes, src, dst, i % 17 == 0 ? std::nullopt : std::optional(record_bytes(std::move(p))));
  }
  std::map<std::pair<NodeId, NodeId>, FlushEdgeRow> odd_name;
  add(odd_name, node(0, 1), node(0, 2), record_bytes({{"a", Value::i64(1)}}));
  for (auto [name, m] : {std::pair{"FOLLOWS", &follows}, std::pair{"LIKES", &likes},
                         std::pair{"a/b..c", &odd_name}}) {
    auto& out = f.rows[name].rows;
    for (auto& [k, row] : *m) out.push_back(std::move(row));
  }
  return f;
}

std::string digest(ByteView bytes) { return hex_u64(xxh3_64(bytes)); }

// A small record, or text that is no record at all.
SharedBytes payload_or_unreadable(bool unreadable) {
  return unreadable ? SharedBytes::from_string(std::make_shared<const std::string>("{oops"))
                    : record_bytes({{"a", Value::i64(1)}});
}

std::vector<uint8_t> fetch(InMemoryObjectStore& store, SstArtefact artefact) {
  const ObjectPath path = artefact.path;
  auto up = upload_sst_artifact(store, std::move(artefact));
  EXPECT_TRUE(up.has_value()) << up.error().to_string();
  auto got = store.get(path);
  EXPECT_TRUE(got.has_value());
  return std::vector<uint8_t>(got->bytes.span().begin(), got->bytes.span().end());
}

// One line per object: what the descriptor says and the digest of the bytes.
std::map<std::string, std::string> digests_of(std::vector<BuiltSst> built) {
  InMemoryObjectStore store;
  std::map<std::string, std::string> out;
  for (auto& b : built) {
    const SstDescriptor& d = b.descriptor;
    const std::string who = d.scope + (d.kind == SstKind::EdgesFwd ? " fwd" : " inv");
    const auto& s = std::get<EdgesSstStats>(d.kind_specific);
    std::string figures = std::to_string(d.size_bytes) + " " + std::to_string(d.row_count) + " " +
                          std::to_string(s.key_count) + " " + std::to_string(s.tombstone_count) +
                          " " + std::to_string(d.min_lsn) + "-" + std::to_string(d.max_lsn) + " " +
                          std::to_string(s.degree_histogram.max_degree) + " " +
                          std::to_string(s.degree_histogram.sum_degree) + " " +
                          d.min_key.to_string() + " " + d.max_key.to_string();
    out[who + " figures"] = figures;
    out[who + " body"] = digest(testing::with_nil_id(fetch(store, std::move(b.body)), d.id));
    if (b.bloom) out[who + " bloom"] = digest(b.bloom->bytes.span());
    for (auto& a : b.artefacts) out[who + " points"] = digest(fetch(store, std::move(a)));
    std::string path = d.path;
    const size_t at = path.find(d.id.to_string());
    if (at != std::string::npos) path.replace(at, 36, "{id}");
    out[who + " path"] = path;
  }
  return out;
}

std::map<std::string, std::string> flush_digests(const FixedFlush& f, uint64_t sort_budget) {
  std::vector<BuiltSst> built;
  auto r = build_l0_edge_ssts(NamespaceLocation{"t", "ns"}, f.rows, f.schema, built, MapEnv{},
                              sort_budget);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return digests_of(std::move(built));
}

// The digests of the fixed flush as the edge writer has always written it.
void check_pinned(const std::map<std::string, std::string>& got) {
  const std::map<std::string, std::string> pinned = {
      {"FOLLOWS fwd bloom", "120d70877a002206"},
      {"FOLLOWS fwd body", "29f248656c01498b"},
      {"FOLLOWS fwd figures",
       "4046058 72524 70002 2870 1000-73523 1500 72524 00000000-0000-0000-0000-000000001eef "
       "00000000-0000-0009-0000-000000000002"},
      {"FOLLOWS fwd path", "sst/level0/{id}-edges-fwd-FOLLOWS.ep.csr"},
      {"FOLLOWS fwd points", "61df61032976463c"},
      {"FOLLOWS inv bloom", "60b3889f5d7f7313"},
      {"FOLLOWS inv body", "e3dbee12a015affe"},
      {"FOLLOWS inv figures",
       "2350333 72524 16216 2870 1000-73523 14 72524 00000000-0000-0000-0000-000000000000 "
       "00000000-0000-0002-0000-00000000b585"},
      {"FOLLOWS inv path", "sst/level0/{id}-edges-inv-FOLLOWS.csr"},
      {"LIKES fwd body", "d23be4bf88dd6050"},
      {"LIKES fwd figures",
       "83893 2966 400 175 73524-76523 16 2966 00000000-0000-0001-0000-000000000000 "
       "00000000-0000-0001-0000-00000000018f"},
      {"LIKES fwd path", "sst/level0/{id}-edges-fwd-LIKES.ep.csr"},
      {"LIKES fwd points", "471d9fa8dc680699"},
      {"LIKES inv body", "c464cdced991ef9c"},
      {"LIKES inv figures",
       "84002 2966 398 175 73524-76523 15 2966 00000000-0000-0002-0000-000000000000 "
       "00000000-0000-0002-0000-00000000018f"},
      {"LIKES inv path", "sst/level0/{id}-edges-inv-LIKES.csr"},
      {"a/b..c fwd body", "7e633b6e71884463"},
      {"a/b..c fwd figures",
       "826 1 1 0 76524-76524 1 1 00000000-0000-0000-0000-000000000001 "
       "00000000-0000-0000-0000-000000000001"},
      {"a/b..c fwd path", "sst/level0/{id}-edges-fwd-a~2Fb~2E~2Ec.ep.csr"},
      {"a/b..c fwd points", "75b55762549c8f7a"},
      {"a/b..c inv body", "691873b2a5f66ecc"},
      {"a/b..c inv figures",
       "826 1 1 0 76524-76524 1 1 00000000-0000-0000-0000-000000000002 "
       "00000000-0000-0000-0000-000000000002"},
      {"a/b..c inv path", "sst/level0/{id}-edges-inv-a~2Fb~2E~2Ec.csr"}};
  EXPECT_EQ(got, pinned);
}

// Pinned bytes whether the rows come held by the caller or as memtable
// ranges, and whether the inverse sort stays in memory or spills runs.
TEST(EdgeBuildObjects, a_fixed_flush_writes_the_pinned_bytes) {
  const FixedFlush fixed = fixed_flush();
  Memtable table;
  for (const auto& [type, input] : fixed.rows) {
    for (const FlushEdgeRow& row : input.rows) {
      table.insert(MemKey::edge(type, row.src, row.dst), row.lsn,
                   row.payload ? WriteValue::upsert(*row.payload) : WriteValue::tombstone());
    }
  }
  FixedFlush from_table{memtable_edge_inputs(table), fixed.schema};
  for (const FixedFlush* f : std::array<const FixedFlush*, 2>{&fixed, &from_table}) {
    for (uint64_t budget : {kEdgeSortBudgetBytes, uint64_t{1} << 16}) {
      SCOPED_TRACE(std::string(f == &fixed ? "rows" : "memtable") + " " + std::to_string(budget));
      check_pinned(flush_digests(*f, budget));
    }
  }
}

// The flush hands the writer each live edge's payload as the property
// object it wrote, instead of letting it parse the cells and the overflow
// again: the two must agree for every value the records can hold.
TEST(EdgeBuildObjects, the_supplied_payload_is_what_the_writer_would_build) {
  for (uint64_t i = 0; i < 400; ++i) {
    ValueMap props;
    props.emplace("v", odd_value(i));
    props.emplace("w" + std::to_string(i % 5), odd_value(i * 7 + 3));
    props.emplace("nested", Value::list({odd_value(i + 1), Value::map({{"k", odd_value(i + 2)}})}));
    std::string written;
    properties_to_json(props, written);
    auto rebuilt = edge_point_payload(written, {}, {});
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
    EXPECT_EQ(*rebuilt, written) << i;
    // Split between one declared cell and the overflow, as the flush does.
    std::string cell;
    props.at("v").to_json(cell);
    ValueMap rest = props;
    rest.erase("v");
    std::string overflow;
    properties_to_json(rest, overflow);
    auto split = edge_point_payload(overflow, {"v"}, {cell});
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, written) << i;
  }
}

// Many more chunks than the build decodes and holds at once, so that every
// chunk's memory is filled again while the writer, the edge points and the
// sorter still read others: both SSTs and the edge points are what one
// writer fed every record in order writes. Most edges are deleted ones,
// which take next to no decoding but as much writing as any, so the
// consumers fall well behind the decoding.
TEST(EdgeBuildObjects, many_chunks_write_what_one_writer_fed_in_order_writes) {
  const size_t n = 4096 * (2 * (global_worker_pool().size() + 1) + 6) + 123;
  FlushEdgeRows rows;
  auto& in = rows["T"].rows;
  std::vector<EdgeSstRecord> fwd;
  for (size_t i = 0; i < n; ++i) {
    // Mostly one partner a source; every eighth source has three,
    // ascending by their high half.
    const NodeId src = node(0, i / 3 * 3 + (i / 3 % 8 == 0 ? 0 : i % 3));
    const NodeId dst = node(1 + i % 3, (i * 7919) % 100'003);
    std::optional<SharedBytes> payload;
    EdgeSstRecord r;
    r.key = src.bytes();
    r.partner = dst.bytes();
    r.lsn = i + 1;
    r.tombstone = i % 16 != 0;
    if (!r.tombstone) {
      ValueMap props{{"a", Value::i64(static_cast<int64_t>(i))},
                     {"s", Value::str(std::string(i % 40, 'x'))}};
      std::string text;
      properties_to_json(props, text);
      r.overflow_json = text;
      payload = record_bytes(std::move(props));
    }
    in.push_back(FlushEdgeRow{payload, src, dst, i + 1});
    fwd.push_back(std::move(r));
  }
  std::vector<EdgeSstRecord> inv = fwd;
  for (EdgeSstRecord& r : inv) std::swap(r.key, r.partner);
  std::sort(inv.begin(), inv.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });

  std::vector<BuiltSst> expected;
  for (auto [records, inverse] : {std::pair{&fwd, false}, std::pair{&inv, true}}) {
    auto one = build_edge_sst("T", nullptr, std::move(*records), inverse, MapEnv{});
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    auto built = edge_sst_built(NamespaceLocation{"t", "ns"}, "T", std::move(*one));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    expected.push_back(std::move(*built));
  }
  auto want = digests_of(std::move(expected));
  // The bloom filters are sized apart (by the keys pushed against a count
  // given ahead); everything else must agree.
  std::erase_if(want, [](const auto& kv) { return kv.first.ends_with("bloom"); });
  ASSERT_EQ(want.count("T fwd points"), 1u);
  // How far the consumers lag depends on the threads' timing: a few builds.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<BuiltSst> flushed;
    auto r = build_l0_edge_ssts(NamespaceLocation{"t", "ns"}, rows, Schema{}, flushed, MapEnv{});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto got = digests_of(std::move(flushed));
    std::erase_if(got, [](const auto& kv) { return kv.first.ends_with("bloom"); });
    EXPECT_EQ(got, want);
  }
}

// Of the failures of several chunks, the build reports the earliest
// chunk's, whichever consumer met it: an order fault that only the writer
// sees against an unreadable record that the decoding meets, in chunks of
// 4096 rows next to each other.
TEST(EdgeBuildObjects, the_earliest_chunks_failure_is_reported) {
  const size_t n = 100'000;
  for (bool order_first : {true, false}) {
    SCOPED_TRACE(order_first);
    const size_t unordered = 4096 * (order_first ? 5 : 6) + 10;
    const size_t unreadable = 4096 * (order_first ? 6 : 5) + 10;
    FlushEdgeRows rows;
    auto& out = rows["T"].rows;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t src = i == unordered ? 0 : i + 1;
      out.push_back(
          FlushEdgeRow{payload_or_unreadable(i == unreadable), node(0, src), node(1, i), i + 1});
    }
    std::vector<BuiltSst> built;
    auto r = build_l0_edge_ssts(NamespaceLocation{"t", "ns"}, rows, Schema{}, built, MapEnv{});
    ASSERT_FALSE(r.has_value());
    if (order_first) {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("sorted by key_id"), std::string::npos);
    } else {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Json) << r.error().to_string();
    }
  }
}

// In one chunk, a value too large for a property page before a key out of
// order: the writer's two halves meet one each, and the earlier record's
// is reported, as one writer fed the records in order would report it.
TEST(EdgeBuildObjects, the_writers_earlier_record_fails_the_build) {
  const size_t too_large = 4096 * 5 + 10;
  const size_t unordered = 4096 * 5 + 20;
  FlushEdgeRows rows;
  auto& out = rows["T"].rows;
  for (size_t i = 0; i < 30'000; ++i) {
    const uint64_t src = i == unordered ? 0 : i + 1;
    ValueMap props{{"a", Value::i64(1)}};
    if (i == too_large) props = {{"a", Value::str(std::string(kPropertyPageMaxBytes, 'v'))}};
    out.push_back(FlushEdgeRow{record_bytes(std::move(props)), node(0, src), node(1, i), i + 1});
  }
  std::vector<BuiltSst> built;
  auto r = build_l0_edge_ssts(NamespaceLocation{"t", "ns"}, rows, Schema{}, built, MapEnv{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("page requires"), std::string::npos)
      << r.error().to_string();
}

// A record that cannot be read fails the build with its error, wherever it
// falls among many decoded chunks; chunks already handed to the pool are
// awaited before the build returns.
TEST(EdgeBuildObjects, an_unreadable_record_among_many_fails_the_build) {
  for (size_t bad : {size_t{0}, size_t{50'000}, size_t{99'999}}) {
    SCOPED_TRACE(bad);
    FlushEdgeRows rows;
    auto& out = rows["T"].rows;
    for (size_t i = 0; i < 100'000; ++i) {
      out.push_back(FlushEdgeRow{payload_or_unreadable(i == bad), node(0, i), node(1, i), i + 1});
    }
    std::vector<BuiltSst> built;
    auto r = build_l0_edge_ssts(NamespaceLocation{"t", "ns"}, rows, Schema{}, built, MapEnv{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Json);
    EXPECT_TRUE(built.empty());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
