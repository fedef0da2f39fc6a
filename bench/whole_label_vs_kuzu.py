"""Whole-label Cypher from Python, Tavrin beside Kuzu (PyPI `kuzu`, installed
by `make bench` only, never a runtime dependency): the queries that read
every node of a label.

Generates N `:Person` nodes with 8 columns (uid, age, name, active, score,
bucket, city, joined), writes them as Parquet, loads the same rows into both
systems (Tavrin: load_parquet_nodes, commit, flush; Kuzu: COPY FROM) and
times each query's median over --reps runs, each system in a child process
of its own. With --overwrite K, Tavrin's child then rewrites K nodes (the
same values) and leaves them in the memtable. Tavrin runs twice: with the
batch path (the default) and with it switched off (TAVRIN_BATCH_PATH=0), so
the table shows both figures and the ratios. Every child's answers are
compared with the first child's (floats to 1e-9 relative; Arrow answers by
their row count). Arrow answers are timed to the finished table. The last
row, label_arrow, is Tavrin's scan_label_arrow beside Kuzu's
`MATCH (n:Person) RETURN n.*` to Arrow; each child also prints its table's
size and the resident growth at the peak of its first such call. Judges
nothing.

  python bench/whole_label_vs_kuzu.py --nodes 200000          # quick
  python bench/whole_label_vs_kuzu.py --nodes 200000 --overwrite 20000
Options: --dir (default TAVRIN_BENCH_DIR or /var/tmp), --reps, --skip-kuzu,
--skip-row-path.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import (ids_array, json_child, peak_rss_mib, reset_peak_rss, rss_mib,
                           same_answer, seconds_each)

QUERIES = [
    ("count_avg", "MATCH (n:Person) RETURN count(*) AS c, avg(n.age) AS a", {}),
    ("filtered_count",
     "MATCH (n:Person) WHERE n.age >= $lo AND n.age <= $hi AND n.active = true "
     "RETURN count(*) AS c", {"lo": 20, "hi": 40}),
    ("group_count", "MATCH (n:Person) RETURN n.bucket AS bucket, count(*) AS c ORDER BY bucket", {}),
    ("top_k", "MATCH (n:Person) RETURN n.name AS name, n.score AS score "
              "ORDER BY n.score DESC LIMIT 10", {}),
    ("to_arrow", "MATCH (n:Person) RETURN n.name AS name, n.age AS age", {}),
]
# The whole label to Arrow: Tavrin's scan_label_arrow (identity columns and
# every property) beside Kuzu's `RETURN n.*` to Arrow.
LABEL_ARROW = "label_arrow"
# Queries answered as an Arrow table: timed to the table, not to Python values.
ARROW_ANSWERS = {"to_arrow", LABEL_ARROW}


def write_files(root, n):
    rng = np.random.default_rng(17)
    raw = rng.integers(0, 256, size=(n, 16), dtype=np.uint8)
    uid = np.arange(n, dtype=np.int64)
    cols = {
        "uid": uid,
        "age": rng.integers(0, 100, n, dtype=np.int64),
        "name": np.char.add("person-", uid.astype("U10")),
        "active": rng.random(n) < 0.5,
        "score": rng.random(n),
        "bucket": rng.integers(0, max(1, n // 10), n, dtype=np.int64),
        "city": np.char.add("city-", rng.integers(0, 500, n).astype("U4")),
        "joined": rng.integers(0, 20_000, n, dtype=np.int64),
    }
    files = {k: os.path.join(root, k + ".parquet") for k in ["t", "k"]}
    pq.write_table(pa.table({"node_id": ids_array(raw), **cols}), files["t"])
    pq.write_table(pa.table(cols), files["k"])
    return files


class Tavrin:
    def __init__(self, root, files, overwrite):
        import tavrin

        self.c = tavrin.Client(f"file://{root}/tavrin?ns=bench")
        self.c.load_parquet_nodes("Person", files["t"], 0)
        self.c.commit()
        self.c.flush()
        if overwrite:
            t = pq.read_table(files["t"]).slice(0, overwrite)
            rows = t.drop(["node_id"]).to_pylist()
            for i in range(0, len(rows), 5000):
                self.c.cypher("UNWIND $rows AS r MATCH (n:Person {uid: r.uid}) "
                              "SET n.age = r.age, n.score = r.score, n.bucket = r.bucket",
                              {"rows": rows[i:i + 5000]})
            self.c.commit()

    def run(self, q, params, arrow):
        r = self.c.cypher(q, params)
        return r.to_arrow() if arrow else r.rows()

    def label_arrow(self):
        return self.c.scan_label_arrow("Person")


class Kuzu:
    def __init__(self, root, files, overwrite):
        import kuzu

        self.db = kuzu.Database(os.path.join(root, "kuzu"))
        self.conn = kuzu.Connection(self.db)
        self.conn.execute("CREATE NODE TABLE Person(uid INT64, age INT64, name STRING, "
                          "active BOOLEAN, score DOUBLE, bucket INT64, city STRING, "
                          "joined INT64, PRIMARY KEY(uid))")
        self.conn.execute(f"COPY Person FROM '{files['k']}'")

    def run(self, q, params, arrow):
        r = self.conn.execute(q, params)
        if arrow:
            return r.get_as_arrow()
        return [list(x.values()) if isinstance(x, dict) else list(x) for x in r.get_all()]

    def label_arrow(self):
        return self.conn.execute("MATCH (n:Person) RETURN n.*").get_as_arrow()


def rows_of(answer):
    out = []
    for r in answer:
        vals = list(r.values()) if isinstance(r, dict) else list(r)
        out.append([round(v, 9) if isinstance(v, float) else v for v in vals])
    return out


def peak_growth_mib(fn):
    """The resident growth of one call at its peak (VmHWM reset before it)."""
    before = rss_mib()
    reset_peak_rss()
    fn()
    peak = peak_rss_mib()
    return None if peak is None else peak - before


def measure(system, root, files, reps, overwrite):
    db = Tavrin(root, files, overwrite) if system == "tavrin" else Kuzu(root, files, overwrite)
    out, answers = {}, {}
    for name, q, params in QUERIES:
        arrow = name in ARROW_ANSWERS
        first = db.run(q, params, arrow)  # warm
        # Row order is the system's own without ORDER BY: tables compare by size.
        answers[name] = first.num_rows if arrow else rows_of(first)
        del first
        out[name] = statistics.median(seconds_each(lambda i: db.run(q, params, arrow), reps)) * 1e3
    # The first call's peak is measured before any other call of its kind.
    peak = peak_growth_mib(db.label_arrow)
    table = db.label_arrow()
    answers[LABEL_ARROW] = table.num_rows
    table_mib = table.nbytes / 2**20
    del table
    out[LABEL_ARROW] = statistics.median(seconds_each(lambda i: db.label_arrow(), reps)) * 1e3
    return {"ms": out, "answers": answers, "label_arrow_peak_mib": peak,
            "label_arrow_table_mib": table_mib}


def child(system, root, files, reps, overwrite, env_extra=None):
    args = [sys.executable, __file__, "--child", system, "--root", root, "--files",
            json.dumps(files), "--reps", str(reps), "--overwrite", str(overwrite)]
    env = dict(os.environ)
    env.update(env_extra or {})
    return json_child(args, f"{system} run", env)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=int(os.environ.get("TAVRIN_BENCH_NODES", 200_000)))
    p.add_argument("--overwrite", type=int, default=0)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--dir", default=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    p.add_argument("--skip-kuzu", action="store_true")
    p.add_argument("--skip-row-path", action="store_true")
    p.add_argument("--child")
    p.add_argument("--root")
    p.add_argument("--files")
    a = p.parse_args()
    if a.child:
        print(json.dumps(measure(a.child, a.root, json.loads(a.files), a.reps, a.overwrite)))
        return
    root = tempfile.mkdtemp(prefix="tavrin-whole-label-", dir=a.dir)
    try:
        files = write_files(root, a.nodes)
        print(f"{a.nodes:,} :Person nodes x 8 columns, flushed"
              + (f", {a.overwrite:,} rewritten in the memtable" if a.overwrite else ""))
        runs = {"batch": child("tavrin", os.path.join(root, "a"), files, a.reps, a.overwrite)}
        if not a.skip_row_path:
            runs["row"] = child("tavrin", os.path.join(root, "b"), files, a.reps, a.overwrite,
                                {"TAVRIN_BATCH_PATH": "0"})
        if not a.skip_kuzu:
            runs["kuzu"] = child("kuzu", root, files, a.reps, a.overwrite)
        base = runs["batch"]["answers"]
        for who, r in runs.items():
            for name, ans in r["answers"].items():
                if not same_answer(ans, base[name]):
                    print(f"  ANSWERS DIFFER: {who} {name}: {str(ans)[:200]} vs {str(base[name])[:200]}")
        print(f"  {'query':<16}" + "".join(f"{w + ' ms':>12}" for w in runs)
              + ("  batch/row" if "row" in runs else "") + ("  kuzu/batch" if "kuzu" in runs else ""))
        for name in [q[0] for q in QUERIES] + [LABEL_ARROW]:
            line = f"  {name:<16}" + "".join(f"{r['ms'][name]:>12.1f}" for r in runs.values())
            if "row" in runs:
                line += f"  {runs['row']['ms'][name] / runs['batch']['ms'][name]:>8.1f}x"
            if "kuzu" in runs:
                line += f"  {runs['kuzu']['ms'][name] / runs['batch']['ms'][name]:>9.2f}x"
            print(line)
        for who, r in runs.items():
            peak = r["label_arrow_peak_mib"]
            print(f"  {LABEL_ARROW} {who}: table {r['label_arrow_table_mib']:.1f} MiB, first call's "
                  "peak growth " + ("n/a" if peak is None else f"{peak:.1f} MiB"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
