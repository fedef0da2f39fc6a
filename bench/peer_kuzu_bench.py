"""Tavrin beside Kuzu (PyPI `kuzu`, installed by `make bench` only): bulk
load of nodes and edges from Parquet files, point lookups by id, a whole
label to Arrow and a label count, from Python. Sizes: TAVRIN_BENCH_NODES (default 1,000,000), TAVRIN_BENCH_EDGES
(default 5,000,000), TAVRIN_BENCH_LOOKUPS (default 100,000); TAVRIN_BENCH_DIR
picks the directory. Prints both times and the ratios; judges nothing. Takes
several GB at the default sizes.

Both systems load the same rows. Tavrin reads node ids as
FixedSizeBinary(16); Kuzu's COPY reads them as UUID text, so each gets its
own copy of the files, written before any timing starts."""
import os
import random
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import tavrin
from bench_support import random_ids, uuid_texts

N = int(os.environ.get("TAVRIN_BENCH_NODES", 1_000_000))
E = int(os.environ.get("TAVRIN_BENCH_EDGES", 5_000_000))
L = int(os.environ.get("TAVRIN_BENCH_LOOKUPS", 100_000))


def write_files(root):
    rng = np.random.default_rng(7)
    ids = random_ids(rng, N)
    texts = uuid_texts(ids)
    names = [f"p{i}" for i in range(N)]
    ages = rng.integers(0, 100, N)
    src = pa.array(rng.integers(0, N, E))
    dst = pa.array(rng.integers(0, N, E))
    w = rng.random(E)
    files = {k: os.path.join(root, k + ".parquet") for k in ["tn", "te", "kn", "ke"]}
    pq.write_table(pa.table({"node_id": ids, "name": names, "age": ages}), files["tn"])
    pq.write_table(pa.table({"src": ids.take(src), "dst": ids.take(dst), "w": w}), files["te"])
    pq.write_table(pa.table({"id": texts, "name": names, "age": ages}), files["kn"])
    pq.write_table(pa.table({"from": texts.take(src), "to": texts.take(dst), "w": w}), files["ke"])
    return files, texts.to_pylist()


def bench_tavrin(root, files, probes):
    """Load and commit (durable in the WAL), then flush into SSTs; the
    lookups read the flushed SSTs."""
    c = tavrin.Client(f"file://{root}/tavrin?ns=bench")
    start = time.perf_counter()
    c.load_parquet_nodes("Person", files["tn"])
    c.load_parquet_edges("KNOWS", files["te"])
    c.commit()
    load = time.perf_counter() - start
    start = time.perf_counter()
    c.flush()
    flush = time.perf_counter() - start
    start = time.perf_counter()
    for p in probes:
        c.lookup_node("Person", p)
    lookup = (time.perf_counter() - start) / len(probes)
    start = time.perf_counter()
    table = c.scan_label_arrow("Person")
    scan = time.perf_counter() - start
    assert table.num_rows == N
    del table
    start = time.perf_counter()
    c.cypher("MATCH (n:Person) RETURN count(n)").rows()
    count = time.perf_counter() - start
    return load, flush, lookup, scan, count


def bench_kuzu(root, files, probes):
    import kuzu

    db = kuzu.Database(os.path.join(root, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id UUID, name STRING, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    start = time.perf_counter()
    conn.execute(f"COPY Person FROM '{files['kn']}'")
    conn.execute(f"COPY KNOWS FROM '{files['ke']}'")
    load = time.perf_counter() - start
    query = "MATCH (p:Person) WHERE p.id = $id RETURN p.*"
    keys = [uuid.UUID(p) for p in probes]
    start = time.perf_counter()
    for k in keys:
        conn.execute(query, {"id": k}).get_all()
    lookup = (time.perf_counter() - start) / len(probes)
    start = time.perf_counter()
    table = conn.execute("MATCH (p:Person) RETURN p.*").get_as_arrow()
    scan = time.perf_counter() - start
    assert table.num_rows == N
    del table
    start = time.perf_counter()
    conn.execute("MATCH (p:Person) RETURN count(p)").get_all()
    count = time.perf_counter() - start
    return load, lookup, scan, count


def main():
    base = os.environ.get("TAVRIN_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as root:
        files, texts = write_files(root)
        probes = random.Random(3).choices(texts, k=L)
        t_load, t_flush, t_lookup, t_scan, t_count = bench_tavrin(root, files, probes)
        rows = N + E
        print(f"peer bench: {N:,} nodes + {E:,} edges, {L:,} lookups")
        print(f"  tavrin: load + commit {t_load:.2f} s ({rows / t_load:,.0f} rows/s), "
              f"flush {t_flush:.2f} s, all durable in SSTs {t_load + t_flush:.2f} s "
              f"({rows / (t_load + t_flush):,.0f} rows/s); lookup {t_lookup * 1e6:.1f} us; "
              f"label to Arrow {t_scan:.2f} s; count {t_count * 1e3:.2f} ms")
        try:
            k_load, k_lookup, k_scan, k_count = bench_kuzu(root, files, probes)
        except ImportError:
            print("  kuzu: not installed (make bench installs it)")
            return
        print(f"  kuzu:   load {k_load:.2f} s ({rows / k_load:,.0f} rows/s), "
              f"lookup {k_lookup * 1e6:.1f} us; label to Arrow {k_scan:.2f} s; "
              f"count {k_count * 1e3:.2f} ms")
        print(f"  load throughput tavrin/kuzu: load + commit {k_load / t_load:.2f}x, "
              f"with flush {k_load / (t_load + t_flush):.2f}x (goal >= 1.5x); "
              f"lookup latency tavrin/kuzu {t_lookup / k_lookup:.2f}x (goal <= 0.5x); "
              f"label to Arrow speed tavrin/kuzu {k_scan / t_scan:.2f}x (goal >= 1.5x)")


if __name__ == "__main__":
    main()
