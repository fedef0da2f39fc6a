// Queries whose lowering makes a choice that the results must not depend on:
// where filters from inline labels and properties sit, how a sort reads a
// projection alias, how star and UNION columns line up, where generated
// names go, what a FOREACH leaves bound. The executor tests run each of them
// and compare the rows with the expected meaning of the query (and, where
// the plan can be built another way, with the rows of that other plan).
#pragma once

namespace tavrin::plan_result_queries {

inline constexpr const char* kQueries[] = {
    // Inline labels and properties on unbound, bound and target nodes.
    "MATCH (n:A:B {x: 1}) RETURN n",
    "MATCH (n:A|B) RETURN n",
    "MATCH (a) MATCH (a:L {k: 1})-->(b) RETURN a, b",
    "MATCH (a:L) MATCH (a:M|N) RETURN a",
    "MATCH (a)-->(b:B {k: 2}) RETURN a, b",
    // Relationship property maps, one hop and variable length.
    "MATCH (a)-[r:T {since: 2020}]->(b) RETURN a, r, b",
    "MATCH (a)-[:T {since: 2020}]->(b) RETURN a, b",
    "MATCH (a)-[r:T*1..3 {w: 1}]->(b) RETURN a, b",
    // _id lookups.
    "MATCH (n:A {_id: $id, x: 1}) RETURN n",
    // ORDER BY reading aliases inside every kind of expression.
    "MATCH (n) RETURN n.k AS k ORDER BY k",
    "MATCH (n) RETURN n.k AS k ORDER BY k STARTS WITH 'a', k",
    "MATCH (n) RETURN n.k AS k ORDER BY CASE WHEN k > 1 THEN 0 ELSE 1 END, k",
    "MATCH (n) RETURN n.k AS k ORDER BY [k][0], k DESC",
    "MATCH (n) RETURN n.k AS k ORDER BY size([x IN [k] WHERE x IS NOT NULL]), k",
    "MATCH (n) RETURN n AS k ORDER BY exists((k)-->()), k.name",
    "MATCH (n) RETURN n.name AS n ORDER BY n",
    "MATCH (n) RETURN DISTINCT n.k AS k ORDER BY k LIMIT 3",
    "MATCH (n) RETURN n.a AS a, count(*) AS c ORDER BY c DESC, a LIMIT 5",
    // Star, UNION and generated names next to user names.
    "MATCH (a)-->() RETURN *",
    "MATCH (a) RETURN * UNION MATCH (a)-->() RETURN *",
    "WITH 5 AS __agg0 RETURN __agg0 AS g, count(*) AS c",
    "WITH 1 AS __pc1 RETURN __pc1 AS a, [(x)-->(y) | y] AS b",
    "MATCH ()-->(x) WITH x AS `__anon1` MATCH ()-->(`__anon1`) RETURN *",
    "MATCH p = (a)-->(b) MATCH (c)-[` anon0`]->(d) RETURN p, c, d",
    // Aggregation and grouping.
    "MATCH (n) RETURN n.k, count(*)",
    "MATCH (n) RETURN count(*) + 1 AS c",
    "MATCH (n) RETURN sum(n.x) + sum(n.x) AS s",
    // Named paths, shortest paths, subqueries, existential predicates.
    "MATCH p = (a)-->(b) RETURN p",
    "MATCH p = (a)-[*1..3]->(b) RETURN p",
    "MATCH (a), (b) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
    "MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m } RETURN n, m",
    "MATCH (n) CALL { MATCH (m) RETURN count(m) AS c } RETURN n, c",
    "MATCH (a) WHERE (a)-->(:B) AND a.x > 1 RETURN a",
    "MATCH (a) WHERE NOT exists((a)-->()) RETURN a",
    "OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a, b",
    // Writes: FOREACH scope, CREATE after FOREACH, MERGE actions.
    "FOREACH (x IN [1, 2] | CREATE (:L {v: x}))",
    "FOREACH (x IN [1] | CREATE (n:A)) CREATE (n:B) RETURN n",
    "MERGE (n:A {k: 1}) ON MATCH SET n.seen = 1 ON CREATE SET n.made = 1",
    "MATCH (a:A) CREATE (a)-[:R]->(b:B) RETURN a, b",
};

}  // namespace tavrin::plan_result_queries
