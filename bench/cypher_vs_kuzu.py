"""Cypher queries from Python, Tavrin beside Kuzu (PyPI `kuzu`, installed by
`make bench` only, never a runtime dependency).

Generates a social graph with a power-law out-degree (N persons with a
unique `uid`, an `age` and a `name`; E KNOWS edges with a `w`), writes it as
Parquet, loads the same rows into both systems (Tavrin: load_parquet_nodes /
load_parquet_edges, commit, flush; Kuzu: COPY FROM, its ids the uid column)
and times, each system in a child process of its own:
  - point lookup by the unique property (median latency);
  - 1-hop and 2-hop neighbourhood aggregates from random persons
    (queries per second);
  - a triangle count over the whole graph;
  - ORDER BY ... LIMIT over a property;
  - UNWIND $rows ... MERGE ingest of new persons (rows per second);
  - whole-graph traversals: the top-10 out-degrees, the count of every
    KNOWS between persons, the directed triangles
    among the persons of a tenth of the buckets (`bucket < 10000`, each
    person's bucket uniform below 100,000) with the default plan, and an
    OPTIONAL MATCH of the followers of 1,000 persons counted per person;
  - Tavrin only: parse + plan of a small query (EXPLAIN), in microseconds,
    a lookup by node id written as a filter (`WHERE n._id = $x`) beside
    the pattern form (`{_id: $x}`), median latency, and 100 ids at once
    (`WHERE n._id IN $xs`).
Prints both systems' figures and the ratio. Judges nothing.

Tavrin's triangle count runs in a child of its own with the multiway join
and factorized execution switched on (TAVRIN_WCOJ=1, TAVRIN_FACTORIZE=1),
the configuration made for cyclic patterns; every other figure comes from a
child with the default settings. --default-plan counts triangles there too,
where the plan expands every two-hop path (about 10M rows at 100K persons /
1M edges) before closing it.

  python bench/cypher_vs_kuzu.py --nodes 100000 --edges 1000000   # quick
  python bench/cypher_vs_kuzu.py                                  # the issue's 1M / 10M
Options: --dir (default TAVRIN_BENCH_DIR or /var/tmp), --skip-kuzu,
--skip-triangles, --default-plan.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import ids_array, json_child, seconds_each

LOOKUP = "MATCH (p:Person {uid: $u}) RETURN p.name AS name"
ONE_HOP = "MATCH (p:Person {uid: $u})-[:KNOWS]->(f:Person) RETURN count(f) AS n, avg(f.age) AS a"
TWO_HOP = ("MATCH (p:Person {uid: $u})-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) "
           "RETURN count(f) AS n, max(f.age) AS a")
TRIANGLES = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
             "RETURN count(*) AS t")
TOP = "MATCH (p:Person) RETURN p.name AS name, p.age AS age ORDER BY p.age DESC, p.uid LIMIT 10"
DEGREE = ("MATCH (n:Person)-[:KNOWS]->(:Person) RETURN n.name AS name, count(*) AS d "
          "ORDER BY d DESC, name LIMIT 10")
HOP_COUNT = "MATCH (:Person)-[:KNOWS]->(:Person) RETURN count(*) AS c"
SUB_TRIANGLES = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
                 "WHERE a.bucket < 10000 AND b.bucket < 10000 AND c.bucket < 10000 "
                 "RETURN count(*) AS t")
FOLLOWERS = ("MATCH (p:Person) WHERE p.uid < 1000 OPTIONAL MATCH (f:Person)-[:KNOWS]->(p) "
             "RETURN p.uid AS u, count(f) AS n ORDER BY u")
ID_FILTER = "MATCH (n:Person) WHERE n._id = $x RETURN n.name AS name"
ID_PATTERN = "MATCH (n:Person {_id: $x}) RETURN n.name AS name"
ID_LIST = "MATCH (n:Person) WHERE n._id IN $xs RETURN n.name AS name"
MERGE = "UNWIND $rows AS r MERGE (p:Person {uid: r.uid}) SET p.age = r.age, p.name = r.name"


def write_files(root, n, e):
    rng = np.random.default_rng(11)
    raw = rng.integers(0, 256, size=(n, 16), dtype=np.uint8)
    ids = ids_array(raw)
    uid = np.arange(n, dtype=np.int64)
    age = rng.integers(0, 100, n, dtype=np.int64)
    names = np.char.add("user-", uid.astype("U10"))
    bucket = rng.integers(0, 100_000, n, dtype=np.int64)
    # Out-degree by a Pareto law over a random order of the persons.
    order = rng.permutation(n)
    src = order[np.minimum((rng.pareto(1.1, e) * n / 50).astype(np.int64), n - 1)]
    dst = rng.integers(0, n, e)
    w = rng.random(e)
    files = {k: os.path.join(root, k + ".parquet") for k in ["tn", "te", "kn", "ke"]}
    pq.write_table(pa.table({"node_id": ids, "uid": uid, "age": age, "name": names,
                             "bucket": bucket}), files["tn"])
    pq.write_table(pa.table({"src": ids.take(pa.array(src)), "dst": ids.take(pa.array(dst)),
                             "w": w}), files["te"])
    pq.write_table(pa.table({"uid": uid, "age": age, "name": names, "bucket": bucket}),
                   files["kn"])
    pq.write_table(pa.table({"from": uid[src], "to": uid[dst], "w": w}), files["ke"])
    return files


class Tavrin:
    def __init__(self, root, files):
        import tavrin

        self.c = tavrin.Client(f"file://{root}/tavrin?ns=bench")
        self.c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.uid IS UNIQUE")
        self.c.load_parquet_nodes("Person", files["tn"], 0)
        self.c.commit()
        self.c.load_parquet_edges("KNOWS", files["te"], 0)
        self.c.commit()
        self.c.flush()

    def run(self, q, params=None):
        return self.c.cypher(q, params).rows()


class Kuzu:
    def __init__(self, root, files):
        import kuzu

        self.db = kuzu.Database(os.path.join(root, "kuzu"))
        self.conn = kuzu.Connection(self.db)
        self.conn.execute("CREATE NODE TABLE Person(uid INT64, age INT64, name STRING, "
                          "bucket INT64, PRIMARY KEY(uid))")
        self.conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w DOUBLE)")
        self.conn.execute(f"COPY Person FROM '{files['kn']}'")
        self.conn.execute(f"COPY KNOWS FROM '{files['ke']}'")

    def run(self, q, params=None):
        r = self.conn.execute(q, params or {})
        return r.get_all()


def measure(system, root, files, n, skip_triangles, only_triangles=False):
    load0 = time.perf_counter()
    db = Tavrin(root, files) if system == "tavrin" else Kuzu(root, files)
    out = {"load_s": time.perf_counter() - load0}
    if only_triangles:
        return {"triangles_s": min(seconds_each(lambda i: db.run(TRIANGLES), 1))}
    rng = np.random.default_rng(5)
    uids = [int(u) for u in rng.integers(0, n, 400)]
    db.run(LOOKUP, {"u": uids[0]})  # warm
    out["lookup_us"] = statistics.median(
        seconds_each(lambda i: db.run(LOOKUP, {"u": uids[i]}), 400)) * 1e6
    for name, q, reps in (("one_hop", ONE_HOP, 200), ("two_hop", TWO_HOP, 50)):
        total = sum(seconds_each(lambda i: db.run(q, {"u": uids[i]}), reps))
        out[name + "_qps"] = reps / total
    if not skip_triangles:
        out["triangles_s"] = min(seconds_each(lambda i: db.run(TRIANGLES), 1))
    out["top_ms"] = statistics.median(seconds_each(lambda i: db.run(TOP), 5)) * 1e3
    out["degree_s"] = min(seconds_each(lambda i: db.run(DEGREE), 2))
    out["hop_count_s"] = min(seconds_each(lambda i: db.run(HOP_COUNT), 2))
    out["sub_triangles_s"] = min(seconds_each(lambda i: db.run(SUB_TRIANGLES), 1))
    out["followers_ms"] = statistics.median(seconds_each(lambda i: db.run(FOLLOWERS), 3)) * 1e3
    rows = [{"uid": n + i, "age": i % 100, "name": f"new-{i}"} for i in range(10_000)]
    t = seconds_each(lambda i: db.run(MERGE, {"rows": rows[i * 2000:(i + 1) * 2000]}), 5)
    out["merge_rows_per_s"] = len(rows) / sum(t)
    if system == "tavrin":
        small = "EXPLAIN MATCH (p:Person {uid: $u})-[:KNOWS]->(f) RETURN f.name"
        db.run(small, {"u": 1})
        out["plan_us"] = statistics.median(
            seconds_each(lambda i: db.run(small, {"u": i}), 500)) * 1e6
        ids = pq.read_table(files["tn"], columns=["node_id"]).column(0).to_pylist()
        xs = [str(uuid.UUID(bytes=ids[u])) for u in uids[:200]]
        for key, q in (("id_filter_us", ID_FILTER), ("id_pattern_us", ID_PATTERN)):
            db.run(q, {"x": xs[0]})
            out[key] = statistics.median(
                seconds_each(lambda i: db.run(q, {"x": xs[i]}), 200)) * 1e6
        lists = [xs[i:i + 100] for i in range(0, 200, 20)]
        db.run(ID_LIST, {"xs": lists[0]})
        out["id_list_us"] = statistics.median(
            seconds_each(lambda i: db.run(ID_LIST, {"xs": lists[i]}), len(lists))) * 1e6
    return out


def child(system, root, files, n, skip_triangles, only_triangles=False):
    args = [sys.executable, __file__, "--child", system, "--root", root, "--files",
            json.dumps(files), "--nodes", str(n)] + (["--skip-triangles"] if skip_triangles else [])
    env = dict(os.environ)
    if only_triangles:
        args.append("--only-triangles")
        env.update(TAVRIN_WCOJ="1", TAVRIN_FACTORIZE="1")
    return json_child(args, f"{system} run", env)


FIGURES = [
    ("load_s", "load (s)", False),
    ("lookup_us", "point lookup median (us)", False),
    ("one_hop_qps", "1-hop aggregate (queries/s)", True),
    ("two_hop_qps", "2-hop aggregate (queries/s)", True),
    ("triangles_s", "triangle count (s)", False),
    ("top_ms", "ORDER BY ... LIMIT 10 (ms)", False),
    ("merge_rows_per_s", "UNWIND ... MERGE (rows/s)", True),
    ("degree_s", "top-10 out-degree, whole graph (s)", False),
    ("hop_count_s", "count(*) of the whole single hop (s)", False),
    ("sub_triangles_s", "triangles in a tenth of the buckets, default plan (s)", False),
    ("followers_ms", "OPTIONAL MATCH followers of 1,000 persons (ms)", False),
    ("plan_us", "parse + plan, small query (us)", False),
    ("id_filter_us", "lookup by id as WHERE n._id = $x, median (us)", False),
    ("id_pattern_us", "lookup by id as {_id: $x}, median (us)", False),
    ("id_list_us", "100 ids as WHERE n._id IN $xs, median (us)", False),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=int(os.environ.get("TAVRIN_BENCH_NODES", 1_000_000)))
    p.add_argument("--edges", type=int, default=None)
    p.add_argument("--dir", default=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    p.add_argument("--skip-kuzu", action="store_true")
    p.add_argument("--skip-triangles", action="store_true")
    p.add_argument("--default-plan", action="store_true")
    p.add_argument("--only-triangles", action="store_true")
    p.add_argument("--child")
    p.add_argument("--root")
    p.add_argument("--files")
    a = p.parse_args()
    if a.child:
        print(json.dumps(measure(a.child, a.root, json.loads(a.files), a.nodes, a.skip_triangles,
                                 a.only_triangles)))
        return
    n = a.nodes
    e = a.edges if a.edges is not None else 10 * n
    root = tempfile.mkdtemp(prefix="tavrin-cypher-", dir=a.dir)
    try:
        files = write_files(root, n, e)
        print(f"graph: {n:,} persons, {e:,} KNOWS edges (power-law out-degree)")
        own_child = not a.skip_triangles and not a.default_plan
        ours = child("tavrin", root, files, n, a.skip_triangles or own_child)
        if own_child:
            # A second load, into a namespace of its own.
            os.makedirs(os.path.join(root, "join"), exist_ok=True)
            ours.update(child("tavrin", os.path.join(root, "join"), files, n, False, True))
        theirs = None if a.skip_kuzu else child("kuzu", root, files, n, a.skip_triangles)
        for key, label, higher_better in FIGURES:
            if key not in ours:
                continue
            line = f"  {label}: tavrin {ours[key]:.1f}"
            if theirs and key in theirs:
                ratio = ours[key] / theirs[key] if theirs[key] else float("inf")
                line += (f", kuzu {theirs[key]:.1f}, tavrin/kuzu {ratio:.2f}x "
                         f"({'higher' if higher_better else 'lower'} is better)")
            print(line)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
