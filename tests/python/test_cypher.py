"""Cypher from Python: cypher / acypher, the query run, QueryResult and its
conversions, schema commands, SHOW and EXPLAIN."""
import asyncio
import datetime as dt

import pytest

from conftest import json_outputs_per_executor, new_id

PEOPLE = [
    ("Ann", 31, "Paris"),
    ("Bob", 25, "Oslo"),
    ("Cid", 40, "Paris"),
    ("Dee", 25, None),
]


def load_people(client):
    for name, age, city in PEOPLE:
        props = {"name": name, "age": age}
        if city is not None:
            props["city"] = city
        client.upsert_node("Person", new_id(), props)
    client.upsert_node("City", new_id(), {"name": "Paris"})
    client.commit()


@pytest.fixture
def people(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    load_people(c)
    return c


# ---- arguments and parameters ----


def test_params_absent_none_and_empty_are_the_same(client):
    for call in (lambda: client.cypher("RETURN 1 AS a"),
                 lambda: client.cypher("RETURN 1 AS a", None),
                 lambda: client.cypher("RETURN 1 AS a", {}),
                 lambda: client.cypher(query="RETURN 1 AS a", params=None)):
        assert call().rows() == [{"a": 1}]


@pytest.mark.parametrize(
    "value",
    [1, -2**63, 1.5, "x", b"\x00\x01", None, True, [1, None, "a"], {"k": {"j": [1]}},
     dt.date(1969, 12, 31), dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone.utc)],
)
def test_parameter_round_trips_through_return(client, value):
    assert client.cypher("RETURN $x AS x", {"x": value}).first() == {"x": value}


def test_argument_type_errors(client):
    with pytest.raises(TypeError, match="params"):
        client.cypher("RETURN 1", (1,))
    with pytest.raises(TypeError, match="query"):
        client.cypher(b"RETURN 1")
    with pytest.raises(ValueError, match=r"^unsupported Python value for Cypher parameter: set$"):
        client.cypher("RETURN $x", {"x": {1}})
    with pytest.raises(TypeError):
        client.cypher("RETURN 1", {}, 3)


# ---- parse and lowering errors ----


@pytest.mark.parametrize(
    "query, message",
    [
        ("", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
        ("   \n ", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
        ("MATCH (n) RETURN n; MATCH (m) RETURN m",
         "Cypher parse error [UnexpectedToken]: expected end of input, found `MATCH` at [20..25)"),
    ],
)
def test_parse_errors_are_value_errors_with_exact_text(client, query, message):
    with pytest.raises(ValueError) as e:
        client.cypher(query)
    assert str(e.value) == message


def test_trailing_semicolons_are_accepted(client):
    assert client.cypher("RETURN 1 AS a;;").rows() == [{"a": 1}]


def test_syntax_error_starts_with_parse_prefix(client):
    with pytest.raises(ValueError, match=r"^Cypher parse error \["):
        client.cypher("MATCH (n RETURN n")


def test_lowering_error_is_a_value_error(client):
    with pytest.raises(ValueError, match=r"^Cypher lower error: BindingNotFound: "):
        client.cypher("RETURN nope")


def test_schema_command_beside_another_clause_is_a_lowering_error(client):
    with pytest.raises(ValueError, match=r"^Cypher lower error: "):
        client.cypher("EXPLAIN CREATE INDEX ON :Person(name)")
    assert client.cypher("SHOW INDEXES").rows() == []


def test_error_texts_escape_control_characters(client):
    with pytest.raises(ValueError) as e:
        client.cypher("RETURN `a\nb\x1b[31m`")
    text = str(e.value)
    assert "\n" not in text and "\x1b" not in text
    assert "a\\nb\\x1b[31m" in text


def test_error_texts_blank_credentials_in_urls(client):
    with pytest.raises(ValueError) as e:
        client.cypher("RETURN `s3://AKIA:topsecret@bucket/x?X-Amz-Signature=abc&ns=a`")
    text = str(e.value)
    assert "topsecret" not in text and "abc" not in text and "AKIA" not in text
    assert "s3://***@bucket/x?X-Amz-Signature=***&ns=a" in text


def test_execution_error_is_a_runtime_error(client):
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        client.cypher("UNWIND 5 AS x RETURN x")


# ---- read queries ----

READS = [
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY name", {},
     [{"name": n} for n in ["Ann", "Bob", "Cid", "Dee"]]),
    ("MATCH (p:Person) WHERE p.age > $min RETURN p.name AS n ORDER BY n", {"min": 26},
     [{"n": "Ann"}, {"n": "Cid"}]),
    ("MATCH (p:Person) RETURN p.age AS age, count(*) AS c ORDER BY age", {},
     [{"age": 25, "c": 2}, {"age": 31, "c": 1}, {"age": 40, "c": 1}]),
    ("MATCH (p:Person) RETURN p.name AS n ORDER BY p.age DESC, n SKIP 1 LIMIT 2", {},
     [{"n": "Ann"}, {"n": "Bob"}]),
    ("MATCH (p:Person) WITH p.city AS city, collect(p.name) AS names "
     "WHERE city IS NOT NULL RETURN city, size(names) AS k ORDER BY city", {},
     [{"city": "Oslo", "k": 1}, {"city": "Paris", "k": 2}]),
    ("MATCH (p:Person) RETURN p.city AS c UNION MATCH (c:City) RETURN c.name AS c", {},
     {None, "Oslo", "Paris"}),
    ("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x", {}, [{"x": 1}, {"x": 2}, {"x": 3}]),
    ("UNWIND $xs AS x RETURN sum(x) AS s, avg(x) AS a", {"xs": [1, 2, 3]},
     [{"s": 6, "a": 2.0}]),
    ("RETURN [x IN range(1, 5) WHERE x % 2 = 1 | x * 10] AS l", {}, [{"l": [10, 30, 50]}]),
    ("MATCH (p:Person) RETURN DISTINCT p.age AS a ORDER BY a", {},
     [{"a": 25}, {"a": 31}, {"a": 40}]),
    ("MATCH (p:Person {name: 'Bob'}) RETURN p.age AS age", {}, [{"age": 25}]),
    ("MATCH (p:Nobody) RETURN p.x AS x, p.y AS y", {}, []),
    ("MATCH (p:Person) RETURN count(p) AS n", {}, [{"n": 4}]),
    ("MATCH (p:Person) WHERE p.city IS NULL RETURN p.name AS n", {}, [{"n": "Dee"}]),
]


@pytest.mark.parametrize("query, params, expected", READS)
def test_read_queries(people, query, params, expected):
    result = people.cypher(query, params)
    if isinstance(expected, set):  # UNION: no order, no duplicates
        values = [r["c"] for r in result.rows()]
        assert set(values) == expected and len(values) == len(expected)
    else:
        assert result.rows() == expected


def test_read_sees_committed_writes_only(client):
    client.upsert_node("Person", new_id(), {"name": "staged"})
    assert client.cypher("MATCH (p:Person) RETURN p.name AS n").rows() == []
    client.commit()
    assert client.cypher("MATCH (p:Person) RETURN p.name AS n").rows() == [{"n": "staged"}]


def test_result_columns_without_rows(client):
    r = client.cypher("MATCH (p:Person) RETURN p.name AS name, p.age AS age")
    assert r.columns == ["name", "age"] and r.rows() == [] and r.first() is None and len(r) == 0
    assert not r
    assert repr(r) == 'QueryResult(rows=0, columns=["name", "age"])'


def test_node_values_convert_with_kind_first(client):
    nid = new_id()
    client.upsert_node_with_labels(["Person", "Actor"], nid, {"b": 1, "a": "x"})
    client.commit()
    node = client.cypher("MATCH (n:Person) RETURN n").first()["n"]
    assert list(node) == ["_kind", "id", "label", "labels", "properties"]
    assert node == {"_kind": "node", "id": nid, "label": "Actor", "labels": ["Actor", "Person"],
                    "properties": {"a": "x", "b": 1}}
    assert list(node["properties"]) == ["a", "b"]


# ---- QueryResult ----


def test_rows_are_new_lists_each_time(people):
    r = people.cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n")
    a, b = r.rows(), r.rows()
    assert a == b and a is not b and len(r) == 4
    assert r.columns == ["n"] and r.columns is not r.columns


@pytest.mark.parametrize(
    "alias, shown",
    [('a"b', r'"a\"b"'), ("a\\b", r'"a\\b"'), ("t\tr\rn\n", r'"t\tr\rn\n"'),
     ("nul\x00", r'"nul\0"'), ("esc\x1b", r'"esc\u{1b}"'), ("e\u0301", r'"e\u{301}"'),
     ("ünï", '"ünï"')],
)
def test_repr_escapes_column_names(client, alias, shown):
    escaped = alias.replace("`", "``")
    r = client.cypher(f"RETURN 1 AS `{escaped}`, 2 AS m")
    assert repr(r) == f"QueryResult(rows=1, columns=[{shown}, \"m\"])"


def test_query_result_cannot_be_constructed():
    from tavrin import QueryResult

    with pytest.raises(TypeError, match="No constructor defined for QueryResult"):
        QueryResult()


# ---- outputs: arrow, pandas, polars ----

VALUE_QUERIES = [
    ("RETURN 1 AS v UNION ALL RETURN null AS v", [1, None]),
    ("RETURN 1.5 AS v UNION ALL RETURN null AS v", [1.5, None]),
    ("RETURN 'x' AS v UNION ALL RETURN null AS v", ["x", None]),
    ("RETURN true AS v UNION ALL RETURN null AS v", [True, None]),
    ("RETURN date('2024-01-02') AS v UNION ALL RETURN null AS v", [dt.date(2024, 1, 2), None]),
    ("RETURN datetime('2024-01-02T03:04:05Z') AS v UNION ALL RETURN null AS v",
     [dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc), None]),
    ("RETURN [[1, 2], [3]] AS v UNION ALL RETURN null AS v", [[[1, 2], [3]], None]),
    ("RETURN {a: 1, b: [true]} AS v UNION ALL RETURN null AS v", [{"a": 1, "b": [True]}, None]),
]


@pytest.mark.parametrize("query, values", VALUE_QUERIES)
def test_value_kinds_to_arrow_pandas_polars(client, query, values):
    import pyarrow as pa

    r = client.cypher(query)
    assert [row["v"] for row in r.rows()] == values
    table = r.to_arrow()
    assert isinstance(table, pa.Table) and table.column_names == ["v"]
    assert table.column("v").to_pylist() == pa.array(values).to_pylist()
    assert table.column("v").null_count == 1
    df = r.to_pandas()
    assert list(df.columns) == ["v"] and len(df) == 2
    pl = pytest.importorskip("polars")
    frame = r.to_polars()
    assert isinstance(frame, pl.DataFrame) and frame.columns == ["v"] and frame.height == 2


def test_node_column_is_a_struct_with_nulls(people):
    import pyarrow as pa

    r = people.cypher("MATCH (c:City) RETURN c AS v UNION ALL RETURN null AS v")
    t = r.to_arrow()
    assert pa.types.is_struct(t.schema.field("v").type)
    assert [f.name for f in t.schema.field("v").type] == ["_kind", "id", "label", "labels",
                                                         "properties"]
    assert t.column("v").null_count == 1


def test_vector_values_convert_to_float_lists(client):
    client.upsert_node("V", new_id(), {"e": [0.1, 2.0]})
    client.commit()
    r = client.cypher("MATCH (v:V) RETURN v.e AS e")
    assert r.rows() == [{"e": [0.10000000149011612, 2.0]}]
    assert r.to_arrow().column("e").to_pylist() == [[0.10000000149011612, 2.0]]


def test_missing_column_in_a_row_is_null(client):
    r = client.cypher("UNWIND [{a: 1}, {}] AS m RETURN m.a AS a")
    assert r.rows() == [{"a": 1}, {"a": None}]
    assert r.to_arrow().column("a").null_count == 1


def test_mixed_kinds_raise_pyarrows_own_error(client):
    import pyarrow as pa

    r = client.cypher("UNWIND [1, 'x'] AS v RETURN v")
    with pytest.raises((pa.ArrowInvalid, pa.ArrowTypeError)):
        r.to_arrow()


def test_missing_polars_or_pyarrow_raise_import_errors(client, monkeypatch):
    import sys

    r = client.cypher("RETURN 1 AS a")
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError) as e:
        r.to_polars()
    assert str(e.value) == (
        "polars is required for QueryResult.to_polars(). Install it with "
        "`pip install 'tavrin[polars]'`. Original error: "
        "ModuleNotFoundError: import of polars halted; None in sys.modules")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match="^polars is required"):
        r.to_polars()
    for member in (r.to_arrow, r.to_pandas):
        with pytest.raises(ImportError) as e:
            member()
        assert str(e.value) == (
            "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
            "`tavrin` \u2014 if you are seeing this, your environment is broken. Original error: "
            "ModuleNotFoundError: import of pyarrow halted; None in sys.modules")
    assert r.rows() == [{"a": 1}]


def test_empty_result_converts_to_empty_table(client):
    t = client.cypher("MATCH (n:None) RETURN n.a AS a").to_arrow()
    assert t.column_names == ["a"] and t.num_rows == 0


# ---- schema commands and SHOW ----

SHOW_COLUMNS = ["name", "type", "entityType", "labelsOrTypes", "properties"]


def show(client, what):
    r = client.cypher(f"SHOW {what}")
    assert r.columns == SHOW_COLUMNS
    return [(x["name"], x["type"], x["labelsOrTypes"], x["properties"]) for x in r.rows()]


def test_show_on_an_empty_namespace(client):
    assert show(client, "INDEXES") == [] and show(client, "CONSTRAINTS") == []


def test_schema_commands_and_show(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    for q in [
        "CREATE INDEX ON :Person(age)",
        "CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS UNIQUE",
        "CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.first, p.last) IS UNIQUE",
        "CREATE INDEX FOR (p:Person) ON (p.a, p.b)",
        "CREATE FULLTEXT INDEX a FOR (d:Doc) ON EACH [d.body, d.title, d.body]",
        "CREATE VECTOR INDEX emb FOR (d:Doc) ON (d.vec) OPTIONS {indexConfig: "
        "{`vector.dimensions`: 3, `vector.similarity_function`: 'cosine'}}",
    ]:
        r = c.cypher(q)
        assert r.columns == [] and r.rows() == []
    expected_indexes = [
        ("a", "FULLTEXT", ["Doc"], ["body", "title"]),
        ("c", "RANGE", ["Person"], ["email"]),
        ("emb", "VECTOR", ["Doc"], ["vec"]),
        ("idx_Person_a_b", "RANGE", ["Person"], ["a", "b"]),
        ("index_Person_age", "RANGE", ["Person"], ["age"]),
    ]
    expected_constraints = [
        ("c", "UNIQUENESS", ["Person"], ["email"]),
        ("uniq_Person_first_last", "UNIQUENESS", ["Person"], ["first", "last"]),
    ]
    assert show(c, "INDEXES") == expected_indexes
    assert show(c, "CONSTRAINTS") == expected_constraints
    if not store_uri.startswith("file://"):
        return
    del c
    reopened = Client(store_uri)
    assert show(reopened, "INDEXES") == expected_indexes
    assert show(reopened, "CONSTRAINTS") == expected_constraints


SCHEMA_ERRORS = [
    (["CREATE INDEX ON :P(a)"], "CREATE INDEX ON :P(a)",
     "tavrin storage error: precondition failed: an index on P(a) already exists"),
    (["CREATE INDEX FOR (p:P) ON (p.a, p.b)"], "CREATE INDEX FOR (p:P) ON (p.b, p.a)",
     "tavrin storage error: precondition failed: index `idx_P_a_b` on P(a, b) already exists"),
    ([], "CREATE INDEX FOR (p:P) ON (p.a, p.b, p.a)",
     'tavrin storage error: precondition failed: duplicate property in composite index over P: '
     '["a", "b", "a"]'),
    (["CREATE INDEX i FOR (p:P) ON (p.a, p.b)"], "CREATE INDEX i FOR (p:Q) ON (p.a, p.b)",
     "tavrin storage error: precondition failed: an index named `i` already exists"),
    ([], "CREATE CONSTRAINT FOR (p:P) REQUIRE (p.a, p.a) IS UNIQUE",
     "tavrin storage error: precondition failed: property 'a' is listed twice in the same "
     "constraint"),
    (["CREATE CONSTRAINT c FOR (p:P) REQUIRE p.a IS UNIQUE"],
     "CREATE CONSTRAINT c FOR (p:P) REQUIRE p.b IS UNIQUE",
     "tavrin storage error: precondition failed: a constraint named 'c' already exists with a "
     "different definition"),
    (["CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE"],
     "CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE",
     "tavrin storage error: precondition failed: a uniqueness constraint on P(a) already exists"),
    (["CREATE VECTOR INDEX v ON :D(e) METRIC dot DIMENSION 2"],
     "CREATE VECTOR INDEX w ON :D(e) METRIC dot DIMENSION 2",
     "tavrin storage error: precondition failed: a vector index on (D:e) with metric "
     "`dot_product` already exists: `v`"),
    (["CREATE VECTOR INDEX v ON :D(e) METRIC dot DIMENSION 2"],
     "CREATE VECTOR INDEX v ON :E(e) METRIC dot DIMENSION 2",
     "tavrin storage error: precondition failed: a vector index named `v` already exists"),
    (["CREATE FULLTEXT INDEX t FOR (d:D) ON EACH [d.b, d.a, d.b]"],
     "CREATE FULLTEXT INDEX u FOR (d:D) ON EACH [d.a, d.b]",
     "tavrin storage error: precondition failed: a text index on (D:a,b) already exists: `t`"),
    (["CREATE FULLTEXT INDEX t FOR (d:D) ON EACH [d.a]"],
     "CREATE FULLTEXT INDEX t FOR (d:E) ON EACH [d.a]",
     "tavrin storage error: precondition failed: a text index named `t` already exists"),
    (["CREATE VECTOR INDEX v ON :D(e) METRIC dot DIMENSION 2"],
     "DROP INDEX v",
     "tavrin storage error: precondition failed: no text index named `v` exists"),
    ([], "DROP VECTOR INDEX v",
     "tavrin storage error: precondition failed: no vector index named `v` exists"),
    # `_id` is the node id, no stored property: nothing may index or constrain it.
    *[([], query, "tavrin storage error: precondition failed: `_id` is the node id, which is "
                  f"always unique and indexed: {target} needs no index or constraint")
      for query, target in [
          ("CREATE CONSTRAINT FOR (p:Person) REQUIRE p._id IS UNIQUE", "Person(_id)"),
          ("CREATE CONSTRAINT IF NOT EXISTS FOR (p:Person) REQUIRE (p.name, p._id) IS UNIQUE",
           "Person(name, _id)"),
          ("CREATE INDEX ON :Person(_id)", "Person(_id)"),
          ("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.name, p._id)", "Person(name, _id)"),
          ("CREATE VECTOR INDEX v ON :Person(_id) METRIC dot DIMENSION 2", "Person(_id)"),
          ("CREATE FULLTEXT INDEX t FOR (p:Person) ON EACH [p._id]", "Person(_id)"),
      ]],
]


@pytest.mark.parametrize("setup, query, message", SCHEMA_ERRORS)
def test_schema_command_errors(client, setup, query, message):
    for q in setup:
        client.cypher(q)
    before = show(client, "INDEXES"), show(client, "CONSTRAINTS")
    with pytest.raises(RuntimeError) as e:
        client.cypher(query)
    assert str(e.value) == message
    assert (show(client, "INDEXES"), show(client, "CONSTRAINTS")) == before


@pytest.mark.parametrize(
    "setup, query",
    [
        ("CREATE INDEX ON :P(a)", "CREATE INDEX IF NOT EXISTS ON :P(a)"),
        ("CREATE CONSTRAINT c FOR (p:P) REQUIRE p.a IS UNIQUE",
         "CREATE CONSTRAINT c IF NOT EXISTS FOR (p:P) REQUIRE p.a IS UNIQUE"),
        ("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2",
         "CREATE VECTOR INDEX v IF NOT EXISTS ON :E(e) METRIC dot DIMENSION 2"),
        ("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2",
         "CREATE VECTOR INDEX w IF NOT EXISTS ON :D(e) METRIC cosine DIMENSION 3"),
        ("CREATE FULLTEXT INDEX t FOR (d:D) ON EACH [d.a]",
         "CREATE FULLTEXT INDEX t IF NOT EXISTS FOR (d:D) ON EACH [d.a]"),
        ("CREATE INDEX ON :P(a)", "DROP VECTOR INDEX nothing IF EXISTS"),
    ],
)
def test_if_not_exists_changes_nothing(client, setup, query):
    client.cypher(setup)
    before = show(client, "INDEXES"), show(client, "CONSTRAINTS")
    assert client.cypher(query).rows() == []
    assert (show(client, "INDEXES"), show(client, "CONSTRAINTS")) == before


def test_single_property_index_ignores_its_name(client):
    client.cypher("CREATE INDEX mine FOR (p:P) ON (p.a)")
    assert show(client, "INDEXES") == [("index_P_a", "RANGE", ["P"], ["a"])]


def test_drop_vector_index_then_recreate(client):
    client.cypher("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2")
    client.cypher("CREATE VECTOR INDEX v2 ON :D(e) METRIC euclidean DIMENSION 2")
    client.cypher("CREATE FULLTEXT INDEX t FOR (d:D) ON EACH [d.a]")
    client.cypher("DROP VECTOR INDEX v")
    client.cypher("DROP INDEX t")
    assert show(client, "INDEXES") == [("v2", "VECTOR", ["D"], ["e"])]
    client.cypher(
        "CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2 WITH {quantization: int8}")
    assert show(client, "INDEXES") == [("v", "VECTOR", ["D"], ["e"]),
                                       ("v2", "VECTOR", ["D"], ["e"])]


def test_int8_vector_index_needs_cosine(client):
    with pytest.raises(ValueError, match="Cypher parse error"):
        client.cypher(
            "CREATE VECTOR INDEX v ON :D(e) METRIC dot DIMENSION 2 WITH {quantization: int8}")
    assert show(client, "INDEXES") == []


def test_unique_constraint_refuses_committed_duplicates(client):
    for a, b in [(1, "x"), (1, "x"), (2, "x")]:
        client.upsert_node("P", new_id(), {"a": a, "b": b})
    client.upsert_node("P", new_id(), {"a": 1})
    client.commit()
    with pytest.raises(RuntimeError) as e:
        client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE (p.a, p.b) IS UNIQUE")
    assert str(e.value) == ('tavrin storage error: precondition failed: cannot create unique '
                            'constraint on P(a, b): duplicate (I64(1), Str("x")) already exists')


def test_unique_constraint_with_staged_writes_is_refused(client):
    """A duplicate only staged would pass a check of committed data and then
    be committed under the new constraint."""
    client.upsert_node("P", new_id(), {"a": 1})
    client.upsert_node("P", new_id(), {"a": 1})
    with pytest.raises(RuntimeError) as e:
        client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE")
    assert str(e.value) == ("tavrin storage error: precondition failed: cannot create a unique "
                            "constraint on P(a) while 2 writes are staged; commit or roll them "
                            "back first")
    assert show(client, "CONSTRAINTS") == []
    client.commit()
    with pytest.raises(RuntimeError, match="duplicate"):
        client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE")


def test_unique_constraint_then_staging_a_duplicate_fails(client):
    client.upsert_node("P", new_id(), {"a": 1})
    client.commit()
    client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE")
    with pytest.raises(ValueError):
        client.upsert_node("P", new_id(), {"a": 1})


def test_index_type_is_inferred_from_committed_nodes(tmp_path, ns_name, republish):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    client = Client(uri)
    client.upsert_node("P", new_id(), {"n": 7})
    client.commit()
    client.cypher("CREATE INDEX ON :P(n)")
    client.cypher("CREATE INDEX ON :P(s)")
    captured = {}
    republish(uri, lambda m: captured.update(m["schema"]["labels"]["P"]))
    types = {p["name"]: p["data_type"] for p in captured["properties"]}
    assert types == {"n": "Int64", "s": "Utf8"}


# ---- EXPLAIN ----


def test_explain_returns_plan_lines_and_runs_nothing(people):
    r = people.cypher("EXPLAIN MATCH (p:Person) RETURN p.name AS n")
    assert r.columns == ["plan"] and len(r) >= 2
    assert all(isinstance(x["plan"], str) and "\n" not in x["plan"] for x in r.rows())
    text = "\n".join(x["plan"] for x in r.rows())
    assert "Project" in text and "NodeScan" in text


def test_explain_verbose_and_raw(people):
    verbose = [x["plan"] for x in people.cypher("explain verbose MATCH (p:Person) RETURN p").rows()]
    assert verbose[0].startswith("# Estimated rows: ")
    assert any(line.startswith("# Estimated total work: ") for line in verbose)
    raw = [x["plan"] for x in people.cypher(
        "EXPLAIN RAW MATCH ()-[r:KNOWS]->() RETURN count(r) AS c").rows()]
    optimized = [x["plan"] for x in people.cypher(
        "EXPLAIN MATCH ()-[r:KNOWS]->() RETURN count(r) AS c").rows()]
    assert not any("EdgeTypeCount" in line for line in raw)
    assert any("EdgeTypeCount" in line for line in optimized)


def test_explain_route_lines_show_the_index_choice(people):
    people.cypher("CREATE INDEX ON :Person(name)")
    lines = [x["plan"] for x in people.cypher(
        "EXPLAIN MATCH (p:Person {name: 'Bob'}) RETURN p").rows()]
    routes = [line for line in lines if line.startswith("# route")]
    assert routes, lines
    raw = [x["plan"] for x in people.cypher(
        "EXPLAIN RAW MATCH (p:Person {name: 'Bob'}) RETURN p").rows()]
    assert not any(line.startswith("# route") for line in raw)


def test_explain_routes_a_seek_as_its_parameter_value_runs(people):
    # name holds strings only, yet its side files cover numbers too: a seek
    # by a number uses the index as one by a text does.
    people.cypher("CREATE INDEX ON :Person(name)")
    people.flush()

    def routes(value):
        lines = [x["plan"] for x in people.cypher(
            "EXPLAIN MATCH (p:Person {name: $v}) RETURN p", {"v": value}).rows()]
        return [line for line in lines if line.startswith("# route")]

    by_text, by_number = routes("Bob"), routes(7)
    assert len(by_text) == 1 and "\u2192 index (" in by_text[0], by_text
    assert by_number == by_text, by_number


def test_explain_of_a_write_stages_nothing(client):
    client.upsert_node("P", new_id(), {"a": 1})
    lines = client.cypher("EXPLAIN CREATE (n:Q {a: 1})").rows()
    assert lines and all("plan" in x for x in lines)
    client.commit()
    assert client.scan_label("Q") == [] and len(client.scan_label("P")) == 1


def test_explain_prefix_rules(client):
    with pytest.raises(ValueError, match="parse error"):
        client.cypher("EXPLAIN VERBOSE RAW RETURN 1")


# ---- durability: the same rows before and after reopen, flush, compaction ----


def test_rows_survive_reopen_flush_and_compaction(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    queries = [
        "MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY n",
        "MATCH (p:Person) RETURN p.city AS c, count(*) AS k ORDER BY c",
    ]
    c = Client(uri)
    load_people(c)
    before = [c.cypher(q).rows() for q in queries]
    c.flush()
    assert [c.cypher(q).rows() for q in queries] == before
    load_people(c)
    c.flush()
    doubled = [c.cypher(q).rows() for q in queries]
    c.compact()
    assert [c.cypher(q).rows() for q in queries] == doubled
    del c
    assert [Client(uri).cypher(q).rows() for q in queries] == doubled


# ---- asyncio ----


def test_acypher_resolves_to_the_same_rows(people):
    async def main():
        return await people.acypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n")

    r = asyncio.run(main())
    assert r.rows() == people.cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n").rows()


def test_acypher_without_loop_and_argument_errors(client):
    with pytest.raises(RuntimeError):
        client.acypher("RETURN 1")
    with pytest.raises(TypeError, match="query"):
        client.acypher(5)
    with pytest.raises(ValueError, match="unsupported Python value for Cypher parameter"):
        client.acypher("RETURN $x", {"x": {1}})


def test_acypher_failure_is_set_on_the_future(client):
    async def main():
        with pytest.raises(ValueError, match="Cypher parse error"):
            await client.acypher("MATCH (")
        with pytest.raises(RuntimeError, match="Cypher execution error"):
            await client.acypher("UNWIND 1 AS x RETURN x")

    asyncio.run(main())


def test_many_acypher_calls_on_one_client(client):
    async def main():
        futures = [client.acypher("RETURN $i AS i", {"i": i}) for i in range(50)]
        return await asyncio.gather(*futures)

    results = asyncio.run(main())
    assert [r.first()["i"] for r in results] == list(range(50))


# About a second of work in little memory; VERY_LONG about ten.
LONG_QUERY = "UNWIND range(1, 4000) AS a RETURN sum(size(range(1, 50000))) AS c"
VERY_LONG_QUERY = "UNWIND range(1, 40000) AS a RETURN sum(size(range(1, 50000))) AS c"


def test_loop_keeps_running_while_a_long_query_runs(client):
    async def main():
        fut = client.acypher(LONG_QUERY)
        ticks = 0
        while not fut.done():
            await asyncio.sleep(0.001)
            ticks += 1
        return ticks, fut.result()

    ticks, result = asyncio.run(main())
    assert result.first() == {"c": 200_000_000}
    assert ticks > 1


def test_cancelled_acypher_stops_and_the_client_stays_usable(client):
    import time

    async def main():
        fut = client.acypher(VERY_LONG_QUERY)
        await asyncio.sleep(0.05)
        fut.cancel()
        await asyncio.sleep(0)  # lets the future's done-callbacks run
        start = time.monotonic()
        # A synchronous call on the loop's thread waits for the cancelled run
        # to release the client, which it does at its next check.
        r = client.cypher("RETURN 1 AS one")
        return time.monotonic() - start, r

    waited, r = asyncio.run(main())
    assert r.rows() == [{"one": 1}]
    assert waited < 3


def test_sync_commit_on_the_loop_thread_waits_for_the_query(client):
    async def main():
        fut = client.acypher(LONG_QUERY)
        client.upsert_node("P", new_id(), {"a": 1})
        lsn = client.commit()
        return lsn, (await fut).first()

    lsn, first = asyncio.run(main())
    assert lsn is not None and first == {"c": 200_000_000}


# ---- patterns and writes ----

GRAPH = ("CREATE (a:P {n: 'a'}), (b:P {n: 'b'}), (c:P {n: 'c'}), (d:P {n: 'd'}), "
         "(a)-[:R {w: 1}]->(b), (b)-[:R {w: 2}]->(c), (c)-[:R {w: 3}]->(d), (a)-[:S]->(d)")

PATTERN_READS = [
    ("MATCH (a:P)-[:R]->(b) RETURN a.n AS a, b.n AS b ORDER BY a", {},
     [{"a": "a", "b": "b"}, {"a": "b", "b": "c"}, {"a": "c", "b": "d"}]),
    ("MATCH (a:P {n: $n})-[:R*1..3]->(x) RETURN x.n AS x ORDER BY x", {"n": "a"},
     [{"x": "b"}, {"x": "c"}, {"x": "d"}]),
    ("MATCH (a:P)<-[:R]-(b) RETURN a.n AS a ORDER BY a", {}, [{"a": "b"}, {"a": "c"}, {"a": "d"}]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(x) RETURN a.n AS a, x.n AS x ORDER BY a", {},
     [{"a": "a", "x": "d"}, {"a": "b", "x": None}, {"a": "c", "x": None}, {"a": "d", "x": None}]),
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:S]->() } RETURN a.n AS a", {}, [{"a": "a"}]),
    ("MATCH (a:P) RETURN a.n AS a, [(a)-[:R]->(b) | b.n] AS outs ORDER BY a", {},
     [{"a": "a", "outs": ["b"]}, {"a": "b", "outs": ["c"]}, {"a": "c", "outs": ["d"]},
      {"a": "d", "outs": []}]),
    ("MATCH (a:P {n: 'a'}), (d:P {n: 'd'}) MATCH p = shortestPath((a)-[:R*..5]->(d)) "
     "RETURN length(p) AS l", {}, [{"l": 3}]),
    ("MATCH (a:P) CALL { WITH a MATCH (a)-[:R]->(b) RETURN count(b) AS k } "
     "RETURN a.n AS a, k ORDER BY a", {},
     [{"a": "a", "k": 1}, {"a": "b", "k": 1}, {"a": "c", "k": 1}, {"a": "d", "k": 0}]),
    ("MATCH (:P)-[r:R]->() RETURN sum(r.w) AS w, count(r) AS c", {}, [{"w": 6, "c": 3}]),
    ("MATCH ()-[r:R]->() RETURN count(r) AS c", {}, [{"c": 3}]),
    ("MATCH (a:P {n: 'a'})-[:R]->()-[:R]->(x) RETURN x.n AS x", {}, [{"x": "c"}]),
]


@pytest.fixture
def graph(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    assert c.cypher(GRAPH).rows() == []
    return c


@pytest.mark.parametrize("query, params, expected", PATTERN_READS)
def test_pattern_queries(graph, query, params, expected):
    assert graph.cypher(query, params).rows() == expected


def test_path_and_relationship_values(graph):
    row = graph.cypher("MATCH p = (a:P {n: 'a'})-[r:R]->(b) RETURN p, r").first()
    a, rel, b = row["p"]
    assert (a["_kind"], rel["_kind"], b["_kind"]) == ("node", "rel", "node")
    assert list(rel) == ["_kind", "edge_type", "src", "dst", "properties"]
    assert rel == row["r"] and rel["src"] == a["id"] and rel["dst"] == b["id"]
    assert rel["properties"] == {"w": 1}
    t = graph.cypher("MATCH p = (a:P)-[r:R]->(b) RETURN p, r UNION ALL RETURN null AS p, "
                     "null AS r").to_arrow()
    assert t.column("p").null_count == 1 and t.column("r").null_count == 1
    assert t.num_rows == 4
    pytest.importorskip("polars")
    assert graph.cypher("MATCH p = (:P)-[:R]->() RETURN p").to_polars().height == 3


WRITES = [
    ("MATCH (a:P {n: 'd'}) SET a.x = 1, a:Q RETURN a.x AS x, labels(a) AS l", {},
     [{"x": 1, "l": ["P", "Q"]}],
     "MATCH (a:Q) RETURN a.n AS n", [{"n": "d"}]),
    ("MATCH (a:P {n: 'a'}) REMOVE a.n RETURN a.n AS n", {}, [{"n": None}],
     "MATCH (a:P) WHERE a.n IS NULL RETURN count(a) AS c", [{"c": 1}]),
    ("FOREACH (i IN range(1, 3) | CREATE (:F {i: i}))", {}, [],
     "MATCH (f:F) RETURN sum(f.i) AS s", [{"s": 6}]),
    ("MATCH (a:P {n: 'd'}) DETACH DELETE a", {}, [],
     "MATCH (a:P) RETURN count(*) AS c", [{"c": 3}]),
    ("UNWIND $rows AS r MERGE (n:M {k: r.k}) SET n.v = r.v",
     {"rows": [{"k": 1, "v": "a"}, {"k": 2, "v": "b"}, {"k": 1, "v": "c"}]}, [],
     "MATCH (n:M) RETURN n.k AS k, n.v AS v ORDER BY k", [{"k": 1, "v": "c"}, {"k": 2, "v": "b"}]),
    ("MATCH (a:P {n: 'a'}), (b:P {n: 'c'}) MERGE (a)-[r:T]->(b) RETURN type(r) AS t", {},
     [{"t": "T"}], "MATCH (:P {n: 'a'})-[:T]->(x) RETURN x.n AS x", [{"x": "c"}]),
    ("MERGE (n:P {n: 'a'}) ON MATCH SET n.seen = true ON CREATE SET n.new = true "
     "RETURN n.seen AS s, n.new AS c", {}, [{"s": True, "c": None}],
     "MATCH (n:P) RETURN count(n) AS c", [{"c": 4}]),
    ("CREATE (x:N {at: $t}) RETURN x.at AS at",
     {"t": dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=dt.timezone.utc)},
     [{"at": dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=dt.timezone.utc)}],
     "MATCH (x:N) RETURN x.at AS at", [{"at": dt.datetime(2024, 5, 6, 7, 8, 9,
                                                          tzinfo=dt.timezone.utc)}]),
]


@pytest.mark.parametrize("query, params, rows, check, expected", WRITES)
def test_write_queries_commit_before_returning(graph, query, params, rows, check, expected):
    assert graph.cypher(query, params).rows() == rows
    assert graph.cypher(check).rows() == expected


WRITE_ERRORS = [
    ("MATCH (a:P {n: 'd'}) DELETE a",
     "Cypher execution error: constraint violation: cannot DELETE a node that still has "
     "relationships (found R); use DETACH DELETE to remove the node and its relationships"),
    ("CREATE (:X {a: 1}) WITH 1 AS one CREATE (:X {v: 1 / 0})",
     "Cypher execution error: EvalError: integer division by zero at [48..53)"),
]


@pytest.mark.parametrize("query, message", WRITE_ERRORS)
def test_failed_write_leaves_nothing_of_its_own_and_keeps_earlier_staging(graph, query,
                                                                          message):
    staged = new_id()
    graph.upsert_node("Early", staged, {"k": 1})
    with pytest.raises(RuntimeError) as e:
        graph.cypher(query)
    assert str(e.value) == message
    graph.commit()
    assert graph.cypher("MATCH (x:X) RETURN count(x) AS c").rows() == [{"c": 0}]
    assert graph.cypher("MATCH (p:P) RETURN count(p) AS c").rows() == [{"c": 4}]
    assert [n["id"] for n in graph.scan_label("Early")] == [staged]


def test_write_query_sees_and_commits_earlier_staging(client):
    nid = new_id()
    client.upsert_node("Early", nid, {"k": 1})
    rows = client.cypher("MATCH (e:Early) SET e.k = e.k + 1 RETURN e.k AS k").rows()
    assert rows == [{"k": 2}]
    # The query committed the whole batch: the staged node with its change.
    assert [n["properties"] for n in client.scan_label("Early")] == [{"k": 2}]
    assert client.commit() is None


def test_unique_constraint_holds_for_write_queries(client):
    client.cypher("CREATE CONSTRAINT FOR (p:U) REQUIRE p.k IS UNIQUE")
    client.cypher("CREATE (:U {k: 1})")
    with pytest.raises(RuntimeError, match="constraint violation"):
        client.cypher("CREATE (:U {k: 1})")
    assert client.cypher("MATCH (u:U) RETURN count(u) AS c").rows() == [{"c": 1}]


def test_writes_survive_reopen_flush_and_compaction(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    c.cypher(GRAPH)
    queries = [q for q, params, _ in PATTERN_READS if not params]
    before = [c.cypher(q).rows() for q in queries]
    c.flush()
    assert [c.cypher(q).rows() for q in queries] == before
    c.cypher("MATCH (d:P {n: 'd'}) CREATE (d)-[:R {w: 4}]->(:P {n: 'e'})")
    c.flush()
    after = [c.cypher(q).rows() for q in queries]
    assert after != before
    c.compact()
    assert [c.cypher(q).rows() for q in queries] == after
    del c
    assert [Client(uri).cypher(q).rows() for q in queries] == after


def test_cancelled_write_query_leaves_nothing_staged(client):
    """The CREATE stages its nodes at once; the slow filter after it is where
    the cancellation lands. Its staged nodes must not reach a later commit."""
    query = ("UNWIND range(1, 40000) AS a CREATE (:W {a: a}) "
             "WITH a WHERE size(range(1, 50000)) > 0 RETURN count(*) AS c")

    async def main():
        fut = client.acypher(query)
        await asyncio.sleep(0.3)
        fut.cancel()
        await asyncio.sleep(0)

    asyncio.run(main())
    client.upsert_node("Later", new_id(), {})
    client.commit()
    assert client.cypher("MATCH (w:W) RETURN count(w) AS c").rows() == [{"c": 0}]
    assert len(client.scan_label("Later")) == 1


def test_factorized_and_multiway_join_runs_give_the_same_rows():
    """With TAVRIN_FACTORIZE (and TAVRIN_WCOJ) on, read plans run in the
    factorized executor; the rows must not change."""
    import textwrap

    code = textwrap.dedent("""
        import json, tavrin
        c = tavrin.Client("memory://fact")
        c.cypher("CREATE (a:P {n: 1}), (b:P {n: 2}), (c:P {n: 3}), (d:P {n: 4}), "
                 "(a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), (c)-[:R]->(d)")
        queries = [
            "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(a) RETURN a.n AS a, b.n AS b, c.n AS c "
            "ORDER BY a",
            "MATCH (a:P)-[:R]->(b) RETURN a.n AS a, count(b) AS k ORDER BY a",
            "MATCH (a:P {n: 3})-[:R*1..2]->(x) RETURN x.n AS x ORDER BY x",
        ]
        print(json.dumps([c.cypher(q).rows() for q in queries]))
    """)
    outputs = json_outputs_per_executor(code)
    assert outputs[0][0] == [{"a": 1, "b": 2, "c": 3}, {"a": 2, "b": 3, "c": 1},
                             {"a": 3, "b": 1, "c": 2}]
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]
