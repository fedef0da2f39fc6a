"""The Parquet file written by the C++ engine reads back with pyarrow."""

import os
import subprocess

import pyarrow.parquet as pq
import pytest


def test_engine_written_parquet_reads_with_pyarrow(tmp_path):
    binary = os.environ.get("TAVRIN_CPP_TEST_BIN")
    if not binary or not os.path.exists(binary):
        pytest.skip("C++ test binary not built")
    out = tmp_path / "chain.parquet"
    env = dict(os.environ, TAVRIN_TEST_PARQUET_OUT=str(out))
    subprocess.run(
        [binary, "--gtest_filter=ParquetChain.*"], env=env, check=True, capture_output=True
    )
    f = pq.ParquetFile(out)
    assert f.metadata.num_row_groups == 4
    assert f.metadata.row_group(0).column(1).compression == "ZSTD"
    table = f.read(columns=["node_id", "lsn"])
    assert table.schema.field("node_id").type.byte_width == 16
    assert table.num_rows == 1000
    assert table.column("lsn")[999].as_py() == 9990
    assert f.metadata.row_group(3).column(1).statistics.max == 9990
