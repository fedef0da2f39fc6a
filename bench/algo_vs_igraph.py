"""The algo.* procedures beside PyPI `igraph` (and a SciPy sparse FastRP),
installed by `make bench` only. One RMAT graph (a, b, c = 0.57, 0.19, 0.19;
duplicate pairs dropped) is generated once and loaded into both: Tavrin
through the Parquet loader and a flush, igraph as an edge list. Each
algorithm is timed alone on the igraph side; on the Tavrin side a CALL also
builds its projection from the SSTs, so the time of `CALL algo.degree()`
(projection, a linear pass and the rows) is printed as the baseline to
subtract. Peak RSS of the process after each step. Single-threaded.

Sizes: TAVRIN_BENCH_ALGO_SCALE (default 20: 2^20 nodes), edge factor
TAVRIN_BENCH_ALGO_EDGE_FACTOR (default 10); betweenness runs on its own graph
of TAVRIN_BENCH_BETWEENNESS_NODES (default 10,000) nodes and ten times as many
edges. Prints figures; judges nothing."""
import os
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import flushed_client, peak_rss_mib

SCALE = int(os.environ.get("TAVRIN_BENCH_ALGO_SCALE", 20))
FACTOR = int(os.environ.get("TAVRIN_BENCH_ALGO_EDGE_FACTOR", 10))
BETWEENNESS_NODES = int(os.environ.get("TAVRIN_BENCH_BETWEENNESS_NODES", 10_000))


def rmat(scale, edges, seed):
    rng = np.random.default_rng(seed)
    src = np.zeros(edges, dtype=np.int64)
    dst = np.zeros(edges, dtype=np.int64)
    for bit in range(scale):
        r = rng.random(edges)
        right = (r >= 0.57) & (r < 0.76) | (r >= 0.95)
        down = r >= 0.76
        src |= down.astype(np.int64) << bit
        dst |= right.astype(np.int64) << bit
    pairs = np.unique(np.stack([src, dst], axis=1), axis=0)
    return pairs[:, 0], pairs[:, 1]


def uniform(n, edges, seed):
    rng = np.random.default_rng(seed)
    pairs = np.unique(np.stack([rng.integers(0, n, edges), rng.integers(0, n, edges)], axis=1),
                      axis=0)
    return pairs[:, 0], pairs[:, 1]


def load(root, name, n, src, dst):
    """A flushed namespace holding nodes 0..n-1 (ids ascending with the
    number, so node order is the same in both systems) and the edges."""
    ids = [i.to_bytes(16, "big") for i in range(1, n + 1)]
    nodes = os.path.join(root, name + "_nodes.parquet")
    edges = os.path.join(root, name + "_edges.parquet")
    pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16))}), nodes)
    pq.write_table(pa.table({"src": pa.array([ids[i] for i in src], pa.binary(16)),
                             "dst": pa.array([ids[i] for i in dst], pa.binary(16))}), edges)
    start = time.perf_counter()
    client = flushed_client(f"file://{root}?ns={name}", nodes=[("N", nodes)], edges=[("E", edges)])
    print(f"  tavrin load + flush: {time.perf_counter() - start:.2f} s")
    return client


def timed(label, fn):
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    print(f"  {label}: {elapsed:.3f} s (peak RSS {peak_rss_mib():.0f} MiB)")
    return elapsed, out


def fastrp_scipy(n, src, dst, dim, steps, seed):
    import scipy.sparse as sp

    a = sp.coo_matrix((np.ones(len(src), np.float32), (src, dst)), shape=(n, n)).tocsr()
    a = (a + a.T).tocsr()
    deg = np.asarray(a.sum(axis=1)).ravel()
    p = sp.diags(1.0 / np.maximum(deg, 1.0)).astype(np.float32) @ a
    rng = np.random.default_rng(seed)
    u = rng.random((n, dim))
    x = np.where(u < 1 / 6, np.sqrt(3), np.where(u < 1 / 3, -np.sqrt(3), 0.0)).astype(np.float32)
    x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
    emb = np.zeros_like(x)
    for _ in range(steps):
        x = p @ x
        x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
        emb += x
    return emb


def main():
    import igraph as ig

    n = 1 << SCALE
    print(f"== RMAT scale {SCALE}, edge factor {FACTOR}")
    src, dst = rmat(SCALE, n * FACTOR, 11)
    print(f"  {n} nodes, {len(src)} distinct edges")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TAVRIN_BENCH_DIR")) as root:
        client = load(root, "rmat", n, src, dst)
        g = ig.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=True)
        g.es["weight"] = 1.0
        simple = g.as_undirected(mode="collapse")
        each = g.as_undirected(mode="each")

        degree = "CALL algo.degree() YIELD degree RETURN count(*) AS c"
        client.cypher(degree)  # warms the caches every later call reads through
        base, _ = timed("tavrin CALL algo.degree() (baseline)", lambda: client.cypher(degree))
        for name, query, peer in [
            ("pagerank", "CALL algo.pagerank() YIELD score RETURN count(*) AS c",
             lambda: g.pagerank(damping=0.85, weights="weight", implementation="prpack")),
            ("wcc", "CALL algo.wcc() YIELD component RETURN count(*) AS c",
             lambda: g.connected_components(mode="weak")),
            ("triangle_count", "CALL algo.triangle_count() YIELD triangles RETURN count(*) AS c",
             lambda: simple.transitivity_local_undirected(mode="zero")),
        ]:
            ours, _ = timed(f"tavrin {name}", lambda: client.cypher(query))
            theirs, _ = timed(f"igraph {name}", peer)
            print(f"  {name}: tavrin {ours:.3f} s (minus baseline {ours - base:.3f} s), "
                  f"igraph {theirs:.3f} s, ratio {(ours - base) / theirs:.2f}")
        ours, rows = timed("tavrin louvain", lambda: client.cypher(
            "CALL algo.louvain() YIELD node_id, community"))
        theirs, clusters = timed("igraph louvain",
                                 lambda: each.community_multilevel(weights="weight"))
        membership = [0] * n
        for r in rows.rows():
            membership[int(r["node_id"]["id"].replace("-", ""), 16) - 1] = r["community"]
        q_ours = each.modularity(membership, weights="weight")
        print(f"  louvain: tavrin {ours - base:.3f} s beyond the baseline, igraph {theirs:.3f} s; "
              f"modularity {q_ours:.4f} against {clusters.modularity:.4f}")
        try:
            ours, _ = timed("tavrin fastRP 256 x 3",
                            lambda: client.cypher("CALL algo.fastRP({dimension: 256}) "
                                                  "YIELD node_id RETURN count(*) AS c"))
            theirs, _ = timed("scipy fastRP 256 x 3", lambda: fastrp_scipy(n, src, dst, 256, 3, 42))
            print(f"  fastRP: tavrin {ours - base:.3f} s beyond the baseline, scipy {theirs:.3f} s")
        except RuntimeError as e:
            print(f"  fastRP refused: {e}")

        bn = BETWEENNESS_NODES
        print(f"== betweenness, {bn} nodes")
        bsrc, bdst = uniform(bn, bn * 10, 12)
        bclient = load(root, "betweenness", bn, bsrc, bdst)
        bg = ig.Graph(n=bn, edges=np.stack([bsrc, bdst], axis=1).tolist(), directed=True)
        ours, _ = timed("tavrin betweenness", lambda: bclient.cypher(
            "CALL algo.betweenness() YIELD score RETURN count(*) AS c"))
        theirs, _ = timed("igraph betweenness", lambda: bg.betweenness(directed=True))
        print(f"  betweenness: ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
