"""Parquet files written by pyarrow load through the engine's bulk loader.

Each case writes one small file with pyarrow, has the C++ test binary load it
into a fresh namespace, commit and reopen it (ParquetLoaderPyFixture), and
compares what came back with what was written, value by value. Every
supported column type is written in each of the ways pyarrow commonly writes
files; the failing files check the exact error text the user sees.
"""

import datetime
import json
import math
import os
import struct
import subprocess
import uuid
import zoneinfo
from decimal import Decimal

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

ROWS = 10  # cells of each column, cycled from the case's values
INPUT_FAULT = "precondition failed: "


@pytest.fixture(scope="module")
def binary():
    path = os.environ.get("TAVRIN_CPP_TEST_BIN")
    if not path or not os.path.exists(path):
        pytest.skip("C++ test binary not built")
    return path


def node_id(i, base=0xAB):
    return uuid.UUID(int=(base << 64) | i).bytes


def id_text(raw):
    return str(uuid.UUID(bytes=raw))


def id_column(n, base=0xAB, nulls=()):
    return pa.array([None if i in nulls else node_id(i, base) for i in range(n)], pa.binary(16))


def load(binary, tmp_path, path, mode="nodes", target="L", commit_every=0):
    """Runs the loader on `path`; returns (header, entries after reopen)."""
    out = tmp_path / "loaded.jsonl"
    env = dict(
        os.environ,
        TAVRIN_TEST_LOADER_IN=str(path),
        TAVRIN_TEST_LOADER_OUT=str(out),
        TAVRIN_TEST_LOADER_MODE=mode,
        TAVRIN_TEST_LOADER_TARGET=target,
        TAVRIN_TEST_LOADER_COMMIT_EVERY=str(commit_every),
    )
    run = subprocess.run(
        [binary, "--gtest_filter=ParquetLoaderPyFixture.*"], env=env, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "[  SKIPPED ]" not in run.stdout, run.stdout
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    return lines[0], lines[1:]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def micros(dt):
    """Microseconds since the epoch, UTC: what a zoned timestamp stores."""
    return (dt - EPOCH) // datetime.timedelta(microseconds=1)


def tagged_bytes(b):
    return {"$bytes": list(b)}


# ---- supported types ----

NY = zoneinfo.ZoneInfo("America/New_York")
TS_NAIVE = [-1, 0, 1_700_000_000_123_456, -62_135_596_800_000_000]  # last: year 1
TS_ZONED = [
    datetime.datetime(2024, 3, 10, 1, 59, 59, 999_999, tzinfo=NY),  # just before the DST jump
    datetime.datetime(2024, 3, 10, 3, 0, tzinfo=NY),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999_999, tzinfo=datetime.timezone.utc),
]
DATES = [datetime.date(2022, 1, 8), datetime.date(1970, 1, 1), datetime.date(1, 1, 1)]
F32 = [1.1, -0.0, 3.4028234663852886e38, 1e-45, -2.5]
F64 = [-2.5e300, -0.0, 0.1, 5e-324, 1.7976931348623157e308]
NON_FINITE = [math.inf, -math.inf, math.nan]
TEXTS = ["", "h\u00e9llo", "\u65e5\u672c\u8a9e", 'q"\\\n\t\x01', "\U0001f600"]
BLOBS = [b"", b"\x00\xff", b"a\x00b", bytes(range(256))]

# (case id, pyarrow type, cell values, the variant they load as, the JSON form
#  expected for a cell value)
SUPPORTED = [
    ("bool", pa.bool_(), [True, False], "Bool", lambda v: v),
    ("int8", pa.int8(), [-128, 127, 0], "I64", lambda v: v),
    ("int16", pa.int16(), [-32768, 32767], "I64", lambda v: v),
    ("int32", pa.int32(), [-(2**31), 2**31 - 1], "I64", lambda v: v),
    ("int64", pa.int64(), [-(2**63), 2**63 - 1, 0], "I64", lambda v: v),
    ("uint8", pa.uint8(), [0, 255], "I64", lambda v: v),
    ("uint16", pa.uint16(), [65535, 1], "I64", lambda v: v),
    ("uint32", pa.uint32(), [2**32 - 1, 2**31], "I64", lambda v: v),
    ("float32", pa.float32(), F32, "F64", f32),
    ("float64", pa.float64(), F64, "F64", lambda v: v),
    ("timestamp_us", pa.timestamp("us"), TS_NAIVE, "I64", lambda v: v),
    ("timestamp_us_utc", pa.timestamp("us", tz="UTC"), TS_ZONED, "I64", micros),
    ("timestamp_us_new_york", pa.timestamp("us", tz="America/New_York"), TS_ZONED, "I64", micros),
    ("date32", pa.date32(), DATES, "I64", lambda d: (d - datetime.date(1970, 1, 1)).days),
    ("string", pa.string(), TEXTS, "Str", lambda v: v),
    ("large_string", pa.large_string(), TEXTS, "Str", lambda v: v),
    ("binary", pa.binary(), BLOBS, "Bytes", tagged_bytes),
    ("large_binary", pa.large_binary(), BLOBS, "Bytes", tagged_bytes),
    (
        "vector_f32",
        pa.list_(pa.float32(), 3),
        [[1.5, -2.0, 0.25], [1.1, -0.0, 1e-45], [3.4e38, 0.0, -3.4e38]],
        "Vec",
        lambda v: [f32(x) for x in v],
    ),
]

# (id, write_table arguments, commit_every)
WRITE_WAYS = [
    ("default", {}, 0),
    ("no_dictionary", {"use_dictionary": False}, 0),
    ("page_v2", {"data_page_version": "2.0"}, 0),
    ("row_groups", {"row_group_size": 4}, 0),
    # Batches of 3 rows over row groups of 2 and pages of a few values: a
    # batch may span row groups and the loader commits along the way.
    ("small_row_groups", {"row_group_size": 2, "data_page_size": 16, "write_batch_size": 1}, 3),
]


def cycled(values):
    """ROWS cells: the values in turn, every fourth cell null."""
    out, k = [], 0
    for r in range(ROWS):
        if r % 4 == 3:
            out.append(None)
        else:
            out.append(values[k % len(values)])
            k += 1
    return out


def expect_equal(kind, got, want):
    if kind == "F64":
        assert isinstance(got, float)
        assert got == want and math.copysign(1, got) == math.copysign(1, want)
    elif kind == "Vec":
        assert [f32(x) for x in got] == want
        assert [math.copysign(1, x) for x in got] == [math.copysign(1, x) for x in want]
    else:
        assert type(got) is type(want) and got == want


def node_lines(entries):
    assert all("node" in e for e in entries), entries
    return {e["node"]: e for e in entries}


@pytest.mark.parametrize("way,write_args,commit_every", WRITE_WAYS, ids=[w[0] for w in WRITE_WAYS])
@pytest.mark.parametrize("name,type_,values,kind,convert", SUPPORTED, ids=[c[0] for c in SUPPORTED])
def test_supported_type_loads_value_by_value(
    binary, tmp_path, name, type_, values, kind, convert, way, write_args, commit_every
):
    cells = cycled(values)
    path = tmp_path / f"{name}.parquet"
    table = pa.table({"node_id": id_column(ROWS), "p": pa.array(cells, type_)})
    pq.write_table(table, path, **write_args)
    assert pq.read_schema(path).field("p").type == type_
    # By default pyarrow dictionary-encodes every column chunk but booleans;
    # the reader hands back plain arrays either way.
    encodings = pq.ParquetFile(path).metadata.row_group(0).column(1).encodings
    dictionary = write_args.get("use_dictionary", True) and type_ != pa.bool_()
    assert ("RLE_DICTIONARY" in encodings) == dictionary

    header, entries = load(binary, tmp_path, path, target="Item", commit_every=commit_every)
    assert header.get("rows") == ROWS, header
    if commit_every:
        assert 1 <= header["commits"] <= ROWS // commit_every
    nodes = node_lines(entries)
    assert sorted(nodes) == sorted(id_text(node_id(r)) for r in range(ROWS))
    for r, cell in enumerate(cells):
        node = nodes[id_text(node_id(r))]
        assert node["labels"] == ["Item"] and node["schema_version"] == 1
        if cell is None:
            assert node["properties"] == {} and node["kinds"] == {}, r
            continue
        assert node["kinds"] == {"p": kind}, r
        expect_equal(kind, node["properties"]["p"], convert(cell))


def test_non_finite_floats_load_and_come_back_as_null(binary, tmp_path):
    # The stored record form has no text for NaN or an infinity: such an F64
    # is stored as null, so it reads back as Null rather than being dropped.
    path = tmp_path / "nonfinite.parquet"
    n = len(NON_FINITE)
    pq.write_table(
        pa.table(
            {
                "node_id": id_column(n),
                "d": pa.array(NON_FINITE, pa.float64()),
                "f": pa.array(NON_FINITE, pa.float32()),
            }
        ),
        path,
    )
    header, entries = load(binary, tmp_path, path)
    assert header == {"rows": n, "commits": 0}
    for e in entries:
        assert e["properties"] == {"d": None, "f": None}
        assert e["kinds"] == {"d": "Null", "f": "Null"}


def test_vector_with_null_component_keeps_its_other_components(binary, tmp_path):
    path = tmp_path / "vec_null_component.parquet"
    values = pa.array([1.0, None, 3.0, 4.0], pa.float32())
    vec = pa.FixedSizeListArray.from_arrays(values, 2)
    pq.write_table(pa.table({"node_id": id_column(2), "v": vec}), path)
    header, entries = load(binary, tmp_path, path)
    assert header["rows"] == 2
    first, second = (node_lines(entries)[id_text(node_id(r))] for r in range(2))
    assert first["kinds"] == {"v": "Vec"} and len(first["properties"]["v"]) == 2
    assert first["properties"]["v"][0] == 1.0
    assert second["properties"]["v"] == [3.0, 4.0]


def test_all_null_columns_of_any_type_add_no_property(binary, tmp_path):
    path = tmp_path / "all_null.parquet"
    columns = {"node_id": id_column(3)}
    for i, type_ in enumerate(
        [pa.uint64(), pa.decimal128(5, 2), pa.struct([("a", pa.int32())]), pa.int32()]
    ):
        columns[f"c{i}"] = pa.array([None] * 3, type_)
    pq.write_table(pa.table(columns), path)
    header, entries = load(binary, tmp_path, path)
    assert header["rows"] == 3
    assert [e["properties"] for e in entries] == [{}] * 3


def test_date64_is_stored_as_a_parquet_date_and_loads_as_days(binary, tmp_path):
    # The loader refuses Date64, but pyarrow writes it as a Parquet date,
    # which reads back as Date32.
    path = tmp_path / "date64.parquet"
    days = [-1, 0, 19000]
    pq.write_table(
        pa.table(
            {"node_id": id_column(3), "d": pa.array([d * 86_400_000 for d in days], pa.date64())}
        ),
        path,
    )
    assert pq.read_schema(path).field("d").type == pa.date32()
    header, entries = load(binary, tmp_path, path)
    assert header["rows"] == 3
    assert [e["properties"] for e in entries] == [{"d": d} for d in days]


def test_edges_load_with_endpoints_and_properties(binary, tmp_path):
    path = tmp_path / "edges.parquet"
    n = 7
    weights = [0.5, None, -0.0, 2.0, None, 1e-300, 3.0]
    pq.write_table(
        pa.table(
            {
                "w": pa.array(weights, pa.float64()),
                "src": id_column(n, base=1),
                "dst": id_column(n, base=2),
                "since": pa.array([datetime.date(2020, 1, i + 1) for i in range(n)], pa.date32()),
            }
        ),
        path,
        row_group_size=3,
    )
    header, entries = load(binary, tmp_path, path, mode="edges", target="KNOWS", commit_every=2)
    assert header["rows"] == n
    assert len(entries) == n
    by_src = {e["src"]: e for e in entries}
    for r in range(n):
        e = by_src[id_text(node_id(r, 1))]
        assert e["edge"] == "KNOWS" and e["dst"] == id_text(node_id(r, 2))
        assert e["schema_version"] == 1
        assert e["properties"]["since"] == 18262 + r
        if weights[r] is None:
            assert "w" not in e["properties"]
        else:
            expect_equal("F64", e["properties"]["w"], weights[r])


# ---- files that must fail ----


def unsupported(column, arrow_type):
    return f"{INPUT_FAULT}column '{column}': unsupported Arrow type {arrow_type}"


def not_utf8_strings():
    # pyarrow refuses to build invalid text, so the buffers are made by hand.
    # Cells: null, then the two bytes FF FE.
    return pa.Array.from_buffers(
        pa.string(),
        2,
        [
            pa.py_buffer(b"\x02"),
            pa.py_buffer(struct.pack("<3i", 0, 0, 2)),
            pa.py_buffer(b"\xff\xfe"),
        ],
        null_count=1,
    )


# (id, the bad column's cells: a null first, then the offending cell, message)
REFUSED = [
    ("uint64", pa.array([None, 1], pa.uint64()), unsupported("p", "uint64")),
    ("float16", pa.array([None, 1.0], pa.float16()), unsupported("p", "halffloat")),
    ("decimal", pa.array([None, Decimal("1.25")], pa.decimal128(5, 2)),
     unsupported("p", "decimal128(5, 2)")),
    ("struct", pa.array([None, {"a": 1}], pa.struct([("a", pa.int32())])),
     unsupported("p", "struct<a: int32>")),
    # Parquet has no unit of seconds: the column comes back in milliseconds.
    ("timestamp_s", pa.array([None, 1], pa.timestamp("s")), unsupported("p", "timestamp[ms]")),
    ("timestamp_ms", pa.array([None, 1], pa.timestamp("ms")), unsupported("p", "timestamp[ms]")),
    ("timestamp_ns", pa.array([None, 1], pa.timestamp("ns")), unsupported("p", "timestamp[ns]")),
    ("timestamp_ms_utc", pa.array([None, 1], pa.timestamp("ms", tz="UTC")),
     unsupported("p", "timestamp[ms, tz=UTC]")),
    ("timestamp_ns_zoned", pa.array([None, 1], pa.timestamp("ns", tz="Europe/Paris")),
     unsupported("p", "timestamp[ns, tz=Europe/Paris]")),
    ("time64", pa.array([None, 1], pa.time64("us")), unsupported("p", "time64[us]")),
    ("fixed_size_binary", pa.array([None, b"abcd"], pa.binary(4)),
     unsupported("p", "fixed_size_binary[4]")),
    ("list_f32", pa.array([None, [1.0]], pa.list_(pa.float32())),
     unsupported("p", "list<element: float>")),
    ("dictionary_string", pa.array([None, "a"], pa.string()).dictionary_encode(),
     unsupported("p", "dictionary<values=string, indices=int32, ordered=0>")),
    ("vector_f64", pa.array([None, [1.0, 2.0]], pa.list_(pa.float64(), 2)),
     f"{INPUT_FAULT}column 'p' FixedSizeList element must be Float32, got double"),
    ("vector_nan", pa.array([None, [1.0, math.nan]], pa.list_(pa.float32(), 2)),
     "core error: type error: property `p`: float vector component 1 is NaN; "
     "stored vectors must hold finite numbers"),
    ("vector_inf", pa.array([None, [-math.inf]], pa.list_(pa.float32(), 1)),
     "core error: type error: property `p`: float vector component 0 is -inf; "
     "stored vectors must hold finite numbers"),
    ("string_not_utf8", not_utf8_strings(),
     "core error: type error: property `p`: text is not valid UTF-8"),
]


@pytest.mark.parametrize("name,column,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_type_fails_at_first_non_null_cell(binary, tmp_path, name, column, message):
    path = tmp_path / f"{name}.parquet"
    n = len(column)
    pq.write_table(
        pa.table({"node_id": id_column(n), "ok": pa.array(range(n), pa.int64()), "p": column}), path
    )
    header, entries = load(binary, tmp_path, path)
    assert header == {"error": message}
    # The rows before the offending cell were staged and commit; it was not.
    assert [e["node"] for e in entries] == [id_text(node_id(0))]
    assert entries[0]["properties"] == {"ok": 0}


# (id, columns, mode, commit_every, message, rows staged before the failure)
BAD_IDS = [
    ("no_node_id", {"id": id_column(3)}, "nodes", 0,
     "parquet schema is missing required 'node_id' column", 0),
    ("node_id_case", {"Node_ID": id_column(3)}, "nodes", 0,
     "parquet schema is missing required 'node_id' column", 0),
    ("node_id_binary", {"node_id": pa.array([node_id(0)], pa.binary())}, "nodes", 0,
     "'node_id' column must be FixedSizeBinary(16), got binary", 0),
    ("node_id_string", {"node_id": pa.array(["x"], pa.string())}, "nodes", 0,
     "'node_id' column must be FixedSizeBinary(16), got string", 0),
    # pyarrow's UUID type is an extension over FixedSizeBinary(16) and comes
    # back as such; only the plain type is taken.
    ("node_id_uuid_extension",
     {"node_id": pa.ExtensionArray.from_storage(pa.uuid(), id_column(2))}, "nodes", 0,
     "'node_id' column must be FixedSizeBinary(16), got extension<arrow.uuid>", 0),
    ("node_id_width_8", {"node_id": pa.array([b"12345678"], pa.binary(8))}, "nodes", 0,
     "'node_id' FixedSizeBinary width must be 16, got 8", 0),
    ("node_id_width_32", {"node_id": pa.array([bytes(32)], pa.binary(32))}, "nodes", 0,
     "'node_id' FixedSizeBinary width must be 16, got 32", 0),
    ("null_node_id", {"node_id": id_column(5, nulls={2})}, "nodes", 0,
     "row 2: 'node_id' is null; null ids are not allowed", 2),
    # Batches of 3: file row 5 is row 2 of the second batch.
    ("null_node_id_second_batch", {"node_id": id_column(8, nulls={5})}, "nodes", 3,
     "row 2: 'node_id' is null; null ids are not allowed", 5),
    ("lsn_column", {"node_id": id_column(2), "lsn": pa.array([1, 2])}, "nodes", 0,
     "parquet column 'lsn' collides with engine-managed column", 0),
    ("tombstone_column", {"tombstone": pa.array([True, False]), "node_id": id_column(2)},
     "nodes", 0,
     "parquet column 'tombstone' collides with engine-managed column", 0),
    ("no_dst", {"src": id_column(2)}, "edges", 0,
     "parquet schema is missing required 'dst' column", 0),
    ("dst_width", {"src": id_column(1), "dst": pa.array([bytes(15)], pa.binary(15))},
     "edges", 0,
     "'dst' FixedSizeBinary width must be 16, got 15", 0),
    ("null_dst", {"src": id_column(4), "dst": id_column(4, base=2, nulls={3})}, "edges", 0,
     "row 3: edge 'src'/'dst' endpoints must be non-null", 3),
    ("null_src", {"src": id_column(4, nulls={0}), "dst": id_column(4, base=2)}, "edges", 0,
     "row 0: edge 'src'/'dst' endpoints must be non-null", 0),
]


@pytest.mark.parametrize(
    "name,columns,mode,commit_every,message,staged", BAD_IDS, ids=[c[0] for c in BAD_IDS]
)
def test_bad_identifier_columns_fail_with_their_text(
    binary, tmp_path, name, columns, mode, commit_every, message, staged
):
    path = tmp_path / f"{name}.parquet"
    pq.write_table(pa.table(columns), path, row_group_size=4)
    header, entries = load(binary, tmp_path, path, mode=mode, commit_every=commit_every)
    assert header == {"error": INPUT_FAULT + message}
    assert len(entries) == staged


def test_empty_file_checks_no_column(binary, tmp_path):
    path = tmp_path / "empty.parquet"
    pq.write_table(pa.table({"not_an_id": pa.array([], pa.int64())}), path)
    header, entries = load(binary, tmp_path, path)
    assert header == {"rows": 0, "commits": 0} and entries == []
