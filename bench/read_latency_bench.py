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

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import tavrin
from bench_support import flushed_client, latency_us, random_ids, uuid_texts

N = int(os.environ.get("TAVRIN_BENCH_NODES", 200_000))
E = int(os.environ.get("TAVRIN_BENCH_EDGES", 2_000_000))
L = int(os.environ.get("TAVRIN_BENCH_LOOKUPS", 20_000))


def write_files(root):
    rng = np.random.default_rng(7)
    ids = random_ids(rng, N)
    src = rng.integers(0, N, E)
    dst = rng.integers(0, N, E)
    nodes = os.path.join(root, "n.parquet")
    edges = os.path.join(root, "e.parquet")
    pq.write_table(pa.table({"node_id": ids, "name": [f"p{i}" for i in range(N)],
                             "age": rng.integers(0, 100, N)}), nodes)
    pq.write_table(pa.table({"src": ids.take(pa.array(src)), "dst": ids.take(pa.array(dst)),
                             "w": rng.random(E)}), edges)
    return nodes, edges, ids


def report(name, fn, probes_cold, probes_warm, open_cold):
    cold = latency_us(fn(open_cold()), probes_cold)
    client = open_cold()
    call = fn(client)
    for p in probes_warm:
        call(p)
    warm = latency_us(call, probes_warm)
    print(f"  {name}: warm p50 {warm[0]:.1f} us p99 {warm[1]:.1f} us; "
          f"cold p50 {cold[0]:.1f} us p99 {cold[1]:.1f} us")


def main():
    base = os.environ.get("TAVRIN_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as root:
        nodes, edges, ids = write_files(root)
        uri = f"file://{root}/db?ns=bench"
        # The loading client goes at once: every measurement opens its own.
        flushed_client(uri, nodes=[("Person", nodes)], edges=[("KNOWS", edges)])
        texts = uuid_texts(ids).to_pylist()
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
