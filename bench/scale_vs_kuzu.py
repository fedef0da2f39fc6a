"""Read and flush figures beside Kuzu (PyPI `kuzu`, installed by `make bench`)
on the same Parquet files, each measurement in a fresh process of its own,
the two systems alternated, TAVRIN_SCALE_REPS times (default 3):

- a label to Arrow: `scan_label_arrow` against Kuzu's `MATCH (n:L) RETURN n.*`
  fetched as Arrow, wall time and the process's peak RSS;
- `lookup_node` warm and `out_edges` / `in_edges` warm and cold (a fresh
  client, the first call per probe) at p50 and p99, against Kuzu's id lookup
  and one-hop query;
- batched lookups through the exact-record route (ids per second of the
  label-index scan, which looks every member up in batches), and the
  label-index scan against the merge scan for a label holding 10% of the
  nodes (the merge scan is forced by moving the label-index objects aside
  in a last, separate process);
- `MATCH (n:L) RETURN count(n)` through Cypher;
- the node and the edge flush in rows per CPU-second of the process (all
  threads), beside Kuzu's COPY per CPU-second.

Sizes: TAVRIN_BENCH_NODES (default 100,000; 10% carry the label Vip, the
rest Person), TAVRIN_BENCH_EDGES (default 2x nodes; both endpoints among a
fifth of the Person nodes, so degrees are about EDGES / (NODES / 5)),
TAVRIN_BENCH_LOOKUPS probes (default 2,000). Eight property columns per
node. TAVRIN_BENCH_DIR picks the directory; TAVRIN_SCALE_KEEP=1 keeps the
data (rerun a phase by hand, e.g. under perf: `scale_vs_kuzu.py worker
<phase> <system> <root>`). Above 1M nodes run it under
`flock /work/wt/bigmem.lock`. Prints figures; judges nothing."""
import json
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import (cpu_seconds, json_child, latency_us, peak_rss_mib, random_ids,
                           rss_mib, uuid_texts)

N = int(os.environ.get("TAVRIN_BENCH_NODES", 100_000))
E = int(os.environ.get("TAVRIN_BENCH_EDGES", 2 * N))
L = int(os.environ.get("TAVRIN_BENCH_LOOKUPS", 2_000))
REPS = int(os.environ.get("TAVRIN_SCALE_REPS", 3))


def write_files(root, system):
    """The files one system loads (the same rows for both: one seed)."""
    rng = np.random.default_rng(7)
    ids = random_ids(rng, N)
    texts = uuid_texts(ids)
    cities = pa.array([f"city{i}" for i in range(50)])
    props = {
        "name": pa.array([f"p{i}" for i in range(N)]),
        "age": pa.array(rng.integers(0, 100, N)),
        "score": pa.array(rng.random(N)),
        "city": cities.take(pa.array(rng.integers(0, 50, N))),
        "active": pa.array(rng.random(N) < 0.5),
        "created": pa.array(rng.integers(1_600_000_000, 1_700_000_000, N)),
        "email": pa.array([f"user{i}@example.org" for i in range(N)]),
        "rank": pa.array(rng.integers(0, 1_000_000, N)),
    }
    vip = N // 10
    person = pa.array(np.arange(vip, N))
    hubs = max(1, (N - vip) // 5)
    src = pa.array(vip + rng.integers(0, hubs, E))
    dst = pa.array(vip + rng.integers(0, hubs, E))
    w = pa.array(rng.random(E))
    files = {}

    def put(name, table):
        files[name] = os.path.join(root, name + ".parquet")
        pq.write_table(table, files[name])

    for label, rows in (("Person", person), ("Vip", pa.array(np.arange(0, vip)))):
        cols = {k: v.take(rows) for k, v in props.items()}
        if system == "tavrin":
            put("t" + label, pa.table({"node_id": ids.take(rows), **cols}))
        else:
            put("k" + label, pa.table({"id": texts.take(rows), **cols}))
    if system == "tavrin":
        put("tKNOWS", pa.table({"src": ids.take(src), "dst": ids.take(dst), "w": w}))
    else:
        put("kKNOWS", pa.table({"from": texts.take(src), "to": texts.take(dst), "w": w}))
    probe_rows = random.Random(3).choices(range(vip, vip + hubs), k=2 * L)
    probes = texts.take(pa.array(probe_rows)).to_pylist()
    return files, probes, {"vip": vip, "person": N - vip, "hubs": hubs}


def tree_mb(path):
    if os.path.isfile(path):  # a one-file database, beside its log
        return sum(os.path.getsize(p) for p in (path, path + ".wal") if os.path.exists(p)) / 2**20
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(path)
               for n in names) / 2**20


def tavrin_uri(root):
    return f"file://{root}/tavrin?ns=bench"


def kuzu_conn(root, read_only=True):
    import kuzu

    db = kuzu.Database(os.path.join(root, "kuzu"), read_only=read_only)
    return db, kuzu.Connection(db)


# Each worker runs in a fresh process and returns a dict of figures.

def tavrin_load(root, files, meta):
    import tavrin

    c = tavrin.Client(tavrin_uri(root))
    out = {}
    loads = (("node", lambda: c.load_parquet_nodes("Person", files["tPerson"])
              + c.load_parquet_nodes("Vip", files["tVip"])),
             ("edge", lambda: c.load_parquet_edges("KNOWS", files["tKNOWS"])))
    for kind, load in loads:
        start = time.perf_counter()
        rows = load()
        c.commit()
        out[kind + "_load_s"] = time.perf_counter() - start
        cpu, start = cpu_seconds(), time.perf_counter()
        c.flush()
        out[kind + "_flush_s"] = time.perf_counter() - start
        out[kind + "_flush_rows_per_cpu_s"] = rows / (cpu_seconds() - cpu)
    out["store_mb"] = tree_mb(os.path.join(root, "tavrin"))
    return out


def kuzu_load(root, files, meta):
    _, conn = kuzu_conn(root, read_only=False)
    cols = ("name STRING, age INT64, score DOUBLE, city STRING, active BOOLEAN, "
            "created INT64, email STRING, rank INT64")
    out = {}
    for label in ("Person", "Vip"):
        conn.execute(f"CREATE NODE TABLE {label}(id UUID, {cols}, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
    cpu, start = cpu_seconds(), time.perf_counter()
    for label in ("Person", "Vip"):
        conn.execute(f"COPY {label} FROM '{files['k' + label]}'")
    out["node_load_s"] = time.perf_counter() - start
    out["node_flush_rows_per_cpu_s"] = N / (cpu_seconds() - cpu)
    cpu, start = cpu_seconds(), time.perf_counter()
    conn.execute(f"COPY KNOWS FROM '{files['kKNOWS']}'")
    out["edge_load_s"] = time.perf_counter() - start
    out["edge_flush_rows_per_cpu_s"] = E / (cpu_seconds() - cpu)
    out["store_mb"] = tree_mb(os.path.join(root, "kuzu"))
    return out


def tavrin_scan(root, files, meta):
    import tavrin

    c = tavrin.Client(tavrin_uri(root))
    base = rss_mib()
    start = time.perf_counter()
    table = c.scan_label_arrow("Person")
    took = time.perf_counter() - start
    assert table.num_rows == meta["person"], table.num_rows
    return {"scan_s": took, "scan_peak_mb": peak_rss_mib(), "scan_base_mb": base,
            "scan_table_mb": table.nbytes / 2**20}


def kuzu_scan(root, files, meta):
    _, conn = kuzu_conn(root)
    base = rss_mib()
    start = time.perf_counter()
    table = conn.execute("MATCH (n:Person) RETURN n.*").get_as_arrow()
    took = time.perf_counter() - start
    assert table.num_rows == meta["person"], table.num_rows
    return {"scan_s": took, "scan_peak_mb": peak_rss_mib(), "scan_base_mb": base,
            "scan_table_mb": table.nbytes / 2**20}


def point_reads(make_calls, probes):
    """Cold: a fresh handle, the first call per probe; warm: after a pass."""
    cold, warm = probes[:L], probes[L:]
    out = {}
    calls = make_calls()
    for name, call in calls.items():
        if name != "lookup_node":
            out[name + "_cold"] = latency_us(call, cold)
    calls = make_calls()
    for name, call in calls.items():
        for p in warm:
            call(p)
        out[name + "_warm"] = latency_us(call, warm)
    return out


def tavrin_reads(root, files, meta, probes):
    import tavrin

    def make():
        c = tavrin.Client(tavrin_uri(root))
        return {"lookup_node": lambda p: c.lookup_node("Person", p),
                "out_edges": lambda p: c.out_edges("KNOWS", p),
                "in_edges": lambda p: c.in_edges("KNOWS", p)}

    out = point_reads(make, probes)
    c = tavrin.Client(tavrin_uri(root))
    degree = sum(len(c.out_edges("KNOWS", p)) for p in probes[:200]) / 200
    out["out_degree"] = degree
    return out


def kuzu_reads(root, files, meta, probes):
    import uuid

    keys = {p: uuid.UUID(p) for p in probes}

    def make():
        _, conn = kuzu_conn(root)
        make.keep = _  # the database outlives its connection
        queries = {
            "lookup_node": conn.prepare("MATCH (p:Person) WHERE p.id = $id RETURN p.*"),
            "out_edges": conn.prepare(
                "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.id, e.w"),
            "in_edges": conn.prepare(
                "MATCH (a:Person)<-[e:KNOWS]-(b:Person) WHERE a.id = $id RETURN b.id, e.w"),
        }
        return {name: (lambda q: lambda p: conn.execute(q, {"id": keys[p]}).get_all())(q)
                for name, q in queries.items()}

    return point_reads(make, probes)


def tavrin_count(root, files, meta):
    import tavrin

    c = tavrin.Client(tavrin_uri(root))
    q = "MATCH (n:Person) RETURN count(n)"
    start = time.perf_counter()
    rows = c.cypher(q).rows()
    first = time.perf_counter() - start
    assert rows[0]["count(n)"] == meta["person"], rows
    start = time.perf_counter()
    c.cypher(q).rows()
    return {"count_first_ms": first * 1e3, "count_ms": (time.perf_counter() - start) * 1e3}


def kuzu_count(root, files, meta):
    _, conn = kuzu_conn(root)
    q = "MATCH (n:Person) RETURN count(n)"
    start = time.perf_counter()
    rows = conn.execute(q).get_all()
    first = time.perf_counter() - start
    assert rows[0][0] == meta["person"], rows
    start = time.perf_counter()
    conn.execute(q).get_all()
    return {"count_first_ms": first * 1e3, "count_ms": (time.perf_counter() - start) * 1e3}


def tavrin_label_index(root, files, meta):
    import tavrin

    c = tavrin.Client(tavrin_uri(root))
    start = time.perf_counter()
    rows = c.scan_label("Vip")
    took = time.perf_counter() - start
    assert len(rows) == meta["vip"], len(rows)
    return {"index_scan_s": took, "batched_ids_per_s": len(rows) / took}


def label_index_objects(root):
    """The label-index side objects of the node SSTs, as the current manifest
    names them."""
    ns = os.path.join(root, "tavrin", "bench")
    with open(os.path.join(ns, "manifest", "current.json")) as f:
        current = json.load(f)["manifest_path"]
    with open(os.path.join(root, "tavrin", current)) as f:
        manifest = json.load(f)
    return [os.path.join(ns, sst["label_index"]["path"]) for sst in manifest["ssts"]
            if sst.get("label_index")]


def drop_flushed_wal(root):
    """Write-ahead log segments the current manifest does not list (all of
    their writes are in SSTs), removed after the loading client is gone."""
    ns = os.path.join(root, "tavrin", "bench")
    with open(os.path.join(ns, "manifest", "current.json")) as f:
        current = json.load(f)["manifest_path"]
    with open(os.path.join(root, "tavrin", current)) as f:
        listed = json.dumps(json.load(f)["wal_segments"])
    wal = os.path.join(ns, "wal")
    for name in os.listdir(wal):
        if name not in listed:
            os.remove(os.path.join(wal, name))


def tavrin_merge_scan(root, files, meta):
    """The same scan with the label-index objects moved aside: the scan
    declines that route and merges every SST's rows."""
    import tavrin

    moved = [(p, p + ".aside") for p in label_index_objects(root)]
    if not moved:
        return {"merge_scan_s": float("nan")}
    for a, b in moved:
        os.rename(a, b)
    try:
        c = tavrin.Client(tavrin_uri(root))
        start = time.perf_counter()
        rows = c.scan_label("Vip")
        took = time.perf_counter() - start
        assert len(rows) == meta["vip"], len(rows)
    finally:
        for a, b in moved:
            os.rename(b, a)
    return {"merge_scan_s": took}


WORKERS = {
    ("load", "tavrin"): tavrin_load, ("load", "kuzu"): kuzu_load,
    ("scan", "tavrin"): tavrin_scan, ("scan", "kuzu"): kuzu_scan,
    ("reads", "tavrin"): tavrin_reads, ("reads", "kuzu"): kuzu_reads,
    ("count", "tavrin"): tavrin_count, ("count", "kuzu"): kuzu_count,
    ("label_index", "tavrin"): tavrin_label_index, ("merge_scan", "tavrin"): tavrin_merge_scan,
}


def worker(phase, system, root):
    with open(os.path.join(root, "meta.json")) as f:
        state = json.load(f)
    fn = WORKERS[(phase, system)]
    args = (root, state["files"], state["meta"])
    if phase == "reads":
        args += (state["probes"],)
    print(json.dumps(fn(*args)))


def run_worker(phase, system, root):
    wrap = os.environ.get("TAVRIN_SCALE_WRAP", "").split()
    return json_child(wrap + [sys.executable, __file__, "worker", phase, system, root],
                      f"{phase} / {system}")


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    try:
        import kuzu  # noqa: F401
        systems = ("tavrin", "kuzu")
    except ImportError:
        print("  kuzu: not installed (make bench installs it); tavrin alone")
        systems = ("tavrin",)
    keep = os.environ.get("TAVRIN_SCALE_KEEP") == "1"
    root = tempfile.mkdtemp(prefix="tavrin-scale-", dir=os.environ.get("TAVRIN_BENCH_DIR"))
    try:
        start = time.perf_counter()
        figures = {s: {} for s in systems}
        # Each system's files are written just before its load and go after
        # it, and the write-ahead log segments the flushed manifest no
        # longer lists are dropped: the disk holds about one dataset.
        for s in systems:
            files, probes, meta = write_files(root, s)
            with open(os.path.join(root, "meta.json"), "w") as f:
                json.dump({"files": files, "probes": probes, "meta": meta}, f)
            if s == "tavrin":
                print(f"scale: {N:,} nodes x 8 columns ({meta['person']:,} Person, "
                      f"{meta['vip']:,} Vip), {E:,} edges among {meta['hubs']:,} nodes, {L:,} "
                      f"probes, {REPS} repetitions; files in {time.perf_counter() - start:.1f} s",
                      flush=True)
            figures[s].update(run_worker("load", s, root))
            for path in files.values():
                os.remove(path)
            if s == "tavrin":
                drop_flushed_wal(root)
                figures[s]["store_flushed_mb"] = tree_mb(os.path.join(root, "tavrin"))
        runs = {s: [] for s in systems}
        for _ in range(REPS):
            for phase in ("scan", "reads", "count"):
                for s in systems:
                    runs[s].append(run_worker(phase, s, root))
            runs["tavrin"].append(run_worker("label_index", "tavrin", root))
        runs["tavrin"].append(run_worker("merge_scan", "tavrin", root))
        for s in systems:
            keys = {k for r in runs[s] for k in r}
            for k in keys:
                vals = [r[k] for r in runs[s] if k in r]
                if isinstance(vals[0], list):
                    figures[s][k] = [median([v[i] for v in vals]) for i in range(len(vals[0]))]
                else:
                    figures[s][k] = median(vals)
        report(figures, systems)
    finally:
        if keep:
            print(f"data kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def report(figures, systems):
    t = figures["tavrin"]
    k = figures.get("kuzu", {})

    def beside(key, fmt, unit, higher_better=False):
        line = f"{fmt.format(t[key])} {unit}"
        if key in k:
            ratio = (t[key] / k[key]) if higher_better else (k[key] / t[key])
            line += f" (kuzu {fmt.format(k[key])} {unit}; tavrin speed {ratio:.2f}x kuzu)"
        return line

    print("medians of the repetitions:")
    print(f"  label to Arrow: {beside('scan_s', '{:.2f}', 's')}; peak RSS "
          f"{t['scan_peak_mb']:,.0f} MB (before the scan {t['scan_base_mb']:,.0f} MB, table "
          f"{t['scan_table_mb']:,.0f} MB)"
          + (f"; kuzu peak {k['scan_peak_mb']:,.0f} MB (before {k['scan_base_mb']:,.0f} MB, "
             f"table {k['scan_table_mb']:,.0f} MB)" if k else ""))
    for name in ("lookup_node_warm", "out_edges_warm", "in_edges_warm", "out_edges_cold",
                 "in_edges_cold"):
        line = f"  {name}: p50 {t[name][0]:.1f} us, p99 {t[name][1]:.1f} us"
        if name in k:
            line += f" (kuzu p50 {k[name][0]:.1f} us, p99 {k[name][1]:.1f} us)"
        print(line)
    print(f"  out-degree of the probes: {t['out_degree']:.1f}")
    print(f"  batched lookups (label-index scan of Vip): {t['batched_ids_per_s']:,.0f} ids/s")
    print(f"  label-index scan {t['index_scan_s']:.2f} s vs merge scan {t['merge_scan_s']:.2f} s "
          f"({t['merge_scan_s'] / t['index_scan_s']:.2f}x)")
    print(f"  count through Cypher: {beside('count_ms', '{:.2f}', 'ms')}; first call "
          f"{t['count_first_ms']:.2f} ms")
    print(f"  node load + commit {t['node_load_s']:.2f} s, flush {t['node_flush_s']:.2f} s: "
          f"{t['node_flush_rows_per_cpu_s']:,.0f} rows per CPU-second"
          + (f" (kuzu COPY {k['node_load_s']:.2f} s, {k['node_flush_rows_per_cpu_s']:,.0f} rows "
             f"per CPU-second)" if k else ""))
    print(f"  store after the loads: {t['store_mb']:,.0f} MB ({t['store_mb'] / (N / 1e6):,.0f} MB "
          f"per million nodes), {t['store_flushed_mb']:,.0f} MB without the flushed log"
          + (f"; kuzu {k['store_mb']:,.0f} MB" if k else ""))
    print(f"  edge load + commit {t['edge_load_s']:.2f} s, flush {t['edge_flush_s']:.2f} s: "
          f"{t['edge_flush_rows_per_cpu_s']:,.0f} rows per CPU-second"
          + (f" (kuzu COPY {k['edge_load_s']:.2f} s, {k['edge_flush_rows_per_cpu_s']:,.0f} rows "
             f"per CPU-second)" if k else ""))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "worker":
        worker(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
