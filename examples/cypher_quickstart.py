"""Cypher from Python: build a small graph with CREATE and MERGE, query it,
look at the rows as a polars frame, and EXPLAIN the query."""

import tempfile

import tavrin

with tempfile.TemporaryDirectory() as root:
    client = tavrin.Client(f"file://{root}?ns=cypher-quickstart")

    # Schema commands run on their own: a unique constraint and an index.
    client.cypher("CREATE CONSTRAINT person_name FOR (p:Person) REQUIRE p.name IS UNIQUE")
    client.cypher("CREATE INDEX ON :Person(born)")

    # A write query is committed before cypher() returns.
    client.cypher(
        "CREATE (:Person {name: 'Ada', born: 1815}), (:Person {name: 'Alan', born: 1912})"
    )
    # MERGE finds what exists and creates what does not; parameters arrive as $names.
    client.cypher(
        "UNWIND $people AS p MERGE (n:Person {name: p.name}) SET n.born = p.born",
        {"people": [{"name": "Grace", "born": 1906}, {"name": "Alan", "born": 1912}]},
    )
    client.cypher(
        "MATCH (a:Person {name: 'Ada'}), (b:Person {name: 'Alan'}), (g:Person {name: 'Grace'}) "
        "CREATE (a)-[:INSPIRED {via: 'notes'}]->(b), (b)-[:KNOWS {since: 1950}]->(g)"
    )

    query = (
        "MATCH (p:Person) OPTIONAL MATCH (p)-[r]->(q:Person) "
        "RETURN p.name AS name, p.born AS born, count(q) AS out_degree ORDER BY born"
    )
    result = client.cypher(query)
    print(result)  # QueryResult(rows=3, columns=["name", "born", "out_degree"])
    for row in result.rows():
        print(row)

    try:
        print(result.to_polars())
    except ImportError as e:  # polars is optional: pip install 'tavrin[polars]'
        print(e)

    # EXPLAIN plans the query and runs nothing; the route lines say which
    # index serves a lookup.
    for line in client.cypher(
        "EXPLAIN MATCH (p:Person {name: $name}) RETURN p.born AS born", {"name": "Ada"}
    ).rows():
        print(line["plan"])

    print(client.cypher("SHOW INDEXES").rows())
