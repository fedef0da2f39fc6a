// Random write sequences, flushed: every node, property, label, index and
// edge read back from the level-0 objects with the SST readers gives what
// the memtable held before the flush.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/json.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/flush/flush_driver.h"
#include "storage/flush/sidecar_builders.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/equality_key.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/edge_points.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/property_pages/manifest_binding.h"
#include "storage/sst/nodes/property_pages/projection.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/paged_index_lookups.h"
#include "storage/sst/paged_index_reader.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The first half takes one of three values, so many ids differ in their second half alone: 1 and 4
// both get 0x7001. Different i still give different ids.
NodeId node(uint64_t i) { return NodeId::from_halves(0x7000 + (i % 3), i); }

// Turns a property map into JSON text, the common form in which the memtable's properties and
// those read back are compared.
std::string props_text(const ValueMap& m) {
  std::string out;
  properties_to_json(m, out);
  return out;
}

PropertyDef def(std::string name, DataTypeKind kind, bool unique, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

// Adds to the schema the session already has. "name" has a different type under each label,
// "email" is unique without being marked indexed, and the two index definitions list the same
// properties, for which check_nodes expects a single composite side-car.
Schema test_schema(Schema base) {
  base.labels["Person"] = LabelDef{
      "Person",
      {def("name", DataTypeKind::Utf8, false, true), def("email", DataTypeKind::Utf8, true, false),
       def("score", DataTypeKind::Int64, false, true)}};
  base.labels["City"] = LabelDef{"City", {def("name", DataTypeKind::Int64, false, true)}};
  base.edge_types["KNOWS"] =
      EdgeTypeDef{"KNOWS", "Person", "Person", {def("since", DataTypeKind::Int64, false, false)}};
  base.indexes.push_back(IndexDef{"ns", "Person", {"name", "score"}});
  base.indexes.push_back(IndexDef{"ns_again", "City", {"name", "score"}});
  return base;
}

ValueMap random_properties(std::mt19937_64& rng) {
  ValueMap p;
  const char* names[] = {"ann", "bob", "cy", "dee"};
  if (rng() % 4) p.emplace("name", Value::str(names[rng() % 4]));
  // emplace leaves an existing key alone, so a numeric name appears just when the string above was
  // skipped: 1/4 * 1/3, about one map in twelve.
  if (rng() % 3 == 0) p.emplace("name", Value::i64(static_cast<int64_t>(rng() % 3)));
  if (rng() % 2) p.emplace("email", Value::str("e" + std::to_string(rng() % 50) + "@x"));
  // "score" is declared Int64, yet floats and booleans are written too, and a quarter of the maps
  // have none. The 0.5 keeps every float apart from the integers, so the two kinds never share a
  // numeric value.
  switch (rng() % 4) {
    case 0:
      p.emplace("score", Value::i64(static_cast<int64_t>(rng() % 5)));
      break;
    case 1:
      p.emplace("score", Value::f64(static_cast<double>(rng() % 5) + 0.5));
      break;
    case 2:
      p.emplace("score", Value::boolean(rng() % 2));
      break;
    default:
      break;
  }
  // Lists and nulls cover values that check_nodes expects to be missing from the equality
  // side-cars.
  if (rng() % 5 == 0) p.emplace("tags", Value::list({Value::str("t"), Value::i64(1)}));
  if (rng() % 7 == 0) p.emplace("note", Value::null());
  return p;
}

// Applies a random sequence in a few commits.
void write_random(WriterSession& s, std::mt19937_64& rng) {
  // "Tag", "LIKES" and "BLOCKS" are not in test_schema, so undeclared labels and edge types pass
  // through the flush as well.
  const char* labels[] = {"Person", "City", "Tag"};
  const char* types[] = {"KNOWS", "LIKES", "BLOCKS"};
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 120; ++i) {
      // 480 writes fall on 60 node ids, so ids are rewritten, deleted and revived across commits.
      // a may equal b, which gives self-loops, and neither end of an edge has to be a live node.
      const uint64_t a = rng() % 60, b = rng() % 60;
      switch (rng() % 8) {
        case 0:
          ASSERT_TRUE(s.tombstone_node(node(a)).has_value());
          break;
        case 1:
        case 2:
        case 3: {
          std::optional<std::string_view> label;
          // A quarter of the node upserts pass no label.
          if (rng() % 4) label = labels[rng() % 3];
          ASSERT_TRUE(s.upsert_node(label, node(a), random_properties(rng), rng() % 3).has_value());
          break;
        }
        case 4:
          ASSERT_TRUE(s.tombstone_edge(types[rng() % 3], node(a), node(b)).has_value());
          break;
        default: {
          ValueMap p;
          if (rng() % 2) p.emplace("since", Value::i64(static_cast<int64_t>(rng() % 100)));
          // "w" is not declared for any edge type, while "since" is declared for KNOWS alone.
          if (rng() % 3 == 0) p.emplace("w", Value::f64(0.25));
          ASSERT_TRUE(s.upsert_edge(types[rng() % 3], node(a), node(b), p, 2).has_value());
        }
      }
    }
    ASSERT_TRUE(s.commit_batch().has_value());
  }
}

// Reads one object by its key below the namespace. A missing object is recorded with EXPECT, since
// ASSERT can't be used in a function that returns a value; the caller then gets empty bytes.
SharedBytes object(InMemoryObjectStore& store, const NamespaceLocation& loc, std::string_view key) {
  auto got = store.get(object_path_join_unchecked(loc, key));
  EXPECT_TRUE(got.has_value()) << key;
  return got ? got->bytes : SharedBytes();
}

// The equality postings the memtable implies for `property` (the builder's
// selection rules), and the composite postings of (name, score).
void check_nodes(const Manifest& m, InMemoryObjectStore& store, const NamespaceLocation& loc,
                 const std::map<NodeId, MemEntry>& nodes) {
  // The checks below index the first SST, and a failed ASSERT returns from this function, so
  // nothing is read from an empty manifest.
  ASSERT_FALSE(m.ssts.empty());
  const SstDescriptor& d = m.ssts[0];
  ASSERT_EQ(d.kind, SstKind::Nodes);
  // Tombstones count as rows: the SST must keep them.
  ASSERT_EQ(d.row_count, nodes.size());
  const SharedBytes body = object(store, loc, d.path);
  // The ids come out in NodeId order, deleted nodes included, and serve the exact-record and label
  // lookups below.
  std::vector<NodeId> ids;
  for (const auto& [id, e] : nodes) ids.push_back(id);

  // Rows, by the Parquet reader.
  std::map<NodeId, NodeWriteRecord> live;
  for (const auto& [id, e] : nodes) {
    auto row = read_node_from_sst(body, id, {}, "", m.label_dict);
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    EXPECT_EQ(row->lsn, e.lsn);
    if (e.value.is_tombstone()) {
      EXPECT_EQ(row->state, SstNodeRow::State::Tombstone);
      // Deleted nodes stay out of `live`, the source of the expected label, equality and composite
      // postings.
      continue;
    }
    auto record = NodeWriteRecord::deserialize(e.value.record().view());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(row->state, SstNodeRow::State::Node);
    // Nulls are dropped on both sides, so a null property and an absent one count as equal in this
    // comparison. The exact records below are compared byte for byte instead.
    ValueMap expected;
    for (const auto& [k, v] : record->properties) {
      if (!v.is_null()) expected.emplace(k, v);
    }
    ValueMap got;
    for (const auto& [k, v] : row->properties) {
      if (!v.is_null()) got.emplace(k, v);
    }
    EXPECT_EQ(props_text(got), props_text(expected));
    // The set sorts the names and removes repeats, so row->labels must be in name order, whatever
    // order the label ids had in the record.
    std::set<std::string> names;
    for (uint32_t l : record->labels) names.insert(std::string(*m.label_dict.name_of(l)));
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), row->labels);
    // The record is moved away here, so this has to stay the last use of it in the loop.
    live.emplace(id, std::move(*record));
  }

  // Exact records.
  ASSERT_TRUE(d.node_locator.has_value());
  MemoryRangeSource nloc(object(store, loc, d.node_locator->path));
  auto exact = node_locator_exact_records(nloc, ids);
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  for (const auto& [id, e] : nodes) {
    const ExactNodeRecord& r = exact->records.at(id);
    EXPECT_EQ(r.lsn, e.lsn);
    if (e.value.is_tombstone()) {
      EXPECT_FALSE(r.payload.has_value());
    } else {
      // The payload must be the very bytes of the write record, not just equal properties.
      EXPECT_EQ(r.payload, std::string(e.value.record().view()));
    }
  }

  // Label memberships.
  std::map<uint32_t, std::set<NodeId>> members;
  for (const auto& [id, r] : live) {
    for (uint32_t l : r.labels) members[l].insert(id);
  }
  if (members.empty()) {
    EXPECT_FALSE(d.label_index.has_value());
  } else {
    ASSERT_TRUE(d.label_index.has_value());
    const SharedBytes labels = object(store, loc, d.label_index->path);
    // Goes through the whole dictionary, including labels that no live node has. For those,
    // members[l] creates an empty set and each answer must be false.
    for (uint32_t l = 0; l < m.label_dict.size(); ++l) {
      MemoryRangeSource src(labels);
      // `ids` also holds the deleted nodes, which must come back as non-members. Answers are
      // matched to ids by position.
      auto got = LabelIndexReader::batch_contains(src, labels.size(),
                                                  d.label_index->per_label_counts, d.id, l, ids);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(got->first[i] != 0, members[l].contains(ids[i])) << "label " << l;
      }
    }
  }

  // Equality side-cars: "name" is Utf8 for Person and Int64 for City; the
  // level-0 side-car treats it as Utf8, yet holds its numbers as every
  // side-car does. "email" is unique, so indexed at level 0.
  std::map<std::string, std::map<std::string, std::vector<NodeId>>> want;
  const std::vector<std::string> indexed = {"email", "name", "score"};
  // Creates an entry for each name, so a property without postings is still expected as an empty
  // index.
  for (const auto& name : indexed) want[name];
  for (const auto& [id, r] : live) {
    for (const auto& name : indexed) {
      auto it = r.properties.find(name);
      if (it == r.properties.end()) continue;
      const ValueKind k = it->second.kind();
      if (k != ValueKind::Bool && k != ValueKind::Str && k != ValueKind::I64 &&
          k != ValueKind::F64) {
        continue;
      }
      // A value for which equality_key gives no key is left out of the expected postings.
      auto key = equality_key(it->second);
      // `live` is walked in NodeId order, so each expected posting list is ascending. The lists
      // are compared as vectors, which makes that order part of the check.
      if (key) want[name][*key].push_back(id);
    }
  }
  ASSERT_EQ(d.equality_property_indices.size(), 3u);
  for (const auto& e : d.equality_property_indices) {
    EXPECT_TRUE(e.numeric_complete) << e.property;
    ASSERT_TRUE(e.paged.has_value());
    auto decoded = decode_equality_index(object(store, loc, e.paged->path).span());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    std::map<std::string, std::vector<NodeId>> got(decoded->begin(), decoded->end());
    EXPECT_EQ(got, want[e.property]) << e.property;
    EXPECT_EQ(e.distinct_values, want[e.property].size());
  }

  // Composite side-car: one for the two equal definitions.
  std::map<std::string, std::vector<NodeId>> tuples;
  for (const auto& [id, r] : live) {
    auto n = r.properties.find("name");
    auto s = r.properties.find("score");
    // A node enters the composite index just when it has both properties; one with a name but no
    // score is skipped.
    if (n == r.properties.end() || s == r.properties.end()) continue;
    // The order name, score follows the index definition and is part of the encoded key.
    const Value* values[] = {&n->second, &s->second};
    auto key = encode_tuple_key(values);
    if (key) tuples[*key].push_back(id);
  }
  ASSERT_EQ(d.composite_equality_indices.size(), 1u);
  MemoryRangeSource composite_source(object(store, loc, d.composite_equality_indices[0].path));
  std::vector<std::string> tuple_keys;
  for (const auto& [k, ids] : tuples) tuple_keys.push_back(k);
  // An extra key that no node has: the comparison with `tuples` then fails if the lookup returns
  // an entry for it. The literal is split because the a and b after \x01 would be read as hex
  // digits.
  tuple_keys.push_back(
      std::string("\x01"
                  "absent"));
  auto composite = equality_index_postings(std::nullopt, composite_source, tuple_keys);
  ASSERT_TRUE(composite.has_value()) << composite.error().to_string();
  EXPECT_EQ(composite->postings, tuples);
  EXPECT_EQ(d.composite_equality_indices[0].distinct_values, tuples.size());
}

// What one edge should look like after the flush. Properties are kept as text from props_text, so
// a live edge without properties still has a value and differs from a tombstone.
struct EdgeWant {
  uint64_t lsn = 0;
  std::optional<std::string> props;  // nullopt for a tombstone
};

void check_edges(
    const Manifest& m, InMemoryObjectStore& store, const NamespaceLocation& loc,
    const std::map<std::string, std::map<std::pair<NodeId, NodeId>, EdgeWant>>& edges) {
  // Counts forward SSTs; the check at the end compares this with the number of edge types the
  // memtable held.
  size_t found_types = 0;
  for (size_t i = 0; i < m.ssts.size(); ++i) {
    const SstDescriptor& d = m.ssts[i];
    if (d.kind == SstKind::Nodes) continue;
    const bool inverse = d.kind == SstKind::EdgesInv;
    found_types += inverse ? 0 : 1;
    // scope holds the edge type here; at() throws for a type the memtable never had.
    const auto& want = edges.at(d.scope);
    auto sst = EdgeSst::decode(object(store, loc, d.path));
    ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
    auto all = sst->all_edges();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), want.size()) << d.scope;
    // Each stream has three layers: the call may fail, the column may be absent, and a row may
    // have no value. That is why the loop tests both the column and the row before reading.
    auto overflow = sst->property_stream("__overflow_json");
    auto since = sst->property_stream("since");
    ASSERT_TRUE(overflow.has_value());
    ASSERT_TRUE(since.has_value());
    std::map<std::pair<NodeId, NodeId>, EdgeWant> got;
    for (size_t r = 0; r < all->size(); ++r) {
      const EdgeRecord& e = (*all)[r];
      NodeId key(e.key), partner(e.partner);
      // An inverse SST is keyed by the destination, so the pair is turned back to (source,
      // destination) before it meets `want`.
      auto pair = inverse ? std::make_pair(partner, key) : std::make_pair(key, partner);
      EdgeWant w{e.lsn, std::nullopt};
      if (!e.tombstone) {
        // Properties are split between the overflow JSON and the "since" column, so both must be
        // put into one map before the text can match the memtable's.
        ValueMap props;
        if (*overflow && (**overflow)[r]) {
          JsonReader reader(*(**overflow)[r]);
          ASSERT_TRUE(properties_from_json(reader, props).has_value());
        }
        if (*since && (**since)[r]) {
          auto v = value_from_json_text(*(**since)[r]);
          ASSERT_TRUE(v.has_value());
          props.emplace("since", std::move(*v));
        }
        w.props = props_text(props);
      }
      got.emplace(pair, w);
    }
    // Together with the size check above this proves equality: as many records as wanted pairs,
    // each pair found, hence no extras and no duplicates.
    for (const auto& [pair, w] : want) {
      auto it = got.find(pair);
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second.lsn, w.lsn);
      EXPECT_EQ(it->second.props, w.props);
    }
    // Edge points are looked up for forward SSTs only; without this the path check below would
    // also run on inverse ones.
    if (inverse) continue;
    // Edge points of the forward SST.
    ASSERT_TRUE(d.path.ends_with(".ep.csr"));
    const std::string points_key = *edge_point_sidecar_name(d.path);
    MemoryRangeSource points(object(store, loc, points_key));
    // One key for each pair, source before destination, in the order of `want`. The second loop
    // relies on that same order to match keys with pairs.
    std::vector<std::string> keys;
    for (const auto& [pair, w] : want) {
      auto k = edge_point_key(pair.first.bytes().data(), pair.second.bytes().data());
      keys.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    }
    auto looked =
        PagedIndexReader::lookup(points, keys, 0, PagedIndexKind::EdgePoint, std::nullopt);
    ASSERT_TRUE(looked.has_value()) << looked.error().to_string();
    size_t k = 0;
    for (const auto& [pair, w] : want) {
      // k must advance once for each pair, tombstones included, or later pairs would be checked
      // against the wrong record.
      const SharedBytes& value = looked->values.at(keys[k++]);
      auto rec = decode_edge_point_record(value.span());
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->lsn, w.lsn);
      EXPECT_EQ(rec->tombstone, !w.props.has_value());
      if (w.props) {
        auto props = decode_edge_point_properties(*rec);
        ASSERT_TRUE(props.has_value());
        EXPECT_EQ(props_text(*props), *w.props);
      }
    }
  }
  // Each forward SST was looked up by its type in `edges`, so a type that was not flushed shows up
  // as a lower count.
  EXPECT_EQ(found_types, edges.size());
}

TEST(FlushDifferential, level0_objects_read_back_as_the_memtable) {
  // Each seed gives another write sequence, and the trace adds the seed to failure messages.
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    NamespaceLocation loc{"root", "ns"};
    auto memory = std::make_shared<InMemoryObjectStore>();
    // The session writes to the same store that the test keeps, so the flushed objects can be read
    // directly, without going through the session.
    NamespaceHandle ns{loc, memory};
    auto s = std::move(*WriterSession::open(ns, {}));
    // The schema is published before the first write, so the flush already knows the declared
    // properties and indexes.
    ASSERT_TRUE(
        s->publish_manifest_update(test_schema(s->manifest().manifest().schema)).has_value());
    write_random(*s, rng);

    std::map<NodeId, MemEntry> nodes;
    std::map<std::string, std::map<std::pair<NodeId, NodeId>, EdgeWant>> edges;
    // The view is taken before the flush and copied into plain maps, which makes the expected
    // state independent of what the flush does to the memtable.
    const ReadView before = s->read_view();
    for (auto it = before->begin(); it != before->end(); ++it) {
      const MemKey& key = it->first;
      if (key.is_node()) {
        nodes.emplace(key.node_id(), it->second);
        continue;
      }
      // Deleted edges are kept with nullopt, since their tombstones must reach the SSTs too.
      EdgeWant w{it->second.lsn, std::nullopt};
      if (it->second.value.is_upsert()) {
        auto record = EdgeWriteRecord::deserialize(it->second.value.record().view());
        ASSERT_TRUE(record.has_value());
        w.props = props_text(record->properties);
      }
      edges[key.edge_type()].emplace(std::make_pair(key.src(), key.dst()), w);
    }

    // The session's own flusher.
    auto r = s->flush();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Fetched after the flush, because the checks need the manifest that lists the new SSTs.
    const Manifest& m = s->manifest().manifest();
    // A failed ASSERT in check_nodes leaves only that function, so the edges are still checked.
    check_nodes(m, *memory, loc, nodes);
    check_edges(m, *memory, loc, edges);
  }
}

// A Nodes SST large enough for a bloom side-car, in several row groups,
// with property pages of several pages per property, and edge SSTs of more
// keys than one block of the writer's offsets: every row's properties
// projected through the pages, every node id through the bloom, every
// exact record and every edge in both directions give what the memtable
// held.
TEST(FlushDifferential, a_large_nodes_sst_reads_back_through_its_pages_and_bloom) {
  const NamespaceLocation loc{"root", "ns"};
  Schema schema;
  schema.labels["Person"] = LabelDef{"Person", {def("name", DataTypeKind::Utf8, false, true)}};
  const LabelDict labels = LabelDict::from_names({"Person", "City"});
  std::mt19937_64 rng(17);
  Memtable table;
  // Ordered by NodeId, so it can later be walked in step with the rows of the SST.
  std::map<NodeId, std::optional<ValueMap>> want;  // nullopt: tombstone
  uint64_t lsn = 1;
  for (uint64_t i = 0; i < 12000; ++i) {
    const NodeId id = NodeId::from_halves(rng(), rng());
    if (rng() % 10 == 0) {
      table.insert(MemKey::node(id), lsn++, WriteValue::tombstone());
      want[id] = std::nullopt;
      continue;
    }
    NodeWriteRecord r;
    r.labels = {static_cast<uint32_t>(rng() % 2)};
    r.properties.emplace("name", Value::str("n" + std::to_string(rng())));
    // Multiples of 1/8 are exact in binary, so they pass through JSON text without rounding.
    if (rng() % 2) r.properties.emplace("score", Value::f64(static_cast<double>(rng() % 1000) / 8));
    if (rng() % 3 == 0) r.properties.emplace("tags", Value::list({Value::i64(int64_t(i))}));
    if (rng() % 7 == 0) r.properties.emplace("note", Value::null());
    table.insert(MemKey::node(id), lsn++,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
    want[id] = r.properties;
  }
  // Edges over more keys than the writer's offset blocks hold, both ways.
  std::vector<NodeId> ids;
  for (const auto& [id, props] : want) ids.push_back(id);
  // The set drops repeated pairs, so the loop runs until there are 30000 distinct edges. Their
  // ends may be tombstoned nodes.
  std::set<std::pair<NodeId, NodeId>> edges;
  while (edges.size() < 30000) edges.emplace(ids[rng() % ids.size()], ids[rng() % ids.size()]);
  for (const auto& [src, dst] : edges) {
    EdgeWriteRecord r;
    // lsn is read before the insert below increments it, so "w" equals the edge's own LSN.
    r.properties.emplace("w", Value::i64(static_cast<int64_t>(lsn)));
    table.insert(MemKey::edge("LINKS", src, dst), lsn++,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  // 2000 rows per group split the 12000 nodes into six groups, and the small page target gives
  // each property several pages.
  const MapEnv env{{"TAVRIN_NODE_SST_ROW_GROUP_ROWS", "2000"},
                   {"TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES", "8192"}};
  auto built = build_l0_ssts(loc, group_memtable(table), schema, labels, env);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_FALSE(built->empty());
  // The Nodes SST is expected first in the build result, with the edge SSTs after it.
  const SstDescriptor d = built->front().descriptor;
  ASSERT_EQ(d.kind, SstKind::Nodes);
  std::vector<SstDescriptor> d_edges;
  for (size_t i = 1; i < built->size(); ++i) d_edges.push_back((*built)[i].descriptor);
  auto memory = std::make_shared<InMemoryObjectStore>();
  ASSERT_TRUE(upload_flush_objects(*memory, *built, {}).has_value());

  // Both edge SSTs hold every edge, in their key order.
  ASSERT_EQ(d_edges.size(), 2u);
  for (const SstDescriptor& e : d_edges) {
    auto sst = EdgeSst::decode(object(*memory, loc, e.path));
    ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
    auto all = sst->all_edges();
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    std::vector<std::pair<NodeId, NodeId>> got;
    for (const EdgeRecord& r : *all) got.emplace_back(NodeId(r.key), NodeId(r.partner));
    std::vector<std::pair<NodeId, NodeId>> expected_order;
    for (const auto& [src, dst] : edges) {
      expected_order.emplace_back(e.kind == SstKind::EdgesInv ? std::make_pair(dst, src)
                                                              : std::make_pair(src, dst));
    }
    // The pairs come sorted by source. Once swapped for the inverse SST they need sorting again,
    // by destination first.
    std::sort(expected_order.begin(), expected_order.end());
    EXPECT_EQ(got, expected_order) << e.path;
  }

  // Exact records of every row.
  MemoryRangeSource nloc(object(*memory, loc, d.node_locator->path));
  auto exact = node_locator_exact_records(nloc, ids);
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  // LSN and payload are compared with the memtable entry itself, which is still in `table` after
  // the build.
  for (const auto& [id, props] : want) {
    const ExactNodeRecord& r = exact->records.at(id);
    const MemEntry* entry = table.lookup(MemKey::node(id));
    ASSERT_TRUE(entry);
    EXPECT_EQ(r.lsn, entry->lsn);
    if (entry->value.is_tombstone()) {
      EXPECT_FALSE(r.payload.has_value());
    } else {
      EXPECT_EQ(r.payload, std::string(entry->value.record().view()));
    }
  }

  // Several row groups.
  const SharedBytes body = object(*memory, loc, d.path);
  auto metadata = open_node_sst_metadata(body, {});
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  EXPECT_GE((*metadata)->num_row_groups(), 6);

  // The bloom holds every row's node id.
  ASSERT_TRUE(d.bloom.has_value());
  const SharedBytes bloom_bytes = object(*memory, loc, d.bloom->path);
  EXPECT_EQ(d.bloom->size_bytes, bloom_bytes.size());
  EXPECT_EQ(d.bloom->xxhash3_64, bloom_trailer_digest(bloom_bytes.span()));
  auto bloom = BloomFilter::decode(bloom_bytes.span(), d.bloom->path);
  ASSERT_TRUE(bloom.has_value()) << bloom.error().to_string();
  // Tombstoned ids are counted as keys too; a filter without them could hide a deletion from a
  // reader that skips the SST on a miss.
  EXPECT_EQ(bloom->key_count(), want.size());
  // A bloom filter may report keys it does not hold but must never miss one it does, so just the
  // ids present are tested.
  for (const auto& [id, props] : want) {
    EXPECT_TRUE(bloom->might_contain(ByteView(id.bytes().data(), 16))) << id.to_string();
  }

  // The pages, opened as a snapshot opens them, bound to the descriptor.
  ASSERT_TRUE(d.node_locator && d.node_locator->property_pages);
  // More than two pages for each property on average, so the projection below has to cross page
  // boundaries.
  EXPECT_GT(d.node_locator->property_pages->page_count,
            2 * d.node_locator->property_pages->property_count);
  // Lets the page reader open objects straight from the memory store, with their real size and a
  // range source over their bytes. It captures `memory` by reference, so the store pointer must
  // outlive its use.
  const NodePropertyHeadFn head = [&](const ObjectPath& path,
                                      uint64_t) -> StorageResult<NodePropertyObjectHandle> {
    auto got = memory->get(path);
    if (!got) return std::unexpected(StorageError(got.error()));
    return NodePropertyObjectHandle{got->bytes.size(),
                                    std::make_shared<MemoryRangeSource>(got->bytes), nullptr};
  };
  auto reader = NodePropertyReader::open(node_property_open_request(d, loc), head, nullptr, env);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // Opening can succeed and still give a null reader, so the pointer is checked apart from the
  // result.
  ASSERT_NE(*reader, nullptr);
  auto batches = read_node_sst_batches(**metadata, body);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  const std::vector<std::string> names = {"name", "note", "score", "tags"};
  // Row number within the whole SST of the batch's first row. The pages are addressed by it, so it
  // must grow by num_rows after each batch.
  uint64_t base = 0;
  auto expected = want.begin();
  for (const auto& batch : *batches) {
    auto projected = project_node_properties(**reader, *batch, names, base, labels, "");
    ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
    ASSERT_TRUE(projected->has_value()) << "no rows for the batch at " << base;
    for (const auto& row : (*projected)->rows) {
      // Checked before the iterator is read, so a surplus row fails here and does not run past the
      // end of the map.
      ASSERT_NE(expected, want.end());
      ASSERT_EQ(row.id, expected->first);
      ASSERT_EQ(row.tombstone(), !expected->second.has_value()) << row.id.to_string();
      if (row.node) {
        // Nulls are not filtered here, so a null "note" is compared as the projection returns it.
        EXPECT_EQ(props_text(row.node->properties), props_text(*expected->second));
      }
      ++expected;
    }
    base += batch->num_rows();
  }
  // Reaching the end proves that no row was missing from the batches.
  EXPECT_EQ(expected, want.end());
}

// The build holds a few batches at once and its streams (Parquet body, node
// locator, property pages) each run at their own pace: with many more
// batches than it holds, every row still lands in its place in each of
// them.
TEST(FlushDifferential, more_batches_than_the_build_holds_keep_every_row_in_place) {
  const NamespaceLocation loc{"root", "ns"};
  const LabelDict labels = LabelDict::from_names({"Person", "City"});
  Memtable table;
  std::vector<std::pair<NodeId, uint64_t>> rows;  // in key order, with their LSNs
  // Seven full batches and a partial one of 77 rows, so the short last batch is covered too.
  const uint64_t n = 7 * kFlushNodeBatchRows + 77;
  for (uint64_t i = 0; i < n; ++i) {
    // Three rows in a row share the first half: i = 3, 4 and 5 all get 1. The multiplier is odd,
    // so the wrapped product differs for each i and the ids stay distinct, though not in the order
    // of i.
    const NodeId id = NodeId::from_halves(i / 3, i * 0x9E3779B97F4A7C15ull);
    // Scatters the LSNs so that they do not follow the key order; a row that lands in another's
    // place is then likely to show a wrong LSN.
    const uint64_t lsn = 1000 + (i * 7919) % n;
    // Every thirteenth row, i = 4, 17, 30 and so on, is a tombstone, so deletions fall inside all
    // the batches.
    if (i % 13 == 4) {
      table.insert(MemKey::node(id), lsn, WriteValue::tombstone());
    } else {
      NodeWriteRecord r;
      r.labels = {static_cast<uint32_t>(i % 2)};
      // The value is the row's own number, which ties its properties to one row.
      r.properties.emplace("k", Value::i64(static_cast<int64_t>(i)));
      table.insert(MemKey::node(id), lsn,
                   WriteValue::upsert(SharedBytes::from_string(r.to_json())));
    }
    rows.emplace_back(id, lsn);
  }
  // Pairs sort by id first, which gives the key order the SST must have.
  std::sort(rows.begin(), rows.end());
  const MapEnv env{};
  // The schema is empty, so "k" is undeclared and must still come back through the property pages.
  auto built = build_l0_nodes_sst(loc, table, Schema{}, labels, env);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const SstDescriptor d = built->descriptor;
  EXPECT_EQ(d.row_count, n);
  auto memory = std::make_shared<InMemoryObjectStore>();
  std::vector<BuiltSst> all;
  // The descriptor was copied above because the build result is moved from here.
  all.push_back(std::move(*built));
  ASSERT_TRUE(upload_flush_objects(*memory, all, {}).has_value());

  // Exact records: each row's own LSN and bytes.
  std::vector<NodeId> ids;
  for (const auto& [id, lsn] : rows) ids.push_back(id);
  MemoryRangeSource nloc(object(*memory, loc, d.node_locator->path));
  auto exact = node_locator_exact_records(nloc, ids);
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  for (const auto& [id, lsn] : rows) {
    const ExactNodeRecord& r = exact->records.at(id);
    const MemEntry* entry = table.lookup(MemKey::node(id));
    // ASSERT stops at the first misplaced row; with EXPECT one shift could report thousands of
    // failures. The LSN comes from `rows`, not from the memtable.
    ASSERT_EQ(r.lsn, lsn);
    if (entry->value.is_tombstone()) {
      ASSERT_FALSE(r.payload.has_value());
    } else {
      ASSERT_EQ(r.payload, std::string(entry->value.record().view()));
    }
  }

  // The body's rows in key order, and the pages' row of each.
  const SharedBytes body = object(*memory, loc, d.path);
  auto metadata = open_node_sst_metadata(body, {});
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  auto batches = read_node_sst_batches(**metadata, body);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  const NodePropertyHeadFn head = [&](const ObjectPath& path,
                                      uint64_t) -> StorageResult<NodePropertyObjectHandle> {
    auto got = memory->get(path);
    if (!got) return std::unexpected(StorageError(got.error()));
    return NodePropertyObjectHandle{got->bytes.size(),
                                    std::make_shared<MemoryRangeSource>(got->bytes), nullptr};
  };
  auto reader = NodePropertyReader::open(node_property_open_request(d, loc), head, nullptr, env);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_NE(*reader, nullptr);
  const std::vector<std::string> names = {"k"};
  // Counts rows across batches: it is the base for each projection and the index into `rows`.
  uint64_t at = 0;
  for (const auto& batch : *batches) {
    // The cast is unchecked and relies on the LSN column being present and of type uint64.
    const auto& lsns =
        static_cast<const arrow::UInt64Array&>(*batch->GetColumnByName(std::string(kLsnColumn)));
    auto projected = project_node_properties(**reader, *batch, names, at, labels, "");
    ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
    ASSERT_TRUE(projected->has_value());
    // One projected row for each row of the batch, tombstones included, which makes the indexing
    // by i below valid.
    ASSERT_EQ((*projected)->rows.size(), static_cast<size_t>(batch->num_rows()));
    for (int64_t i = 0; i < batch->num_rows(); ++i, ++at) {
      // Guards rows[at] in case the body holds more rows than were written.
      ASSERT_LT(at, n);
      const auto& row = (*projected)->rows[static_cast<size_t>(i)];
      // Id and LSN are matched by position: the id comes from the pages' projection and the LSN
      // from the Parquet body, so the two streams must agree on each row.
      ASSERT_EQ(row.id, rows[at].first) << at;
      ASSERT_EQ(lsns.Value(i), rows[at].second) << at;
      const MemEntry* entry = table.lookup(MemKey::node(row.id));
      ASSERT_EQ(row.tombstone(), entry->value.is_tombstone()) << at;
      if (row.node) {
        auto record = NodeWriteRecord::deserialize(entry->value.record().view());
        ASSERT_TRUE(record.has_value());
        ASSERT_EQ(props_text(row.node->properties), props_text(record->properties)) << at;
      }
    }
  }
  // The guard above catches surplus rows; this catches missing ones.
  EXPECT_EQ(at, n);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
