"""The search procedures end to end (through Client.cypher) beside their
peers on the same generated data, at a small scale by default:

- search.vector k = 10 through the vector index (Search-LSM deltas written
  by the flush) and by the exact scan (the same vectors under a label
  without an index), unfiltered and under a 10% and a 1% filter, beside
  PyPI faiss-cpu IndexFlatIP (exact, in memory: a lower bound) and hnswlib
  (ef 64, with its filter callback for the filtered runs); recall@10
  against brute force;
- search.bm25 top-10 through the full-text index and by the exact fallback,
  beside SQLite FTS5's bm25() through the sqlite3 module and bm25s;
- search.hybrid beside its two legs run alone on the same label.

The peers are installed by `make bench` (requirements-bench.txt). Prints
p50 / p99 latencies and ratios against the peers; judges nothing. Sizes:
TAVRIN_BENCH_VECTORS (default 20,000) x TAVRIN_BENCH_DIM (default 64);
TAVRIN_BENCH_EFS, the ef values of the index curve (default "64");
TAVRIN_BENCH_OVERLAY, vector rewrites left in the memtable (default 0);
TAVRIN_BENCH_QUERIES, the queries of each measure (default 50), and
TAVRIN_BENCH_EXACT_QUERIES, those the exact scan and fallback run (default
50 and 3);
TAVRIN_BENCH_COMPACT=1 measures again after a compaction;
TAVRIN_BENCH_FRESHNESS=1 adds the freshness figures (base and deltas);
TAVRIN_BENCH_DOCS (default 20,000 documents, TAVRIN_BENCH_TOKENS words on
average, default 40) and TAVRIN_BENCH_PLAIN_DOCS, the documents the exact
fallback scans (default TAVRIN_BENCH_DOCS); TAVRIN_BENCH_PARTS
("vectors,documents" by default) picks the parts. Everything lives in
memory."""
import functools
import itertools
import os
import random
import sqlite3
import statistics
import time
import uuid

import numpy as np

print = functools.partial(print, flush=True)
os.environ["TAVRIN_EXPERIMENTAL_SEARCH_FLUSH"] = "1"
# A base and eight deltas: one more segment than the default cap.
os.environ.setdefault("TAVRIN_SEARCH_LSM_MAX_SEGMENTS", "16")

from tavrin import Client  # noqa: E402  (the flush reads the variable above)

N_VEC = int(os.environ.get("TAVRIN_BENCH_VECTORS", "20000"))
DIM = int(os.environ.get("TAVRIN_BENCH_DIM", "64"))
EFS = [int(e) for e in os.environ.get("TAVRIN_BENCH_EFS", "64").split(",")]
OVERLAY = int(os.environ.get("TAVRIN_BENCH_OVERLAY", "0"))
N_DOCS = int(os.environ.get("TAVRIN_BENCH_DOCS", "20000"))
N_PLAIN = int(os.environ.get("TAVRIN_BENCH_PLAIN_DOCS", str(N_DOCS)))
TOKENS = int(os.environ.get("TAVRIN_BENCH_TOKENS", "40"))
EXACT_QUERIES = int(os.environ.get("TAVRIN_BENCH_EXACT_QUERIES", "50"))
PARTS = os.environ.get("TAVRIN_BENCH_PARTS", "vectors,documents").split(",")
QUERIES = int(os.environ.get("TAVRIN_BENCH_QUERIES", "50"))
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


def batch_of(n):
    # At most eight flushes: an index takes eight deltas before it must be
    # compacted.
    return max(BATCH, -(-n // 8))


FILTERS = [("unfiltered", None, None), ("10%", 10, "c10"), ("1%", 100, "c100"),
           ("0.1%", 1000, "c1000")]


def vectors(client):
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(64, DIM)).astype(np.float32)
    data = centres[rng.integers(0, 64, N_VEC)] + rng.normal(scale=0.6, size=(N_VEC, DIM))
    data = (data / np.linalg.norm(data, axis=1, keepdims=True)).astype(np.float32)
    client.cypher(f"CREATE VECTOR INDEX v ON :V(e) METRIC cosine DIMENSION {DIM}")
    for prop in ("c10", "c100", "c1000"):
        client.cypher(f"CREATE INDEX ON :V({prop})")
    ids = [str(uuid.uuid4()) for _ in range(N_VEC)]
    batch = batch_of(N_VEC)
    t = time.perf_counter()
    for start in range(0, N_VEC, batch):
        for i in range(start, min(N_VEC, start + batch)):
            props = {"i": i, "e": data[i].tolist(), "c10": f"a{i % 10}", "c100": f"b{i % 100}",
                     "c1000": f"c{i % 1000}"}
            client.upsert_node("V", ids[i], props)
            client.upsert_node("W", str(uuid.uuid4()), props)
        client.commit()
        client.flush()
    print(f"loaded and flushed 2 x {N_VEC} x {DIM} in {time.perf_counter() - t:.1f} s")
    if OVERLAY:
        # Rewrites left in the memtable: the index path overlays them.
        for i in rng.choice(N_VEC, OVERLAY, replace=False):
            v = data[rng.integers(0, N_VEC)] + rng.normal(scale=0.3, size=DIM)
            data[i] = (v / np.linalg.norm(v)).astype(np.float32)
            client.upsert_node("V", ids[i], {"i": int(i), "e": data[i].tolist(),
                                             "c10": f"a{i % 10}", "c100": f"b{i % 100}",
                                             "c1000": f"c{i % 1000}"})
        client.commit()
    queries = data[rng.integers(0, N_VEC, QUERIES)] + rng.normal(scale=0.1, size=(QUERIES, DIM))
    queries = (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)

    import faiss
    import hnswlib

    faiss.omp_set_num_threads(1)
    flat = faiss.IndexFlatIP(DIM)
    flat.add(data)
    graph = hnswlib.Index(space="ip", dim=DIM)
    graph.init_index(max_elements=N_VEC, M=16, ef_construction=200)
    t = time.perf_counter()
    graph.add_items(data, np.arange(N_VEC), num_threads=4)
    graph.set_num_threads(1)  # queries on one thread, as ours
    print(f"hnswlib build (M 16, ef_construction 200, 4 threads): {time.perf_counter() - t:.1f} s")

    def report(stage):
        print(f"search.vector k={K} over {N_VEC} x {DIM} (cosine), {QUERIES} queries, "
              f"overlay {OVERLAY}, {stage}")
        for name, mod, prop in FILTERS:
            ok = (lambda i: True) if mod is None else (lambda i, m=mod: i % m == 3)
            sel = np.array([ok(i) for i in range(N_VEC)])
            rows = np.flatnonzero(sel)
            truth = [set(rows[np.argsort(-(data[rows] @ q))[:K]]) for q in queries]
            value = {10: "a3", 100: "b3", 1000: "c3"}.get(mod)
            filt = "" if prop is None else f", filter: {{{prop}: '{value}'}}"

            def run(label, ef=None):
                extra = "" if ef is None else f", ef: {ef}"
                text = (f"CALL search.vector({{label: '{label}', property: 'e', query: $q, "
                        f"k: {K}{filt}{extra}}}) YIELD node RETURN node.i AS i")
                return lambda q: [r["i"] for r in client.cypher(text, {"q": q.tolist()}).rows()]

            print(f" {name}:")
            if mod is None:
                _, f50, _ = timed(lambda q: flat.search(q[None, :], K), queries)
            else:
                sub = faiss.IndexFlatIP(DIM)
                sub.add(data[sel])
                _, f50, _ = timed(lambda q: sub.search(q[None, :], K), queries)
            t = time.perf_counter()
            run("W")(queries[0])
            cold = (time.perf_counter() - t) * 1e3
            _, e50, e99 = timed(lambda q: run("W")(q), queries[:EXACT_QUERIES])
            line(f"tavrin exact scan (cold {cold:.1f} ms)", e50, e99, f50)
            line("faiss IndexFlatIP (in memory)", f50, f50)
            for ef in EFS:
                found, p50, p99 = timed(lambda q: run("V", ef)(q), queries)
                recall = np.mean([len(set(run("V", ef)(q)) & t) / K
                                  for q, t in zip(queries, truth)])
                graph.set_ef(max(ef, K))
                hf = None if mod is None else (lambda i: ok(i))
                try:
                    _, h50, h99 = timed(lambda q: graph.knn_query(q, k=K, filter=hf), queries)
                    hrecall = np.mean([len(set(graph.knn_query(q, k=K, filter=hf)[0][0]) & t) / K
                                       for q, t in zip(queries, truth)])
                except RuntimeError:  # fewer than k rows found at this ef
                    h50 = h99 = hrecall = None
                line(f"tavrin index ef={ef} recall {recall:.3f}", p50, p99, h50)
                if h50 is None:
                    print(f"  hnswlib ef={ef}: found fewer than {K} rows")
                else:
                    line(f"hnswlib ef={ef} recall {hrecall:.3f}", h50, h99)

    report("flushed deltas")
    if os.environ.get("TAVRIN_BENCH_COMPACT") == "1":
        t = time.perf_counter()
        client.compact()
        print(f"compaction: {time.perf_counter() - t:.1f} s")
        report("after a compaction")


def documents(client):
    rng = random.Random(11)
    vocab = [f"t{i}" for i in range(200_000 if N_DOCS >= 500_000 else 5000)]
    weights = [1 / (r + 1) for r in range(len(vocab))]
    cum = list(itertools.accumulate(weights))
    n = max(N_DOCS, N_PLAIN)
    docs = [" ".join(rng.choices(vocab, cum_weights=cum, k=rng.randint(TOKENS // 2, TOKENS * 3 // 2)))
            for _ in range(n)]
    client.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    client.cypher("CREATE VECTOR INDEX hv ON :Doc(e) METRIC cosine DIMENSION 16")
    vrng = np.random.default_rng(5)
    emb = vrng.normal(size=(N_DOCS, 16)).astype(np.float32)
    batch = batch_of(n)
    t = time.perf_counter()
    for start in range(0, n, batch):
        for i in range(start, min(n, start + batch)):
            if i < N_DOCS:
                client.upsert_node("Doc", str(uuid.uuid4()),
                                   {"i": i, "body": docs[i], "e": emb[i].tolist()})
            if i < N_PLAIN:
                client.upsert_node("Plain", str(uuid.uuid4()), {"i": i, "body": docs[i]})
        client.commit()
        client.flush()
    print(f"loaded and flushed {N_DOCS} + {N_PLAIN} documents in {time.perf_counter() - t:.1f} s")
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE f USING fts5(body)")
    db.executemany("INSERT INTO f(rowid, body) VALUES (?, ?)", enumerate(docs[:N_DOCS]))
    import bm25s

    bm25s_index = 0.0
    if N_PLAIN:
        t = time.perf_counter()
        retriever = bm25s.BM25(k1=1.5, b=0.75)
        retriever.index(bm25s.tokenize(docs[:N_PLAIN], stopwords=None, show_progress=False),
                        show_progress=False)
        bm25s_index = time.perf_counter() - t

    print(f"search.bm25 top-{K} over {N_DOCS} Zipfian documents of {TOKENS} words (mean); "
          f"exact fallback over {N_PLAIN}")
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
        if N_PLAIN:
            _, e50, e99 = timed(run("Plain"), range(min(3, EXACT_QUERIES)))
            line("tavrin exact fallback", e50, e99, bm25s_index * 1e3)
    print(f"  bm25s tokenise + index ({N_PLAIN} documents): {bm25s_index * 1e3:.1f} ms")
    if os.environ.get("TAVRIN_BENCH_FRESHNESS") == "1":
        freshness(client, rng, vocab, cum)

    if N_PLAIN == 0:
        return
    qv = vrng.normal(size=16).astype(np.float32).tolist()
    legs = {
        "bm25 leg": ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 't3 t40', "
                     f"k: {2 * K}}}) YIELD node RETURN node.i AS i"),
        "vector leg": (f"CALL search.vector({{label: 'Doc', property: 'e', query: $v, k: {2 * K}}}) "
                       "YIELD node RETURN node.i AS i"),
        "hybrid": ("CALL search.hybrid({label: 'Doc', query_text: 't3 t40', text_property: 'body', "
                   f"query_vector: $v, vector_property: 'e', k: {K}}}) "
                   "YIELD node RETURN node.i AS i"),
    }
    print(f"search.hybrid k={K} (RRF) beside its legs run alone (k {2 * K} each)")
    p = {}
    for name, q in legs.items():
        _, p[name], p99 = timed(lambda _: client.cypher(q, {"v": qv}).rows(), range(QUERIES))
        line(name, p[name], p99)
    print(f"  hybrid / (sum of legs): {p['hybrid'] / (p['bm25 leg'] + p['vector leg']):.2f} "
          "(goal <= 1.10)")


def freshness(client, rng, vocab, cum):
    """The index compacted into a base, then 0, 1, 4 and 8 deltas of 10,000
    documents: top-10 of two terms and a prefix, cache warm, and whether the
    document committed just before each flush is the first query's hit."""
    t = time.perf_counter()
    report = client.compact()
    print(f"freshness: compaction {time.perf_counter() - t:.1f} s: {report}")
    q = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
         "YIELD node RETURN node.i AS i")
    deltas = 0
    for target in (0, 1, 4, 8):
        while deltas < target:
            for i in range(10_000):
                body = " ".join(rng.choices(vocab, cum_weights=cum, k=TOKENS))
                client.upsert_node("Doc", str(uuid.uuid4()), {"i": -1, "body": body})
            marker = f"fresh{deltas}"
            client.upsert_node("Doc", str(uuid.uuid4()), {"i": -2 - deltas, "body": marker})
            client.commit()
            client.flush()
            deltas += 1
            found = [r["i"] for r in client.cypher(q, {"q": marker}).rows()]
            if found != [-1 - deltas]:
                print(f"  FAULT: {marker} committed before flush {deltas} not found: {found}")
        client.cypher(q, {"q": "t3 t40 t12*"}).rows()  # warm
        _, p50, p99 = timed(lambda _: client.cypher(q, {"q": "t3 t40 t12*"}).rows(),
                            range(QUERIES))
        line(f"base + {deltas} deltas of 10K", p50, p99)


def main():
    # One namespace each: an index declared over existing node SSTs stays
    # building (the exact paths answer) until a base covers them.
    if "vectors" in PARTS:
        vectors(Client(f"memory://bench-{uuid.uuid4().hex[:8]}"))
    if "documents" in PARTS:
        documents(Client(f"memory://bench-{uuid.uuid4().hex[:8]}"))


if __name__ == "__main__":
    main()
