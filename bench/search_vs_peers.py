"""The search procedures end to end (through Client.cypher) beside their
peers on the same generated data, at a small scale by default:

- search.vector k = 10 through the vector index (Search-LSM deltas written
  by the flush) and by the exact scan (the same vectors under a label
  without an index), unfiltered and under a 10% and a 1% filter, beside
  PyPI faiss-cpu IndexFlatIP (exact, in memory: a lower bound) and hnswlib
  (ef 64, with its filter callback for the filtered runs); recall@10
  against brute force;
- search.bm25 top-10 through the full-text index and by the exact fallback,
  beside SQLite FTS5's bm25() through the sqlite3 module and bm25s.

The peers are installed by `make bench` (requirements-bench.txt). Prints
p50 / p99 latencies and ratios against the peers; judges nothing. Sizes:
TAVRIN_BENCH_VECTORS (default 20,000 x 64), TAVRIN_BENCH_DOCS (default
20,000 documents). Everything lives in memory."""
import functools
import os
import random
import sqlite3
import statistics
import time
import uuid

import numpy as np

print = functools.partial(print, flush=True)
os.environ["TAVRIN_EXPERIMENTAL_SEARCH_FLUSH"] = "1"

from tavrin import Client  # noqa: E402  (the flush reads the variable above)

N_VEC = int(os.environ.get("TAVRIN_BENCH_VECTORS", "20000"))
DIM = 64
N_DOCS = int(os.environ.get("TAVRIN_BENCH_DOCS", "20000"))
QUERIES = 50
K = 10
BATCH = 5000


def timed(fn, runs):
    times = []
    out = None
    for r in runs:
        t = time.perf_counter()
        out = fn(r)
        times.append(time.perf_counter() - t)
    times.sort()
    return out, times[len(times) // 2] * 1e3, times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3


def line(name, p50, p99, peer=None):
    ratio = f"  x{p50 / peer:.2f} of peer" if peer else ""
    print(f"  {name:<34} p50 {p50:8.3f} ms  p99 {p99:8.3f} ms{ratio}")


def vectors(client):
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(64, DIM)).astype(np.float32)
    data = centres[rng.integers(0, 64, N_VEC)] + rng.normal(scale=0.6, size=(N_VEC, DIM))
    data = (data / np.linalg.norm(data, axis=1, keepdims=True)).astype(np.float32)
    client.cypher(f"CREATE VECTOR INDEX v ON :V(e) METRIC cosine DIMENSION {DIM}")
    client.cypher("CREATE INDEX ON :V(c10)")
    client.cypher("CREATE INDEX ON :V(c100)")
    for start in range(0, N_VEC, BATCH):
        for i in range(start, min(N_VEC, start + BATCH)):
            props = {"i": i, "e": data[i].tolist(), "c10": f"a{i % 10}", "c100": f"b{i % 100}"}
            client.upsert_node("V", str(uuid.uuid4()), props)
            client.upsert_node("W", str(uuid.uuid4()), props)
        client.commit()
        client.flush()
    queries = data[rng.integers(0, N_VEC, QUERIES)] + rng.normal(scale=0.1, size=(QUERIES, DIM))
    queries = (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)

    import faiss
    import hnswlib

    flat = faiss.IndexFlatIP(DIM)
    flat.add(data)
    graph = hnswlib.Index(space="ip", dim=DIM)
    graph.init_index(max_elements=N_VEC, M=16, ef_construction=200)
    graph.add_items(data, np.arange(N_VEC))
    graph.set_ef(64)

    print(f"search.vector k={K} over {N_VEC} x {DIM} (cosine), {QUERIES} queries")
    for name, mod, prop in [("unfiltered", None, None), ("10%", 10, "c10"), ("1%", 100, "c100")]:
        ok = (lambda i: True) if mod is None else (lambda i, m=mod: i % m == 3)
        truth = []
        for q in queries:
            scores = data @ q
            order = [i for i in np.argsort(-scores) if ok(i)][:K]
            truth.append(set(order))
        filt = "" if prop is None else f", filter: {{{prop}: '{'a' if mod == 10 else 'b'}3'}}"

        def run(label):
            text = (f"CALL search.vector({{label: '{label}', property: 'e', query: $q, k: {K}{filt}}}) "
                    "YIELD node RETURN node.i AS i")
            return lambda q: [r["i"] for r in client.cypher(text, {"q": q.tolist()}).rows()]

        found, p50, p99 = timed(lambda q: run("V")(q), queries)
        recall = np.mean([len(set(run("V")(q)) & t) / K for q, t in zip(queries, truth)])
        _, e50, e99 = timed(lambda q: run("W")(q), queries)
        sel = np.array([ok(i) for i in range(N_VEC)])
        if mod is None:
            _, f50, _ = timed(lambda q: flat.search(q[None, :], K), queries)
            _, h50, h99 = timed(lambda q: graph.knn_query(q, k=K), queries)
        else:
            sub = faiss.IndexFlatIP(DIM)
            sub.add(data[sel])
            _, f50, _ = timed(lambda q: sub.search(q[None, :], K), queries)
            _, h50, h99 = timed(lambda q: graph.knn_query(q, k=K, filter=lambda i: ok(i)), queries)
        print(f" {name}: index recall@10 {recall:.3f}")
        line("tavrin index", p50, p99, h50)
        line("tavrin exact scan", e50, e99, f50)
        line("faiss IndexFlatIP (in memory)", f50, f50)
        line("hnswlib ef=64", h50, h99)


def documents(client):
    rng = random.Random(11)
    vocab = [f"t{i}" for i in range(5000)]
    weights = [1 / (r + 1) for r in range(len(vocab))]
    docs = [" ".join(rng.choices(vocab, weights, k=rng.randint(20, 60))) for _ in range(N_DOCS)]
    client.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    for start in range(0, N_DOCS, BATCH):
        for i in range(start, min(N_DOCS, start + BATCH)):
            client.upsert_node("Doc", str(uuid.uuid4()), {"i": i, "body": docs[i]})
            client.upsert_node("Plain", str(uuid.uuid4()), {"i": i, "body": docs[i]})
        client.commit()
        client.flush()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE f USING fts5(body)")
    db.executemany("INSERT INTO f(rowid, body) VALUES (?, ?)", enumerate(docs))
    import bm25s

    t = time.perf_counter()
    retriever = bm25s.BM25(k1=1.5, b=0.75)
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    bm25s_index = time.perf_counter() - t

    print(f"search.bm25 top-{K} over {N_DOCS} Zipfian documents")
    for name, text, fts in [("single term", "t5", "t5"), ("two terms", "t3 t40", "t3 OR t40"),
                            ("phrase", '"t0 t1"', '"t0 t1"'), ("prefix", "t12*", "t12*")]:
        def run(label):
            q = (f"CALL search.bm25({{label: '{label}', text_property: 'body', query: $q, k: {K}}}) "
                 "YIELD node RETURN node.i AS i")
            return lambda _: client.cypher(q, {"q": text}).rows()

        _, p50, p99 = timed(run("Doc"), range(QUERIES))
        _, s50, s99 = timed(lambda _: db.execute(
            "SELECT rowid FROM f WHERE f MATCH ? ORDER BY bm25(f) LIMIT ?", (fts, K)).fetchall(),
            range(QUERIES))
        print(f" {name}:")
        line("tavrin index", p50, p99, s50)
        line("sqlite FTS5 bm25()", s50, s99)
        _, e50, e99 = timed(run("Plain"), range(3))
        line("tavrin exact fallback", e50, e99)
    print(f"  bm25s tokenise + index: {bm25s_index * 1e3:.1f} ms")


def main():
    # One namespace each: an index declared over existing node SSTs stays
    # building (the exact paths answer) until a base covers them.
    vectors(Client(f"memory://bench-{uuid.uuid4().hex[:8]}"))
    documents(Client(f"memory://bench-{uuid.uuid4().hex[:8]}"))


if __name__ == "__main__":
    main()
