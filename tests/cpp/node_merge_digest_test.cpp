// A fixed node merge in three settings: every object it writes (key and
// bytes) and its descriptor hash to pinned digests. Work on the merge's
// speed must leave every byte it writes as it was; a digest that changes
// here means stored files changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "core/rfc3339.h"
#include "core/text_format.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/compaction/node_merge.h"
#include "storage/compaction/planning.h"
#include "storage/manifest/manifest.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The two flags decide which index objects a merge writes for a property. In the pinned Person
// case the indexed age gives eqidx_age files, the unique email gives idx_email files, and ok, with
// neither flag, gives none.
PropertyDef def(std::string name, DataTypeKind kind, bool unique, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

Schema fixed_schema() {
  Schema s;
  s.labels["Person"] = LabelDef{
      "Person",
      {def("name", DataTypeKind::Utf8, false, true), def("email", DataTypeKind::Utf8, true, false),
       def("age", DataTypeKind::Int64, false, true),
       def("score", DataTypeKind::Float64, false, true),
       def("ok", DataTypeKind::Bool, false, false)}};
  s.labels["City"] = LabelDef{"City", {def("zip", DataTypeKind::Int64, false, true)}};
  // A composite index over two properties that are also indexed singly. The pinned keys show it as
  // eqtix_name+age in the unscoped case only; the Person case has no such object.
  s.indexes.push_back(IndexDef{"name_age", "Person", {"name", "age"}});
  return s;
}

// Three names for the three label ids that fixed_inputs draws with rng() % 3. Loose has no
// LabelDef in fixed_schema, so some nodes carry a label the schema says nothing about.
LabelDict fixed_labels() {
  LabelDict d;
  for (const char* l : {"Person", "City", "Loose"}) d.intern(l);
  return d;
}

// Input k holds about `rows` nodes drawn from a shared pool, so inputs
// overlap; LSNs rise with k, and inputs 2 and 3 share LSNs so that ties
// are decided by input order. Every 13th row is a tombstone. Input 0 is
// written with typed Person columns, as a compaction output would be.
std::vector<NodeMergeInput> fixed_inputs(uint64_t rows) {
  // The seed, and the number and order of the draws below, are part of the test data: one draw
  // added or removed shifts every later value and so changes the digests. Draws are reduced with %
  // because the standard fixes the output of mt19937_64 but not that of its distributions.
  std::mt19937_64 rng(1214);
  std::vector<NodeId> pool;
  for (uint64_t i = 0; i < rows * 2; ++i) pool.push_back(NodeId::from_halves(rng() % 4, rng()));
  // Rows are pushed in pool order, so sorting here gives each input ascending ids. It must come
  // before unique, which removes only adjacent duplicates; with those gone, an input holds a node
  // at most once.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  std::vector<NodeMergeInput> out;
  for (uint64_t k = 0; k < 4; ++k) {
    NodeSstWriterOptions options;
    LabelDef columns = k == 0 ? fixed_schema().labels.at("Person") : LabelDef{};
    auto writer = NodeSstWriter::create(columns, options, 257);
    EXPECT_TRUE(writer.has_value());
    std::optional<NodeId> first;
    uint64_t i = 0;
    for (const NodeId& id : pool) {
      // One draw per id keeps about half of the 2 * rows pool in each input. An id is missing from
      // all four inputs with chance 1/16, so 3000 rows should merge to about 6000 * 15/16 = 5625
      // nodes, close to the pinned 5606. With tombstones dropped, 20000 rows give about 37500 *
      // 12/13 = 34615, against the pinned 34551.
      if (rng() % 2) continue;
      PendingNodeRow row;
      row.node_id = id;
      // Row 5 of input 1 gets LSN 1,000,005, and row 5 of inputs 2 and 3 both get 2,000,005. A tie
      // on one node therefore needs it to sit at the same position i in both of those inputs. The
      // pool has at most 40,000 ids, so i cannot run into the next input's range.
      row.lsn = (k == 3 ? 2 : k) * 1'000'000 + ++i;
      // Rows 7, 20, 33 and so on keep an empty payload, which is what makes a row a tombstone.
      // They also skip the property draws below.
      if (i % 13 != 7) {
        NodeWriteRecord r;
        // The version differs between inputs, so two versions of a node differ in content even if
        // their LSNs are equal, and picking the wrong one shows in the bytes.
        r.schema_version = k;
        // Zero, one or two labels. Both draws may give the same id, so a repeated label is part of
        // the data, as is a node without labels.
        for (uint64_t n = rng() % 3; n > 0; --n)
          r.labels.push_back(static_cast<uint32_t>(rng() % 3));
        // Properties are drawn without regard to the labels, so a node labelled only City can
        // carry a name. Names come from 50 values, which gives index entries with many nodes;
        // emails come from 100,000, so they rarely repeat. tags, bio and note are in no LabelDef
        // and cover undeclared properties.
        ValueMap& p = r.properties;
        if (rng() % 6) p.emplace("name", Value::str("name-" + dec(rng() % 50)));
        if (rng() % 2) p.emplace("email", Value::str("u" + dec(rng() % 100000) + "@example.org"));
        if (rng() % 3) p.emplace("age", Value::i64(static_cast<int64_t>(rng() % 90)));
        // Dividing by 7 mostly gives values with no exact binary form, such as 10 / 7, so a change
        // in how doubles are written or rounded would show.
        if (rng() % 3 == 0) p.emplace("score", Value::f64(static_cast<double>(rng() % 1000) / 7));
        if (rng() % 4 == 0) p.emplace("ok", Value::boolean(rng() % 2 == 0));
        if (rng() % 5 == 0) p.emplace("zip", Value::i64(static_cast<int64_t>(rng() % 99999)));
        if (rng() % 7 == 0)
          p.emplace("tags", Value::list({Value::str("t" + dec(rng() % 9)), Value::i64(1)}));
        if (rng() % 11 == 0) p.emplace("bio", Value::str(std::string(100 + rng() % 300, 'b')));
        // An explicit null is stored as a property, which is not the same record as one where note
        // is absent.
        if (rng() % 17 == 0) p.emplace("note", Value::null());
        row.payload = *r.to_json();
      }
      // The merge checks each input's declared first key against the file, so this must be the id
      // of the first row pushed, tombstone or not.
      if (!first) first = id;
      auto pushed = writer->push_row(std::move(row));
      EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
      if (!pushed) return out;
    }
    auto file = std::move(*writer).finish();
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    out.push_back(NodeMergeInput{file->file, *first});
  }
  return out;
}

std::string hex_u64(uint64_t v) {
  // Sixteen hex digits and the terminating NUL. Zero padding keeps the width fixed, as in the
  // pinned 0b1ede6aa985f6a6.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t digest(std::string_view bytes) {
  return xxh3_64(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// "key digest" per object the merge wrote, in key order, then the
// descriptor's digest.
std::vector<std::string> merge_digests(std::string scope, bool drop_tombstones, uint64_t rows,
                                       const Env& env) {
  const Schema schema = fixed_schema();
  NodeMergeRequest req;
  req.inputs = fixed_inputs(rows);
  req.ns = NamespaceLocation{"root", "ns"};
  req.scope = scope;
  req.node_schema = node_scope_schema(schema, scope);
  // An empty scope gets no typed columns; a label scope takes its LabelDef, and at() throws for a
  // label the schema lacks. The scope shapes columns and indexes but does not filter rows by
  // label: the City case still keeps 3738 of about 3750 expected nodes.
  req.column_def = scope.empty() ? LabelDef{} : schema.labels.at(scope);
  req.schema = schema;
  req.labels = fixed_labels();
  // The output id and level are part of nearly every object key, so both have to be constants; a
  // freshly generated id would change the keys on each run.
  req.output_id = *Uuid::parse("0190c0de-0000-7000-8000-00000000c0de");
  req.output_level = 2;
  req.drop_tombstones = drop_tombstones;
  auto merged = run_node_merge(std::move(req), env);
  EXPECT_TRUE(merged.has_value()) << merged.error().to_string();
  if (!merged) return {};

  // The merge returns the body in memory and the other files as artefacts. Storing the body under
  // a key of its own puts them all in one store, so a single listing covers everything, and an
  // extra or missing object fails the comparison too.
  auto memory = std::make_shared<InMemoryObjectStore>();
  EXPECT_TRUE(memory->put(ObjectPath::from_raw("body"), merged->body).has_value());
  for (SstArtefact& a : merged->artefacts) {
    auto up = upload_sst_artifact(*memory, std::move(a));
    EXPECT_TRUE(up.has_value()) << up.error().to_string();
  }
  std::vector<std::string> out;
  auto listed = memory->list(ObjectPath());
  EXPECT_TRUE(listed.has_value());
  for (const ObjectMeta& m : *listed) {
    auto got = memory->get(m.location);
    EXPECT_TRUE(got.has_value());
    if (got) out.push_back(m.location.str() + " " + hex_u64(digest(got->bytes.view())));
  }
  // The descriptor is hashed in the JSON form a manifest gives it, so the schema and label
  // dictionary around it also feed this digest.
  Manifest only;
  only.schema = schema;
  only.label_dict = fixed_labels();
  only.ssts.push_back(merged->descriptor);
  // Overwritten with a constant so that the digest cannot depend on when the test ran.
  only.ssts[0].created_at = timestamp_from_micros(0);
  auto json = Manifest::to_json(only);
  EXPECT_TRUE(json.has_value());
  if (json) out.push_back("descriptor " + hex_u64(digest(*json)));
  out.push_back("rows " + dec(merged->row_count));
  return out;
}

// env holds settings that override the defaults for one case. want must list its lines in the
// order merge_digests returns them: objects by key, then the descriptor, then the row count.
struct DigestCase {
  const char* name;
  std::string scope;
  bool drop_tombstones;
  uint64_t rows;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> want;
};

TEST(NodeMergeDigest, merged_objects_keep_their_bytes) {
  const std::vector<DigestCase> cases = {
      {"unscoped, tombstones kept",
       "",
       false,
       3000,
       {},
       {
           "body 3ce159243dcf19fe",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_age.bin "
           "eed7c6eb4d13d59d",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_age.pidx "
           "ec4391f1811b648f",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_email.bin "
           "c5bc6b147dd3260e",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_email.pidx "
           "1a67645b38a2008e",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_name.bin "
           "ca2d3d4aa5573886",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_name.pidx "
           "4abdefdf9611ecbb",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_score.bin "
           "9d67fb6acace16ed",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_score.pidx "
           "a049910470d5ec4f",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_zip.bin "
           "501c634a0e409af3",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqidx_zip.pidx "
           "18cbe567f1b5ab34",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-.eqtix_name+age.pidx "
           "ef43e43ca048a62a",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.labelidx.pidx "
           "61e707b1db3f129c",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.nloc2 42cad4a1bc0c0b4a",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.npp fa1ef853c7fb5d28",
           "descriptor c235a4a215c7a027",
           "rows 5606",
       }},
      {"Person, tombstones dropped, small batches and budgets",
       "Person",
       true,
       20000,
       {{"TAVRIN_SIDECAR_SORT_MEMORY_BYTES", "65536"},
        {"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536"},
        {"TAVRIN_COMPACTION_MERGE_CHUNK_ROWS", "100"},
        {"TAVRIN_NODE_SST_ROW_GROUP_ROWS", "1000"}},
       {
           "body 8d8419dbe966e05d",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_age.bin "
           "dd9736ee1d0ecac5",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_age.pidx "
           "be3c78751254391b",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_name.bin "
           "a5c3dff56bc31c6a",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_name.pidx "
           "2de0c0ee6e8414a2",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_score.bin "
           "6daac2244ba500e8",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.eqidx_score.pidx "
           "9ce3dfa0bacac3e4",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.idx_email.bin "
           "eb2c6eb82fa18c8e",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-Person.idx_email.pidx "
           "d07246aa9a111ef0",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.labelidx.pidx "
           "b0fef5075e8eb90a",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.nloc2 0f7776e82f63886c",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.npp 3d8154f6a0c1bcd4",
           "descriptor 0b1ede6aa985f6a6",
           "rows 34551",
       }},
      {"City",
       "City",
       false,
       2000,
       {},
       {
           "body fdc3eff5417d37ea",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-City.eqidx_zip.bin "
           "c7c15f5cbf116ac6",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes-City.eqidx_zip.pidx "
           "33d2c05b4f1feaa2",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.labelidx.pidx "
           "55491994500781c8",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.nloc2 8dd9e913044b838b",
           "root/ns/sst/level2/0190c0de-0000-7000-8000-00000000c0de-nodes.npp d0988b9260137fdf",
           "descriptor 4c07d484f10e7abd",
           "rows 3738",
       }},
  };
  for (const DigestCase& c : cases) {
    // A new environment per case keeps the small budgets of the Person case from reaching the City
    // case.
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    const std::vector<std::string> got = merge_digests(c.scope, c.drop_tombstones, c.rows, env);
    // On a mismatch the actual lines are printed as C++ string literals, ready to paste into want
    // once a change of the stored bytes is intended.
    std::string text;
    for (const auto& line : got) text += "        \"" + line + "\",\n";
    EXPECT_EQ(got, c.want) << c.name << ":\n" << text;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
