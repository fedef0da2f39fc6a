"""Whole-label queries read the writes in memory alike however often they
run over one memtable: each query twice (the second finds the memtable's
records decoded by the first) after memtable overwrites, relabels and
tombstones, after a commit of a few nodes, with staged writes and after a
flush, the batch path's answers equal to the row path's (TAVRIN_BATCH_PATH=0)
and scan_label_arrow's table the same on every read."""
import json
import os

from conftest import last_json, run_child

QUERIES = [
    "MATCH (n:P) RETURN count(*) AS c, avg(n.age) AS a",
    "MATCH (n:P) WHERE n.age >= $lo AND n.age <= $hi AND n.active = true RETURN count(*) AS c",
    "MATCH (n:P) RETURN n.bucket AS bucket, count(*) AS c ORDER BY bucket",
    "MATCH (n:P) RETURN n.name AS name, n.score AS score ORDER BY n.score DESC, name LIMIT 10",
    "MATCH (n:P) RETURN n.uid AS uid, n.name AS name, n.age AS age ORDER BY uid",
]

STEPS = """
import json, sys
from tavrin import Client

c = Client(sys.argv[1])
queries = json.loads(sys.argv[2])
ids = ["00000000-0000-4000-8000-%012d" % i for i in range(700)]

def node(i, bump=0):
    return {"uid": i, "age": (i * 7 + bump) % 90, "name": "p%d" % i, "active": i % 3 != 0,
            "score": ((i * 37 + bump) % 1000) / 8.0, "bucket": i % 13}

def reads():
    out = []
    for q in queries:
        first = c.cypher(q, {"lo": 20, "hi": 40}).rows()
        second = c.cypher(q, {"lo": 20, "hi": 40}).rows()
        assert first == second, q
        out.append(first)
    first = c.scan_label_arrow("P").to_pylist()
    assert c.scan_label_arrow("P").to_pylist() == first
    out.append([{k: str(v) for k, v in r.items()} for r in first])
    return out

steps = {}
for i in range(500):
    c.upsert_node("P", ids[i], node(i))
c.commit()
c.flush()
for i in range(250, 650):
    c.upsert_node("P" if i % 6 else "Q", ids[i], node(i, 1))
for i in range(0, 500, 23):
    c.tombstone_node("P", ids[i])
c.commit()
steps["memtable"] = reads()
for i in (3, 260, 640, 660):
    c.upsert_node("P", ids[i], node(i, 5))
c.tombstone_node("P", ids[301])
c.commit()
steps["a few committed"] = reads()
for i in range(100, 130):
    c.upsert_node("P", ids[i], node(i, 9))
steps["staged"] = reads()
c.commit()
c.flush()
steps["flushed"] = reads()
print(json.dumps(steps))
"""


def test_repeated_whole_label_reads_answer_alike_in_every_state(tmp_path):
    runs = {}
    for batch in ("1", "0"):
        env = dict(os.environ, TAVRIN_BATCH_PATH=batch)
        runs[batch] = last_json(run_child(STEPS, f"file://{tmp_path}/b{batch}?ns=m",
                                          json.dumps(QUERIES), env=env))
    assert list(runs["1"]) == ["memtable", "a few committed", "staged", "flushed"]
    for step, got in runs["1"].items():
        want = runs["0"][step]
        for q, g, w in zip(QUERIES + ["scan_label_arrow"], got, want):
            assert g == w, (step, q)
    # The steps change what the queries see.
    counts = [runs["1"][s][0][0]["c"] for s in runs["1"]]
    assert len(set(counts)) > 1
    assert runs["1"]["memtable"][-1] != runs["1"]["a few committed"][-1]
