// Node property pages beside the node SST they describe: projecting through
// the pages gives, row for row, what decoding the SST's Parquet file gives.
#include <gtest/gtest.h>

#include <random>

#include "core/write_record.h"
#include "property_pages_test_util.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/nodes/property_pages/projection.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Writes the same generated rows to a node SST and to property pages, reads both back and compares
// them row by row. write_both returns the two outputs together, and the test then walks the SST's
// batches in file order, projecting each through the pages and decoding the same rows from the
// batch itself. The link between the two sides is the row ordinal: the position given to the pages
// builder must equal the row's position in the SST.
struct Written {
  NodeSstOutput sst;
  NodePropertyPagesBuild pages;
  std::vector<NodeId> ids;
};

// `n` rows through both writers, fed from the same write records; compaction
// style typed columns for "age" and "name", everything else in
// __overflow_json.
Written write_both(uint64_t n, const LabelDef& def, const NodePropertyLimits& limits,
                   uint64_t row_group_rows) {
  // The fixed seed gives the same rows on every run. Each draw depends on those before it, so
  // adding or moving one changes all later rows.
  std::mt19937_64 rng(42);
  NodeSstWriterOptions options;
  options.row_group_rows = row_group_rows;
  options.expected_keys = n;
  auto writer = NodeSstWriter::create(def, options, 64);
  EXPECT_TRUE(writer.has_value());
  auto pages = NodePropertyPagesBuilder::create(limits, test_sst_id());
  Written w;
  for (uint64_t i = 0; i < n; ++i) {
    // Ids rise with gaps: rows 0, 1 and 2 get 3, 10 and 17.
    const NodeId id = nid(i * 7 + 3);
    w.ids.push_back(id);
    std::optional<std::string> payload;
    ValueMap props;
    // About one row in nine keeps an empty payload and no properties, which makes it a tombstone
    // in the SST.
    if (rng() % 9 != 0) {
      NodeWriteRecord rec;
      rec.schema_version = 1 + rng() % 3;
      rec.labels = {static_cast<uint32_t>(rng() % 3)};
      // Covers three states: about 3/4 of live rows hold an integer, 1/8 an explicit Null and 1/8
      // no entry at all.
      if (rng() % 4 != 0)
        rec.properties["age"] = Value::i64(static_cast<int64_t>(rng() % 100));
      else if (rng() % 2 == 0)
        rec.properties["age"] = Value::null();
      if (rng() % 3 != 0) rec.properties["name"] = Value::str("n" + std::to_string(rng() % 1000));
      if (rng() % 5 == 0) rec.properties["note"] = Value::null();
      if (rng() % 2 == 0) rec.properties["tags"] = Value::list({Value::str("a"), Value::i64(2)});
      if (rng() % 3 == 0)
        rec.properties["when"] = Value::date_time(static_cast<int64_t>(rng() % 1'000'000));
      if (rng() % 4 == 0) rec.properties["vec"] = Value::vec({0.5f, -1.0f});
      props = rec.properties;
      payload = *rec.to_json();
    }
    EXPECT_TRUE(writer->push_row(PendingNodeRow{payload, id, 100 + i}).has_value());
    // Tombstones are pushed too, with an empty map, because the pages' node count is compared with
    // the SST's row count.
    EXPECT_TRUE(pages->push_node(id, i, props).has_value());
  }
  auto sst = std::move(*writer).finish();
  EXPECT_TRUE(sst.has_value()) << (sst ? "" : sst.error().to_string());
  w.sst = std::move(*sst);
  auto built = std::move(*pages).finish();
  EXPECT_TRUE(built.has_value());
  w.pages = std::move(*built);
  return w;
}

std::string show(const ValueMap& m) { return Value::map(m).debug_string(); }

// Compaction writes typed columns for declared properties; flush writes
// none and keeps every property in __overflow_json.
class NodePropertyPagesAndSst : public ::testing::TestWithParam<bool> {};

TEST_P(NodePropertyPagesAndSst, projection_matches_decoding_the_node_sst) {
  const LabelDef def = GetParam()
                           ? LabelDef{"Person",
                                      {PropertyDef{"age", DataType::of(DataTypeKind::Int64), true},
                                       PropertyDef{"name", DataType::of(DataTypeKind::Utf8), true}}}
                           : LabelDef{};
  const LabelDict labels = LabelDict::from_names({"Person", "Robot"});
  NodePropertyLimits limits;
  limits.page_target_bytes = 4096;  // several pages per property
  Written w = write_both(3000, def, limits, 700);
  ASSERT_TRUE(w.pages.object);
  EXPECT_EQ(w.pages.object->node_count, w.sst.row_count);

  MemoryObject obj("p", object_bytes(w.pages));
  auto reader = *NodePropertyReader::open_object("p", obj.handle(), test_sst_id(), limits);
  auto metadata = open_node_sst_metadata(w.sst.file, def.properties);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  auto batches = read_node_sst_batches(**metadata, w.sst.file);
  ASSERT_TRUE(batches.has_value());

  // Must list every property that write_both can set, or the decoded row would hold entries the
  // projection was never asked for. The last name is never written and must add nothing to the
  // result.
  const std::vector<std::string> names = {"age", "name", "note", "tags", "vec", "when", "absent"};
  uint64_t base = 0;
  size_t compared = 0;
  for (const auto& batch : *batches) {
    auto projected = project_node_properties(*reader, *batch, names, base, labels, "");
    ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
    // The outer result carries errors; an empty inner optional means the pages gave no answer for
    // this batch, which would be a failure here.
    ASSERT_TRUE(projected->has_value()) << "no rows for the batch at " << base;
    const auto& rows = (*projected)->rows;
    ASSERT_EQ(rows.size(), static_cast<size_t>(batch->num_rows()));
    for (const auto& row : rows) {
      auto decoded = decode_node_row({batch}, row.id, def.properties, "", labels);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(row.tombstone(), decoded->state == SstNodeRow::State::Tombstone);
      EXPECT_EQ(row.lsn, decoded->lsn);
      // A tombstone has no node to compare, and it does not count towards the total checked at the
      // end.
      if (!row.node) continue;
      EXPECT_EQ(row.node->labels, decoded->labels);
      EXPECT_EQ(row.node->schema_version, decoded->schema_version);
      // A typed column stores Null as a null cell, which decodes as absent;
      // the pages keep it as an explicit Null (as __overflow_json does).
      ValueMap expected = decoded->properties;
      ValueMap got = row.node->properties;
      // Only declared names lose their Nulls. A Null in "note" must still match on both sides, and
      // with the empty LabelDef this loop removes nothing.
      for (const auto& typed : def.properties)
        if (auto it = got.find(typed.name); it != got.end() && it->second.is_null()) got.erase(it);
      EXPECT_EQ(show(got), show(expected)) << row.id.to_string();
      ++compared;
    }
    // The next batch starts where this one ended: after 700 rows the base goes from 0 to 700. A
    // wrong base would make the ordinals disagree with the pages.
    base += batch->num_rows();
  }
  EXPECT_EQ(base, w.sst.row_count);
  // About 8/9 of the 3000 rows, some 2667, are live, so this bound fails if the loop skipped many
  // of them.
  EXPECT_GT(compared, 2000u);
}

// Runs the test once without typed columns and once with them.
INSTANTIATE_TEST_SUITE_P(TypedColumns, NodePropertyPagesAndSst, ::testing::Bool());

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
