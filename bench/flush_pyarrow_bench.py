"""pyarrow writing the node table a flush writes (node_id, tombstone, lsn,
__labels, __overflow_json, __schema_version; zstd level 6, 131072-row row
groups, 1 MiB pages, dictionary on), for comparison with bench/flush_bench.cpp.
N is TAVRIN_FLUSH_BENCH_NODES (default 1,000,000)."""

import json
import os
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import peak_rss_mib


def main():
    n = int(os.environ.get("TAVRIN_FLUSH_BENCH_NODES", "1000000"))
    ids = [os.urandom(16) for _ in range(n)]
    ids.sort()
    overflow = [
        json.dumps(
            {"active": i % 2 == 0, "age": i % 90, "email": f"user{i}@example.org",
             "name": f"user-{i}", "score": i * 0.001},
            separators=(",", ":"),
        )
        for i in range(n)
    ]
    schema = pa.schema([
        pa.field("node_id", pa.binary(16), nullable=False),
        pa.field("tombstone", pa.bool_(), nullable=False),
        pa.field("lsn", pa.uint64(), nullable=False),
        pa.field("__labels", pa.list_(pa.field("item", pa.uint32())), nullable=False),
        pa.field("__overflow_json", pa.string()),
        pa.field("__schema_version", pa.uint64(), nullable=False),
    ])
    table = pa.table(
        [pa.array(ids, pa.binary(16)), pa.array([False] * n), pa.array(range(1, n + 1), pa.uint64()),
         pa.array([[0]] * n, pa.list_(pa.uint32())), pa.array(overflow), pa.array([0] * n, pa.uint64())],
        schema=schema,
    )
    with tempfile.TemporaryDirectory(dir=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp")) as d:
        t0 = time.perf_counter()
        pq.write_table(table, os.path.join(d, "nodes.parquet"), compression="zstd",
                       compression_level=6, row_group_size=131072, data_page_size=1 << 20,
                       data_page_version="2.0", use_dictionary=True)
        seconds = time.perf_counter() - t0
    rss = peak_rss_mib()
    print(f"pyarrow node table: {n} rows in {seconds:.2f} s = {n / seconds:,.0f} rows/s, "
          f"peak RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
