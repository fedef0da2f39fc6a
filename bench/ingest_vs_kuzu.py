"""Durable bulk load, Tavrin beside Kuzu (PyPI `kuzu`, installed by `make bench`
only, never a runtime dependency).

Generates N nodes x 8 columns (16-byte id, name, e-mail, int64, double, bool,
int32, timestamp) and 2N edges between them with two properties (double,
timestamp), as Parquet files, then loads them:
  - into Tavrin on file://: load_parquet_nodes / load_parquet_edges, commit,
    flush (durable: WAL, manifest and level-0 SSTs);
  - into Kuzu on disk: COPY FROM the same rows (ids as UUID text, Kuzu's
    own primary-key form), durable when COPY returns.
Each system runs in a child process of its own, so each peak RSS is its own.
Prints both times, rows per second, peak memory (whole run and per kind), the
ratio, Tavrin's peak and resident memory after each load and commit (before
its flush), and its phases: load (read, convert and stage; the loader overlaps
the three on the worker pool), commit, flush; and, for scale, what reading the
file alone into Arrow costs.

  python bench/ingest_vs_kuzu.py --nodes 1000000          # quick
  python bench/ingest_vs_kuzu.py --nodes 10000000         # the issue's size
Options: --edges (default 2 x nodes), --commit-every (default 0), --dir
(default TAVRIN_BENCH_DIR or /var/tmp), --skip-kuzu. Judges nothing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import ids_array, peak_rss_mib, reset_peak_rss, rss_mib, uuid_texts


def write_files(root, n, e):
    rng = np.random.default_rng(7)
    raw = rng.integers(0, 256, size=(n, 16), dtype=np.uint8)
    ids = ids_array(raw)
    idx = np.arange(n)
    names = pa.array(np.char.add("user-", idx.astype("U10")))
    emails = pa.array(np.char.add(np.char.add("user", idx.astype("U10")), "@example.org"))
    node_cols = {
        "name": names,
        "email": emails,
        "age": pa.array(rng.integers(0, 100, n, dtype=np.int64)),
        "score": pa.array(rng.random(n)),
        "active": pa.array(rng.random(n) < 0.5),
        "bucket": pa.array(rng.integers(0, 100000, n, dtype=np.int32)),
        "seen": pa.array(1_700_000_000_000_000 + rng.integers(0, 10**12, n), pa.timestamp("us")),
    }
    src = rng.integers(0, n, e)
    dst = rng.integers(0, n, e)
    edge_cols = {
        "weight": pa.array(rng.random(e)),
        "since": pa.array(1_700_000_000_000_000 + rng.integers(0, 10**12, e), pa.timestamp("us")),
    }
    files = {k: os.path.join(root, k + ".parquet") for k in ["tn", "te", "kn", "ke"]}
    pq.write_table(pa.table({"node_id": ids, **node_cols}), files["tn"])
    pq.write_table(pa.table({"src": ids.take(pa.array(src)), "dst": ids.take(pa.array(dst)),
                             **edge_cols}), files["te"])
    texts = uuid_texts(ids)
    pq.write_table(pa.table({"id": texts, **node_cols}), files["kn"])
    pq.write_table(pa.table({"from": texts.take(pa.array(src)), "to": texts.take(pa.array(dst)),
                             **edge_cols}), files["ke"])
    return files


def peak_rss_gib():
    """This process's peak RSS since the last reset_peak_rss, or None."""
    peak = peak_rss_mib()
    return None if peak is None else peak / 1024


def rss_gib():
    return rss_mib() / 1024


def wal_gib(store_root):
    """Bytes of the WAL segments under `store_root`: the records committed since the last
    flush in their WAL form, plus 16 bytes of framing each."""
    total = 0
    for d, _, names in os.walk(store_root):
        total += sum(os.path.getsize(os.path.join(d, n)) for n in names if n.endswith(".wal"))
    return total / 2**30


def run_tavrin(root, files, commit_every):
    import tavrin

    out = {}
    start = time.perf_counter()
    for path in (files["tn"], files["te"]):
        for _ in pq.ParquetFile(path).iter_batches(batch_size=8192):
            pass
    out["read_arrow_only"] = time.perf_counter() - start
    c = tavrin.Client(f"file://{root}/tavrin?ns=bench")
    for kind, path, name in (("nodes", files["tn"], "Person"), ("edges", files["te"], "KNOWS")):
        reset_peak_rss()
        rss_before = rss_gib()
        wal_before = wal_gib(os.path.join(root, "tavrin"))
        t0 = time.perf_counter()
        if kind == "nodes":
            c.load_parquet_nodes(name, path, commit_every)
        else:
            c.load_parquet_edges(name, path, commit_every)
        t1 = time.perf_counter()
        c.commit()
        t2 = time.perf_counter()
        # Memory of the load and commit alone, before the flush empties the memtable.
        committed = {"peak_gib": peak_rss_gib(), "rss_gib": rss_gib(), "rss_before_gib": rss_before,
                     "wal_gib": wal_gib(os.path.join(root, "tavrin")) - wal_before}
        c.flush()
        t3 = time.perf_counter()
        out[kind] = {"load": t1 - t0, "commit": t2 - t1, "flush": t3 - t2, "total": t3 - t0,
                     "committed": committed, "peak_rss_gib": peak_rss_gib()}
    return out


def run_kuzu(root, files):
    import kuzu

    db = kuzu.Database(os.path.join(root, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id UUID, name STRING, email STRING, age INT64, "
                 "score DOUBLE, active BOOLEAN, bucket INT32, seen TIMESTAMP, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE, since TIMESTAMP)")
    out = {}
    reset_peak_rss()
    t0 = time.perf_counter()
    conn.execute(f"COPY Person FROM '{files['kn']}'")
    t1 = time.perf_counter()
    out["nodes"] = {"total": t1 - t0, "peak_rss_gib": peak_rss_gib()}
    reset_peak_rss()
    conn.execute(f"COPY KNOWS FROM '{files['ke']}'")
    t2 = time.perf_counter()
    out["edges"] = {"total": t2 - t1, "peak_rss_gib": peak_rss_gib()}
    return out


def peak_text(figures):
    peak = figures.get("peak_rss_gib")
    return "" if peak is None else f", peak {peak:.2f} GiB"


def child(system, root, files, commit_every):
    """Runs one system in a child process; returns its figures and peak RSS."""
    args = [sys.executable, __file__, "--child", system, "--root", root,
            "--files", json.dumps(files), "--commit-every", str(commit_every)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit(f"{system} run failed (status {status})")
    figures = json.loads(out.decode().strip().splitlines()[-1])
    figures["peak_rss_gib"] = usage.ru_maxrss / 2**20
    return figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=int(os.environ.get("TAVRIN_BENCH_NODES", 1_000_000)))
    p.add_argument("--edges", type=int, default=None)
    p.add_argument("--commit-every", type=int, default=0)
    p.add_argument("--dir", default=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    p.add_argument("--skip-kuzu", action="store_true")
    p.add_argument("--child")
    p.add_argument("--root")
    p.add_argument("--files")
    a = p.parse_args()
    if a.child:
        files = json.loads(a.files)
        figures = run_tavrin(a.root, files, a.commit_every) if a.child == "tavrin" else \
            run_kuzu(a.root, files)
        print(json.dumps(figures))
        return
    n = a.nodes
    e = a.edges if a.edges is not None else 2 * n
    root = tempfile.mkdtemp(prefix="tavrin-ingest-", dir=a.dir)
    try:
        t0 = time.perf_counter()
        files = write_files(root, n, e)
        print(f"generated {n:,} nodes and {e:,} edges in {time.perf_counter() - t0:.1f} s "
              f"(node file {os.path.getsize(files['tn']) / 2**20:.0f} MiB, edge file "
              f"{os.path.getsize(files['te']) / 2**20:.0f} MiB)")
        ours = child("tavrin", root, files, a.commit_every)
        theirs = None if a.skip_kuzu else child("kuzu", root, files, a.commit_every)
        print(f"tavrin (commit_every={a.commit_every}): peak {ours['peak_rss_gib']:.2f} GiB; "
              f"reading the files alone into Arrow: {ours['read_arrow_only']:.2f} s")
        for kind, rows in (("nodes", n), ("edges", e)):
            f = ours[kind]
            line = (f"  {kind}: {f['total']:.2f} s, {rows / f['total'] / 1e3:.0f}K rows/s "
                    f"(load {f['load']:.2f} s, commit {f['commit']:.2f} s = "
                    f"{f['commit'] * 1e9 / rows:.0f} ns/row, flush {f['flush']:.2f} s"
                    f"{peak_text(f)})")
            m = f["committed"]
            if m["peak_gib"] is not None:
                line += (f"; after load+commit: peak {m['peak_gib']:.2f} GiB, resident "
                         f"{m['rss_gib']:.2f} GiB (from {m['rss_before_gib']:.2f} before the load), "
                         f"WAL segments {m['wal_gib']:.2f} GiB")
            if theirs:
                k = theirs[kind]["total"]
                line += (f"; kuzu {k:.2f} s, {rows / k / 1e3:.0f}K rows/s{peak_text(theirs[kind])}; "
                         f"ratio {k / f['total']:.2f}x")
            print(line)
        if theirs:
            print(f"kuzu: peak {theirs['peak_rss_gib']:.2f} GiB")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
