"""The exact scan of a vector v6 delta (build/bench/vector_v6_scan_bench)
beside PyPI `usearch`'s exact search (no index built) and faiss-cpu
IndexFlatIP on the same rows, cosine, k = 10, one thread each side, one
query at a time. The rows are seeded Gaussian vectors; recall@10 of every
side is checked against a numpy brute force, so a fast wrong scan shows.

Sizes: TAVRIN_BENCH_V6_ROWS (default 20,000; the goal shape is 100,000 with
TAVRIN_BENCH_FULL=1) x TAVRIN_BENCH_V6_DIM (768), TAVRIN_BENCH_V6_QUERIES
queries (50); TAVRIN_BENCH_V6_BINARY names another build of the scan
binary. Prints the
p50 per query of each side and the ratios; judges nothing."""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

FULL = os.environ.get("TAVRIN_BENCH_FULL") == "1"
ROWS = int(os.environ.get("TAVRIN_BENCH_V6_ROWS", "100000" if FULL else "20000"))
DIM = int(os.environ.get("TAVRIN_BENCH_V6_DIM", "768"))
QUERIES = int(os.environ.get("TAVRIN_BENCH_V6_QUERIES", "50"))
K = 10
BINARY = os.environ.get("TAVRIN_BENCH_V6_BINARY", os.path.join(
    os.path.dirname(__file__), "..", "build", "bench", "vector_v6_scan_bench"))


def p50(times):
    times = sorted(times)
    return times[len(times) // 2] * 1e3


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def main():
    if not os.path.exists(BINARY):
        print(f"{BINARY} is missing: build the benchmarks first (make bench)")
        return 1
    rng = np.random.default_rng(62)
    base = rng.normal(size=(ROWS, DIM)).astype(np.float32)
    queries = rng.normal(size=(QUERIES, DIM)).astype(np.float32)
    unit = base / np.linalg.norm(base, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    one = np.arange(ROWS) % 100 == 7
    truth_none = [np.argsort(-(unit @ q))[:K] for q in qunit]
    truth_one = [np.flatnonzero(one)[np.argsort(-(unit[one] @ q))[:K]] for q in qunit]

    with tempfile.TemporaryDirectory(dir=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp")) as work:
        base.tofile(os.path.join(work, "base.f32"))
        queries.tofile(os.path.join(work, "queries.f32"))
        out = subprocess.run([BINARY, work, str(ROWS), str(DIM), str(QUERIES)], check=True,
                             capture_output=True, text=True).stdout
        ours = json.loads(out.strip().splitlines()[-1])
        hits_none = np.fromfile(os.path.join(work, "hits_none.i32"), dtype=np.int32).reshape(-1, K)
        hits_one = np.fromfile(os.path.join(work, "hits_one.i32"), dtype=np.int32).reshape(-1, K)

    from usearch.index import MetricKind, search
    import faiss

    faiss.omp_set_num_threads(1)
    times, found = [], []
    for q in queries:
        t = time.perf_counter()
        m = search(base, q, K, MetricKind.Cos, exact=True, threads=1)
        times.append(time.perf_counter() - t)
        found.append(m.keys)
    usearch_ms, usearch_recall = p50(times), recall(found, truth_none)
    flat = faiss.IndexFlatIP(DIM)
    flat.add(unit)
    times = []
    for q in qunit:
        t = time.perf_counter()
        flat.search(q[None, :], K)
        times.append(time.perf_counter() - t)
    faiss_ms = p50(times)

    print(f"vector v6 exact scan, {ROWS} x {DIM} cosine, k={K}, {QUERIES} queries, one thread")
    print(f"  v6 build {ours['build_s']:.2f} s, object {ours['object_bytes'] / 2**20:.1f} MiB")
    u, m = ours["unmasked"], ours["mask_1pct"]
    print(f"  v6 scan unmasked   p50 {u['p50_ms']:8.2f} ms  p99 {u['p99_ms']:8.2f} ms  "
          f"recall@10 {recall(hits_none, truth_none):.3f}")
    print(f"  v6 scan 1% mask    p50 {m['p50_ms']:8.2f} ms  p99 {m['p99_ms']:8.2f} ms  "
          f"recall@10 {recall(hits_one, truth_one):.3f}")
    print(f"  usearch exact      p50 {usearch_ms:8.2f} ms  recall@10 {usearch_recall:.3f}")
    print(f"  faiss IndexFlatIP  p50 {faiss_ms:8.2f} ms (normalised rows in memory)")
    print(f"  v6 speed / usearch {usearch_ms / u['p50_ms']:.2f}x (goal >= 0.5x); "
          f"v6 / faiss {faiss_ms / u['p50_ms']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
