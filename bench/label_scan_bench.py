"""The label-index scan against the merge scan from Python: `scan_label` of a
label holding 10% of the nodes, all flushed into one node SST (the label
index answers), then again after one committed write of another node stays
in the memtable (the scan merges every source). Sizes: TAVRIN_BENCH_NODES
(default 1,000,000), TAVRIN_BENCH_REPEATS (default 3, the best is kept);
TAVRIN_BENCH_DIR picks the directory. Above 1M nodes run it under
`flock /work/wt/bigmem.lock`. Prints figures; judges nothing."""
import os
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import flushed_client, random_ids

N = int(os.environ.get("TAVRIN_BENCH_NODES", 1_000_000))
REPEATS = int(os.environ.get("TAVRIN_BENCH_REPEATS", 3))


def write_files(root):
    rng = np.random.default_rng(11)
    ids = random_ids(rng, N)
    rare = N // 10
    paths = []
    for name, part in (("common", ids[rare:]), ("rare", ids[:rare])):
        n = len(part)
        path = os.path.join(root, f"{name}.parquet")
        pq.write_table(pa.table({"node_id": part,
                                 "name": [f"p{i}" for i in range(n)],
                                 "age": rng.integers(0, 100, n),
                                 "score": rng.random(n)}), path)
        paths.append(path)
    return paths


def best_of(fn):
    best = None
    rows = 0
    for _ in range(REPEATS):
        start = time.perf_counter()
        rows = len(fn())
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best, rows


def main():
    base = os.environ.get("TAVRIN_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as root:
        common, rare = write_files(root)
        uri = f"file://{root}/db?ns=bench"
        c = flushed_client(uri, nodes=[("Common", common), ("Rare", rare)])
        print(f"label scan: {N:,} nodes flushed, 10% under the scanned label")
        by_index, rows = best_of(lambda: c.scan_label("Rare"))
        c.upsert_node("Common", str(uuid.UUID(int=1)), {"name": "in memory"})
        c.commit()
        merged, merged_rows = best_of(lambda: c.scan_label("Rare"))
        assert rows == merged_rows
        print(f"  label-index scan {by_index:.3f} s, merge scan {merged:.3f} s "
              f"({merged / by_index:.2f}x), {rows:,} nodes")


if __name__ == "__main__":
    main()
