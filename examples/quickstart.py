"""Tavrin in one screen: a graph in a folder, written and read with Cypher."""

import tempfile

import tavrin

with tempfile.TemporaryDirectory() as folder:
    client = tavrin.Client(f"file://{folder}?ns=people")  # the namespace "people" in a folder

    # A write query is committed before cypher() returns.
    client.cypher(
        "CREATE (ada:Person {name: 'Ada', born: 1815}), (alan:Person {name: 'Alan', born: 1912}),"
        " (grace:Person {name: 'Grace', born: 1906}),"
        " (ada)-[:INSPIRED {via: 'the Notes'}]->(alan), (ada)-[:INSPIRED]->(grace)"
    )

    # Parameters arrive as $names; `_id` is the node's id, a UUID text.
    result = client.cypher(
        "MATCH (:Person {name: $name})-[:INSPIRED]->(p:Person) "
        "RETURN p._id AS id, p.name AS name, p.born AS born ORDER BY born",
        {"name": "Ada"},
    )
    print(result.rows())  # [{'id': '…', 'name': 'Grace', 'born': 1906}, {'id': '…', 'name': 'Alan', …}]
    print(result.to_polars())  # or to_pandas(), to_arrow()

    # A node by its id.
    grace = result.first()["id"]
    print(client.cypher("MATCH (p:Person {_id: $id}) RETURN p.name AS name", {"id": grace}).first())
