"""The Nodes SST a flush writes is a real Parquet file: pyarrow reads it with
exactly the level-0 column set (every property in __overflow_json)."""

import json
import os
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest


@pytest.fixture(scope="module")
def flushed(tmp_path_factory):
    binary = os.environ.get("TAVRIN_CPP_TEST_BIN")
    if not binary or not os.path.exists(binary):
        pytest.skip("C++ test binary not built")
    out = tmp_path_factory.mktemp("flush") / "nodes.parquet"
    env = dict(os.environ, TAVRIN_TEST_FLUSH_SST_OUT=str(out))
    subprocess.run(
        [binary, "--gtest_filter=FlushParquetFile.*"], env=env, check=True, capture_output=True
    )
    labels = (out.parent / "nodes.parquet.labels").read_text().split()
    return pq.ParquetFile(out), labels


def test_schema_is_exactly_the_level0_column_set(flushed):
    file, _ = flushed
    expected = pa.schema(
        [
            pa.field("node_id", pa.binary(16), nullable=False),
            pa.field("tombstone", pa.bool_(), nullable=False),
            pa.field("lsn", pa.uint64(), nullable=False),
            pa.field("__labels", pa.list_(pa.field("item", pa.uint32())), nullable=False),
            pa.field("__overflow_json", pa.string()),
            pa.field("__schema_version", pa.uint64(), nullable=False),
        ]
    )
    assert file.schema_arrow.remove_metadata().equals(expected, check_metadata=True)
    assert set(file.metadata.metadata) == {b"ARROW:schema"}
    for i in range(file.metadata.num_row_groups):
        for j in range(file.metadata.num_columns):
            assert file.metadata.row_group(i).column(j).compression == "ZSTD"


def test_rows_hold_the_flushed_nodes(flushed):
    file, labels = flushed
    table = file.read()
    assert table.num_rows == 50
    rows = table.to_pylist()
    ids = [r["node_id"] for r in rows]
    assert ids == sorted(ids)
    for i, row in enumerate(rows):
        assert row["node_id"] == (0x5000).to_bytes(8, "big") + i.to_bytes(8, "big")
        if i % 10 == 9:
            assert row["tombstone"]
            assert row["__labels"] == []
            assert row["__overflow_json"] is None
            assert row["__schema_version"] == 0
            continue
        assert not row["tombstone"]
        assert [labels[x] for x in row["__labels"]] == ["Person" if i % 3 else "City"]
        props = json.loads(row["__overflow_json"])
        assert props["name"] == f"n{i}"
        assert props["age"] == i
        assert ("tags" in props) == (i % 2 == 1)
        assert row["__schema_version"] == 7
    lsns = [r["lsn"] for r in rows]
    assert len(set(lsns)) == 50
