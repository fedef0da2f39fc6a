"""Python client figures: single upserts, batch staging with a unique
property, and a small commit on file://. Prints figures; judges nothing."""
import os
import statistics
import sys
import tempfile
import time
import uuid

import tavrin


def per_call_us(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def upsert_node_single():
    c = tavrin.Client("memory://bench")
    ids = [str(uuid.uuid4()) for _ in range(100_000)]
    props = {"name": "x", "age": 3}
    it = iter(ids)
    us = per_call_us(lambda: c.upsert_node("Person", next(it), props), len(ids))
    print(f"upsert_node (memory://, 2 properties): {us:.2f} us per call")


def merge_nodes_unique(root):
    try:
        from tavrin import _testing
    except ImportError:
        _testing = None
    uri = f"file://{root}?ns=merge"
    if _testing:
        _testing.declare_unique(uri, "Person", ["email"])
    c = tavrin.Client(uri)
    rows = [{"id": str(uuid.uuid4()), "email": f"user{i}@example.com", "a": i, "b": float(i),
             "c": "text", "d": True} for i in range(100_000)]
    for label, chunk in (("first 10K", rows[:10_000]), ("next 90K", rows[10_000:])):
        start = time.perf_counter()
        c.merge_nodes("Person", chunk)
        secs = time.perf_counter() - start
        print(f"merge_nodes {label} x 5 properties (unique email: {bool(_testing)}): "
              f"{len(chunk) / secs:,.0f} rows/s")


def bare_write(directory, i):
    """The floor of any durable write: write, fsync, rename (no directory
    sync)."""
    tmp = os.path.join(directory, "bare.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, b"x" * 200)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, os.path.join(directory, f"bare{i % 8}"))


def small_commit(root, n=200):
    """One-node commits on file:// against the bare write, measured in turns
    so both see the same disk load."""
    c = tavrin.Client(f"file://{root}?ns=commit")
    bare_dir = os.path.join(root, "bare")
    os.makedirs(bare_dir, exist_ok=True)
    bare, commit = [], []
    commit_cpu = 0.0
    load_before = os.getloadavg()[0]
    for i in range(n):
        start = time.perf_counter()
        bare_write(bare_dir, i)
        bare.append(time.perf_counter() - start)
        c.upsert_node("P", str(uuid.uuid4()), {"i": i})
        cpu = time.process_time()
        start = time.perf_counter()
        c.commit()
        commit.append(time.perf_counter() - start)
        commit_cpu += time.process_time() - cpu
    b, m = statistics.median(bare), statistics.median(commit)
    pairs = statistics.median(x / y for x, y in zip(commit, bare))
    print(f"commit of one node on file://: median {m * 1e3:.2f} ms (CPU {commit_cpu / n * 1e3:.2f} "
          f"ms); bare write + fsync + rename median {b * 1e3:.2f} ms; ratio of medians "
          f"{m / b:.2f}x, median of paired ratios {pairs:.2f}x (goal <= 2x); load average "
          f"{load_before:.1f} -> {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    # Parts by name (upsert, merge, commit); all when none is named.
    parts = set(sys.argv[1:]) or {"upsert", "merge", "commit"}
    if "upsert" in parts:
        upsert_node_single()
    # TAVRIN_BENCH_DIR picks the directory; its file system decides what an
    # fsync costs (free on a RAM file system).
    base = os.environ.get("TAVRIN_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as root:
        if "merge" in parts:
            merge_nodes_unique(root)
        if "commit" in parts:
            small_commit(root)
