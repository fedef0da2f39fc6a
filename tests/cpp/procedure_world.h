// A namespace written through a real writer session in the memory store,
// and CALL statements run on it through the planner and the executor, their
// rows shown as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/exec/walker.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/procedures/dispatch.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/snapshot_query_reads.h"

namespace tavrin::procedure_test {

inline NodeId nid(uint64_t i) { return NodeId::from_halves(0x7000, i); }

// The text a procedure's own error displays as.
inline std::string eval_text(std::string message) {
  return procedure_error(std::move(message)).to_string();
}

// A namespace written through a real writer session in the memory store.
struct World {
  NamespaceHandle ns{NamespaceLocation{"tenants", "procs"},
                     std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> s;

  World() {
    auto opened = WriterSession::open(ns, {});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
  }
  template <class T>
  static void ok(const StorageResult<T>& r) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void node(uint64_t i, std::optional<std::string_view> label, ValueMap props = {}) {
    ok(s->upsert_node(label, nid(i), props, 1));
  }
  void edge(std::string_view type, uint64_t a, uint64_t b, ValueMap props = {}) {
    ok(s->upsert_edge(type, nid(a), nid(b), props, 1));
  }
  void commit() { ok(s->commit_batch()); }
  void flush() { ok(s->flush()); }
  void schema(Schema schema) { ok(s->publish_manifest_update(std::move(schema))); }

  QueryResult<Rows> run(std::string_view query, const Params& params = {}) {
    return run_on(s->snapshot(), query, params);
  }
  static QueryResult<Rows> run_on(SnapshotPtr snapshot, std::string_view query,
                                  const Params& params = {}) {
    auto parsed = parse_query(query);
    EXPECT_TRUE(parsed.has_value()) << query;
    if (!parsed) return std::unexpected(QueryError::runtime("parse"));
    auto plan = lower_statement(*parsed, true);
    EXPECT_TRUE(plan.has_value()) << query << ": " << (plan ? "" : plan.error().to_string());
    if (!plan) return std::unexpected(QueryError::runtime("lower"));
    SnapshotQueryReads reads(std::move(snapshot));
    static const PlanFootprint footprint;
    return execute_operator(*plan, reads, params, nullptr, footprint);
  }
  // Rows as text: "key=value" joined by ", ", rows by "; "; node ids by their
  // number, errors as "ERR:" and their display.
  std::string show(std::string_view query, const Params& params = {}) {
    return text(run(query, params));
  }

  static std::string value_text(const RuntimeValue& v) {
    if (v.is(RuntimeKind::Node)) return "n" + std::to_string(v.as_node().id.low());
    if (v.is(RuntimeKind::Float)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6g", v.as_float());
      return buf;
    }
    if (v.is(RuntimeKind::Integer)) return std::to_string(v.as_integer());
    if (v.is(RuntimeKind::String)) return v.as_string();
    return v.debug_string();
  }
  static std::string text(const QueryResult<Rows>& r) {
    if (!r) return "ERR:" + r.error().to_string();
    std::string out;
    for (const auto& row : *r) {
      if (!out.empty()) out += "; ";
      bool first = true;
      for (const auto& [k, v] : row) {
        if (!first) out += ", ";
        first = false;
        out += k + "=" + value_text(v);
      }
    }
    return out;
  }
};

}  // namespace tavrin::procedure_test
