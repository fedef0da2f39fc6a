/*
 * Runs write statements against a throwaway in-memory namespace and compares two texts with
 * expected ones: the returned rows, or the error, and the whole graph afterwards. Most behaviour
 * is covered by tables of cases, each with a database of its own, where committed setup statements
 * come before the query under test. The statement goes through parsing, lowering, optimizing and
 * execution in turn, and a failure rolls the session back to where the statement began. The graph
 * is read with staged writes included, so effects show before a commit. Later tests use the
 * session directly to check cancellation, rollback marks and the choice between correlated,
 * batched and per-row execution.
 */
#include "query/exec/write_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "plan_test_util.h"
#include "query/exec/write_ops.h"
#include "query/plan/optimize/cost/statistics.h"
#include "query/plan/optimize/pipeline.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/edge_lookup.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::parse_ok;

// Gives " {a: I64(1), b: ...}" with a leading space, or an empty string for an empty map, so
// callers can append the result straight after labels or a type. Keys come in the map's iteration
// order, and the expected strings rely on that: c is listed before k.
std::string props_text(const ValueMap& props) {
  std::string out;
  for (const auto& [k, v] : props) {
    // An empty `out` marks the first entry, so the opening brace takes the place of the comma.
    out += out.empty() ? " {" : ", ";
    out += k + ": " + v.debug_string();
  }
  // Still empty means no brace was opened, so none is closed.
  if (!out.empty()) out += "}";
  return out;
}

// The node's id is left out on purpose of comparison: generated ids differ between databases,
// while this text is equal for equal labels and properties. A node with neither prints as "()".
std::string node_text(const NodeView& n) {
  std::string out = "(";
  for (const auto& l : n.labels) out += ":" + l;
  return out + props_text(n.properties) + ")";
}

// Keeps the rows in the order they were returned, so expected strings check order as well as
// content. No rows gives an empty string, which is also what a statement without RETURN is
// expected to give.
std::string rows_text(const Rows& rows) {
  std::string out;
  for (const Row& row : rows) {
    if (!out.empty()) out += " | ";
    std::string r;
    for (const auto& [k, v] : row) {
      if (!r.empty()) r += ", ";
      r += k + "=" + v.debug_string();
    }
    out += r;
  }
  return out;
}

// A namespace in memory whose schema declares:
//   U.k unique; NN.req NOT NULL; composite unique C(a, b); a 3-dimensional
//   vector index on V.emb; indexed (not unique) I.tag.
struct Db {
  // Each Db has its own store, so two databases in one test share no data even though their
  // namespace names are equal.
  NamespaceHandle ns{{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> s;
  // Counters of the latest run() alone; read them before running the next statement.
  WriteStats last_stats;

  Db() {
    auto opened = WriterSession::open(ns, {});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
    s->set_sst_node_reads(std::make_shared<SnapshotSstNodeReads>(ns, nullptr));
    // A copy: the definitions below change it locally, and nothing reaches the session until it is
    // published.
    Schema schema = s->manifest().manifest().schema;
    auto def = [&](const char* label, PropertyDef p) {
      // operator[] creates the label on first use, so its name has to be filled in here as well.
      LabelDef& d = schema.labels[label];
      d.name = label;
      d.properties.push_back(std::move(p));
    };
    // The three flags read, in order, as nullable, unique and indexed: NN.req clears the first,
    // U.k sets the second, I.tag sets the third. The declared Utf8 type does not keep the cases
    // below from storing numbers in U.k.
    def("U", PropertyDef{"k", DataType::of(DataTypeKind::Utf8), true, true, false});
    def("NN", PropertyDef{"req", DataType::of(DataTypeKind::Utf8), false, false, false});
    def("I", PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true});
    schema.constraints.push_back(Constraint{"c", "C", {"a", "b"}});
    schema.version += 1;
    EXPECT_TRUE(s->publish_manifest_update(std::move(schema)).has_value());
    // Vector indexes sit on the manifest itself and not in the schema, so this second update edits
    // the manifest through a callback.
    EXPECT_TRUE(s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                   VectorIndexDescriptor v;
                   v.name = "vidx";
                   v.label = "V";
                   v.property = "emb";
                   v.dim = 3;
                   m.vector_indexes.push_back(v);
                   return {};
                 }).has_value());
  }

  // Runs one statement as the query run does: plan, execute, and on failure
  // return the session to the mark taken before it. The rows' text, or
  // "error: " and the error's text.
  std::string run(std::string_view query, const Params& params = {}, bool optimize = true) {
    // Returns an outcome as text in every case, so callers compare strings and need no separate
    // error path. Successful writes stay staged; committing is left to the caller.
    Statement st = parse_ok(query);
    auto lowered = lower_statement(st, true);
    // The prefix differs from the one for execution errors, so an expected "error: ..." cannot be
    // met by a statement that failed before it ran.
    if (!lowered) return "lower error: " + lowered.error().to_string();
    LogicalPlan plan = std::move(*lowered);
    if (optimize)
      plan = optimize_plan(std::move(plan), collect_planner_statistics(s->manifest().manifest()));
    // Taken after optimizing, because it has to describe the plan that is executed and not the one
    // first lowered.
    PlanFootprint footprint = collect_plan_footprint(plan);
    // Has to come before execution: the rollback below drops what was staged after this point and
    // keeps earlier staged writes, such as those of a previous run().
    auto mark = s->staged_mark();
    // Starts from zero so that counters do not add up over several statements.
    last_stats = WriteStats{};
    auto rows = execute_write(plan, *s, params, last_stats, footprint, true);
    if (!rows) {
      // A statement can fail after staging part of its writes; without this the part would show up
      // in graph() and go out with the next commit.
      EXPECT_TRUE(s->rollback_to(mark).has_value());
      return "error: " + rows.error().to_string();
    }
    return rows_text(*rows);
  }
  // ASSERT_TRUE returns from this helper only, so on failure the test is marked failed but its
  // caller goes on.
  void commit() { ASSERT_TRUE(s->commit_batch().has_value()); }
  void flush() { ASSERT_TRUE(s->flush().has_value()); }

  // Every node and relationship as a statement would see them, sorted.
  std::string graph() {
    // Includes uncommitted writes, which lets tests look at the graph right after run().
    auto snap = s->snapshot_with_staged();
    auto nodes = snap->scan_label(std::nullopt);
    EXPECT_TRUE(nodes.has_value());
    // Maps ids to printed text, so a relationship line can show both of its ends without any id.
    std::map<NodeId, std::string> names;
    // A multiset sorts the lines and keeps duplicates: two equal nodes must give two equal lines,
    // or a lost or doubled node would go unnoticed.
    std::multiset<std::string> lines;
    for (const NodeView& n : *nodes) {
      names[n.id] = node_text(n);
      lines.insert(node_text(n));
    }
    for (const std::string& type : s->known_edge_types()) {
      for (const NodeView& n : *nodes) {
        // Asking each node for outgoing edges alone lists a relationship once, at its source;
        // asking for both directions would list it twice.
        auto edges = edge_lookup(*snap, type, n.id, EdgeDirection::Out);
        EXPECT_TRUE(edges.has_value());
        for (const EdgeRow& e : *edges)
          lines.insert(names[e.src] + "-[:" + type + props_text(e.properties) + "]->" +
                       names[e.dst]);
      }
    }
    std::string out;
    // The newline goes between lines and not after the last, as in the expected strings; an empty
    // graph gives an empty string.
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
};

// A name given twice keeps its last value.
Params params_of(std::initializer_list<std::pair<std::string, RuntimeValue>> items) {
  Params p;
  for (const auto& [k, v] : items) p.insert_or_assign(k, v);
  return p;
}

// Short builders for parameter values. num() makes an integer and never a float, which matters
// where tests depend on the kind of a key.
RuntimeValue str(std::string s) { return RuntimeValue::string(std::move(s)); }
RuntimeValue num(int64_t i) { return RuntimeValue::integer(i); }
RuntimeValue list(RuntimeValue::List l) { return RuntimeValue::list(std::move(l)); }
RuntimeValue map(std::initializer_list<RuntimeMap::value_type> m) {
  return RuntimeValue::map(RuntimeMap(m));
}

// One row of a test table, filled by position, so the order of the fields is part of every table
// below.
struct Case {
  const char* name;
  // Run one after another as separate statements and then committed together.
  std::vector<const char*> setup;  // committed before the query
  const char* query;
  const char* rows;   // or "error: ..."
  const char* graph;  // after the query (a failed one leaves the setup)
};

// Gives each case a fresh database, so cases cannot affect one another and may stand in any order.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case's name to failure messages, which would otherwise all point at the same lines
    // of this loop.
    SCOPED_TRACE(c.name);
    Db db;
    for (const char* q : c.setup) {
      std::string r = db.run(q);
      // A failing setup statement ends the whole table here, since comparing the query's result
      // would mean nothing.
      ASSERT_EQ(r.rfind("error", 0), std::string::npos) << q << ": " << r;
    }
    // Moves the setup out of the staged batch, so the query has to find this data as committed
    // data. With no setup this commits an empty batch.
    db.commit();
    EXPECT_EQ(db.run(c.query), c.rows);
    // Compared before any commit of the query, and also after an expected error, where it proves
    // that the rollback left the setup as it was.
    EXPECT_EQ(db.graph(), c.graph);
  }
}

// Pins down rules that are easy to mix up. SET n.k = null keeps the key with a null value, while
// SET n += {k: null} removes it; SET n += null changes nothing, while SET n = null drops all
// properties. LIMIT 0 hides the rows but the write still happens, whereas a missing SKIP parameter
// fails with nothing staged.
TEST(WriteExecutor, create_set_remove_delete_foreach) {
  // In "foreach sees earlier elements" the stored count goes 0, 1, 3, 6, since each pass reads
  // what the one before wrote. RETURN still gives 0: the outer row keeps the node as it was
  // matched before the loop.
  run_cases({
      {"create node, no rows", {}, "CREATE (:L {a: 1})", "", "(:L {a: I64(1)})"},
      {"unwind creates in order",
       {},
       "UNWIND [1, 2, 3] AS x CREATE (n:L {a: x}) RETURN n.a AS a",
       "a=Integer(1) | a=Integer(2) | a=Integer(3)",
       "(:L {a: I64(1)})\n(:L {a: I64(2)})\n(:L {a: I64(3)})"},
      {"unwind null stages nothing", {}, "UNWIND null AS x CREATE (:L {a: x})", "", ""},
      {"unwind map fails",
       {},
       "UNWIND {a: 1} AS x CREATE (:L {a: x})",
       "error: runtime: UNWIND requires a list; got MAP",
       ""},
      {"path of two nodes",
       {},
       "CREATE (a:L {n: 'a'})-[:R {w: 2}]->(b:L {n: 'b'})",
       "",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R {w: I64(2)}]->(:L {n: Str(\"b\")})\n"
       "(:L {n: Str(\"b\")})"},
      {"incoming relationship",
       {},
       "CREATE (a:L {n: 'a'})<-[:R]-(b:L {n: 'b'})",
       "",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"b\")})\n(:L {n: Str(\"b\")})-[:R]->(:L {n: "
       "Str(\"a\")})"},
      {"label written twice stored once",
       {},
       "CREATE (n:L:L) RETURN labels(n) AS l",
       "l=List([String(\"L\")])",
       "(:L)"},
      {"relationship _id refused",
       {},
       "CREATE (a:L)-[:R {_id: 'x'}]->(b:L)",
       "error: runtime: _id is not valid on a relationship CREATE",
       ""},
      {"node value not storable",
       {},
       "CREATE (a:L) CREATE (b:L {p: [a]})",
       "error: runtime: property value at `[a]` is NODE \u2014 only scalars, lists, and "
       "string-keyed maps are storable",
       ""},
      {"set property",
       {"CREATE (:L {k: 'a', c: 1})"},
       "MATCH (n:L) SET n.c = n.c + 1 RETURN n.c AS c",
       "c=Integer(2)",
       "(:L {c: I64(2), k: Str(\"a\")})"},
      {"set null keeps the key",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n.k = null",
       "",
       "(:L {k: Null})"},
      {"merge map null removes",
       {"CREATE (:L {k: 'a', j: 1})"},
       "MATCH (n:L) SET n += {k: null, z: 2}",
       "",
       "(:L {j: I64(1), z: I64(2)})"},
      {"merge null leaves all",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n += null",
       "",
       "(:L {k: Str(\"a\")})"},
      {"replace with null drops all",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n = null",
       "",
       "(:L)"},
      {"replace from a map",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n = {x: 1}",
       "",
       "(:L {x: I64(1)})"},
      {"replace needs a map",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n = 1",
       "error: runtime: SET n = requires a map, node, or relationship, got INTEGER",
       "(:L {k: Str(\"a\")})"},
      {"set labels",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n:M:L RETURN labels(n) AS l",
       "l=List([String(\"L\"), String(\"M\")])",
       "(:L:M {k: Str(\"a\")})"},
      {"two bindings both updated",
       {"CREATE (:L {k: 'a'})"},
       "MATCH (n:L) WITH n, n AS m SET n.x = 1 RETURN m.x AS x",
       "x=Integer(1)",
       "(:L {k: Str(\"a\"), x: I64(1)})"},
      {"set on a relationship",
       {"CREATE (:L {n: 'a'})-[:R {w: 1}]->(:L {n: 'b'})"},
       "MATCH (a:L {n: 'a'}), (b:L {n: 'b'}) MERGE (a)-[r:R]->(b) SET r.w = 5 RETURN r.w AS w",
       "w=Integer(5)",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R {w: I64(5)}]->(:L {n: Str(\"b\")})\n"
       "(:L {n: Str(\"b\")})"},
      {"remove property and label",
       {"CREATE (:L:M {k: 'a', j: 1})"},
       "MATCH (n:L) REMOVE n.j, n:M, n.nothing RETURN labels(n) AS l",
       "l=List([String(\"L\")])",
       "(:L {k: Str(\"a\")})"},
      {"remove labels of a non-node",
       {},
       "WITH 1 AS x REMOVE x:A",
       "error: runtime: REMOVE x:Label target must be a Node, got Some(Integer(1))",
       ""},
      {"delete null does nothing", {}, "OPTIONAL MATCH (n:Nothing) DELETE n", "", ""},
      {"delete node with relationship",
       {"CREATE (:L {n: 'a'})-[:R]->(:L {n: 'b'})"},
       "MATCH (n:L {n: 'b'}) DELETE n",
       "error: constraint violation: cannot DELETE a node that still has relationships (found R); "
       "use DETACH DELETE to remove the node and its relationships",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R]->(:L {n: Str(\"b\")})\n(:L {n: "
       "Str(\"b\")})"},
      {"detach delete",
       {"CREATE (:L {n: 'a'})-[:R]->(:L {n: 'b'})"},
       "MATCH (n:L {n: 'b'}) DETACH DELETE n",
       "",
       "(:L {n: Str(\"a\")})"},
      {"set after delete",
       {"CREATE (:L {n: 'a'})"},
       "MATCH (n:L) DELETE n SET n.x = 1",
       "error: runtime: SET target `n` was deleted earlier in this transaction",
       "(:L {n: Str(\"a\")})"},
      {"delete of a non-entity",
       {},
       "WITH 1 AS x DELETE x",
       "error: runtime: DELETE target must be a Node, Relationship or NULL, got INTEGER",
       ""},
      {"foreach sees earlier elements",
       {"CREATE (:L {c: 0})"},
       "MATCH (n:L) FOREACH (x IN [1, 2, 3] | SET n.c = n.c + x) RETURN n.c AS c",
       "c=Integer(0)",
       "(:L {c: I64(6)})"},
      {"foreach over null", {}, "FOREACH (x IN null | CREATE (:L {a: x}))", "", ""},
      {"foreach over a map",
       {},
       "FOREACH (x IN {a: 1} | CREATE (:L {a: x}))",
       "error: runtime: FOREACH requires a list; got MAP",
       ""},
      {"nested foreach",
       {},
       "FOREACH (x IN [1, 2] | FOREACH (y IN [10] | CREATE (:L {a: x + y})))",
       "",
       "(:L {a: I64(11)})\n(:L {a: I64(12)})"},
      {"skip parameter missing stages nothing",
       {},
       "CREATE (n:L) RETURN n SKIP $s",
       "error: runtime: SKIP parameter `$s` not provided",
       ""},
      {"limit 0 still writes", {}, "CREATE (n:L) RETURN n LIMIT 0", "", "(:L)"},
      {"created node found by later match",
       {},
       "CREATE (:L {k: 'z'}) WITH 1 AS one MATCH (m:L {k: 'z'}) RETURN m.k AS k",
       "k=String(\"z\")",
       "(:L {k: Str(\"z\")})"},
      {"union runs left first",
       {},
       "CREATE (a:L {a: 1}) RETURN 1 AS x UNION CREATE (b:L {a: 2}) RETURN 2 AS x",
       "x=Integer(1) | x=Integer(2)",
       "(:L {a: I64(1)})\n(:L {a: I64(2)})"},
  });
}

// A row shows its node as it was when that row was processed. For keys a, b, a the first two rows
// create with c = 1 and the third finds the first node and raises c to 2, so the rows read 1, 1, 2
// while the stored node for a ends with 2.
TEST(WriteExecutor, merge) {
  // MERGE binds all matches, not just one: two equal nodes without a unique key give two rows, and
  // both are updated. In the float case the integer 1 finds the stored 1.0, and the node keeps its
  // float value.
  run_cases({
      {"merge creates once per key",
       {},
       "UNWIND ['a', 'b', 'a'] AS k MERGE (n:U {k: k}) ON CREATE SET n.c = 1 ON MATCH SET n.c = "
       "n.c + 1 "
       "RETURN n.c AS c",
       "c=Integer(1) | c=Integer(1) | c=Integer(2)",
       "(:U {c: I64(1), k: Str(\"b\")})\n(:U {c: I64(2), k: Str(\"a\")})"},
      {"merge without unique key scans",
       {"CREATE (:L {k: 1})", "CREATE (:L {k: 1})"},
       "MERGE (n:L {k: 1}) ON MATCH SET n.m = true RETURN n.k AS k",
       "k=Integer(1) | k=Integer(1)",
       "(:L {k: I64(1), m: Bool(true)})\n(:L {k: I64(1), m: Bool(true)})"},
      {"unique key finds the float form",
       {"CREATE (:U {k: 1.0})"},
       "MERGE (n:U {k: 1}) RETURN n.k AS k",
       "k=Float(1.0)",
       "(:U {k: F64(1.0)})"},
      {"merge relationship between bound nodes",
       {"CREATE (:L {n: 'a'})", "CREATE (:L {n: 'b'})"},
       "MATCH (a:L {n: 'a'}), (b:L {n: 'b'}) UNWIND [1, 2] AS i MERGE (a)-[r:R]->(b) "
       "ON CREATE SET r.c = 1 ON MATCH SET r.c = r.c + 1 RETURN r.c AS c",
       "c=Integer(1) | c=Integer(2)",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R {c: I64(2)}]->(:L {n: Str(\"b\")})\n"
       "(:L {n: Str(\"b\")})"},
      {"merge with a fresh tail",
       {"CREATE (:L {n: 'a'})-[:R]->(:M {n: 'b'})"},
       "MATCH (a:L) MERGE (a)-[:R]->(b:M {n: 'b'}) RETURN b.n AS n",
       "n=String(\"b\")",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R]->(:M {n: Str(\"b\")})\n(:M {n: "
       "Str(\"b\")})"},
      {"merge relationship _id",
       {"CREATE (:L {n: 'a'})"},
       "MATCH (a:L) MERGE (a)-[:R {_id: 'x'}]->(:M)",
       "error: runtime: _id is not valid on a relationship MERGE",
       "(:L {n: Str(\"a\")})"},
  });
}

// A key counts as taken by committed nodes and by nodes created earlier in the same statement.
// Nulls are exempt, in a composite key even when a single part is null, and a node may be set to
// the value it already holds. Adding a label also triggers the check, because it brings existing
// properties under that label's constraint.
TEST(WriteExecutor, constraint_violations) {
  // The wording depends on the clause: CREATE reports "already exists", SET reports "already held
  // by another node". In the vector case the graph shows the floats that were stored, while the
  // returned row still has the integers as written. An _id clashes across labels, here L and M.
  run_cases({
      {"unique on create",
       {"CREATE (:U {k: 'a'})"},
       "CREATE (:U {k: 'a'})",
       "error: constraint violation: U.k = Str(\"a\") already exists (unique constraint)",
       "(:U {k: Str(\"a\")})"},
      {"unique within the statement",
       {},
       "CREATE (:U {k: 'a'}) CREATE (:U {k: 'a'})",
       "error: constraint violation: U.k = Str(\"a\") already exists (unique constraint)",
       ""},
      {"null takes no part",
       {"CREATE (:U {k: null})"},
       "CREATE (:U {k: null})",
       "",
       "(:U {k: Null})\n(:U {k: Null})"},
      {"unique on set",
       {"CREATE (:U {k: 'a'})", "CREATE (:U {k: 'b'})"},
       "MATCH (n:U {k: 'b'}) SET n.k = 'a'",
       "error: constraint violation: U.k = Str(\"a\") already held by another node (unique "
       "constraint)",
       "(:U {k: Str(\"a\")})\n(:U {k: Str(\"b\")})"},
      {"own unchanged value passes",
       {"CREATE (:U {k: 'a'})"},
       "MATCH (n:U {k: 'a'}) SET n.k = 'a', n.x = 1",
       "",
       "(:U {k: Str(\"a\"), x: I64(1)})"},
      {"set label brings a clash",
       {"CREATE (:U {k: 'a'})", "CREATE (:L {k: 'a'})"},
       "MATCH (n:L) SET n:U",
       "error: constraint violation: U.k = Str(\"a\") already held by another node (unique "
       "constraint)",
       "(:L {k: Str(\"a\")})\n(:U {k: Str(\"a\")})"},
      {"composite",
       {"CREATE (:C {a: 1, b: 'x'})"},
       "CREATE (:C {b: 'x', a: 1})",
       "error: constraint violation: (a = I64(1), b = Str(\"x\")) already exists (composite unique "
       "constraint on C)",
       "(:C {a: I64(1), b: Str(\"x\")})"},
      {"composite skips nulls",
       {"CREATE (:C {a: 1, b: null})"},
       "CREATE (:C {a: 1, b: null})",
       "",
       "(:C {a: I64(1), b: Null})\n(:C {a: I64(1), b: Null})"},
      {"composite own values pass",
       {"CREATE (:C {a: 1, b: 'x'})"},
       "MATCH (n:C) SET n.a = 1",
       "",
       "(:C {a: I64(1), b: Str(\"x\")})"},
      {"not null missing",
       {},
       "CREATE (:NN)",
       "error: constraint violation: NN.req is declared NOT NULL but is missing (not-null "
       "constraint)",
       ""},
      {"not null set to null",
       {},
       "CREATE (:NN {req: null})",
       "error: constraint violation: NN.req is declared NOT NULL but was set to null (not-null "
       "constraint)",
       ""},
      {"not null set",
       {"CREATE (:NN {req: 'x'})"},
       "MATCH (n:NN) SET n.req = null",
       "error: constraint violation: NN.req is declared NOT NULL and cannot be set to null "
       "(not-null "
       "constraint)",
       "(:NN {req: Str(\"x\")})"},
      {"not null remove",
       {"CREATE (:NN {req: 'x'})"},
       "MATCH (n:NN) REMOVE n.req",
       "error: constraint violation: NN.req is declared NOT NULL and cannot be removed (not-null "
       "constraint)",
       "(:NN {req: Str(\"x\")})"},
      {"vector stored as floats",
       {},
       "CREATE (n:V {emb: [1, 2, 3]}) RETURN n.emb AS e",
       "e=List([Integer(1), Integer(2), Integer(3)])",
       "(:V {emb: Vec([1.0, 2.0, 3.0])})"},
      {"vector dimension",
       {},
       "CREATE (:V {emb: [1.0, 2.0]})",
       "error: constraint violation: V.emb embedding has dim 2 but vector index `vidx` declares 3 "
       "(dimension constraint)",
       ""},
      {"vector not numeric",
       {},
       "CREATE (:V {emb: ['a', 'b', 'c']})",
       "error: constraint violation: V.emb must be a numeric vector for index `vidx` (dimension "
       "constraint)",
       ""},
      {"vector elsewhere ignored", {}, "CREATE (:W {emb: 'x'})", "", "(:W {emb: Str(\"x\")})"},
      {"id conflict",
       {"CREATE (:L {_id: '00000000-0000-7000-8000-000000000001'})"},
       "CREATE (:M {_id: '00000000-0000-7000-8000-000000000001'})",
       "error: constraint violation: CREATE with _id 00000000-0000-7000-8000-000000000001 "
       "conflicts "
       "with an existing node",
       "(:L)"},
  });
}

// Checks that reads placed after writes in one statement follow those writes: new nodes and edges
// are found, deleted ones are not, both by scan and by expansion.
TEST(WriteExecutor, reads_after_writes_and_expansion) {
  // Shared setup: two nodes joined by one relationship.
  const char* ab = "CREATE (:L {n: 'a'})-[:R {w: 1}]->(:L {n: 'b'})";
  // The graph that `ab` produces, also expected from the case that creates the same shape within
  // its own query.
  const char* ab_graph =
      "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R {w: I64(1)}]->(:L {n: Str(\"b\")})\n"
      "(:L {n: Str(\"b\")})";
  // For the seek over 'a', 2, 2.0, 'z' and null, the nodes hold 'a' and 2. Both 2 and 2.0 find the
  // integer node, 'z' finds nothing and null matches nothing, which leaves three rows. "delete
  // relationship then node" needs no DETACH, because r goes in the same clause as b.
  run_cases({
      {"delete a matched relationship",
       {ab},
       "MATCH (:L {n: 'a'})-[r:R]->() DELETE r",
       "",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"b\")})"},
      {"delete relationship then node",
       {ab},
       "MATCH (a:L {n: 'a'})-[r:R]->(b) DELETE r, b",
       "",
       "(:L {n: Str(\"a\")})"},
      {"set a matched relationship",
       {ab},
       "MATCH (:L)-[r:R]->() SET r.w = r.w + 1 RETURN r.w AS w",
       "w=Integer(2)",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"a\")})-[:R {w: I64(2)}]->(:L {n: Str(\"b\")})\n"
       "(:L {n: Str(\"b\")})"},
      {"expansion sees the statement's own edges",
       {},
       "CREATE (a:L {n: 'a'})-[:R {w: 1}]->(:L {n: 'b'}) WITH a MATCH (a)-[:R]->(x) RETURN x.n AS "
       "n",
       "n=String(\"b\")",
       ab_graph},
      {"expansion misses deleted edges",
       {ab},
       "MATCH (a:L {n: 'a'})-[r:R]->() DELETE r WITH a MATCH (a)-[:R]->(x) RETURN x.n AS n",
       "",
       "(:L {n: Str(\"a\")})\n(:L {n: Str(\"b\")})"},
      {"unique seek finds a node created earlier",
       {},
       "CREATE (:U {k: 'x'}) WITH 1 AS one MATCH (n:U {k: 'x'}) RETURN n.k AS k",
       "k=String(\"x\")",
       "(:U {k: Str(\"x\")})"},
      {"unique seek with numbers and strings",
       {"CREATE (:U {k: 'a'})", "CREATE (:U {k: 2})"},
       "UNWIND ['a', 2, 2.0, 'z', null] AS v MATCH (n:U {k: v}) RETURN n.k AS k",
       "k=String(\"a\") | k=Integer(2) | k=Integer(2)",
       "(:U {k: I64(2)})\n(:U {k: Str(\"a\")})"},
      {"a later scan misses a node deleted earlier",
       {"CREATE (:L {n: 'a'})", "CREATE (:L {n: 'b'})"},
       "MATCH (n:L {n: 'a'}) DETACH DELETE n WITH count(*) AS c MATCH (m:L) RETURN c, m.n AS n",
       "c=Integer(1), n=String(\"b\")",
       "(:L {n: Str(\"b\")})"},
      {"equality-indexed merge",
       {"CREATE (:I {tag: 't'})"},
       "MERGE (n:I {tag: 't'}) RETURN n.tag AS t",
       "t=String(\"t\")",
       "(:I {tag: Str(\"t\")})"},
  });
}

// The interruption checks of the per-row loops, and the commit under the
// query's limits.
TEST(WriteExecutor, cancellation_and_commit_under_limits) {
  Db db;
  auto flag = make_cancel_flag();
  // Raised before the statement starts, so the outcome does not depend on timing.
  flag->store(true);
  {
    // The context applies up to the closing brace; the statements after it run without the raised
    // flag.
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    EXPECT_EQ(db.run("UNWIND [1, 2] AS x CREATE (:L {a: x})"),
              "error: query cancelled by administrator");
  }
  EXPECT_EQ(db.graph(), "");
  EXPECT_EQ(db.run("CREATE (:L {a: 1})"), "");
  // A deadline one second in the past has expired before the call, so the time-out is certain
  // without any sleeping.
  QueryLimits late{std::chrono::steady_clock::now() - std::chrono::seconds(1), std::nullopt};
  auto refused = run_write_with_query_limits(late, *db.s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(QueryError::from_storage(refused.error()).to_string(),
            "query exceeded the configured timeout");
  EXPECT_EQ(db.s->staged_count(), 1u);  // still staged, for a retry
  // Without limits the same staged write goes through, so a refused commit has lost nothing and
  // can be repeated.
  auto done = run_write_with_query_limits(QueryLimits{}, *db.s);
  ASSERT_TRUE(done.has_value());
  // The result has two layers, and both must hold a value; the refusal above was reported by the
  // outer one.
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(db.s->staged_count(), 0u);
}

// A seek's value is evaluated once per row: the batch answers and the rows
// pair up through that one value, even when a second evaluation would give
// another kind (timestamp() moves on between the two).
TEST(WriteExecutor, seek_values_are_evaluated_once) {
  // Two nodes share the tag 't', which is allowed because I.tag is indexed but not unique. A row
  // whose value is 't' must therefore match exactly twice.
  Db db;
  ASSERT_EQ(db.run("CREATE (:I {tag: 't'})"), "");
  ASSERT_EQ(db.run("CREATE (:I {tag: 't'})"), "");
  for (int round = 0; round < 2; ++round) {
    // The key is 't' or 5 depending on whether the clock reads even or odd. Over 5000 rows the
    // clock can move on between two evaluations of one row, which would pair a row with an answer
    // meant for the other value.
    std::string rows = db.run(
        "UNWIND range(1, 5000) AS i MATCH (n:I {tag: CASE WHEN timestamp() % 2 = 0 THEN 't' ELSE 5 "
        "END}) CREATE (:Seen) RETURN n.tag AS t");
    ASSERT_EQ(rows.rfind("error", 0), std::string::npos) << rows;
    // Counts the matches in the text; moving `pos` one past each hit keeps the search from finding
    // the same one again.
    size_t pos = 0, count = 0;
    while ((pos = rows.find("t=String(\"t\")", pos)) != std::string::npos) ++count, ++pos;
    // An odd count would mean that some row got one of the two nodes without the other.
    EXPECT_EQ(count % 2, 0u);  // two nodes per string row, none for the others
    EXPECT_EQ(rows.find("Integer"), std::string::npos);
  }
}

// A failed statement leaves nothing of its own staged (claims included)
// and keeps what the client staged before it.
TEST(WriteExecutor, failed_statement_rolls_back_only_its_own_writes) {
  Db db;
  const NodeId before = NodeId::from_halves(1, 1);
  // Staged directly on the session, not through run(), so it stands for a client's write that lies
  // before the statement's mark.
  ASSERT_TRUE(db.s->upsert_node("U", before, ValueMap{{"k", Value::str("kept")}}, 0).has_value());
  // The first CREATE succeeds and claims 'mine'; the second then fails on 'kept', so there is
  // something to undo.
  EXPECT_EQ(db.run("CREATE (:U {k: 'mine'}) CREATE (:U {k: 'kept'})"),
            "error: constraint violation: U.k = Str(\"kept\") already exists (unique constraint)");
  EXPECT_EQ(db.graph(), "(:U {k: Str(\"kept\")})");
  EXPECT_EQ(db.s->staged_count(), 1u);
  // The failed statement's claim of 'mine' went with it.
  EXPECT_EQ(db.run("CREATE (:U {k: 'mine'})"), "");
  // Checked again after the commit below, since staged and committed data must give the same
  // graph.
  EXPECT_EQ(db.graph(), "(:U {k: Str(\"kept\")})\n(:U {k: Str(\"mine\")})");
  db.commit();
  EXPECT_EQ(db.graph(), "(:U {k: Str(\"kept\")})\n(:U {k: Str(\"mine\")})");
}

TEST(WriteExecutor, rollback_to_restores_claims_and_overlay) {
  Db db;
  const NodeId a = NodeId::from_halves(1, 1), b = NodeId::from_halves(1, 2);
  ASSERT_TRUE(db.s->upsert_node("U", a, ValueMap{{"k", Value::str("x")}}, 0).has_value());
  // Taken with one write staged, so going back to it must leave exactly that one.
  auto mark = db.s->staged_mark();
  // Deleting a gives up its claim on 'x', which b then takes. The rollback has to undo both steps:
  // drop b's claim and give a's back.
  ASSERT_TRUE(db.s->tombstone_node(a).has_value());
  ASSERT_TRUE(db.s->upsert_node("U", b, ValueMap{{"k", Value::str("x")}}, 0).has_value());
  ASSERT_TRUE(db.s->rollback_to(mark).has_value());
  EXPECT_EQ(db.s->staged_count(), 1u);
  auto staged = db.s->staged_node(a);
  ASSERT_TRUE(staged.has_value());
  // The node's state has to return to the earlier upsert; with the tombstone left in place, a
  // would read as deleted.
  EXPECT_EQ(staged->state, WriterSession::StagedState::Upsert);
  // A node with nothing staged is reported through the Absent state, not through a missing result.
  EXPECT_EQ(db.s->staged_node(b)->state, WriterSession::StagedState::Absent);
  Value x = Value::str("x");
  // The pair is given the address of `x`, so `x` has to outlive the probe below.
  UniquePair pair("k", &x);
  // Asks on behalf of b, the node whose claim was rolled back. The key must come out as taken,
  // with a as its holder.
  auto probe = db.s->check_unique_constraint("U", std::span(&pair, 1), b);
  ASSERT_TRUE(probe.has_value() && probe->has_value());
  EXPECT_FALSE((*probe)->available);
  EXPECT_EQ((*probe)->claimant, a);
  // A mark past the end changes nothing; one of an earlier batch drops all.
  ASSERT_TRUE(db.s->rollback_to(WriterSession::StagedMark{5}).has_value());
  EXPECT_EQ(db.s->staged_count(), 1u);
  ASSERT_TRUE(db.s->rollback_to(WriterSession::StagedMark{0}).has_value());
  EXPECT_EQ(db.s->staged_count(), 0u);
  // This flag matters beyond the count: staged node writes turn the correlated path off, so it has
  // to clear once nothing is left.
  EXPECT_FALSE(db.s->has_staged_node_writes());
}

// The batched and correlated paths give the graph and rows the per-row
// path gives, for keys in the memtable and in flushed SSTs.
TEST(WriteExecutor, batched_and_correlated_paths_match_per_row) {
  // Twelve rows make twelve chunks of 1, four chunks of 3, or a single partly filled chunk of 128,
  // so repeated keys fall both across chunks and within one.
  for (const char* chunk : {"1", "3", "128"}) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(std::string("chunk ") + chunk + (flushed ? " flushed" : " memtable"));
      setenv("TAVRIN_CORRELATED_WRITE_CHUNK_ROWS", chunk, 1);
      RuntimeValue::List rows;
      for (int i = 0; i < 12; ++i) {
        // For i = 0 to 11 this gives k0, k7, k5, k3, k1, k8, k6, k4, k2, k0, k7, k5: all nine keys
        // out of order, with the first three repeated at the end.
        const std::string k = "k" + std::to_string((i * 7) % 9);
        rows.push_back(map({{"k", str(k)}, {"v", num(i)}}));
      }
      const Params params = params_of({{"rows", list(rows)}});
      auto prepare = [&](Db& db) {
        // Creates the even keys k0 to k8, so the merge finds five keys in place and has to create
        // the four odd ones.
        for (int i = 0; i < 9; i += 2)
          ASSERT_EQ(
              db.run("CREATE (:U {k: $k, c: 0})", params_of({{"k", str("k" + std::to_string(i))}})),
              "");
        // Needed for the correlated path, which is not taken while node writes are staged.
        db.commit();
        if (flushed) db.flush();
      };
      // Traced by hand: k0 exists with c = 0 and is matched twice, ending at 2. k7 is created by
      // row 1 with v = 1 and c = 0, then matched by row 10, ending at c = 1 with v still 1.
      const char* merge_tail = " ON CREATE SET n.v = r.v, n.c = 0 ON MATCH SET n.c = n.c + 1";
      // Three databases prepared alike, one for each way of executing the same merge.
      Db correlated, batched, per_row;
      prepare(correlated);
      prepare(batched);
      prepare(per_row);
      // Without a RETURN the merge can take the correlated path, which the counters below confirm;
      // equal graphs alone would not show which path ran.
      EXPECT_EQ(correlated.run(std::string("UNWIND $rows AS r MERGE (n:U {k: r.k})") + merge_tail,
                               params),
                "");
      EXPECT_GE(correlated.last_stats.correlated_lookups, 1u);
      // The three repeated keys k0, k7 and k5 have to be answered from what earlier rows staged,
      // not from the lookup made against stored data.
      EXPECT_GE(correlated.last_stats.correlated_overlay_hits, 3u);
      // The added RETURN keeps the merge off the correlated path, as the zero lookup count below
      // confirms.
      const std::string rows_out =
          batched.run(std::string("UNWIND $rows AS r MERGE (n:U {k: r.k})") + merge_tail +
                          " RETURN n.k AS k, n.c AS c",
                      params);
      EXPECT_EQ(rows_out.rfind("error", 0), std::string::npos) << rows_out;
      // Wrapping the merge in FOREACH handles one row at a time, which gives the reference result
      // for the other two.
      EXPECT_EQ(
          per_row.run(std::string("FOREACH (r IN $rows | MERGE (n:U {k: r.k})") + merge_tail + ")",
                      params),
          "");
      EXPECT_EQ(batched.last_stats.correlated_lookups, 0u);
      EXPECT_EQ(correlated.graph(), batched.graph());
      EXPECT_EQ(batched.graph(), per_row.graph());

      // SET through the correlated path and through the per-row seek; the
      // correlated path needs no node writes staged.
      correlated.commit();
      // Both databases are committed, so the SET statements start from the same committed state.
      batched.commit();
      const char* set = "UNWIND $rows AS r MATCH (n:U {k: r.k}) SET n.c = n.c + 1";
      EXPECT_EQ(correlated.run(set, params), "");
      EXPECT_GE(correlated.last_stats.correlated_lookups, 1u);
      // Only success is checked here; the results are compared through the graphs on the next
      // lines.
      EXPECT_EQ(batched.run(std::string(set) + " RETURN n.c AS c", params).rfind("error", 0),
                std::string::npos);
      EXPECT_EQ(correlated.graph(), batched.graph());
      // The variable belongs to the whole process, so it is removed before other tests can pick it
      // up.
      unsetenv("TAVRIN_CORRELATED_WRITE_CHUNK_ROWS");
    }
  }
}

// When the correlated path cannot serve a statement, the result must still be right. The counters
// staying at zero show that another path did the work.
TEST(WriteExecutor, correlated_merge_declines_unsupported_keys) {
  Db db;
  // An integer and a string key in one list, unlike the all-string keys that take the correlated
  // path in the test above.
  const Params params = params_of({{"rows", list({map({{"k", num(1)}}), map({{"k", str("a")}})})}});
  EXPECT_EQ(db.run("UNWIND $rows AS r MERGE (n:U {k: r.k})", params), "");
  EXPECT_EQ(db.last_stats.correlated_lookups, 0u);
  EXPECT_EQ(db.graph(), "(:U {k: I64(1)})\n(:U {k: Str(\"a\")})");
  // Staged node writes of the client turn the correlated path off.
  Db staged;
  // The staged node has another label than the one merged, so any staged node write is enough to
  // turn the path off, not just one on U.
  ASSERT_TRUE(staged.s->upsert_node("L", NodeId::from_halves(1, 1), {}, 0).has_value());
  EXPECT_EQ(staged.run("UNWIND $rows AS r MERGE (n:U {k: r.k})",
                       params_of({{"rows", list({map({{"k", str("a")}})})}})),
            "");
  EXPECT_EQ(staged.last_stats.correlated_lookups, 0u);
  EXPECT_EQ(staged.last_stats.correlated_used, 0u);
}

// Text that is no plain number falls back to 128, and so do zero, a leading space and a minus
// sign, while a leading plus is accepted. Values above 1024 are capped, so 5000 gives 1024. Twenty
// nines do not fit in 64 bits and count as unreadable, giving 128 and not the cap.
TEST(WriteExecutor, correlated_write_chunk_rows_from_env) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 128},
      {"0", 128},
      {"abc", 128},
      {" 64", 128},
      {"-5", 128},
      {"+", 128},
      {"+64", 64},
      {"1023", 1023},
      {"1024", 1024},
      {"5000", 1024},
      {"99999999999999999999", 128},
  };
  for (const auto& [text, want] : cases) {
    // Passes the setting in directly, so the process environment is neither read nor changed.
    MapEnv env{{"TAVRIN_CORRELATED_WRITE_CHUNK_ROWS", text}};
    EXPECT_EQ(correlated_write_chunk_rows(env), want) << text;
  }
  EXPECT_EQ(correlated_write_chunk_rows(MapEnv{}), 128u);
}

// Lists the forms under which an equal numeric key may be stored, since 1 and 1.0 must find the
// same node. No value means that the forms cannot be listed in full.
TEST(WriteExecutor, numeric_key_variants) {
  auto variants = numeric_key_variants(std::vector<Value>{Value::i64(1), Value::str("a")});
  ASSERT_TRUE(variants.has_value());
  ASSERT_EQ(variants->size(), 2u);
  // The key as given comes first and the float form second; the string part has a single form, so
  // {1, 'a'} gives two variants.
  EXPECT_EQ((*variants)[1][0].debug_string(), "F64(1.0)");
  EXPECT_FALSE(numeric_key_variants(std::vector<Value>{Value::f64(std::nan(""))}).has_value());
  // This is 2^53, where neighbouring integers begin to share one double: 2^53 + 1 rounds to the
  // same value, so there is no single integer form.
  EXPECT_FALSE(
      numeric_key_variants(std::vector<Value>{Value::f64(9007199254740992.0)}).has_value());
  // 1.5 equals no integer, so the key itself is its one variant.
  EXPECT_EQ(numeric_key_variants(std::vector<Value>{Value::f64(1.5)})->size(), 1u);
  // Each integer part doubles the list: eight parts give 2^8 = 256 variants, which is still
  // accepted. A ninth would make 512, and the call then returns no value, not a shortened list.
  EXPECT_EQ(numeric_key_variants(std::vector<Value>(8, Value::i64(2)))->size(), 256u);
  EXPECT_FALSE(numeric_key_variants(std::vector<Value>(9, Value::i64(2))).has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
