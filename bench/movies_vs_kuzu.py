"""A movie graph from Python, Tavrin beside Kuzu (PyPI `kuzu`, installed by
`make bench` only, never a runtime dependency): the whole-graph counts, a
3-hop recommendation and a shortest path.

Generates, deterministically, about 50K nodes: `:Person` actors and
directors (`pid`, `name`), `:Movie` (`mid`, `title`, `year`) and `:Genre`
(`gid`, `name`); ACTED_IN from each movie's cast, whose size follows a
power law, the actors drawn by a power law of popularity (a few busy actors
play in hundreds of movies); one DIRECTED per movie and one to three
IN_GENRE. Writes it as Parquet, loads the same rows into both systems
(Tavrin: load_parquet_*, commit, a unique constraint on `pid`, flush; Kuzu:
COPY FROM, `pid` its primary key) and times each query's median over --reps
runs, each system in a child process of its own:
  - top-10 actors by movie count;
  - the count of movies by decade;
  - a 3-hop recommendation: the movies of the co-actors of a given actor
    that the actor has not acted in, ranked by count, LIMIT 10, for a
    typical actor (the median movie count) and for the busiest actor;
  - the length of a shortest path between two actors (<= 6 hops over
    ACTED_IN in both directions).
Each query's peak resident size of its child process is measured too (the
peak since the query started, so it includes what the process held before).
Tavrin's child runs under a query memory budget (--budget, bytes); a query
that exceeds it prints its error in place of a time. The intermediate rows
of the busy actor's recommendation (co-actor movie pairs before the
anti-join) are counted from the generated data and printed. Every answer of
Kuzu is compared with Tavrin's. Judges nothing.

  python bench/movies_vs_kuzu.py                      # ~50K nodes
  python bench/movies_vs_kuzu.py --actors 10000 --movies 6000   # quick
Options: --dir (default TAVRIN_BENCH_DIR or /var/tmp), --reps, --skip-kuzu,
--only (comma-separated query names), --budget.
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

from bench_support import ids_array, json_child, peak_rss_mib, reset_peak_rss, same_answer

TOP_ACTORS = ("MATCH (p:Person)-[:ACTED_IN]->(m:Movie) RETURN p.name AS name, count(*) AS n "
              "ORDER BY n DESC, name LIMIT 10")
DECADES = ("MATCH (m:Movie) RETURN m.year / 10 * 10 AS decade, count(*) AS n "
           "ORDER BY decade")
RECOMMEND = ("MATCH (a:Person {pid: $pid})-[:ACTED_IN]->(m:Movie)<-[:ACTED_IN]-(c:Person)"
             "-[:ACTED_IN]->(m2:Movie) WHERE c.pid <> a.pid AND {anti} "
             "RETURN m2.title AS title, count(*) AS n ORDER BY n DESC, title LIMIT 10")
ANTI = {"tavrin": "NOT (a)-[:ACTED_IN]->(m2)",
        "kuzu": "NOT EXISTS { MATCH (a)-[:ACTED_IN]->(m2) }"}
SHORTEST = {
    "tavrin": ("MATCH (a:Person {pid: $x}), (b:Person {pid: $y}) "
               "MATCH p = shortestPath((a)-[:ACTED_IN*..6]-(b)) RETURN length(p) AS len"),
    "kuzu": ("MATCH p = (a:Person)-[:ACTED_IN* SHORTEST 1..6]-(b:Person) "
             "WHERE a.pid = $x AND b.pid = $y RETURN length(p) AS len"),
}
NAMES = ["top_actors", "decades", "recommend_typical", "recommend_busy", "shortest_path"]


def generate(actors, directors, movies, genres, seed=23):
    """The graph's columns (numpy arrays) and the chosen anchors."""
    rng = np.random.default_rng(seed)
    persons = actors + directors
    # Popularity 1/rank^0.6 over a random order of the actors.
    weight = np.empty(actors)
    weight[rng.permutation(actors)] = 1.0 / np.arange(1, actors + 1) ** 0.6
    weight /= weight.sum()
    cast = np.minimum(2 + (rng.pareto(1.3, movies) * 6).astype(np.int64), 300)
    slot_movie = np.repeat(np.arange(movies), cast)
    slot_actor = rng.choice(actors, size=len(slot_movie), p=weight)
    # One role per actor and movie.
    pair = np.unique(slot_movie * actors + slot_actor)
    acted_src, acted_dst = pair % actors, pair // actors
    directed_src = actors + rng.integers(0, directors, movies)
    genre_count = rng.integers(1, 4, movies)
    genre_movie = np.repeat(np.arange(movies), genre_count)
    genre_gid = (rng.integers(0, genres, len(genre_movie)) + np.arange(len(genre_movie))) % genres
    genre_pair = np.unique(genre_movie * genres + genre_gid)
    deg = np.bincount(acted_src, minlength=actors)
    order = np.argsort(-deg, kind="stable")
    busy = int(order[0])
    playing = np.flatnonzero(deg > 0)
    by_deg = playing[np.argsort(deg[playing], kind="stable")]
    typical = int(by_deg[len(by_deg) // 2])
    # The rows the recommendation walks before its anti-join, for the busy actor.
    movie_sum = np.bincount(acted_dst, weights=deg[acted_src], minlength=movies)
    busy_rows = int(movie_sum[acted_dst[acted_src == busy]].sum())
    far = int(by_deg[len(by_deg) // 3])
    return {
        "persons": persons, "movies": movies, "genres": genres,
        "year": rng.integers(1920, 2025, movies),
        "acted": (acted_src, acted_dst), "directed": (directed_src, np.arange(movies)),
        "in_genre": (genre_pair // genres, genre_pair % genres),
        "anchors": {"busy": busy, "typical": typical, "far": far,
                    "busy_movies": int(deg[busy]), "typical_movies": int(deg[typical]),
                    "busy_rows": busy_rows},
    }


def write_files(root, g):
    rng = np.random.default_rng(29)
    ids = {k: ids_array(rng.integers(0, 256, size=(g[n], 16), dtype=np.uint8))
           for k, n in (("p", "persons"), ("m", "movies"), ("g", "genres"))}
    pid = np.arange(g["persons"], dtype=np.int64)
    mid = np.arange(g["movies"], dtype=np.int64)
    gid = np.arange(g["genres"], dtype=np.int64)
    cols = {
        "Person": {"pid": pid, "name": np.char.add("person-", pid.astype("U8"))},
        "Movie": {"mid": mid, "title": np.char.add("movie-", mid.astype("U8")),
                  "year": g["year"].astype(np.int64)},
        "Genre": {"gid": gid, "name": np.char.add("genre-", gid.astype("U4"))},
    }
    key = {"Person": "p", "Movie": "m", "Genre": "g"}
    rels = {"ACTED_IN": ("p", "m", g["acted"]), "DIRECTED": ("p", "m", g["directed"]),
            "IN_GENRE": ("m", "g", g["in_genre"])}
    files = {}
    for label, c in cols.items():
        files["t_" + label] = os.path.join(root, f"t_{label}.parquet")
        files["k_" + label] = os.path.join(root, f"k_{label}.parquet")
        pq.write_table(pa.table({"node_id": ids[key[label]], **c}), files["t_" + label])
        pq.write_table(pa.table(c), files["k_" + label])
    for rel, (s, d, (src, dst)) in rels.items():
        files["t_" + rel] = os.path.join(root, f"t_{rel}.parquet")
        files["k_" + rel] = os.path.join(root, f"k_{rel}.parquet")
        pq.write_table(pa.table({"src": ids[s].take(pa.array(src)),
                                 "dst": ids[d].take(pa.array(dst))}), files["t_" + rel])
        pq.write_table(pa.table({"from": src.astype(np.int64), "to": dst.astype(np.int64)}),
                       files["k_" + rel])
    return files


class Tavrin:
    def __init__(self, root, files):
        import tavrin

        self.c = tavrin.Client(f"file://{root}/tavrin?ns=bench")
        for label in ("Person", "Movie", "Genre"):
            self.c.load_parquet_nodes(label, files["t_" + label], 0)
        self.c.commit()
        for rel in ("ACTED_IN", "DIRECTED", "IN_GENRE"):
            self.c.load_parquet_edges(rel, files["t_" + rel], 0)
        self.c.commit()
        self.c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE")
        self.c.flush()

    def run(self, q, params):
        return [list(r.values()) for r in self.c.cypher(q, params).rows()]


class Kuzu:
    def __init__(self, root, files):
        import kuzu

        self.db = kuzu.Database(os.path.join(root, "kuzu"))
        self.conn = kuzu.Connection(self.db)
        for ddl in ("CREATE NODE TABLE Person(pid INT64, name STRING, PRIMARY KEY(pid))",
                    "CREATE NODE TABLE Movie(mid INT64, title STRING, year INT64, "
                    "PRIMARY KEY(mid))",
                    "CREATE NODE TABLE Genre(gid INT64, name STRING, PRIMARY KEY(gid))",
                    "CREATE REL TABLE ACTED_IN(FROM Person TO Movie)",
                    "CREATE REL TABLE DIRECTED(FROM Person TO Movie)",
                    "CREATE REL TABLE IN_GENRE(FROM Movie TO Genre)"):
            self.conn.execute(ddl)
        for t in ("Person", "Movie", "Genre", "ACTED_IN", "DIRECTED", "IN_GENRE"):
            self.conn.execute(f"COPY {t} FROM '{files['k_' + t]}'")

    def run(self, q, params):
        r = self.conn.execute(q, params)
        return [list(x) for x in r.get_all()]


def queries(system, anchors):
    rec = RECOMMEND.replace("{anti}", ANTI[system])
    return {
        "top_actors": (TOP_ACTORS, {}),
        "decades": (DECADES, {}),
        "recommend_typical": (rec, {"pid": anchors["typical"]}),
        "recommend_busy": (rec, {"pid": anchors["busy"]}),
        "shortest_path": (SHORTEST[system], {"x": anchors["typical"], "y": anchors["far"]}),
    }


def measure(system, root, files, anchors, reps, only):
    load0 = time.perf_counter()
    db = Tavrin(root, files) if system == "tavrin" else Kuzu(root, files)
    out = {"load_s": time.perf_counter() - load0, "ms": {}, "rss": {}, "answers": {},
           "errors": {}}
    for name, (q, params) in queries(system, anchors).items():
        if only and name not in only:
            continue
        reset_peak_rss()
        try:
            start = time.perf_counter()
            first = db.run(q, params)  # the first run: includes what a first query builds
            first_ms = (time.perf_counter() - start) * 1e3
            times = [first_ms]
            for _ in range(reps - 1):
                start = time.perf_counter()
                db.run(q, params)
                times.append((time.perf_counter() - start) * 1e3)
        except Exception as e:  # noqa: BLE001 - a budget stop is a figure here
            out["errors"][name] = str(e).splitlines()[0][:160]
            out["rss"][name] = peak_rss_mib()
            continue
        out["rss"][name] = peak_rss_mib()
        out["answers"][name] = [[round(v, 9) if isinstance(v, float) else v for v in r]
                                for r in first]
        out["ms"][name] = statistics.median(times)
        out["ms"][name + "_first"] = first_ms
    return out


def child(system, root, files, anchors, reps, only, budget):
    args = [sys.executable, __file__, "--child", system, "--root", root, "--files",
            json.dumps(files), "--anchors", json.dumps(anchors), "--reps", str(reps),
            "--only", ",".join(only)]
    env = dict(os.environ)
    if system == "tavrin" and budget:
        env["TAVRIN_QUERY_MEMORY_BUDGET"] = str(budget)
    return json_child(args, f"{system} run", env)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--actors", type=int, default=28_000)
    p.add_argument("--directors", type=int, default=2_000)
    p.add_argument("--movies", type=int, default=19_980)
    p.add_argument("--genres", type=int, default=20)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--budget", type=int, default=2 << 30)
    p.add_argument("--dir", default=os.environ.get("TAVRIN_BENCH_DIR", "/var/tmp"))
    p.add_argument("--skip-kuzu", action="store_true")
    p.add_argument("--only", default="")
    p.add_argument("--child")
    p.add_argument("--root")
    p.add_argument("--files")
    p.add_argument("--anchors")
    a = p.parse_args()
    only = [x for x in a.only.split(",") if x]
    if a.child:
        print(json.dumps(measure(a.child, a.root, json.loads(a.files), json.loads(a.anchors),
                                 a.reps, only)))
        return
    g = generate(a.actors, a.directors, a.movies, a.genres)
    anchors = g["anchors"]
    root = tempfile.mkdtemp(prefix="tavrin-movies-", dir=a.dir)
    try:
        files = write_files(root, g)
        print(f"graph: {g['persons']:,} persons, {g['movies']:,} movies, {g['genres']} genres; "
              f"{len(g['acted'][0]):,} ACTED_IN, {g['movies']:,} DIRECTED, "
              f"{len(g['in_genre'][0]):,} IN_GENRE; flushed")
        print(f"recommendation anchors: typical actor in {anchors['typical_movies']} movies, "
              f"busy actor in {anchors['busy_movies']} movies "
              f"({anchors['busy_rows']:,} co-actor movie rows before the anti-join); "
              f"Tavrin's query memory budget {a.budget:,} bytes")
        runs = {"tavrin": child("tavrin", os.path.join(root, "t"), files, anchors, a.reps,
                                only, a.budget)}
        if not a.skip_kuzu:
            runs["kuzu"] = child("kuzu", root, files, anchors, a.reps, only, 0)
        base = runs["tavrin"]["answers"]
        for who, r in runs.items():
            for name, ans in r["answers"].items():
                if name in base and not same_answer(ans, base[name]):
                    print(f"  ANSWERS DIFFER: {who} {name}: {str(ans)[:200]} "
                          f"vs {str(base[name])[:200]}")
        print("  load (s): " + ", ".join(f"{w} {r['load_s']:.1f}" for w, r in runs.items()))
        print(f"  {'query':<18}" + "".join(f"{w + ' ms':>13}{w[:5] + ' 1st':>11}"
                                           f"{w[:5] + ' MiB':>11}" for w in runs)
              + ("  tavrin/kuzu" if "kuzu" in runs else ""))
        for name in NAMES:
            if only and name not in only:
                continue
            line = f"  {name:<18}"
            for r in runs.values():
                if name in r["errors"]:
                    line += f"{'stopped':>13}{'':>11}{r['rss'][name] or 0:>11.0f}"
                else:
                    line += (f"{r['ms'][name]:>13.1f}{r['ms'][name + '_first']:>11.1f}"
                             f"{r['rss'][name] or 0:>11.0f}")
            if "kuzu" in runs and name in runs["kuzu"]["ms"] and name in runs["tavrin"]["ms"]:
                line += f"  {runs['tavrin']['ms'][name] / runs['kuzu']['ms'][name]:>10.2f}x"
            print(line)
        for who, r in runs.items():
            for name, err in r["errors"].items():
                print(f"  {who} {name}: {err}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
