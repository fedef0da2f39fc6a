"""Vector v5 segments beside PyPI `hnswlib` (M 16), installed by `make bench`
only. Both sides get the same seeded rows and queries: a Gaussian mixture
(centres N(0, 1), spread N(0, 0.6) per component), L2 at 128 dimensions and
cosine on normalised rows at 768. This script writes the rows, the queries
and the brute-force ten nearest rows (numpy, refined in f64), runs
build/bench/vector_peer_bench on them (the v5 side: build at a 256 MiB
budget, kernels, page ordering, the probe-pages sweep) and then hnswlib
(build, the ef sweep). Unfiltered and under a 10% and a 1% filter (row i
passes when i % 10 == 3, resp. i % 100 == 7); recall@10 against brute
force, QPS on one thread and on eight. Prints the figures and the goal lines
as ratios against the peer; judges nothing.

Default sizes are small (a short `make bench`). The full scale, 1M x 128
(4096 clusters) and 200K x 768 (800 clusters) with 10K queries:

    TAVRIN_BENCH_FULL=1 flock /work/wt/bigmem.lock .venv/bin/python bench/vector_vs_hnswlib.py

(about 3 GB at its peak). Data goes under TAVRIN_BENCH_DIR (default /var/tmp)
and is removed afterwards."""
import functools
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import peak_rss_mib

print = functools.partial(print, flush=True)

FULL = os.environ.get("TAVRIN_BENCH_FULL") == "1"
THREADS = 8
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench", "vector_peer_bench")
PROBES = [1, 2, 4, 8, 16, 32, 64, 128]
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
EF_CONSTRUCTION = 100
FILTERS = {"none": None, "ten": (10, 3), "one": (100, 7)}

if FULL:
    SETS = [("1M x 128, L2", 1_000_000, 128, "l2", 4096),
            ("200K x 768, cosine", 200_000, 768, "cosine", 800)]
    QUERIES = 10_000
    # The hnswlib filter is a Python callable per visited node: fewer queries.
    FILTERED_PEER_QUERIES = {"ten": 1000, "one": 300}
    # Seconds per v5 sweep point on one thread (half on eight): the wide
    # probe counts stop early and say how many queries they ran.
    POINT_SECONDS = 15
else:
    SETS = [("20K x 128, L2", 20_000, 128, "l2", 80),
            ("5K x 768, cosine", 5_000, 768, "cosine", 20)]
    QUERIES = 500
    FILTERED_PEER_QUERIES = {"ten": 200, "one": 100}
    POINT_SECONDS = 3


def mixture(n, dim, clusters, seed, normalise):
    """n rows around the clusters' centres (always drawn from seed 1)."""
    centres = np.random.default_rng(1).standard_normal((clusters, dim), dtype=np.float32)
    rng = np.random.default_rng(seed)
    out = np.empty((n, dim), dtype=np.float32)
    step = 65536
    for s in range(0, n, step):
        e = min(n, s + step)
        out[s:e] = centres[rng.integers(0, clusters, e - s)]
        out[s:e] += 0.6 * rng.standard_normal((e - s, dim), dtype=np.float32)
    if normalise:
        out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out


def brute_force(base, queries, metric, k=10):
    """0-based row numbers of the k nearest rows per query: f32 candidates
    from a matrix product, the best 4k of them re-ranked in f64."""
    out = np.empty((len(queries), k), dtype=np.int32)
    norms = (base.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    wide = min(len(base), 4 * k)
    chunk = max(1, (64 << 20) // (4 * len(base)))
    for s in range(0, len(queries), chunk):
        q = queries[s:s + chunk]
        dots = q @ base.T
        key = norms[None, :] - 2 * dots if metric == "l2" else -dots
        cand = np.argpartition(key, wide - 1, axis=1)[:, :wide]
        for i, row in enumerate(cand):
            v = base[row].astype(np.float64)
            qq = q[i].astype(np.float64)
            if metric == "l2":
                d = ((v - qq) ** 2).sum(axis=1)
            else:
                d = -(v @ qq) / (np.linalg.norm(v, axis=1) * np.linalg.norm(qq))
            out[s + i] = row[np.lexsort((row, d))[:k]]
    return out


def passes(n, rule):
    rows = np.arange(n)
    return rows if rule is None else rows[rows % rule[0] == rule[1]]


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / (truth.shape[0] * truth.shape[1])


def run_v5(work, n, dim, metric, nq):
    if not os.access(BINARY, os.X_OK):
        print(f"  {BINARY} missing (make bench builds it): v5 side skipped")
        return []
    cmd = [BINARY, work, str(n), str(dim), metric, str(nq), ",".join(map(str, PROBES)),
           str(THREADS), str(POINT_SECONDS)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         env=dict(os.environ, TMPDIR=work)).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def run_hnswlib(base, queries, metric, truth):
    import hnswlib

    n, dim = base.shape
    index = hnswlib.Index(space="l2" if metric == "l2" else "cosine", dim=dim)
    index.init_index(max_elements=n, ef_construction=EF_CONSTRUCTION, M=16, random_seed=100)
    start = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=1)
    build_s = time.perf_counter() - start
    result = {"build_s": build_s, "rows_per_s": n / build_s, "sweep": {}}
    for name, rule in FILTERS.items():
        rows = []
        m = len(queries) if rule is None else min(len(queries), FILTERED_PEER_QUERIES[name])
        flt = None if rule is None else (lambda label, r=rule: label % r[0] == r[1])
        for ef in EFS:
            index.set_ef(ef)
            start = time.perf_counter()
            labels, _ = index.knn_query(queries[:m], k=10, num_threads=1, filter=flt)
            single = m / (time.perf_counter() - start)
            multi = None
            if rule is None:
                start = time.perf_counter()
                index.knn_query(queries, k=10, num_threads=THREADS)
                multi = m / (time.perf_counter() - start)
            rows.append({"ef": ef, "recall": recall(labels, truth[name][:m]), "qps": single,
                         "qps_threads": multi, "queries": m})
        result["sweep"][name] = rows
    return result


def goal_line(v5_rows, peer_rows):
    """v5 at its first probe count reaching recall 0.95 beside hnswlib at the
    smallest ef reaching the same recall."""
    ok = [r for r in v5_rows if r["recall"] >= 0.95]
    if not ok:
        best = max(v5_rows, key=lambda r: r["recall"])
        return f"    goal recall@10 >= 0.95: not reached (best {best['recall']:.4f} at " \
               f"{best['probe']} pages)"
    v = ok[0]
    peer = [r for r in peer_rows if r["recall"] >= v["recall"]]
    if not peer:
        return f"    goal: v5 recall {v['recall']:.4f} at {v['probe']} pages, {v['qps']:.0f} QPS;" \
               f" hnswlib never reaches that recall (best " \
               f"{max(r['recall'] for r in peer_rows):.4f})"
    p = peer[0]
    return (f"    goal recall >= 0.95 at >= 0.5x hnswlib QPS: v5 {v['recall']:.4f} at "
            f"{v['probe']} pages {v['qps']:.0f} QPS; hnswlib ef {p['ef']} {p['recall']:.4f} "
            f"{p['qps']:.0f} QPS; ratio {v['qps'] / p['qps']:.2f}x")


def report(label, n, v5, peer):
    build = next((r for r in v5 if r["kind"] == "build"), None)
    if build:
        mib = 1 << 20
        print(f"  v5 build: {build['seconds']:.2f} s, {build['rows_per_s']:.0f} rows/s, "
              f"spool {build['spool_bytes'] / mib:.1f} MiB, peak logical "
              f"{build['peak_bytes'] / mib:.1f} MiB of {build['budget'] / mib:.0f} MiB, object "
              f"{build['object_bytes'] / mib:.1f} MiB, {build['pages']} pages of <= "
              f"{build['page_rows']} rows, depth {build['depth']}, max RSS "
              f"{build['max_rss_mib']:.0f} MiB")
    print(f"  hnswlib build (M 16, ef_construction {EF_CONSTRUCTION}, 1 thread): "
          f"{peer['build_s']:.2f} s, {peer['rows_per_s']:.0f} rows/s")
    if build:
        print(f"    goal >= 50K rows/s: {build['rows_per_s']:.0f}; >= 2x hnswlib: "
              f"{build['rows_per_s'] / peer['rows_per_s']:.2f}x; peak <= budget: "
              f"{build['peak_bytes'] <= build['budget']}")
    for r in v5:
        if r["kind"] == "kernel":
            print(f"  kernel {r['name']} at {r['dim']}: {r['ns']:.1f} ns per distance")
        if r["kind"] == "page_order":
            print(f"  page ordering over {r['pages']} pages: {r['us_per_query']:.1f} us per query"
                  f" (goal < 1000 us at 1M rows)")
    for name in FILTERS:
        rows = [r for r in v5 if r["kind"] == "query" and r["filter"] == name]
        print(f"  filter {name}:")
        print("    v5 pages  recall   QPS(1)  QPS(8)  probed  KiB/query  requests/query  queries(1/8)")
        for r in rows:
            print(f"    {r['probe']:8d}  {r['recall']:.4f} {r['qps']:8.0f} {r['qps_threads']:7.0f}"
                  f"  {r['pages']:6.1f}  {r['bytes'] / 1024:9.1f}  {r['requests']:14.1f}"
                  f"  {r['queries']}/{r['queries_threads']}")
        prow = peer["sweep"][name]
        print(f"    hnswlib ef  recall   QPS(1)  QPS(8)   ({prow[0]['queries']} queries)")
        for r in prow:
            multi = f"{r['qps_threads']:7.0f}" if r["qps_threads"] else "      -"
            print(f"    {r['ef']:10d}  {r['recall']:.4f} {r['qps']:8.0f} {multi}")
        if rows:
            print(goal_line(rows, prow))
            by_probe = {r["probe"]: r for r in rows}
            for ef in (64, 256, 512):
                cap = max(4, math.ceil(ef / 64))
                if cap in by_probe:
                    print(f"    at the probe cap for ef {ef} ({cap} pages): recall "
                          f"{by_probe[cap]['recall']:.4f}, {by_probe[cap]['qps']:.0f} QPS")


def main():
    base_dir = os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp")
    for label, n, dim, metric, clusters in SETS:
        work = tempfile.mkdtemp(prefix="tavrin-vector-bench-", dir=base_dir)
        try:
            print(f"== {label} ({clusters} clusters), {QUERIES} queries")
            base = mixture(n, dim, clusters, 2, metric == "cosine")
            queries = mixture(QUERIES, dim, clusters, 3, metric == "cosine")
            start = time.perf_counter()
            truth = {}
            for name, rule in FILTERS.items():
                rows = passes(n, rule)
                truth[name] = rows[brute_force(base[rows], queries, metric)].astype(np.int32)
                truth[name].tofile(os.path.join(work, f"gt_{name}.i32"))
            print(f"  brute force: {time.perf_counter() - start:.1f} s")
            base.tofile(os.path.join(work, "base.f32"))
            queries.tofile(os.path.join(work, "queries.f32"))
            v5 = run_v5(work, n, dim, metric, QUERIES)
            for f in ("base.f32", "queries.f32"):
                os.remove(os.path.join(work, f))
            peer = run_hnswlib(base, queries, metric, truth)
            report(label, n, v5, peer)
            print(f"  peak RSS of this process {peak_rss_mib():.0f} MiB")
            sys.stdout.flush()
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
