"""What stops a query: the memory budget (TAVRIN_QUERY_MEMORY_BUDGET) and
Ctrl-C during a synchronous cypher call. Each case runs in a child process,
so that its memory peak is its own and a real SIGINT reaches it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import last_json, run_child

MB = 1 << 20
# What the process may grow past the budget: the budget counts estimates of
# what the query holds, not the allocator's own overhead or the result's
# Python objects.
SLACK = 32 * MB

PRELUDE = """
import json, os, sys, time, tavrin
import signal
# A launcher may leave SIGINT ignored (a background job of a shell without
# job control), which the child would inherit; a user's Ctrl-C finds the
# interpreter's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)

def reset_peak():
    # Linux: writing 5 resets the peak resident size to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

c = tavrin.Client("memory://limits")
"""

GRAPH = """
c.cypher("UNWIND range(0, {y} - 1) AS i CREATE (:Y {{n: i}})")
c.cypher("UNWIND range(0, 149) AS i CREATE (:D {{k: i}})")
c.cypher("MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:E]->(b)")
"""


def run_limited(code, budget=None, extra_env=None):
    """Runs `code` after PRELUDE in a child under `budget` (none by default),
    the executor's default settings and `extra_env`; returns its last JSON
    line."""
    env = dict(os.environ)
    for name in ("TAVRIN_QUERY_MEMORY_BUDGET", "TAVRIN_FACTORIZE", "TAVRIN_WCOJ"):
        env.pop(name, None)
    if budget is not None:
        env["TAVRIN_QUERY_MEMORY_BUDGET"] = str(budget)
    env.update(extra_env or {})
    return last_json(run_child(PRELUDE + textwrap.dedent(code), env=env, timeout=120))


MEASURED = GRAPH + """
{setup}
reset_peak()
base = status("VmRSS")
start = time.monotonic()
try:
    out = {{"rows": c.cypher({query!r}).rows()}}
except Exception as e:
    out = {{"error": type(e).__name__ + ": " + str(e)}}
out["seconds"] = time.monotonic() - start
out["growth"] = status("VmHWM") - base
print(json.dumps(out))
"""

# Many nodes staged without a query: an algorithm's projection of them
# outgrows the small budget.
MANY_NODES = """
import uuid
for i in range(120000):
    c.upsert_node("P", str(uuid.UUID(int=i + 1)), {})
c.commit()
"""
FACTORIZE = {"TAVRIN_FACTORIZE": "1"}
WCOJ = {"TAVRIN_FACTORIZE": "1", "TAVRIN_WCOJ": "1"}
TRIANGLES = "MATCH (a:D)-[:E]->(b:D)-[:E]->(c:D)-[:E]->(a) "
# Rows that fit the budget as the query holds them but not as Python dicts.
PY_ROWS = 110000

# (name, query under the small budget, the same shape where it fits, its
# answer[, environment, setup])
RUNAWAY = [
    ("variable-length expansion", "MATCH p = (a:D {k: 0})-[:E*1..1000]->(b) RETURN count(p) AS c",
     "MATCH p = (a:D {k: 0})-[:E*1..2]->(b) RETURN count(p) AS c", [{"c": 149 + 149 * 149}]),
    ("cartesian product", "MATCH (a:Y), (b:Y) RETURN a.n AS x, b.n AS y",
     "MATCH (a:Y), (b:Y) WHERE a.n < 2 AND b.n < 2 RETURN a.n AS x, b.n AS y ORDER BY x, y",
     [{"x": 0, "y": 0}, {"x": 0, "y": 1}, {"x": 1, "y": 0}, {"x": 1, "y": 1}]),
    ("sorted cartesian product", "MATCH (a:Y), (b:Y) RETURN a.n AS x, b.n AS y ORDER BY y, x",
     "MATCH (a:Y), (b:Y) WHERE a.n < 300 AND b.n < 300 WITH a.n AS x, b.n AS y ORDER BY y, x "
     "RETURN count(*) AS c", [{"c": 90000}]),
    ("UNWIND of a large range", "MATCH (a:Y) UNWIND range(1, 5000) AS x RETURN a.n AS n, x",
     "MATCH (a:Y) UNWIND range(1, 20) AS x WITH a.n AS n, x RETURN count(*) AS c",
     [{"c": 60000}]),
    ("collect", "MATCH (a:Y) UNWIND range(1, 2000) AS x RETURN collect(x) AS c",
     "MATCH (a:Y) UNWIND range(1, 20) AS x WITH collect(x) AS c RETURN size(c) AS s",
     [{"s": 60000}]),
    ("string building in reduce", "RETURN size(reduce(s = 'a', x IN range(1, 40) | s + s)) AS n",
     "RETURN size(reduce(s = 'a', x IN range(1, 20) | s + s)) AS n", [{"n": 1 << 20}]),
    ("grouping with many keys", "MATCH (a:Y), (b:Y) RETURN a.n * 10000 + b.n AS k, count(*) AS c",
     "MATCH (a:Y), (b:Y) WHERE b.n < 50 WITH a.n * 10000 + b.n AS k, count(*) AS c "
     "RETURN count(k) AS g", [{"g": 150000}]),
    ("write statement", "UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b CREATE (:W {a: a})",
     "UNWIND range(1, 10) AS a UNWIND range(1, 10) AS b CREATE (:W {a: a}) RETURN count(*) AS c",
     [{"c": 100}]),
    ("factorized cartesian product", "MATCH (a:Y), (b:Y) RETURN a.n AS x, b.n AS y",
     "MATCH (a:Y), (b:Y) WHERE a.n < 300 AND b.n < 300 RETURN count(*) AS c", [{"c": 90000}],
     FACTORIZE),
    ("multiway join", TRIANGLES + "RETURN a.k AS x, b.k AS y, c.k AS z",
     "MATCH (a:D {k: 0})-[:E]->(b:D)-[:E]->(c:D)-[:E]->(a) RETURN count(*) AS c",
     [{"c": 149 * 148}], WCOJ),
    ("algorithm projection", "CALL algo.degree() YIELD node_id, degree RETURN count(*) AS c",
     "CALL algo.degree({labels: ['D']}) YIELD node_id RETURN count(*) AS c", [{"c": 150}],
     None, MANY_NODES),
    ("large Python result", f"UNWIND range(1, {PY_ROWS}) AS x RETURN x",
     f"UNWIND range(1, {PY_ROWS}) AS x RETURN x", [{"x": x} for x in range(1, PY_ROWS + 1)]),
    ("variable-length expansion under a grouping",
     "MATCH (a:D {k: 0})-[:E*1..4]->(b) RETURN b.k AS k, count(*) AS c",
     "MATCH (a:D {k: 0})-[:E*1..2]->(b) WITH b.k AS k, count(*) AS c "
     "RETURN count(k) AS g, sum(c) AS s", [{"g": 150, "s": 149 + 149 * 149}]),
]
# Movies of the co-actors of one node that it did not play in, ranked: over
# the complete graph of D only the start itself is left, reached through
# 149 * 148 pairs, after 149 * 148 * 148 rows before the anti-join.
RECOMMEND = ("MATCH (a:D {k: 0})-[:E]->(m)<-[:E]-(c)-[:E]->(m2) "
             "WHERE c <> a AND NOT (a)-[:E]->(m2) "
             "RETURN m2.k AS k, count(*) AS n ORDER BY n DESC, k LIMIT 3")
RUNAWAY.append(("three-hop rows", "MATCH (a:D {k: 0})-[:E]->(m)<-[:E]-(c)-[:E]->(m2) "
                "WHERE c <> a RETURN m.k AS m, c.k AS c, m2.k AS k", RECOMMEND,
                [{"k": 0, "n": 149 * 148}]))
SMALL_BUDGET = 40 * MB
LARGE_BUDGET = 1024 * MB


@pytest.mark.parametrize("name, query, fitting, answer, env, setup",
                         [(r + (None, ""))[:6] for r in RUNAWAY], ids=[r[0] for r in RUNAWAY])
def test_runaway_query_stops_at_the_budget_and_fits_under_a_large_one(name, query, fitting,
                                                                        answer, env, setup):
    small = run_limited(MEASURED.format(y=3000, query=query, setup=setup), budget=SMALL_BUDGET,
                        extra_env=env)
    assert small.get("error", "").startswith("RuntimeError"), small
    assert f"query exceeded its memory budget of {SMALL_BUDGET} bytes" in small["error"]
    assert small["growth"] < SMALL_BUDGET + SLACK, small
    print(f"{name}: budget {SMALL_BUDGET} growth {small['growth']} stop {small['seconds']:.2f}s")
    large = run_limited(MEASURED.format(y=3000, query=fitting, setup=setup),
                        budget=LARGE_BUDGET, extra_env=env)
    assert large.get("rows") == answer, large


def test_count_over_sixteen_million_pairs_in_a_small_budget():
    out = run_limited(MEASURED.format(y=4000, query="MATCH (a:Y), (b:Y) RETURN count(*) AS c",
                                      setup=""),
                      budget=300_000_000)
    assert out.get("rows") == [{"c": 16_000_000}], out
    assert out["growth"] < 300_000_000, out


def test_three_hop_grouping_folds_its_rows_within_a_small_budget():
    out = run_limited(MEASURED.format(y=10, query=RECOMMEND, setup=""), budget=SMALL_BUDGET)
    assert out.get("rows") == [{"k": 0, "n": 149 * 148}], out
    assert out["growth"] < SMALL_BUDGET + SLACK, out


INTERRUPTED = """
c.cypher("UNWIND range(0, 399) AS i CREATE (:Y {n: i})")
c.cypher("CREATE (:Kept {n: 1})")
c.upsert_node("Staged", "5b0d6f0e-52a4-4d8e-9f0b-6f7f3c1d2e01", {})
print("go", flush=True)
try:
    c.cypher(QUERY)
    print(json.dumps({"finished": True}))
    sys.exit(0)
except KeyboardInterrupt:
    stopped = time.monotonic()
next_rows = c.cypher("RETURN 1 AS one").rows()
c.commit()
counts = {label: c.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"]
          for label in ("W", "Kept", "Staged")}
print(json.dumps({"stopped": stopped, "next": next_rows, "counts": counts}))
"""

# Each would run for tens of seconds.
LONG_LOOPS = [
    ("reduce", "RETURN size(reduce(s = '', x IN range(1, 150000) | s + 'aaaaaaaaaa')) AS n"),
    ("list comprehension",
     "UNWIND range(1, 4000) AS a RETURN sum(size([x IN range(1, 50000) | x + 1])) AS c"),
    ("quantifier",
     "UNWIND range(1, 4000) AS a RETURN count(all(x IN range(1, 50000) WHERE x > 0)) AS c"),
    ("cartesian product count", "MATCH (a:Y), (b:Y), (c:Y) RETURN count(*) AS c"),
    ("write statement", "UNWIND range(1, 40000) AS a CREATE (:W {a: a}) "
                        "WITH a WHERE size(range(1, 50000)) > 0 RETURN count(*) AS c"),
]


def interrupt_child(code):
    """Runs `code` in a child, sends it SIGINT half a second after it prints
    "go", and returns its last JSON line, which must say when it stopped:
    within a second of the signal."""
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "go"
        time.sleep(0.5)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0, err
    result = last_json(out)
    assert "stopped" in result, result
    # CLOCK_MONOTONIC is shared by the two processes.
    assert result["stopped"] - sent < 1.0, result
    return result


@pytest.mark.parametrize("name, query", LONG_LOOPS, ids=[r[0] for r in LONG_LOOPS])
def test_ctrl_c_stops_a_synchronous_query(name, query):
    result = interrupt_child(PRELUDE + f"QUERY = {query!r}\n" + INTERRUPTED)
    assert result["next"] == [{"one": 1}]
    assert result["counts"] == {"W": 0, "Kept": 1, "Staged": 1}


CONVERTED = GRAPH + """
# Loaded before the measurement: a library's import is no part of a conversion.
import pyarrow, pandas, polars
result = c.cypher({query!r})
reset_peak()
base = status("VmRSS")
try:
    made = getattr(result, {method!r})()
    out = {{"length": len(made)}}
except Exception as e:
    out = {{"error": type(e).__name__ + ": " + str(e)}}
out["growth"] = status("VmHWM") - base
print(json.dumps(out))
"""


@pytest.mark.parametrize("method", ["rows", "to_arrow", "to_pandas", "to_polars"])
def test_converting_a_result_stays_within_the_budget(method):
    # Maps: the query holds them once, each conversion again as Python
    # objects (a table's column goes through them too).
    query = f"UNWIND range(1, {PY_ROWS}) AS x RETURN x, {{v: x, w: toString(x)}} AS m"
    small = run_limited(CONVERTED.format(y=10, query=query, method=method), budget=SMALL_BUDGET)
    assert f"query exceeded its memory budget of {SMALL_BUDGET} bytes" in small.get("error", ""), \
        small
    assert small["error"].startswith("RuntimeError"), small
    assert small["growth"] < SMALL_BUDGET + SLACK, small
    large = run_limited(CONVERTED.format(y=10, query=query, method=method), budget=LARGE_BUDGET)
    assert large.get("length") == PY_ROWS, large


ON_A_WORKER = """
import concurrent.futures
c.cypher("UNWIND range(0, 399) AS i CREATE (:Y {n: i})")
pool = concurrent.futures.ThreadPoolExecutor(1)
pool.submit(int).result()  # the worker exists before the query holds the interpreter
print("go", flush=True)
try:
    future = pool.submit(c.cypher, QUERY)
    future.result()
    print(json.dumps({"finished": True}))
    sys.exit(0)
except KeyboardInterrupt:
    stopped = time.monotonic()
try:
    future.result()
    worker = "answered"
except Exception as e:
    worker = type(e).__name__ + ": " + str(e)
print(json.dumps({"stopped": stopped, "worker": worker,
                  "next": pool.submit(c.cypher, "RETURN 1 AS one").result().rows()}))
"""


def test_ctrl_c_stops_a_query_running_on_another_thread():
    # The main thread waits on the worker's query: Ctrl-C reaches it only
    # once the worker lets go of the interpreter, so the query must stop.
    query = "MATCH (a:Y), (b:Y), (c:Y) RETURN count(*) AS c"
    result = interrupt_child(PRELUDE + f"QUERY = {query!r}\n" + ON_A_WORKER)
    assert result["worker"].startswith("RuntimeError") and "cancelled" in result["worker"], result
    assert result["next"] == [{"one": 1}]


# A whole-label projection, whose result is kept as columns: `n` nodes of
# :Big with an integer and a string of about `width` bytes, staged without a
# query (so that no budget applies to making them).
BIG = """
import uuid
rows = [{{"id": str(uuid.UUID(int=i + 1)), "n": i, "s": "%0{width}d" % i}} for i in range({n})]
c.merge_nodes("Big", rows)
c.commit()
del rows
import pyarrow, pandas, polars
QUERY = "MATCH (b:Big) RETURN b.s AS s, b.n AS n"
"""

PROJECTED = BIG + """
c.cypher("MATCH (b:Big) WHERE b.n < 10 RETURN b.s AS s, b.n AS n").to_arrow()
reset_peak()
base = status("VmRSS")
result = c.cypher(QUERY)
queried = status("VmHWM")
reset_peak()
converted = status("VmRSS")
t = result.to_arrow()
out = {{"to_arrow": status("VmHWM") - converted,
        "with_query": max(queried, status("VmHWM")) - base, "bytes": t.nbytes, "rows": t.num_rows}}
print(json.dumps(out))
"""


def test_a_whole_label_projection_to_arrow_peaks_within_twice_its_table():
    # The columns the scan fills are the table's own buffers: to_arrow()
    # adds next to nothing, and the query with it holds the table and the
    # scan's batches in flight, not a row per result (which took 27 times
    # the table here).
    out = run_limited(PROJECTED.format(n=400000, width=12))
    assert out["rows"] == 400000
    assert out["to_arrow"] <= 2 * out["bytes"] + 8 * MB, out
    assert out["with_query"] <= 2 * out["bytes"] + 96 * MB, out


COLUMNS_CONVERTED = BIG + """
result = c.cypher(QUERY)
out = {{}}
for method in ("to_arrow", "to_pandas", "rows"):
    try:
        out[method] = len(getattr(result, method)())
    except Exception as e:
        out[method] = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def test_a_result_kept_as_columns_converts_within_the_budget():
    # About 21 MB of columns: to_arrow() hands them over as they are; a
    # frame's copy of them and the rows' dicts do not fit beside them.
    code = COLUMNS_CONVERTED.format(n=PY_ROWS, width=180)
    small = run_limited(code, budget=SMALL_BUDGET)
    assert small["to_arrow"] == PY_ROWS, small
    for method in ("to_pandas", "rows"):
        assert small[method].startswith("RuntimeError: Cypher execution error: "), small
        assert f"query exceeded its memory budget of {SMALL_BUDGET} bytes" in small[method], small
    large = run_limited(code, budget=LARGE_BUDGET)
    assert large == {"to_arrow": PY_ROWS, "to_pandas": PY_ROWS, "rows": PY_ROWS}, large
