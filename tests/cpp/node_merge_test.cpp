// The node merge cursor and the node merge over small Nodes SSTs built with
// the node SST writer (or, for damaged schemas, with Parquet directly).
#include "storage/compaction/node_merge.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "core/write_record.h"
#include "storage/compaction/node_merge_cursor.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The first half is constant, so ids order by i and low() gives i back, which drain relies on to
// fill Row::id.
NodeId node(uint64_t i) { return NodeId::from_halves(0x33, i); }

// Serves both as input to sst_of and as the result of drain. For a tombstone the labels given here
// are not written, and they read back empty.
struct Row {
  uint64_t id;
  uint64_t lsn;
  std::optional<int64_t> x;  // nullopt: tombstone
  std::vector<uint32_t> labels = {0};
};

PropertyDef x_def(bool indexed = false) {
  return PropertyDef{"x", DataType::of(DataTypeKind::Int64), true, false, indexed};
}

// Rows go to the writer in the order given, so callers list them by rising id. With the default
// def the file has no typed column for x, as in a flush file.
SharedBytes sst_of(const std::vector<Row>& rows, LabelDef def = {}) {
  NodeSstWriterOptions options;
  auto writer = NodeSstWriter::create(std::move(def), options, 16);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  for (const Row& r : rows) {
    PendingNodeRow p;
    p.node_id = node(r.id);
    p.lsn = r.lsn;
    // A row without x is pushed with an empty payload, and that alone marks it as a tombstone.
    if (r.x) {
      NodeWriteRecord rec;
      rec.properties.emplace("x", Value::i64(*r.x));
      rec.schema_version = 1;
      rec.labels = r.labels;
      p.payload = *rec.to_json();
    }
    EXPECT_TRUE(writer->push_row(std::move(p)).has_value());
  }
  auto out = std::move(*writer).finish();
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out->file;
}

// Reads every row of a cursor: (id, lsn, x or nullopt for a tombstone).
std::vector<Row> drain(NodeMergeCursor& c) {
  std::vector<Row> out;
  // A cursor has no current row until it is activated, even if the file has rows. After that,
  // materialize reads the current row without moving and advance steps to the next, so each pass
  // of the loop needs both.
  EXPECT_TRUE(c.activate().has_value());
  while (c.has_row()) {
    auto rec = c.materialize();
    EXPECT_TRUE(rec.has_value()) << rec.error().to_string();
    Row r{rec->node_id.low(), rec->lsn, std::nullopt, rec->labels};
    // Only live rows have properties to read. Every live row these tests write has an x, so at()
    // finds it.
    if (!rec->tombstone) r.x = rec->properties.at("x").as_i64();
    out.push_back(r);
    EXPECT_TRUE(c.advance().has_value());
  }
  return out;
}

TEST(NodeMergeCursor, reads_every_row_across_batches_in_order) {
  std::vector<Row> rows;
  // Every seventh row holds -1 in place of its index: row 7 gives -1, row 8 gives 8. LSNs run one
  // ahead of ids, so mixing up the two columns would be noticed.
  for (uint64_t i = 0; i < 200; ++i) rows.push_back({i, i + 1, int64_t(i % 7 ? i : -1)});
  // Row 13 becomes a tombstone between live rows, so a value carried over from a neighbour would
  // show up in the comparison of x.
  rows[13].x.reset();
  auto c = NodeMergeCursor::open(sst_of(rows), {});
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // The count is available before activation and includes the tombstone.
  EXPECT_EQ(c->row_count(), 200u);
  const std::vector<Row> got = drain(*c);
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i].id, i);
    EXPECT_EQ(got[i].lsn, i + 1);
    EXPECT_EQ(got[i].x, rows[i].x);
  }
  EXPECT_TRUE(got[13].labels.empty());  // a tombstone is bare
}

// A file without rows is no error for the cursor: it opens, activates and simply has no row. The
// merge is stricter and rejects such an input with kEmptyInput.
TEST(NodeMergeCursor, empty_file_is_exhausted_at_activation) {
  auto c = NodeMergeCursor::open(sst_of({}), {});
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  ASSERT_TRUE(c->activate().has_value());
  EXPECT_FALSE(c->has_row());
}

TEST(NodeMergeCursor, misuse_fails_with_its_invariant) {
  auto c = NodeMergeCursor::open(sst_of({{1, 1, 5}}), {});
  ASSERT_TRUE(c.has_value());
  // The file has one row, but activate has not been called. advance reports the missing
  // activation, while materialize only sees that there is no current row and reports kPastEnd.
  auto adv = c->advance();
  ASSERT_FALSE(adv.has_value());
  EXPECT_EQ(adv.error().message(), cursor_msg::kNotActivated);
  auto mat = c->materialize();
  ASSERT_FALSE(mat.has_value());
  EXPECT_EQ(mat.error().message(), cursor_msg::kPastEnd);
}

// A level-0 SST (no typed column) read with a schema that declares the
// property, and a compacted one (typed column) read with a schema that no
// longer declares it: both give the value.
TEST(NodeMergeCursor, typed_columns_come_from_the_file) {
  // written decides which typed columns the file has, declared is the property list passed to
  // open. Varying them apart shows that a mismatch between the two does not lose the value.
  struct Case {
    const char* name;
    LabelDef written;
    std::vector<PropertyDef> declared;
  };
  const std::vector<Case> cases = {
      {"flush file, indexed property declared", LabelDef{}, {x_def(true)}},
      {"typed file, nothing declared", LabelDef{"", {x_def()}}, {}},
      {"typed file, declared alike", LabelDef{"", {x_def()}}, {x_def(true)}},
  };
  for (const Case& c : cases) {
    auto cursor = NodeMergeCursor::open(sst_of({{1, 3, 42}}, c.written), c.declared);
    ASSERT_TRUE(cursor.has_value()) << c.name << ": " << cursor.error().to_string();
    const std::vector<Row> got = drain(*cursor);
    ASSERT_EQ(got.size(), 1u) << c.name;
    // x is an optional, so this also fails if the row comes back as a tombstone.
    EXPECT_EQ(got[0].x, 42) << c.name;
  }
}

// A Parquet file with `fields` and no row.
SharedBytes parquet_with(std::vector<std::shared_ptr<arrow::Field>> fields) {
  auto schema = arrow::schema(std::move(fields));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // A table needs one array per field even when it has no rows. The Parquet file still records the
  // full schema, which is all that open needs in order to accept or reject it.
  for (const auto& f : schema->fields())
    columns.push_back(arrow::MakeEmptyArray(f->type()).ValueOrDie());
  auto table = arrow::Table::Make(schema, columns, 0);
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1024).ok());
  auto buffer = sink->Finish().ValueOrDie();
  return SharedBytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()),
                                               static_cast<size_t>(buffer->size())));
}

TEST(NodeMergeCursor, damaged_schemas_are_compaction_input_corruption) {
  // The schema for no declared properties. The cases below rely on its column positions: 2 is the
  // LSN, 4 the overflow column and 5 the schema version, so a change to the column order means
  // changing these indexes too.
  const auto good = node_sst_arrow_schema({})->fields();
  auto with = [&](size_t at, std::shared_ptr<arrow::Field> f) {
    auto fields = good;
    fields[at] = std::move(f);
    return fields;
  };
  auto without = [&](size_t at) {
    auto fields = good;
    fields.erase(fields.begin() + static_cast<long>(at));
    return fields;
  };
  // Inserts at index 4, ahead of the overflow column, and leaves all the regular columns in place,
  // so the added field is the only fault.
  auto with_prop = [&](std::shared_ptr<arrow::Field> f) {
    auto fields = good;
    fields.insert(fields.begin() + 4, std::move(f));
    return fields;
  };
  // Each case departs from the good schema in a single point: a wrong type, a missing column, a
  // wrong name, or a property column whose name or type cannot be mapped.
  const std::vector<std::pair<const char*, std::vector<std::shared_ptr<arrow::Field>>>> cases = {
      {"signed lsn", with(2, arrow::field("lsn", arrow::int64(), false))},
      {"no schema version", without(5)},
      {"renamed overflow", with(4, arrow::field("overflow", arrow::utf8()))},
      {"column without prop_ prefix", with_prop(arrow::field("x", arrow::int64()))},
      {"property of no declared type",
       with_prop(arrow::field("prop_x", arrow::list(arrow::int64())))},
  };
  // The control: the unchanged schema, written the same way, opens. The failures below therefore
  // come from the changed field and not from how parquet_with builds a file.
  ASSERT_TRUE(NodeMergeCursor::open(parquet_with(good), {}).has_value());
  for (const auto& [name, fields] : cases) {
    auto c = NodeMergeCursor::open(parquet_with(fields), {});
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_EQ(c.error().kind(), StorageErrorKind::Corrupted) << name;
    // The error has to name the compaction input as well as the schema mismatch, so the text is
    // searched for both, apart from the check of its kind.
    EXPECT_NE(c.error().to_string().find(std::string(kCompactionInputLocation)), std::string::npos)
        << name << ": " << c.error().to_string();
    EXPECT_NE(c.error().to_string().find(std::string(cursor_msg::kSchemaMismatch)),
              std::string::npos)
        << name;
  }
}

// ---- node merge ----

struct MergeFixture {
  std::vector<std::vector<Row>> inputs;
  bool drop_tombstones = false;
  std::vector<std::optional<NodeId>> min_keys = {};  // overrides
};

StorageResult<NodeMergeOutput> merge(const MergeFixture& f) {
  NodeMergeRequest req;
  for (size_t i = 0; i < f.inputs.size(); ++i) {
    // An empty input has no first row, so it gets node(0) as a placeholder. That lets the request
    // reach the merge, which has to reject the input itself.
    NodeId min_key = f.inputs[i].empty() ? node(0) : node(f.inputs[i][0].id);
    if (i < f.min_keys.size() && f.min_keys[i]) min_key = *f.min_keys[i];
    req.inputs.push_back(NodeMergeInput{sst_of(f.inputs[i]), min_key});
  }
  req.ns = NamespaceLocation{"root", "ns"};
  req.labels.intern("P");
  // These tests compare rows and not object keys, so a new id on each run does no harm here.
  req.output_id = Uuid::now_v7();
  req.drop_tombstones = f.drop_tombstones;
  return run_node_merge(std::move(req));
}

std::vector<Row> rows_of(const NodeMergeOutput& out) {
  // No property is declared, so x is found from what the merged file itself holds.
  auto c = NodeMergeCursor::open(out.body, {});
  EXPECT_TRUE(c.has_value());
  return drain(*c);
}

TEST(NodeMerge, newest_version_wins_and_first_input_breaks_ties) {
  // Six rows for four nodes. Node 1 has LSNs 7 and 9, so 90 wins from the second input. Node 2 has
  // LSN 5 in both, and 50 and 51 tell which input was taken. Nodes 3 and 4 are each in one input
  // only and pass through.
  const MergeFixture f{
      .inputs = {{{1, 7, 70}, {2, 5, 50}, {4, 1, 10}}, {{1, 9, 90}, {2, 5, 51}, {3, 2, 30}}}};
  auto out = merge(f);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const std::vector<Row> got = rows_of(*out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].lsn, 9u);
  EXPECT_EQ(got[0].x, 90);
  EXPECT_EQ(got[1].x, 50);  // equal LSNs: the input listed first
  EXPECT_EQ(got[2].x, 30);
  EXPECT_EQ(got[3].x, 10);
  EXPECT_EQ(out->descriptor.row_count, 4u);
  EXPECT_EQ(out->descriptor.min_key, node(1));
  EXPECT_EQ(out->descriptor.max_key, node(4));
  // The merge also writes the locator and its property pages, and their node count must agree with
  // the four rows of the body.
  ASSERT_TRUE(out->descriptor.node_locator.has_value());
  ASSERT_TRUE(out->descriptor.node_locator->property_pages.has_value());
  EXPECT_EQ(out->descriptor.node_locator->property_pages->node_count, 4u);
}

TEST(NodeMerge, newest_tombstone_hides_older_versions) {
  // Node 1 is live at LSN 3 and deleted at LSN 5 in the other input, while node 2 has no deletion.
  // With tombstones kept, the deletion itself is written out as a row, with its own LSN.
  const MergeFixture keep{.inputs = {{{1, 3, 30}, {2, 3, 20}}, {{1, 5, std::nullopt}}},
                          .drop_tombstones = false};
  auto kept = merge(keep);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  const std::vector<Row> rows = rows_of(*kept);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].x, std::nullopt);
  EXPECT_EQ(rows[0].lsn, 5u);
  EXPECT_EQ(std::get<NodesSstStats>(kept->descriptor.kind_specific).tombstone_count, 1u);

  // Same inputs with tombstones dropped: node 1 must vanish altogether. Were the tombstone
  // discarded before the versions are compared, the older value 30 would come back.
  MergeFixture drop = keep;
  drop.drop_tombstones = true;
  auto dropped = merge(drop);
  ASSERT_TRUE(dropped.has_value());
  const std::vector<Row> left = rows_of(*dropped);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 2u);

  // If every node is deleted the merge still succeeds and reports zero rows, so callers have to
  // expect an output without any.
  const MergeFixture all_gone{.inputs = {{{1, 3, std::nullopt}}, {{2, 3, std::nullopt}}},
                              .drop_tombstones = true};
  auto none = merge(all_gone);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->row_count, 0u);
}

TEST(NodeMerge, inputs_that_disagree_with_the_manifest_fail) {
  MergeFixture shifted{.inputs = {{{1, 1, 1}}, {{2, 1, 2}}}};
  // Only the second input is overridden: its declared first key is node 0 while its file starts at
  // node 2. The first keeps its true key, so the error can come from the second alone.
  shifted.min_keys = {std::nullopt, node(0)};
  auto r = merge(shifted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_NE(r.error().to_string().find(std::string(merge_msg::kFirstKey)), std::string::npos);

  // One input without rows fails the whole merge, even though the other input is good.
  auto empty = merge(MergeFixture{.inputs = {{{1, 1, 1}}, {}}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), merge_msg::kEmptyInput);
}

TEST(NodeMerge, chunk_rows_setting) {
  // Unset, zero, negative, non-numeric and space-led values all fall back to 16384 without an
  // error. A leading plus sign is accepted, and a small value such as 7 is used as it is, not
  // raised to a minimum.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 16384}, {"0", 16384},  {"-5", 16384}, {" 100", 16384},
      {"abc", 16384},        {"+100", 100}, {"7", 7}};
  for (const auto& [text, want] : cases) {
    MapEnv env;
    if (text) env.set(std::string(kEnvCompactionMergeChunkRows), *text);
    EXPECT_EQ(compaction_merge_chunk_rows(env), want) << text.value_or("unset");
  }
}

TEST(NodeAccessBundle, rebuild_keeps_every_row_at_its_ordinal) {
  // The level matters beyond bookkeeping: it becomes the level1 part of both paths checked below.
  SstDescriptor parent;
  parent.id = Uuid::now_v7();
  parent.level = 1;
  parent.row_count = 3;
  // The bundle has an id of its own, and the file paths are built from it. The property pages
  // record the parent's id in both id fields, which ties the new files to the existing SST.
  const Uuid bundle = Uuid::now_v7();
  auto out = rebuild_node_access_bundle(NamespaceLocation{"root", "ns"}, parent,
                                        sst_of({{1, 2, 10}, {2, 3, std::nullopt}, {5, 4, 50}}), {},
                                        bundle);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The tombstone of node 2 is counted in both files. Leaving it out would move node 5 from
  // ordinal 2 to 1, away from its row in the body.
  EXPECT_EQ(out->locator_rows, 3u);
  EXPECT_EQ(out->pages_rows, 3u);
  EXPECT_EQ(out->locator.path, "sst/level1/" + bundle.to_string() + "-nodes.nloc2");
  ASSERT_TRUE(out->locator.property_pages.has_value());
  EXPECT_EQ(out->locator.property_pages->parent_sst_id, parent.id);
  EXPECT_EQ(out->locator.property_pages->id, parent.id);
  EXPECT_EQ(out->locator.property_pages->path, "sst/level1/" + bundle.to_string() + "-nodes.npp");
  EXPECT_EQ(out->artefacts.size(), 2u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
