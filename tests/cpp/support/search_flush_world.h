// A writer session on a fault-injecting memory store whose flushes run the
// search flush, with a text index "docs" (property "body") and a vector
// index "emb" (property "vec", 2-d, dot) on label "Doc"; and the check that
// every state's barrier and segments are in the store as the manifest says.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/search/flush/search_flush.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/state_validation.h"
#include "support/fault_store.h"

namespace tavrin::search_flush_world {

using testing::FaultInjectingStore;

inline NodeId node(uint64_t i) { return NodeId::from_halves(0x6000, i); }

inline VectorIndexDescriptor vector_index() {
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "vec";
  v.dim = 2;
  v.metric = VectorMetric::Dot;
  return v;
}
inline TextIndexDescriptor text_index() {
  return TextIndexDescriptor::create("docs", "Doc", {"body"});
}

// One node write of a step: a Doc node with text and vector, a node of
// another label (no index sees it), or a tombstone.
struct Write {
  enum Kind { Doc, Other, Tombstone } kind;
  uint64_t id;
};

// A writer session on a fault-injecting memory store whose flushes run the
// search flush with the fixture's settings and gate.
struct SearchFlushWorld {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> store = std::make_shared<FaultInjectingStore>(memory);
  NamespaceHandle ns{loc, store};
  std::unique_ptr<WriterSession> s;
  MapEnv env;
  FlushBuildGate gate;

  SearchFlushWorld() { s = std::move(*WriterSession::open(ns, {})); }

  void add_indexes(bool vector = true, bool text = true) {
    ASSERT_TRUE(s->publish_manifest_update([=](Manifest& m) -> StorageResult<void> {
                   if (vector) m.vector_indexes.push_back(vector_index());
                   if (text) m.text_indexes.push_back(text_index());
                   return {};
                 }).has_value());
  }

  void write(const Write& w) {
    if (w.kind == Write::Tombstone) {
      ASSERT_TRUE(s->tombstone_node(node(w.id)).has_value());
      return;
    }
    const float x = static_cast<float>(w.id);
    ValueMap p{{"body", Value::str("text number " + std::to_string(w.id))},
               {"vec", Value::vec({x, 1})}};
    ASSERT_TRUE(s->upsert_node(w.kind == Write::Doc ? "Doc" : "Other", node(w.id), p, 1));
  }

  void commit(const std::vector<Write>& writes) {
    for (const Write& w : writes) write(w);
    ASSERT_TRUE(s->commit_batch().has_value());
  }

  StorageResult<std::optional<uint64_t>> flush() {
    SstFlusher f(ns, s->identity(),
                 std::make_shared<SearchLsmFlushHook>(
                     ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env, gate),
                 env, gate);
    return s->flush(f);
  }

  const Manifest& manifest() { return s->manifest().manifest(); }

  const SearchLsmState* state(SearchIndexKind kind) {
    for (const SearchLsmState& st : manifest().search_lsm)
      if (st.kind == kind) return &st;
    return nullptr;
  }

  const SstDescriptor* sst(const Uuid& id) {
    for (const SstDescriptor& d : manifest().ssts)
      if (d.id == id) return &d;
    return nullptr;
  }

  std::string object(const SstDescriptor& d) {
    auto got = memory->get(*object_path_join(loc, d.path));
    return got ? std::string(got->bytes.view()) : std::string();
  }

  // Every state's barrier is in the manifest and verifies against it, and
  // every segment's object is stored with the size its descriptor says.
  void expect_consistent() {
    const auto valid = SearchLsmState::validate(manifest());
    EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
    for (const SearchLsmState& st : manifest().search_lsm) {
      ASSERT_TRUE(st.compat_barrier_sst_id) << st.index_name;
      const SstDescriptor* barrier = sst(*st.compat_barrier_sst_id);
      ASSERT_NE(barrier, nullptr) << st.index_name;
      const std::string bytes = object(*barrier);
      auto verified = verify_search_lsm_barrier(st, ByteView(bytes));
      EXPECT_TRUE(verified.has_value())
          << st.index_name << ": " << (verified ? "" : verified.error().to_string());
      for (const SearchSegmentRef& seg : st.segments) {
        const SstDescriptor* d = sst(seg.sst_id);
        ASSERT_NE(d, nullptr) << st.index_name;
        EXPECT_EQ(d->scope, st.index_name);
        EXPECT_EQ(object(*d).size(), d->size_bytes);
      }
      // One barrier per index: older ones left the manifest.
      size_t barriers = 0;
      for (const SstDescriptor& d : manifest().ssts)
        barriers += d.scope == st.index_name && is_canonical_barrier_descriptor(d);
      EXPECT_EQ(barriers, 1u) << st.index_name;
    }
  }
};

}  // namespace tavrin::search_flush_world
