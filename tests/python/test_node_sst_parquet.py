"""Node SSTs written by the C++ engine are real Parquet files: pyarrow reads
their schema, statistics and rows."""

import datetime
import os
import struct
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest


@pytest.fixture(scope="module")
def node_sst_path(tmp_path_factory):
    binary = os.environ.get("TAVRIN_CPP_TEST_BIN")
    if not binary or not os.path.exists(binary):
        pytest.skip("C++ test binary not built")
    out = tmp_path_factory.mktemp("sst") / "node.parquet"
    env = dict(os.environ, TAVRIN_TEST_NODE_SST_OUT=str(out))
    subprocess.run(
        [binary, "--gtest_filter=NodeSstFile.*"], env=env, check=True, capture_output=True
    )
    return out


@pytest.fixture(scope="module")
def node_sst(node_sst_path):
    return pq.ParquetFile(node_sst_path)


def test_schema_is_the_node_sst_column_set(node_sst):
    schema = node_sst.schema_arrow
    assert schema.names == [
        "node_id", "tombstone", "lsn", "__labels",
        "prop_name", "prop_age", "prop_score", "prop_born", "prop_seen", "prop_emb",
        "prop_q", "prop_doc", "__overflow_json", "__schema_version",
    ]
    assert schema.field("node_id").type == pa.binary(16)
    assert not schema.field("node_id").nullable
    assert schema.field("__labels").type == pa.list_(pa.field("item", pa.uint32()))
    assert schema.field("prop_age").type == pa.int32()
    assert schema.field("prop_seen").type == pa.timestamp("us", tz="UTC")
    assert schema.field("prop_emb").type == pa.list_(pa.field("item", pa.float32(), False), 2)
    assert schema.field("prop_q").type == pa.binary(6)
    assert schema.field("prop_doc").type == pa.string()
    assert b"ARROW:schema" in node_sst.metadata.metadata


def test_row_groups_are_zstd_with_node_id_statistics(node_sst):
    meta = node_sst.metadata
    assert meta.num_rows == 1000
    assert meta.num_row_groups == 4
    previous_max = None
    for i in range(meta.num_row_groups):
        column = meta.row_group(i).column(0)
        assert column.path_in_schema == "node_id"
        assert column.compression == "ZSTD"
        stats = column.statistics
        assert stats.has_min_max
        assert stats.min <= stats.max
        if previous_max is not None:
            assert previous_max < stats.min
        previous_max = stats.max


def test_rows_read_back(node_sst):
    table = node_sst.read()
    rows = table.to_pylist()
    ids = [r["node_id"] for r in rows]
    assert ids == sorted(ids) and len(set(ids)) == 1000
    first = rows[0]
    assert first["tombstone"] is False
    assert first["lsn"] == 5000
    assert first["__labels"] == [0, 2]
    assert first["prop_name"] == "n0"
    assert first["prop_born"] == datetime.date(1970, 1, 1)
    assert first["prop_seen"] == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert first["prop_doc"] == '{"$map":{"k":0}}'
    assert first["__overflow_json"] == '{"other":true}'
    assert first["__schema_version"] == 3
    scale, = struct.unpack("<f", first["prop_q"][:4])
    assert scale == pytest.approx(1 / 127)
    assert struct.unpack("bb", first["prop_q"][4:]) == (127, -127)
    row = rows[42]
    assert row["prop_emb"] == [42.0, -42.0]
    assert row["prop_score"] == 10.5
    tomb = rows[99]
    assert tomb["tombstone"] is True
    assert tomb["__labels"] == []
    assert tomb["prop_name"] is None and tomb["__overflow_json"] is None
    assert tomb["__schema_version"] == 0
    projected = node_sst.read(columns=["node_id", "prop_age"])
    assert projected.num_columns == 2


def test_page_checksums_verify_and_catch_damage(node_sst_path, tmp_path):
    # Every page carries its CRC: pyarrow verifies the whole file, and one
    # flipped byte in a page body fails the read by that CRC.
    table = pq.read_table(node_sst_path, page_checksum_verification=True)
    assert table.num_rows == 1000
    chunk = pq.ParquetFile(node_sst_path).metadata.row_group(0).column(1)
    start = chunk.dictionary_page_offset if chunk.has_dictionary_page else chunk.data_page_offset
    end = start + chunk.total_compressed_size
    damaged = bytearray(node_sst_path.read_bytes())
    damaged[end - 1] ^= 0x01
    bad = tmp_path / "damaged.parquet"
    bad.write_bytes(bytes(damaged))
    with pytest.raises(OSError, match="CRC"):
        pq.read_table(bad, page_checksum_verification=True)
