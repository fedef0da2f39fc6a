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
    // Optimizer rewrites: each must give the rows of the unoptimized plan.
    // Filter pushdown into scans, through projections, aggregates and unions.
    "MATCH (n) WHERE n.age >= 18 AND n.name = 'Ann' AND 3 > n.k RETURN n",
    "MATCH (n) WHERE n.x IN [1, 2.5, 'a', true] AND n.y IS NULL AND n.z = -3 RETURN n",
    "MATCH (n) WHERE n.x IN [] RETURN n",
    "MATCH (n) WITH n.age AS age, n AS m WHERE age > 30 AND m.k = 1 RETURN age",
    "MATCH (n) WITH n.city AS c, count(*) AS k WHERE c = 'x' AND k > 1 RETURN c, k",
    "MATCH (a) RETURN a.k AS k UNION MATCH (b)-->(a) RETURN a.k AS k",
    // Predicate normalization, the optional case keeping its label test.
    "OPTIONAL MATCH (a)-->(b:B) WHERE b:B RETURN a, b",
    "MATCH (a)-->(b:B) WHERE b:B RETURN a, b",
    // Count rewrite.
    "MATCH ()-[r:T]->() RETURN count(r) AS c",
    "MATCH ()<-[:T|U]-() RETURN count(*) AS c",
    // Hash joins and their input order.
    "MATCH (a:A), (b:B) WHERE a.k = b.k AND a.x > b.x RETURN a, b",
    // Seeks: unique, indexed, composite, by id, correlated, reversed expansion.
    "MATCH (n:Person) WHERE n.email = $e AND n.age > 3 RETURN n",
    "MATCH (n:Person) WHERE n.a = 1 AND n.b = 2 AND n.a = 2 RETURN n",
    "MATCH (n) WHERE id(n) = $id RETURN n",
    "MATCH (m), (n:Person) WHERE n.age = m.x RETURN m, n",
    "MATCH (a:Author)-[:WROTE]->(b:Book) WHERE b.isbn = $x AND a.y = 1 RETURN a, b",
    "MATCH (a:Author|Editor)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a, b",
    // Decorrelation, and the subqueries that must stay correlated.
    "MATCH (a:Person) WHERE (a)-[:KNOWS]->(:Person) RETURN a",
    "MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a",
    "MATCH (a:A), (b:B) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.y } RETURN a, b",
    "MATCH (a:A), (b:B) WHERE (a)-->(b) RETURN a, b",
    // Vector top-k.
    "MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 10",
    "MATCH (n:Doc) WHERE n.year > 2000 RETURN n.title AS t ORDER BY "
    "euclidean_distance(n.embedding, $q) LIMIT 3",
    // Multiway joins (with TAVRIN_WCOJ and TAVRIN_FACTORIZE on).
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) WHERE a.x = 1 RETURN a, b, c",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(d:P)-[:K]->(e:P)-[:K]->(c) RETURN a, b, c, d, e",
    // Property projections.
    "MATCH (n:A) WHERE n.age > 3 RETURN n.name, n.age",
    "MATCH (n:A) WHERE (n)-->() RETURN n.k, n",
};

}  // namespace tavrin::plan_result_queries
