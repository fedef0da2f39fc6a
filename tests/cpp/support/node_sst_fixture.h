// NodeSstFixture: node SSTs with their side files (bloom, label index, node
// locator with exact records, node property pages) built by the real writers
// from a list of rows and uploaded into a store, with the manifest
// descriptor a flush records; and a namespace that holds them, for snapshot
// tests and benchmarks. Free of the test framework: failures come back as
// errors.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/write_record.h"
#include "storage/cache/cache.h"
#include "storage/manifest/manifest_view.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/object_store/paths.h"
#include "storage/sst/bloom.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/manifest_binding.h"

namespace tavrin::testing {

// One SST row: a node upsert (labels as ids, properties) or a tombstone.
struct FixtureRow {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeWriteRecord> record;  // nullopt: tombstone
};

inline FixtureRow live_row(const NodeId& id, uint64_t lsn, std::vector<uint32_t> labels,
                           ValueMap properties = {}) {
  NodeWriteRecord r;
  r.labels = std::move(labels);
  r.properties = std::move(properties);
  r.schema_version = 1;
  return FixtureRow{id, lsn, std::move(r)};
}
inline FixtureRow tombstone_row(const NodeId& id, uint64_t lsn) { return FixtureRow{id, lsn, {}}; }

struct SstOptions {
  std::string scope;    // "" as a flush writes them
  LabelDef definition;  // typed columns (empty as a flush writes them)
  uint64_t row_group_rows = 131072;
  bool bloom = true;
  bool label_index = true;
  bool locator = true;
  bool pages = true;
  uint32_t level = 0;
  // Changes each encoded exact record before it goes into the locator (to
  // plant records the checksums accept but the decoder refuses).
  std::function<void(std::vector<uint8_t>&)> tamper_exact_record;
};

inline StorageResult<void> put_object(ObjectStore& store, const NamespaceLocation& loc,
                                      const std::string& rel, std::vector<uint8_t> bytes) {
  auto r =
      store.put(object_path_join_unchecked(loc, rel), SharedBytes::from_vector(std::move(bytes)));
  if (!r) return std::unexpected(StorageError(r.error()));
  return {};
}

inline StorageResult<std::vector<uint8_t>> scratch_bytes(ScratchFile& f) {
  std::vector<uint8_t> out(f.length());
  if (!out.empty()) TRY(f.read_at(0, out.data(), out.size()));
  return out;
}

// Builds one node SST of `rows` (any order; sorted here) and its side files
// into `store`, returning its descriptor.
inline StorageResult<SstDescriptor> write_node_sst(ObjectStore& store, const NamespaceLocation& loc,
                                                   std::vector<FixtureRow> rows,
                                                   const SstOptions& o = {}) {
  std::sort(rows.begin(), rows.end(),
            [](const FixtureRow& a, const FixtureRow& b) { return a.id < b.id; });
  const Uuid sst_id = Uuid::now_v7();
  NodeSstWriterOptions wo;
  wo.row_group_rows = o.row_group_rows;
  wo.expected_keys = rows.size();
  LabelDef def = o.definition;
  def.name = o.scope;
  TRY_ASSIGN(NodeSstWriter writer, NodeSstWriter::create(def, wo, 4096));
  NodeLocatorBuilder locator;
  TRY_ASSIGN(NodePropertyPagesBuilder pages,
             NodePropertyPagesBuilder::create(NodePropertyLimits{}, sst_id));
  ExternalPairSorter postings(1 << 20);
  uint64_t ordinal = 0;
  const ValueMap empty;
  for (const auto& row : rows) {
    std::optional<std::string> payload;
    if (row.record) payload = *row.record->to_json();
    TRY(writer.push_row(PendingNodeRow{payload, row.id, row.lsn}));
    std::optional<ByteView> body;
    if (payload) body = ByteView(*payload);
    TRY_ASSIGN(std::vector<uint8_t> exact, encode_exact_node_record(body, row.lsn));
    if (o.tamper_exact_record) o.tamper_exact_record(exact);
    TRY(locator.push(row.id, ByteView(exact.data(), exact.size())));
    TRY(pages.push_node(row.id, ordinal++, row.record ? row.record->properties : empty));
    if (row.record) TRY(postings.push_label_postings(row.id, row.record->labels));
  }
  TRY_ASSIGN(NodeSstOutput out, std::move(writer).finish());

  SstDescriptor d;
  d.id = sst_id;
  d.kind = SstKind::Nodes;
  d.scope = o.scope;
  d.level = o.level;
  d.path = sst_level_key(o.level, node_sst_object_name(sst_id));
  d.size_bytes = out.file.size();
  d.row_count = out.row_count;
  d.min_key = out.min_node_id;
  d.max_key = out.max_node_id;
  d.min_lsn = out.min_lsn;
  d.max_lsn = out.max_lsn;
  d.property_stats = out.property_stats;
  d.kind_specific = NodesSstStats{out.tombstone_count};
  TRY(put_object(store, loc, d.path,
                 std::vector<uint8_t>(out.file.data(), out.file.data() + out.file.size())));

  if (o.bloom) {
    BloomFilter bloom = BloomFilter::for_keys(rows.size(), 10);
    for (const auto& row : rows) bloom.insert(ByteView(row.id.bytes().data(), 16));
    std::vector<uint8_t> bytes = bloom.encode();
    BloomDescriptor b;
    b.path = sst_level_key(o.level, bloom_object_name(sst_id.to_string(), "nodes", ""));
    b.size_bytes = static_cast<uint32_t>(bytes.size());
    b.key_count = rows.size();
    b.bits_per_key = 10;
    b.block_count = bloom.block_count();
    b.xxhash3_64 = bloom_trailer_digest(ByteView(bytes.data(), bytes.size()));
    TRY(put_object(store, loc, b.path, std::move(bytes)));
    d.bloom = b;
  }
  if (o.label_index) {
    TRY_ASSIGN(PairMergeCursor cursor, std::move(postings).finish());
    TRY_ASSIGN(std::optional<LabelIndexBuild> built, build_label_index(cursor, o.level, sst_id));
    if (built) {
      LabelIndexDescriptor li;
      li.path = built->relative_key;
      li.size_bytes = built->size;
      li.label_count = built->label_count;
      li.posting_count = built->posting_count;
      li.format = SidecarFormat::PagedV1;
      li.per_label_counts = built->per_label_counts;
      TRY_ASSIGN(std::vector<uint8_t> bytes, scratch_bytes(built->object));
      TRY(put_object(store, loc, li.path, std::move(bytes)));
      d.label_index = li;
    }
  }
  if (o.locator) {
    TRY_ASSIGN(NodeLocatorBuild built, std::move(locator).finish());
    std::vector<uint8_t> bytes = built.locator_index;
    bytes.insert(bytes.end(), built.record_index.begin(), built.record_index.end());
    if (built.record_values) {
      TRY_ASSIGN(std::vector<uint8_t> values, scratch_bytes(*built.record_values));
      bytes.insert(bytes.end(), values.begin(), values.end());
    }
    NodeLocatorDescriptor nl;
    nl.path = sst_level_key(o.level, node_locator_object_name(sst_id));
    nl.size_bytes = bytes.size();
    nl.entry_count = built.row_count;
    TRY(put_object(store, loc, nl.path, std::move(bytes)));
    if (o.pages) {
      TRY_ASSIGN(NodePropertyPagesBuild finished, std::move(pages).finish());
      if (finished.object) {
        TRY_ASSIGN(std::vector<uint8_t> object, read_node_property_pages_object(*finished.object));
        NodePropertyPagesDescriptor pd = node_property_pages_descriptor(*finished.object, o.level);
        TRY(put_object(store, loc, pd.path, std::move(object)));
        nl.property_pages = pd;
      }
    }
    d.node_locator = nl;
  }
  return d;
}

// The paths a shared cache may hold for `m`, as the session registers them.
inline std::vector<SstReferencedPaths> referenced_paths(const Manifest& m) {
  std::vector<SstReferencedPaths> out;
  for (const auto& d : m.ssts) {
    SstReferencedPaths p;
    p.path = d.path;
    if (d.bloom) p.bloom = d.bloom->path;
    if (d.label_index) p.label_index = d.label_index->path;
    if (d.node_locator) p.node_locator = d.node_locator->path;
    out.push_back(std::move(p));
  }
  return out;
}

// A namespace in a memory store whose manifest lists node SSTs.
struct SnapshotNamespace {
  NamespaceHandle ns{NamespaceLocation{"tenants", "snap"}, std::make_shared<InMemoryObjectStore>()};
  Manifest manifest;

  SnapshotNamespace() {
    manifest.version = 1;
    manifest.label_dict = LabelDict::from_names({"A", "B", "C"});
  }
  // Adds an SST to the manifest; aborts the process when the writers fail
  // (the fixture's own fault, never the code under test).
  const SstDescriptor& add(std::vector<FixtureRow> rows, const SstOptions& o = {}) {
    auto d = write_node_sst(*ns.store, ns.location, std::move(rows), o);
    if (!d) {
      std::fprintf(stderr, "node SST fixture: %s\n", d.error().to_string().c_str());
      std::abort();
    }
    manifest.ssts.push_back(std::move(*d));
    return manifest.ssts.back();
  }
  ManifestView view() const {
    return ManifestView(ManifestPointer{manifest.version, 0, "m"}, std::nullopt, std::nullopt,
                        manifest);
  }
  std::string key(const std::string& rel) const {
    return object_path_join_unchecked(ns.location, rel).str();
  }
};

}  // namespace tavrin::testing
