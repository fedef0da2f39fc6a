"""scan_label_arrow: the table's columns, types and rows; pandas and polars read it."""
import datetime

import pytest
import pyarrow as pa

from conftest import new_id

FIXED = ["id", "label", "labels", "lsn", "schema_version"]


def test_empty_label_has_the_five_columns(client):
    t = client.scan_label_arrow("Nobody")
    assert isinstance(t, pa.Table)
    assert t.column_names == FIXED and t.num_rows == 0


def test_columns_rows_and_missing_keys(client):
    a, b = sorted([new_id(), new_id()])
    client.upsert_node_with_labels(["Person", "Admin"], a, {"a": 1})
    client.upsert_node("Person", b, {"b": "x"})
    client.upsert_node("Person", new_id(), {"a": 2})
    client.commit()
    t = client.scan_label_arrow("Person")
    assert t.column_names == FIXED + ["a", "b"]
    rows = {r["id"]: r for r in t.to_pylist()}
    assert rows[a]["label"] == "Admin" and rows[a]["labels"] == ["Admin", "Person"]
    assert (rows[a]["a"], rows[a]["b"]) == (1, None)
    assert (rows[b]["a"], rows[b]["b"]) == (None, "x")
    assert t.schema.field("lsn").type == pa.int64()
    assert rows[a]["lsn"] > 0 and rows[a]["schema_version"] == 0


# A column only pyarrow types (a date) sends the whole label through
# scan_label's views; the other columns are still typed natively there.
@pytest.mark.parametrize("through_views", [False, True], ids=["streamed", "views"])
def test_native_columns_have_the_types_pyarrow_infers(client, through_views):
    props = [
        {"b": True, "i": 1, "f": 1.5, "mix": 1, "s": "x", "y": b"\x00", "v": [1.0, 2.0], "n": None},
        {"b": None, "i": 2, "f": None, "mix": 2.5, "s": None, "y": None, "v": None, "n": None},
    ]
    for p in props:
        client.upsert_node("T", new_id(), p)
    client.commit()
    beside = []
    if through_views:
        client.cypher("MATCH (n:T) WHERE n.i = 1 SET n.d = $d", {"d": datetime.date(2024, 5, 1)})
        client.commit()
        beside = ["d"]
    t = client.scan_label_arrow("T")
    for name in ["b", "i", "f", "mix", "s", "y", "v", "n", *beside]:
        nodes = {n["id"]: n["properties"].get(name) for n in client.scan_label("T")}
        values = [nodes[i] for i in t.column("id").to_pylist()]
        assert t.schema.field(name).type == pa.array(values).type, name
        assert t.column(name).to_pylist() == values, name
    assert t.column("mix").to_pylist().count(2.5) == 1


# A property named like an identity column is "property.<name>" ("_" added
# while that name is taken too), so every column can be selected by name.
@pytest.mark.parametrize("through_views", [False, True], ids=["streamed", "views"])
def test_property_named_like_a_fixed_column_gets_a_name_of_its_own(client, through_views):
    node = new_id()
    client.upsert_node("P", node, {"id": "mine", "label": "l", "labels": "ls", "lsn": 7,
                                   "schema_version": "v", "property.id": "taken", "z": 1})
    client.cypher("CREATE (:P {id: 'abc', labels: 'x'})")
    if through_views:
        client.cypher("MATCH (n:P) SET n.d = $d", {"d": datetime.date(2024, 5, 1)})
    t = client.scan_label_arrow("P")
    assert t.column_names == FIXED + [
        *(["d"] if through_views else []), "property.id_", "property.label", "property.labels",
        "property.lsn", "property.id", "property.schema_version", "z"]
    rows = {r["id"]: r for r in t.select(["id", "labels", "property.id_", "property.labels"]
                                          ).to_pylist()}
    assert rows[node] == {"id": node, "labels": ["P"], "property.id_": "mine",
                          "property.labels": "ls"}
    (other,) = [r for i, r in rows.items() if i != node]
    assert (other["property.id_"], other["property.labels"]) == ("abc", "x")
    assert t.column("property.lsn").to_pylist()[list(rows).index(node)] == 7


# A query's node struct keeps the properties in a field of their own, so
# properties named like its identity fields stand beside them.
def test_query_result_node_struct_keeps_properties_apart(client):
    result = client.cypher("CREATE (n:P {id: 'x', labels: 'y', _kind: 'z', properties: 1}) "
                           "RETURN n, n.id AS id")
    (row,) = result.to_arrow().to_pylist()
    assert row["id"] == "x" and row["n"]["labels"] == ["P"] and row["n"]["id"] != "x"
    assert row["n"]["properties"] == {"_kind": "z", "id": "x", "labels": "y", "properties": 1}


def test_mixed_kinds_raise_pyarrows_error(client):
    client.upsert_node("P", new_id(), {"v": 1})
    client.upsert_node("P", new_id(), {"v": "x"})
    client.commit()
    with pytest.raises((pa.ArrowInvalid, pa.ArrowTypeError)):
        client.scan_label_arrow("P")


@pytest.mark.parametrize(
    "values",
    [
        [1, "a"],
        [True, 2],
        [1, b"x"],
        ["a", [1.0]],
        [1, 0.5, None],
        [2**53, -(2**53), 0.5],
        [2**53 + 1, 0.5],
        [-(2**53) - 1, 0.5],
        [2**63 - 1, 0.5],
    ],
)
def test_mixed_kinds_match_pyarrow_on_the_same_values(client, values):
    # No value may come out other than pyarrow.array makes it: no silent
    # rounding of a large integer beside a float.
    for v in values:
        client.upsert_node("P", new_id(), {"p": v})
    client.commit()
    by_id = {n["id"]: n["properties"]["p"] for n in client.scan_label("P")}
    try:
        expected = pa.array([by_id[i] for i in sorted(by_id)])
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        with pytest.raises(type(e)):
            client.scan_label_arrow("P")
        return
    t = client.scan_label_arrow("P").sort_by("id")
    assert t.schema.field("p").type == expected.type
    assert t.column("p").to_pylist() == expected.to_pylist()


def test_staged_rows_are_not_in_the_table(client):
    client.upsert_node("P", new_id(), {})
    assert client.scan_label_arrow("P").num_rows == 0
    client.commit()
    assert client.scan_label_arrow("P").num_rows == 1


def test_pandas_and_polars_read_the_table(client):
    for i in range(3):
        client.upsert_node("P", new_id(), {"n": i, "name": f"p{i}"})
    client.commit()
    t = client.scan_label_arrow("P")
    pd = pytest.importorskip("pandas")
    df = t.to_pandas()
    assert sorted(df["n"].tolist()) == [0, 1, 2]
    pl = pytest.importorskip("polars")
    assert sorted(pl.from_arrow(t)["name"].to_list()) == ["p0", "p1", "p2"]


def table_from_views(client, label):
    """The table built from scan_label's nodes, every column by pyarrow.array."""
    nodes = client.scan_label(label)
    keys = sorted({k for n in nodes for k in n["properties"]})
    names = FIXED + keys
    columns = [[n[f] for n in nodes] for f in FIXED]
    columns += [[n["properties"].get(k) for n in nodes] for k in keys]
    return pa.Table.from_arrays([pa.array(c) for c in columns], names)


def test_flushed_rows_memtable_writes_and_tombstones_read_as_the_views(client, tmp_path):
    # Rows of a flushed SST (properties of every kind in the overflow JSON,
    # plus a Parquet load), then newer writes in memory: an upsert that
    # drops the label, an upsert that changes a kind, a tombstone, a new node.
    ids = sorted(new_id() for _ in range(40))
    for i, node in enumerate(ids):
        props = {"n": i, "f": i / 4, "s": f"v{i}", "b": i % 2 == 0, "y": bytes([i])}
        if i % 3 == 0:
            props["v"] = [float(i), 1.0]
        if i % 5 == 0:
            props["z"] = None
        client.upsert_node_with_labels(["P", "Q"] if i % 4 == 0 else ["P"], node, props)
    loaded = tmp_path / "more.parquet"
    import pyarrow.parquet as pq
    import uuid

    extra = [new_id() for _ in range(10)]
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(i).bytes for i in extra],
                                                 pa.binary(16)),
                             "n": list(range(100, 110)), "w": [f"w{i}" for i in range(10)]}),
                   loaded)
    client.load_parquet_nodes("P", str(loaded))
    client.commit()
    client.flush()
    client.upsert_node("Other", ids[1], {"n": 1})
    client.upsert_node("P", ids[2], {"n": 2.5, "s": "changed"})
    client.tombstone_node("P", ids[3])
    client.upsert_node("P", new_id(), {"only": "memory"})
    client.commit()
    for label in ["P", "Q"]:
        got = client.scan_label_arrow(label)
        want = table_from_views(client, label)
        assert got.schema == want.schema, label
        assert got.to_pylist() == want.to_pylist(), label
    assert ids[3] not in client.scan_label_arrow("P").column("id").to_pylist()


def test_missing_sst_objects_read_and_fail_as_scan_label(tmp_path):
    from tavrin import Client

    c = Client(f"file://{tmp_path}?ns=n")
    for i in range(5):
        c.upsert_node("P", new_id(), {"n": i})
    c.commit()
    c.flush()
    ssts = [p for p in tmp_path.rglob("*") if p.is_file() and "sst" in p.parts]
    # Without its Parquet file the label still reads through the side files.
    for p in ssts:
        if p.suffix == ".parquet":
            p.unlink()
    assert c.scan_label_arrow("P").to_pylist() == table_from_views(c, "P").to_pylist()
    for p in ssts:
        p.unlink(missing_ok=True)
    # A fresh client: the first may answer from what its caches hold of
    # these immutable objects.
    del c
    c = Client(f"file://{tmp_path}?ns=n")
    with pytest.raises(RuntimeError) as by_views:
        c.scan_label("P")
    with pytest.raises(RuntimeError) as by_arrow:
        c.scan_label_arrow("P")
    assert str(by_arrow.value) == str(by_views.value)
    assert str(by_arrow.value).startswith("tavrin storage error: ")


def same_rows(got, want):
    """Rows equal value by value, NaN equal to NaN."""
    def key(v):
        return ("nan",) if isinstance(v, float) and v != v else v

    return [{k: key(v) for k, v in r.items()} for r in got] == \
        [{k: key(v) for k, v in r.items()} for r in want]


def test_compacted_generations_read_as_the_views(tmp_path):
    # Several flushed generations overwriting, tombstoning and relabelling
    # nodes of the one before, compacted into SSTs whose property pages
    # give the properties; values of every simple kind and edge values.
    from tavrin import Client
    import random

    rng = random.Random(7)
    c = Client(f"file://{tmp_path}?ns=gen")
    ids = sorted(new_id() for _ in range(3000))
    values = [0, -1, 2**40, 1.5, float("nan"), float("inf"), -0.0, "", "a\x00b", "x", True,
              False, None]
    for generation in range(4):
        for node in rng.sample(ids, 1500):
            roll = rng.random()
            if generation and roll < 0.1:
                c.tombstone_node("P", node)
                continue
            labels = ["P"] if roll < 0.7 else (["P", "Q"] if roll < 0.85 else ["Q"])
            props = {"n": rng.randrange(100), "g": generation}
            for key in ("f", "s", "b", "z", "id", "lsn"):
                if rng.random() < 0.5:
                    v = rng.choice(values)
                    if key == "f" and isinstance(v, (int, float)) and not isinstance(v, bool):
                        props[key] = float(v)
                    elif key == "s" and isinstance(v, str):
                        props[key] = v
                    elif key == "b" and isinstance(v, bool):
                        props[key] = v
                    elif key in ("z", "id", "lsn"):
                        props[key] = None if key == "z" else v if isinstance(v, str) else "v"
            if rng.random() < 0.01:
                props["rare"] = [1.0, 2.0]
            c.upsert_node_with_labels(labels, node, props)
        c.commit()
        c.flush()
    for _ in range(8):
        if not c.compact()["applied"]:
            break
    for label in ["P", "Q"]:
        got = c.scan_label_arrow(label)
        want = table_from_views(c, label)
        # The properties "id" and "lsn" have names of their own.
        keys = want.column_names[len(FIXED):]
        assert got.column_names == FIXED + [f"property.{k}" if k in FIXED else k for k in keys]
        got = got.rename_columns(want.column_names)
        assert got.schema == want.schema, label
        assert same_rows(got.to_pylist(), want.to_pylist()), label


def test_a_label_of_many_slices_reads_as_the_views(tmp_path):
    # Enough flushed rows for the scan to build the table in several slices,
    # whose arrays become the columns' chunks: a property only the last rows
    # carry (the slices before it give nulls of its type), integers in the
    # first slices beside doubles in the later ones, strings with a NUL.
    from tavrin import Client

    c = Client(f"file://{tmp_path}?ns=slices")
    rows = 50_000
    ids = sorted(new_id() for _ in range(rows))
    for i, node in enumerate(ids):
        props = {"n": i, "x": i if i < 30_000 else i + 0.5, "s": f"a\x00{i % 97}"}
        if i >= 45_000:
            props["late"] = f"l{i}"
        if i % 1000 == 0:
            props["v"] = [float(i)]
        c.upsert_node("P", node, props)
    c.commit()
    c.flush()
    got = c.scan_label_arrow("P")
    want = table_from_views(c, "P")
    # The slices' arrays are handed over as chunks, not joined.
    assert got.column("id").num_chunks > 1 and got.column("late").num_chunks > 1
    assert got.schema == want.schema
    assert got.equals(want)
    assert got.column("x").type == pa.float64() and got.column("x")[0].as_py() == 0.0
