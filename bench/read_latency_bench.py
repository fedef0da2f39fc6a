"""Point-read latency from Python on flushed data: `lookup_node` and
`out_edges` / `in_edges` per call, warm (the same client after a pass over
the probes) and cold (a fresh client on the reopened namespace, first call
per probe), at p50 and p99. Sizes: TAVRIN_BENCH_NODES (default 200,000),
TAVRIN_BENCH_EDGES (default 2,000,000; degree about EDGES / NODES),
TAVRIN_BENCH_LOOKUPS (default 20,000); TAVRIN_BENCH_DIR picks the directory.
Above 1M nodes or 2M edges run it under `flock /work/wt/bigmem.lock`.
Prints figures; judges nothing."""
import os
import random
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import tavrin

N = int(os.environ.get("TAVRIN_BENCH_NODES", 200_000))
E = int(os.environ.get("TAVRIN_BENCH_EDGES", 2_000_000))
L = int(os.environ.get("TAVRIN_BENCH_LOOKUPS", 20_000))


def write_files(root):
    rng = np.random.default_rng(7)
    raw = rng.bytes(16 * N)
    ids = [raw[i * 16:(i + 1) * 16] for i in range(N)]
    src = rng.integers(0, N, E)
    dst = rng.integers(0, N, E)
    nodes = os.path.join(root, "n.parquet")
    edges = os.path.join(root, "e.parquet")
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)),
                             "name": [f"p{i}" for i in range(N)],
                             "age": rng.integers(0, 100, N)}), nodes)
    pq.write_table(pa.table({"src": pa.array([ids[i] for i in src], pa.binary(16)),
                             "dst": pa.array([ids[i] for i in dst], pa.binary(16)),
                             "w": rng.random(E)}), edges)
    return nodes, edges, ids


def timed(fn, probes):
    out = []
    for p in probes:
        start = time.perf_counter_ns()
        fn(p)
        out.append(time.perf_counter_ns() - start)
    out.sort()
    return out[len(out) // 2] / 1e3, out[len(out) * 99 // 100] / 1e3


def report(name, fn, probes_cold, probes_warm, open_cold):
    cold = timed(fn(open_cold()), probes_cold)
    client = open_cold()
    call = fn(client)
    for p in probes_warm:
        call(p)
    warm = timed(call, probes_warm)
    print(f"  {name}: warm p50 {warm[0]:.1f} us p99 {warm[1]:.1f} us; "
          f"cold p50 {cold[0]:.1f} us p99 {cold[1]:.1f} us")


def main():
    base = os.environ.get("TAVRIN_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as root:
        nodes, edges, ids = write_files(root)
        uri = f"file://{root}/db?ns=bench"
        c = tavrin.Client(uri)
        c.load_parquet_nodes("Person", nodes)
        c.load_parquet_edges("KNOWS", edges)
        c.commit()
        c.flush()
        del c
        texts = [str(__import__("uuid").UUID(bytes=b)) for b in ids]
        rng = random.Random(3)
        cold = rng.choices(texts, k=L)
        warm = rng.choices(texts, k=L)
        print(f"read latency: {N:,} nodes, {E:,} edges flushed, {L:,} probes")
        report("lookup_node", lambda c: lambda p: c.lookup_node("Person", p), cold, warm,
               lambda: tavrin.Client(uri))
        report("out_edges", lambda c: lambda p: c.out_edges("KNOWS", p), cold, warm,
               lambda: tavrin.Client(uri))
        report("in_edges", lambda c: lambda p: c.in_edges("KNOWS", p), cold, warm,
               lambda: tavrin.Client(uri))


if __name__ == "__main__":
    main()
