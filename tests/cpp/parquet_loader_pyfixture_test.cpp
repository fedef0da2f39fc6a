// Loads one Parquet file written by pyarrow (tests/python/
// test_parquet_loader_fixtures.py) into a fresh in-memory namespace, commits,
// reopens the namespace so the rows come back through the WAL, and writes
// the outcome as JSON lines for the Python test to compare with what it
// wrote. Skipped unless the Python test names its files:
//   TAVRIN_TEST_LOADER_IN            the Parquet file
//   TAVRIN_TEST_LOADER_OUT           the JSON-lines file written
//   TAVRIN_TEST_LOADER_MODE          "nodes" or "edges"
//   TAVRIN_TEST_LOADER_TARGET        the label or edge type
//   TAVRIN_TEST_LOADER_COMMIT_EVERY  optional, default 0
//
// First line: {"rows":n,"commits":n} or {"error":display text}. Then one
// line per loaded node or edge in key order:
//   {"node":uuid,"labels":[name,...],"schema_version":n,"properties":{...},
//    "kinds":{name:variant,...}}
//   {"edge":type,"src":uuid,"dst":uuid,"schema_version":n,"properties":...}
// "properties" is the tagged JSON form of the values; "kinds" names each
// value's variant, which that form cannot always tell (a non-finite F64 and
// Null are both null).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/int_parse.h"
#include "core/json.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/store_uri.h"
#include "storage/parquet_loader/parquet_loader.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void write_properties(JsonWriter& w, const ValueMap& properties) {
  w.key("properties");
  w.custom([&](std::string& out) { properties_to_json(properties, out); });
  w.key("kinds");
  w.begin_object();
  for (const auto& [name, value] : properties) {
    w.key(name);
    w.string(kValueKindNames[static_cast<size_t>(value.kind())]);
  }
  w.end_object();
}

// One JSON line for a committed upsert; tombstones are never loaded.
StorageResult<std::string> entry_line(const MemKey& key, const MemEntry& entry,
                                      const LabelDict& labels) {
  std::string line;
  JsonWriter w(line);
  w.begin_object();
  const std::string_view record = entry.value.record().view();
  if (key.is_node()) {
    auto r = NodeWriteRecord::deserialize(record);
    if (!r) return std::unexpected(StorageError::invariant(r.error().to_string()));
    w.key("node");
    w.string(key.node_id().to_string());
    w.key("labels");
    w.begin_array();
    for (uint32_t id : r->labels) {
      if (id < labels.names().size()) {
        w.string(labels.names()[id]);
      } else {
        w.u64(id);  // an id the dictionary lost: shows up as a mismatch
      }
    }
    w.end_array();
    w.key("schema_version");
    w.u64(r->schema_version);
    write_properties(w, r->properties);
  } else {
    auto r = EdgeWriteRecord::deserialize(record);
    if (!r) return std::unexpected(StorageError::invariant(r.error().to_string()));
    w.key("edge");
    w.string(key.edge_type());
    w.key("src");
    w.string(key.src().to_string());
    w.key("dst");
    w.string(key.dst().to_string());
    w.key("schema_version");
    w.u64(r->schema_version);
    write_properties(w, r->properties);
  }
  w.end_object();
  return line;
}

TEST(ParquetLoaderPyFixture, loads_the_named_file_and_reports_it_after_reopen) {
  const auto in = env_text("TAVRIN_TEST_LOADER_IN");
  const auto out_path = env_text("TAVRIN_TEST_LOADER_OUT");
  const auto mode = env_text("TAVRIN_TEST_LOADER_MODE");
  const auto target = env_text("TAVRIN_TEST_LOADER_TARGET");
  if (!in || !out_path || !mode || !target) {
    GTEST_SKIP() << "driven by tests/python/test_parquet_loader_fixtures.py";
  }
  ASSERT_TRUE(*mode == "nodes" || *mode == "edges") << *mode;
  uint64_t commit_every = 0;
  if (auto text = env_text("TAVRIN_TEST_LOADER_COMMIT_EVERY")) {
    auto parsed = parse_u64(*text);
    ASSERT_TRUE(parsed.has_value()) << *text;
    commit_every = *parsed;
  }

  auto opened = open_object_store("memory://pyfixture");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const NamespaceHandle ns{NamespaceLocation{opened->prefix, opened->namespace_name},
                           opened->store};
  auto session = WriterSession::open(ns, WriterSessionOptions{});
  ASSERT_TRUE(session.has_value()) << session.error().to_string();

  auto loaded = *mode == "nodes" ? load_parquet_nodes(**session, *target, *in, commit_every)
                                 : load_parquet_edges(**session, *target, *in, commit_every);
  std::string lines;
  {
    JsonWriter w(lines);
    w.begin_object();
    if (loaded) {
      w.key("rows");
      w.u64(loaded->rows);
      w.key("commits");
      w.u64(loaded->commits);
    } else {
      w.key("error");
      w.string(loaded.error().to_string());
    }
    w.end_object();
  }
  lines.push_back('\n');

  // Whatever was staged, the rows before a failing one included, is made
  // durable and read back by a second session from the store alone.
  auto committed = (*session)->commit_batch();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  session->reset();
  auto reopened = WriterSession::open(ns, WriterSessionOptions{});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  const LabelDict labels = (*reopened)->label_dict();
  const ReadView view = (*reopened)->read_view();
  ASSERT_EQ((*reopened)->staged_count(), 0u);
  for (auto it = view->begin(); it != view->end(); ++it) {
    ASSERT_TRUE(it.value().value.is_upsert()) << it.key().debug_string();
    auto line = entry_line(it.key(), it.value(), labels);
    ASSERT_TRUE(line.has_value()) << line.error().to_string();
    lines += *line;
    lines.push_back('\n');
  }

  std::ofstream file(*out_path, std::ios::binary | std::ios::trunc);
  file << lines;
  file.close();
  ASSERT_TRUE(file.good()) << *out_path;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
