"""Cypher results a user can trust: paths over several variable-length
steps, zero-length steps, range(), pattern predicates wherever an
expression stands, variables used as two kinds, expansions and writes from
null nodes, subscripts of nodes, duplicate columns, aggregate placement,
writing CALL subqueries, unique keys of mixed numbers and datetimes."""
import datetime as dt
import textwrap

import pytest

from conftest import json_outputs_per_executor, new_id

UTC = dt.timezone.utc


def rows(client, query, params=None):
    return client.cypher(query, params).rows()


def column(client, query, name, params=None):
    return [r[name] for r in rows(client, query, params)]


def plan(client, query):
    return "\n".join(r["plan"] for r in client.cypher("EXPLAIN " + query).rows())


def lower_error(client, query):
    with pytest.raises(ValueError) as info:
        client.cypher(query)
    text = str(info.value)
    assert text.startswith("Cypher lower error: "), text
    return text


@pytest.fixture
def chain(client):
    """A -KNOWS-> B -FRIEND-> C; D alone; A -LIKES-> B."""
    client.cypher("CREATE (a:P {name: 'A'})-[:KNOWS]->(b:P {name: 'B'})-[:FRIEND]->(c:P {name: 'C'}),"
                  " (:P {name: 'D'}), (a)-[:LIKES]->(b)")
    return client


# ---- paths over several steps ----

@pytest.mark.parametrize("query, expected", [
    # Both segments variable-length: the path keeps its first segment.
    ("MATCH p = (a {name: 'A'})-[:KNOWS*0..1]->(b)-[:FRIEND*0..1]->(c) "
     "RETURN [x IN nodes(p) | x.name] AS v",
     [["A"], ["A", "B"], ["A", "B", "C"]]),
    ("MATCH p = (a {name: 'A'})-[:KNOWS*0..1]->(b)-[:FRIEND*0..1]->(c) "
     "RETURN [r IN relationships(p) | type(r)] AS v",
     [[], ["KNOWS"], ["KNOWS", "FRIEND"]]),
    # A variable-length step next to a single hop, either way round.
    ("MATCH p = (a {name: 'A'})-[:KNOWS*1]->(b)-[:FRIEND]->(c) "
     "RETURN [x IN nodes(p) | x.name] AS v", [["A", "B", "C"]]),
    ("MATCH p = (a {name: 'A'})-[:KNOWS]->(b)-[:FRIEND*1..2]->(c) "
     "RETURN [x IN nodes(p) | x.name] AS v", [["A", "B", "C"]]),
    ("MATCH p = (a {name: 'A'})-[:KNOWS]->(b)-[:FRIEND*1..2]->(c) RETURN length(p) AS v", [2]),
])
def test_a_path_is_assembled_from_every_step(chain, query, expected):
    assert sorted(column(chain, query, "v")) == expected


def test_a_zero_length_step_binds_the_source_node(chain):
    for query in ["MATCH (a:P {name: 'A'}) MATCH (a)-[:LIKES*0]->(c) RETURN c.name AS v",
                  "MATCH (a:P) MATCH (a)-[:LIKES*0..0]->(c) WHERE a.name = 'A' RETURN c.name AS v",
                  "MATCH (a:P {name: 'A'})-[:LIKES*0]->(c) RETURN c.name AS v"]:
        assert column(chain, query, "v") == ["A"], query
    # Nothing else reads `a`: the scan must still load what `c` is read for.
    everyone = "MATCH (a:P) MATCH (a)-[:LIKES*0]->(c) RETURN c.name AS v"
    assert sorted(column(chain, everyone, "v")) == ["A", "B", "C", "D"]


@pytest.mark.parametrize("query, expected", [
    ("RETURN range(0, 1, -123) AS v", []),
    ("RETURN range(1, 0, 5) AS v", []),
    ("RETURN range(0, -1, 2) AS v", []),
    ("RETURN range(0, 1, 123) AS v", [0]),
    ("RETURN range(5, 1, -2) AS v", [5, 3, 1]),
])
def test_range_is_empty_when_the_step_points_away(client, query, expected):
    assert column(client, query, "v") == [expected]


# ---- pattern predicates wherever an expression stands ----

@pytest.fixture
def marks(client):
    """d (alone), x -R-> y."""
    client.cypher("CREATE (:N {k: 'd'}), (:N {k: 'x'})-[:R]->(:N {k: 'y'})")
    return client


@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:N) WHERE n.k = 'd' OR (n)-[:R]->() RETURN n.k AS v", ["d", "x"]),
    ("MATCH (n:N) WHERE NOT (n.k = 'y' OR (n)-[:R]->()) RETURN n.k AS v", ["d"]),
    ("MATCH (n:N) WHERE (n)-[:R]->() XOR n.k = 'd' RETURN n.k AS v", ["d", "x"]),
    ("MATCH (n:N) RETURN n.k + ':' + toString(exists((n)-[:R]->())) AS v",
     ["d:false", "x:true", "y:false"]),
    ("MATCH (n:N) RETURN CASE WHEN (n)<-[:R]-() THEN 'in' WHEN (n)-[:R]->() THEN 'out' "
     "ELSE '-' END AS v", ["-", "in", "out"]),
    ("MATCH (n:N) WITH collect(n) AS ns RETURN [m IN ns WHERE (m)-[:R]->() | m.k] AS v", [["x"]]),
    ("MATCH (n:N) WITH collect(n) AS ns RETURN any(m IN ns WHERE (m)-[:R]->(:N {k: 'y'})) AS v",
     [True]),
    ("MATCH (n:N) WHERE n.k = 'd' OR EXISTS { MATCH (n)-[:R]->(m) WHERE m.k = 'y' } "
     "RETURN n.k AS v", ["d", "x"]),
    ("MATCH (n:N) WHERE n.k = 'd' OR EXISTS { MATCH (n)-[:R]->(m) WHERE m.k = 'z' } "
     "RETURN n.k AS v", ["d"]),
    ("MATCH (n:N), (m:N) WHERE m.k = 'y' AND (n.k = 'd' OR (n)-[:R]->(m)) RETURN n.k AS v",
     ["d", "x"]),
    ("MATCH (n:N) RETURN n.k AS v ORDER BY exists((n)-[:R]->()) DESC, n.k", ["x", "d", "y"]),
    ("OPTIONAL MATCH (n:Missing) RETURN exists((n)-[:R]->()) AS v", [False]),
])
def test_pattern_predicates_anywhere_in_an_expression(marks, query, expected):
    got = column(marks, query, "v")
    assert (got if "ORDER BY" in query else sorted(got)) == expected


def test_existential_conjuncts_keep_the_semi_join(marks):
    query = "MATCH (n:N) WHERE (n)-[:R]->() AND n.k <> 'q' RETURN n.k AS v"
    assert "Semi" in plan(marks, query)  # SemiApply, or the hash semi-join it became
    assert column(marks, query, "v") == ["x"]


def test_pattern_predicates_in_write_plans_see_staged_writes(marks):
    marks.cypher("MATCH (n:N) WHERE n.k = 'd' OR (n)-[:R]->() SET n.hit = true")
    assert sorted(column(marks, "MATCH (n:N {hit: true}) RETURN n.k AS v", "v")) == ["d", "x"]
    got = rows(marks, "MATCH (a:N {k: 'd'}), (b:N {k: 'y'}) CREATE (a)-[:R]->(b) "
                      "RETURN exists((a)-[:R]->()) AS v")
    assert got == [{"v": True}]


# ---- variables of two kinds ----

@pytest.mark.parametrize("query, name, kind", [
    ("MATCH ()-[r]-() MATCH (r) RETURN r", "r", "relationship"),
    ("MATCH ()-[r]->() WITH r MATCH (r)-->() RETURN 1", "r", "relationship"),
    ("MATCH ()-[r*1..2]->() MATCH (x)-->(r) RETURN 1", "r", "list of relationships"),
    ("MATCH p = ()-->() MATCH (p) RETURN 1", "p", "path"),
    ("MATCH ()-[r]->() CREATE (r)-[:T]->(:P) RETURN 1", "r", "relationship"),
])
def test_a_relationship_or_path_is_not_a_node(chain, query, name, kind):
    text = lower_error(chain, query)
    assert f"InvalidPattern: binding `{name}` is a {kind} and cannot be used as a node" in text


def test_a_node_variable_still_reads_as_a_node(chain):
    assert rows(chain, "MATCH (a:P {name: 'A'})-[r:KNOWS]->() WITH a AS x MATCH (x)-[:LIKES]->(y) "
                       "RETURN y.name AS v") == [{"v": "B"}]


# ---- null nodes from OPTIONAL MATCH ----

@pytest.mark.parametrize("query, expected", [
    ("OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-->(b) RETURN a, b", [{"a": None, "b": None}]),
    ("OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-[r]->(b) RETURN r, b", [{"r": None, "b": None}]),
    ("OPTIONAL MATCH (a:X) WITH a MATCH (a)-->(b) RETURN b", []),
    ("OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-[*1..2]->(b) RETURN b", [{"b": None}]),
    ("OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-[*0..2]->(b) RETURN b", [{"b": None}]),
])
def test_expanding_from_a_null_node_matches_nothing(chain, query, expected):
    assert rows(chain, query) == expected


@pytest.mark.parametrize("update", [
    "SET a.num = 42", "SET a += {num: 1}", "SET a = {num: 1}", "SET a:L", "REMOVE a.num",
    "REMOVE a:L",
])
def test_set_and_remove_on_a_null_node_do_nothing(chain, update):
    assert rows(chain, f"OPTIONAL MATCH (a:X) {update} RETURN a") == [{"a": None}]
    chain.cypher(f"OPTIONAL MATCH (a:X) {update}")
    assert rows(chain, "MATCH (n) WHERE n.num IS NOT NULL OR n:L RETURN count(n) AS c") == [
        {"c": 0}]


# ---- subscripts, columns ----

@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:P {name: 'A'}) RETURN n['name'] AS v", "A"),
    ("MATCH (n:P {name: 'A'}) RETURN n[$key] AS v", "A"),
    ("MATCH (n:P {name: 'A'}) RETURN n['missing'] AS v", None),
    ("MATCH (n:P {name: 'A'}) RETURN n['_id'] = n._id AS v", True),
    ("MATCH (:P {name: 'A'})-[r:KNOWS]->() SET r.since = 2020 RETURN r['since'] AS v", 2020),
    ("RETURN {name: 'm'}['name'] AS v", "m"),
])
def test_a_string_subscript_reads_a_property(chain, query, expected):
    assert column(chain, query, "v", {"key": "name"}) == [expected]


@pytest.mark.parametrize("query, name", [
    ("RETURN 1 AS a, 2 AS a", "a"),
    ("WITH 1 AS a, 2 AS a RETURN a", "a"),
    ("MATCH (n:P) RETURN n.name, n.name", "n.name"),
    ("MATCH (n:P) RETURN *, n.name AS n", "n"),
])
def test_two_columns_of_one_name_are_refused(chain, query, name):
    text = lower_error(chain, query)
    assert (f"InvalidPattern: multiple result columns are named `{name}`; give each RETURN or "
            "WITH item its own name") in text


# ---- aggregates ----

@pytest.mark.parametrize("query, expected", [
    ("MATCH (n:P) RETURN {c: count(n)} AS v", [{"c": 4}]),
    ("MATCH (n:P) RETURN {c: count(n), names: collect(n.name)}.c AS v", [4]),
    ("MATCH (n:P) RETURN n.name IN ['A', 'B'] AS k, {c: count(*)} AS v ORDER BY k",
     [{"c": 2}, {"c": 2}]),
])
def test_aggregates_in_map_values(chain, query, expected):
    assert column(chain, query, "v") == expected


@pytest.mark.parametrize("query, function, place", [
    ("MATCH (a:P) WITH a WHERE count(a) > 10 RETURN a", "count", "in WHERE"),
    ("MATCH (a:P) WHERE count(a) > 10 RETURN a", "count", "in WHERE"),
    ("MATCH (a:P) WITH a.name AS k RETURN k ORDER BY count(1)", "count", "in ORDER BY"),
    ("MATCH (a:P) RETURN a.name AS k ORDER BY sum(1)", "sum", "in ORDER BY"),
    ("RETURN [x IN [1, 2] | count(x)] AS v", "count", "inside a list comprehension"),
    ("RETURN all(x IN [1, 2] WHERE max(x) > 0) AS v", "max", "inside a list quantifier"),
    ("RETURN reduce(s = 0, x IN [1] | s + sum(x)) AS v", "sum", "inside reduce()"),
    ("MATCH (a:P) RETURN count(count(a)) AS v", "count", "inside another aggregate"),
    ("UNWIND [count(1)] AS x RETURN x", "count", "in UNWIND"),
    ("MATCH (a:P) SET a.c = count(a)", "count", "in SET"),
    ("MATCH (a:P {n: collect(1)}) RETURN a", "collect", "in MATCH"),
])
def test_aggregates_out_of_place_are_refused_at_lowering(chain, query, function, place):
    text = lower_error(chain, query)
    assert f"InvalidPattern: aggregate function `{function}` cannot be used {place}; " in text
    assert "aggregates may stand only in the items of RETURN and WITH" in text


def test_aggregates_still_order_their_own_projection(chain):
    assert rows(chain, "MATCH (a:P) RETURN a.name IN ['A'] AS k, count(*) AS c ORDER BY count(*)") == [
        {"k": True, "c": 1}, {"k": False, "c": 3}]


# ---- writing CALL subqueries ----

def test_a_writing_call_subquery_runs_per_row(client):
    got = rows(client, "UNWIND [1, 2] AS i CALL { WITH i CREATE (:C {v: i}) RETURN i AS j } "
                       "RETURN i, j ORDER BY i")
    assert got == [{"i": 1, "j": 1}, {"i": 2, "j": 2}]
    assert column(client, "MATCH (c:C) RETURN c.v AS v ORDER BY v", "v") == [1, 2]
    got = rows(client, "MATCH (c:C) CALL { WITH c CREATE (c)-[:HAS]->(d:D {v: c.v * 10}) "
                       "RETURN d.v AS w } RETURN c.v AS v, w ORDER BY v")
    assert got == [{"v": 1, "w": 10}, {"v": 2, "w": 20}]
    assert rows(client, "MATCH (:C)-[:HAS]->(d:D) RETURN count(d) AS n") == [{"n": 2}]
    # A body reading what it wrote for the same row.
    got = rows(client, "UNWIND [5] AS i CALL { WITH i CREATE (:E {v: i}) WITH i "
                       "MATCH (e:E {v: i}) RETURN count(e) AS n } RETURN n")
    assert got == [{"n": 1}]


# ---- one key for an integer and a float of the same value ----

@pytest.fixture
def unique_k(client):
    client.cypher("CREATE CONSTRAINT FOR (u:U) REQUIRE u.k IS UNIQUE")
    client.cypher("CREATE CONSTRAINT FOR (v:V) REQUIRE (v.a, v.b) IS UNIQUE")
    return client


@pytest.mark.parametrize("first, second", [
    ("CREATE (:U {k: 1})", "CREATE (:U {k: 1.0})"),
    ("CREATE (:U {k: 1.0})", "CREATE (:U {k: 1})"),
    ("CREATE (:U {k: 1})", "CREATE (:U {k: 2}) WITH 1 AS x MATCH (u:U {k: 2}) SET u.k = 1.0"),
    ("CREATE (:U {k: -3.0})", "CREATE (u:U) SET u += {k: -3}"),
    ("CREATE (:V {a: 1, b: 'x'})", "CREATE (:V {a: 1.0, b: 'x'})"),
    ("CREATE (:V {a: 2.0, b: 3})", "CREATE (:V {a: 2, b: 3.0})"),
])
def test_an_integer_and_a_float_of_one_value_are_one_key(unique_k, first, second):
    unique_k.cypher(first)
    with pytest.raises(RuntimeError, match="unique constraint"):
        unique_k.cypher(second)
    assert rows(unique_k, "MATCH (n) WHERE n:U OR n:V RETURN count(n) AS c") == [{"c": 1}]


def test_merge_finds_the_one_node_of_a_mixed_number_key(unique_k):
    unique_k.cypher("CREATE (:U {k: 1})")
    assert len(rows(unique_k, "MERGE (u:U {k: 1.0}) RETURN u")) == 1
    assert len(rows(unique_k, "MERGE (u:U {k: 1}) RETURN u")) == 1
    assert rows(unique_k, "MATCH (u:U) RETURN count(u) AS c") == [{"c": 1}]


def test_api_upserts_follow_the_same_key_rule(unique_k):
    unique_k.upsert_node("U", new_id(), {"k": 7})
    unique_k.commit()
    with pytest.raises(ValueError, match=r"^U\.k = F64\(7\.0\) already exists \(unique constraint\)$"):
        unique_k.upsert_node("U", new_id(), {"k": 7.0})
    # Other values and the same node again are fine.
    unique_k.upsert_node("U", new_id(), {"k": 7.5})
    unique_k.commit()
    with pytest.raises(RuntimeError, match="unique constraint"):
        unique_k.cypher("CREATE (:U {k: 7})")


# ---- datetimes from Python ----

@pytest.mark.parametrize("value, instant", [
    (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
     dt.datetime(2024, 1, 1, 21, 34, 5, tzinfo=UTC)),
    (dt.datetime(2024, 1, 1, 20, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8))),
     dt.datetime(2024, 1, 2, 4, 0, tzinfo=UTC)),
])
def test_aware_datetimes_are_their_utc_instant(client, value, instant):
    assert rows(client, "RETURN $t AS t, $t = datetime($s) AS same",
                {"t": value, "s": instant.isoformat().replace("+00:00", "Z")}) == [
        {"t": instant, "same": True}]
    node = new_id()
    client.upsert_node("T", node, {"at": value})
    client.commit()
    assert client.lookup_node("T", node)["properties"]["at"] == instant
    assert column(client, "MATCH (n:T) RETURN n.at AS v", "v") == [instant]
    client.cypher("CREATE (:W {at: $t})", {"t": value})
    assert column(client, "MATCH (n:W) RETURN n.at AS v", "v") == [instant]


@pytest.mark.parametrize("call", [
    lambda c, v: c.cypher("RETURN $t AS t", {"t": v}),
    lambda c, v: c.cypher("RETURN $t AS t", {"t": [1, {"x": v}]}),
    lambda c, v: c.upsert_node("T", new_id(), {"at": v}),
    lambda c, v: c.upsert_node_with_labels(["T"], new_id(), {"at": v}),
])
def test_naive_datetimes_are_refused(client, call):
    with pytest.raises(ValueError, match="^a datetime without a time zone names no instant; "
                                         r"attach one \(for example tzinfo=datetime.timezone.utc\)$"):
        call(client, dt.datetime(2024, 1, 2, 3, 4, 5))
    assert rows(client, "RETURN $d AS d", {"d": dt.date(2024, 1, 2)}) == [{"d": dt.date(2024, 1, 2)}]


# ---- every executor gives the same rows ----

def test_the_factorized_executor_gives_the_same_rows():
    """TAVRIN_FACTORIZE is read once per process: each setting runs in a
    fresh interpreter."""
    code = textwrap.dedent("""
        import json, tavrin
        c = tavrin.Client("memory://semantics-two")
        c.cypher("CREATE (a:P {name: 'A'})-[:KNOWS]->(b:P {name: 'B'})-[:FRIEND]->(:P {name: 'C'}),"
                 " (a)-[:LIKES]->(b), (:P {name: 'D'})")
        queries = [
            "MATCH p = (a {name: 'A'})-[:KNOWS*0..1]->(b)-[:FRIEND*0..1]->(c) "
            "RETURN [x IN nodes(p) | x.name] AS v ORDER BY size(v)",
            "MATCH (a:P {name: 'A'}) MATCH (a)-[:LIKES*0]->(c) RETURN c.name AS v",
            "MATCH (n:P) WHERE n.name = 'D' OR (n)-[:FRIEND]->() RETURN n.name AS v ORDER BY v",
            "MATCH (n:P) RETURN n.name AS v, exists((n)-->()) AS e ORDER BY v",
            "OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-->(b) RETURN a, b",
            "MATCH (n:P {name: 'A'}) RETURN n['name'] AS v",
        ]
        print(json.dumps([c.cypher(q).rows() for q in queries]))
    """)
    outputs = json_outputs_per_executor(code)
    assert outputs[0][0] == [{"v": ["A"]}, {"v": ["A", "B"]}, {"v": ["A", "B", "C"]}]
    assert outputs[0][1] == [{"v": "A"}]
    assert outputs[0][2] == [{"v": "B"}, {"v": "D"}]
    assert outputs[0][4] == [{"a": None, "b": None}]
    assert outputs[1] == outputs[0]
    assert outputs[2] == outputs[0]
