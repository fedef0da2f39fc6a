"""Whole-label queries (aggregates, groupings, projections, top-k) answer the
same rows with the batch path on and off (TAVRIN_BATCH_PATH=0 in a child
interpreter), over flushed SSTs with memtable writes on top; and result
columns built natively for to_arrow() carry the types and values pyarrow
infers from rows(); a plain projection's result, kept as columns, converts
to exactly what the rows give."""
import json
import math
import os
import pickle

import pytest

from conftest import last_json, run_child

QUERIES = [
    "MATCH (n:P) RETURN count(*) AS c, avg(n.age) AS a, min(n.name) AS lo, max(n.score) AS hi",
    "MATCH (n:P) WHERE n.age >= $lo AND n.age <= $hi AND n.active = true RETURN count(*) AS c",
    "MATCH (n:P) RETURN n.bucket AS bucket, count(*) AS c ORDER BY bucket",
    "MATCH (n:P) RETURN n.name AS name, n.score AS score ORDER BY n.score DESC LIMIT 10",
    "MATCH (n:P) RETURN n.name AS name, n.score AS score ORDER BY n.score DESC SKIP 5 LIMIT 10",
    "MATCH (n:P) RETURN n.name AS name, n.age AS age",
    "MATCH (n:P) WHERE n.mixed IS NOT NULL RETURN n.mixed AS m, count(*) AS c",
    "MATCH (n:P) RETURN DISTINCT n.active AS a, n.bucket % 3 AS b",
    "MATCH (n:P) WHERE n.mixed > 1 OR n.name STARTS WITH 'p1' RETURN n.uid AS u",
    "MATCH (n:P {active: true}) RETURN sum(n.age) AS s, count(n.mixed) AS m",
    "MATCH (n:P) RETURN sum(n.mixed) AS s",
]

BUILD = """
import math, sys
from tavrin import Client

c = Client(sys.argv[1])
mixed = [1, 2.5, "x\\x00y", True, None, "zz", float("nan"), -3]
def node(i, bump=0):
    p = {"uid": i, "age": (i * 7 + bump) % 90, "name": "p%d" % i, "active": i % 3 != 0,
         "score": ((i * 37) % 1000) / 7.0, "bucket": i % 17}
    m = mixed[i % len(mixed)]
    if m is not None:
        p["mixed"] = m
    return p
ids = ["00000000-0000-4000-8000-%012d" % i for i in range(600)]
for i in range(400):
    c.upsert_node("P", ids[i], node(i))
c.commit()
c.flush()
for i in range(200, 600):
    c.upsert_node("P" if i % 5 else "Q", ids[i], node(i, 1))
c.commit()
"""

RUN = """
import json, math, sys
from tavrin import Client

def plain(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v

c = Client(sys.argv[1])
out = []
for q in json.loads(sys.argv[2]):
    try:
        rows = c.cypher(q, {"lo": 20, "hi": 40}).rows()
        out.append([{k: plain(v) for k, v in r.items()} for r in rows])
    except Exception as e:
        out.append("ERR " + type(e).__name__ + ": " + str(e))
print(json.dumps(out))
"""


@pytest.fixture
def store(tmp_path):
    uri = f"file://{tmp_path}?ns=whole"
    run_child(BUILD, uri)
    return uri


def test_batch_path_answers_as_the_row_path(store):
    on = dict(os.environ, TAVRIN_BATCH_PATH="1")
    off = dict(os.environ, TAVRIN_BATCH_PATH="0")
    got = last_json(run_child(RUN, store, json.dumps(QUERIES), env=on))
    want = last_json(run_child(RUN, store, json.dumps(QUERIES), env=off))
    for q, g, w in zip(QUERIES, got, want):
        assert g == w, q
    assert got[0][0]["c"] == 520 and got[-1].startswith("ERR")


NATIVE = [
    ("UNWIND [1, 2, null] AS v RETURN v", "int64"),
    ("UNWIND [1, 2.5] AS v RETURN v", "double"),
    ("UNWIND [true, null, false] AS v RETURN v", "bool"),
    ("UNWIND ['a', $s, null] AS v RETURN v", "string"),
    ("UNWIND [null, null] AS v RETURN v", "null"),
    ("UNWIND [0.0/0.0, 1.5] AS v RETURN v", "double"),
    ("UNWIND [[1], [2]] AS v RETURN v", "list<item: int64>"),
]


@pytest.mark.parametrize("query, type_text", NATIVE)
def test_to_arrow_columns_carry_pyarrows_inferred_types(client, query, type_text):
    import pyarrow as pa

    r = client.cypher(query, {"s": "b\x00c"})
    values = [row["v"] for row in r.rows()]
    table = r.to_arrow()
    expected = pa.array(values)
    assert str(table.schema.field("v").type) == str(expected.type) == type_text
    got = table.column("v").to_pylist()
    same = [(a is None and b is None) or a == b or
            (isinstance(a, float) and math.isnan(a) and math.isnan(b))
            for a, b in zip(got, expected.to_pylist())]
    assert len(got) == len(values) and all(same)


def test_to_arrow_of_a_whole_label_projection(store):
    import pyarrow as pa
    from tavrin import Client

    r = Client(store).cypher("MATCH (n:P) RETURN n.name AS name, n.score AS score")
    t = r.to_arrow()
    assert t.schema.field("name").type == pa.string()
    assert t.schema.field("score").type == pa.float64()
    rows = r.rows()
    assert t.column("name").to_pylist() == [row["name"] for row in rows]
    assert t.column("score").to_pylist() == [row["score"] for row in rows]
    assert t.num_rows == 520


# Result shapes: each value kind in a column of its own with nulls among
# them, kinds mixed in one column (integers beside floats widen in Arrow,
# an integer beside a string is refused by pyarrow), strings with a NUL,
# computed items, an empty result; LIMIT, SKIP, ORDER BY and DISTINCT.
SHAPES = [
    "MATCH (n:P) RETURN n.uid AS u, n.name AS name, n.active AS a, n.score AS s, "
    "[n.name, n.name + '!'] AS t, n.nothing AS z",
    "MATCH (n:P) RETURN n.mixed AS m",
    "MATCH (n:P) WHERE n.uid % 8 IN [0, 1, 6, 7] RETURN n.mixed AS m, n.uid AS u",
    "MATCH (n:P) WHERE n.uid % 8 = 2 RETURN n.mixed AS m, n.name AS name",
    "MATCH (n:P) WHERE n.uid % 8 = 3 RETURN n.mixed AS m",
    "MATCH (n:P) RETURN n.name + '!' AS e, n.age * 2 AS d, n.score > 50 AS big, "
    "{a: n.age, t: [n.bucket]} AS m, CASE WHEN n.uid % 2 = 0 THEN n.uid ELSE n.score END AS x, "
    "CASE WHEN n.uid % 5 = 0 THEN 0.0 / 0.0 ELSE n.score END AS nan",
    "MATCH (n:P) WHERE n.uid < 0 RETURN n.name AS name, n.age AS age",
    "MATCH (n:P) RETURN n.name AS name, n.age AS age SKIP 5 LIMIT 7",
    "MATCH (n:P) RETURN n.name AS name, n.score AS s ORDER BY n.name DESC",
    "MATCH (n:P) RETURN DISTINCT n.bucket AS b",
]

# Every output of each shape's result, pickled to the file argv[3]; an
# output that fails is its exception's type and text.
OUTPUTS = """
import json, pickle, sys
from tavrin import Client

def attempt(f):
    try:
        return f()
    except Exception as e:
        return ("ERR", type(e).__name__, str(e))

c = Client(sys.argv[1])
out = []
for q in json.loads(sys.argv[2]):
    r = c.cypher(q)
    out.append({"len": len(r), "repr": repr(r), "columns": r.columns, "first": r.first(),
                "rows": r.rows(), "arrow": attempt(r.to_arrow),
                "pandas": attempt(r.to_pandas), "polars": attempt(r.to_polars)})
with open(sys.argv[3], "wb") as f:
    pickle.dump(out, f)
"""


def same(a, b):
    """Equal values of the same types, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def outputs(store, tmp_path, batch):
    path = tmp_path / f"outputs-{batch}.pickle"
    env = dict(os.environ, TAVRIN_BATCH_PATH=batch)
    run_child(OUTPUTS, store, json.dumps(SHAPES), str(path), env=env)
    with open(path, "rb") as f:
        return pickle.load(f)


def test_results_kept_as_columns_convert_as_rows_do(store, tmp_path):
    import pandas.testing
    import polars.testing
    import pyarrow as pa

    got, want = outputs(store, tmp_path, "1"), outputs(store, tmp_path, "0")
    for q, g, w in zip(SHAPES, got, want):
        for key in ("len", "repr", "columns", "first", "rows"):
            assert same(g[key], w[key]), (q, key)
        if isinstance(w["arrow"], tuple):
            # pyarrow's own refusal, for each table output alike.
            for key in ("arrow", "pandas", "polars"):
                assert g[key] == w[key], (q, key)
            continue
        assert isinstance(g["arrow"], pa.Table), (q, g["arrow"])
        assert g["arrow"].schema == w["arrow"].schema, q
        assert [c.num_chunks for c in g["arrow"].columns] == \
            [c.num_chunks for c in w["arrow"].columns], q
        assert same(g["arrow"].to_pylist(), w["arrow"].to_pylist()), q
        pandas.testing.assert_frame_equal(g["pandas"], w["pandas"])
        polars.testing.assert_frame_equal(g["polars"], w["polars"])
    # The shapes cover what they mean to: pyarrow refusing a mixed column,
    # integers widened beside floats, NUL strings, lists, an all-null
    # column and an empty result.
    by_query = dict(zip(SHAPES, want))
    assert by_query[SHAPES[1]]["arrow"][0] == "ERR"
    assert str(by_query[SHAPES[2]]["arrow"].schema.field("m").type) == "double"
    assert {int, float} <= {type(r["m"]) for r in by_query[SHAPES[2]]["rows"]}
    assert all("\x00" in r["m"] for r in by_query[SHAPES[3]]["rows"])
    types = {f.name: str(f.type) for f in by_query[SHAPES[0]]["arrow"].schema}
    assert types == {"u": "int64", "name": "string", "a": "bool", "s": "double",
                     "t": "list<item: string>", "z": "null"}
    assert by_query[SHAPES[6]]["len"] == 0 and by_query[SHAPES[6]]["first"] is None
