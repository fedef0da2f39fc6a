"""Python client figures: single upserts, batch staging with a unique
property, and a small commit on file://. Prints figures; judges nothing."""
import statistics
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


def small_commit(root):
    c = tavrin.Client(f"file://{root}?ns=commit")
    times = []
    for i in range(50):
        c.upsert_node("P", str(uuid.uuid4()), {"i": i})
        start = time.perf_counter()
        c.commit()
        times.append(time.perf_counter() - start)
    print(f"commit of one node on file://: median {statistics.median(times) * 1e3:.2f} ms")


if __name__ == "__main__":
    upsert_node_single()
    with tempfile.TemporaryDirectory() as root:
        merge_nodes_unique(root)
        small_commit(root)
