"""Cypher results that do not depend on the plan the optimizer picks: outer
variables inside subqueries, decorrelation under a rebinding, hash joins of
mixed numbers, ORDER BY naming a projected expression, and seeks next to the
filter pushdown."""
import math

import pytest

from conftest import EXECUTOR_MODES, json_outputs_per_executor, new_id


@pytest.fixture
def graph(store_uri):
    """ann -KNOWS-> bob -KNOWS-> cy; ann -OWNS-> rex -OWNS-> fido.

    x: ann 1, bob 1.0, cy NaN; y: rex 1, fido NaN; cities oslo, rome, oslo.
    """
    from tavrin import Client

    c = Client(store_uri)
    ids = {}
    people = [("ann", "e1", "oslo", 1), ("bob", "e2", "rome", 1.0), ("cy", "e3", "oslo", math.nan)]
    for name, email, city, x in people:
        ids[name] = new_id()
        c.upsert_node("Person", ids[name], {"name": name, "email": email, "city": city, "x": x})
    for name, y in [("rex", 1), ("fido", math.nan)]:
        ids[name] = new_id()
        c.upsert_node("Dog", ids[name], {"name": name, "y": y})
    for src, dst, kind in [("ann", "bob", "KNOWS"), ("bob", "cy", "KNOWS"),
                           ("ann", "rex", "OWNS"), ("rex", "fido", "OWNS")]:
        c.upsert_edge(kind, ids[src], ids[dst], {})
    c.commit()
    return c


def rows(client, query, params=None):
    return client.cypher(query, params).rows()


def sorted_rows(client, query, params=None):
    return sorted(rows(client, query, params), key=lambda r: sorted(r.items()))


def plan(client, query):
    return "\n".join(r["plan"] for r in client.cypher("EXPLAIN " + query).rows())


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a:Person), (b:Person) WHERE NOT (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
     [("ann", "ann"), ("ann", "cy"), ("bob", "ann"), ("bob", "bob"), ("cy", "ann"), ("cy", "bob"),
      ("cy", "cy")]),
    ("MATCH (a:Person), (b:Person) WHERE (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
     [("ann", "bob"), ("bob", "cy")]),
    ("MATCH (a:Person), (b:Dog) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.y } "
     "RETURN a.name AS a, b.name AS b",
     [("ann", "rex")]),
])
def test_subqueries_read_outer_variables(graph, query, expected):
    assert sorted_rows(graph, query) == [{"a": a, "b": b} for a, b in expected]


def test_subquery_from_an_unbound_node_and_a_comprehension_read_outer_variables(graph):
    assert sorted_rows(graph, "MATCH (b:Person) WHERE ()-[:KNOWS]->(b) RETURN b.name AS b") == [
        {"b": "bob"}, {"b": "cy"}]
    assert sorted_rows(
        graph, "MATCH (a:Person {name: 'ann'}), (b:Person) "
        "RETURN b.name AS b, [(a)-[:KNOWS]->(b) | a.name] AS l") == [
        {"b": "ann", "l": []}, {"b": "bob", "l": ["ann"]}, {"b": "cy", "l": []}]


def test_decorrelation_reads_the_label_of_the_binding_in_scope(graph):
    assert rows(graph, "MATCH (a:Person)-->(b) WITH b AS a WHERE (a)-[:OWNS]->() "
                       "RETURN a.name AS a") == [{"a": "rex"}]
    assert sorted_rows(graph, "CALL { MATCH (a:Dog) RETURN a UNION MATCH (a:Person) RETURN a } "
                              "WITH a WHERE (a)-[:OWNS]->() RETURN a.name AS a") == [
        {"a": "ann"}, {"a": "rex"}]


def test_hash_join_keys_are_equal_as_equality_says(graph):
    query = "MATCH (a:Person), (d:Dog) WHERE a.x = d.y RETURN a.name AS a, d.name AS d"
    assert "HashJoin" in plan(graph, query)
    assert sorted_rows(graph, query) == [{"a": "ann", "d": "rex"}, {"a": "bob", "d": "rex"}]


@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:Person) RETURN n.city, count(*) ORDER BY n.city",
     [{"n.city": "oslo", "count(*)": 2}, {"n.city": "rome", "count(*)": 1}]),
    ("MATCH (n:Person) RETURN n.city AS c, count(*) AS k ORDER BY count(*)",
     [{"c": "rome", "k": 1}, {"c": "oslo", "k": 2}]),
    ("MATCH (n:Person) RETURN DISTINCT n.city ORDER BY n.city DESC LIMIT 5",
     [{"n.city": "rome"}, {"n.city": "oslo"}]),
])
def test_order_by_names_a_projected_expression(graph, query, expected):
    assert rows(graph, query) == expected


def test_a_unique_seek_survives_the_filter_pushdown(graph):
    graph.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    query = ("MATCH (n:Person), (m:Dog) WHERE n.email = 'e2' AND n.x = 1 "
             "RETURN n.name AS n, m.name AS m")
    assert "NodeByPropertyValue" in plan(graph, query)
    assert sorted_rows(graph, query) == [{"n": "bob", "m": "fido"}, {"n": "bob", "m": "rex"}]


def test_the_factorized_executor_gives_the_same_rows():
    """TAVRIN_FACTORIZE is read once per process, so each setting runs in a
    fresh interpreter; its hash join keys numbers as `=` compares them."""
    import textwrap

    code = textwrap.dedent("""
        import json, math, uuid, tavrin
        c = tavrin.Client("memory://factorized-joins")
        for label, key, x in [("P", "ann", 1), ("P", "bob", 1.0), ("P", "cy", math.nan),
                              ("Q", "rex", 1), ("Q", "fido", math.nan), ("Q", "max", 2)]:
            c.upsert_node(label, str(uuid.uuid4()), {"name": key, "x": x})
        c.commit()
        queries = [
            "MATCH (a:P), (b:Q) WHERE a.x = b.x RETURN a.name AS a, b.name AS b ORDER BY a, b",
            "UNWIND [1, 1.0, 0.0 / 0.0, null] AS v MATCH (a:P) WHERE a.x = v "
            "RETURN a.name AS a, v ORDER BY a, v",
        ]
        print(json.dumps([c.cypher(q).rows() for q in queries]))
    """)
    outputs = json_outputs_per_executor(code, EXECUTOR_MODES[:2])
    assert outputs[0][0] == [{"a": "ann", "b": "rex"}, {"a": "bob", "b": "rex"}]
    assert outputs[0][1] == [{"a": "ann", "v": 1}, {"a": "ann", "v": 1.0}, {"a": "bob", "v": 1},
                             {"a": "bob", "v": 1.0}]
    assert outputs[1] == outputs[0]


def test_numbers_under_a_constraint_made_before_the_data_are_sought_by_index(store_uri):
    """A constraint on an empty label declares its property as text; numbers
    stored under it later are indexed all the same, and the route line says
    so before and after a compaction."""
    from tavrin import Client

    c = Client(store_uri)
    c.cypher("CREATE CONSTRAINT FOR (p:Item) REQUIRE p.pid IS UNIQUE")
    for k in range(30):
        c.upsert_node("Item", new_id(), {"pid": k, "name": f"i{k}"})
    c.upsert_node("Item", new_id(), {"pid": "30", "name": "text"})
    c.commit()
    c.flush()
    query = "MATCH (p:Item {pid: $k}) RETURN p.name AS name"
    for stage in ("flushed", "compacted"):
        explained = [r["plan"] for r in c.cypher("EXPLAIN " + query, {"k": 7}).rows()]
        routes = [line for line in explained if line.startswith("# route:")]
        assert routes == ["# route: Item.pid \u2192 index (unique lookup; posting sidecars 1/1 SSTs)"], \
            (stage, explained)
        assert rows(c, query, {"k": 7}) == [{"name": "i7"}], stage
        assert rows(c, query, {"k": 7.0}) == [{"name": "i7"}], stage
        assert rows(c, query, {"k": "30"}) == [{"name": "text"}], stage
        assert rows(c, query, {"k": 30}) == [], stage
        c.compact()
