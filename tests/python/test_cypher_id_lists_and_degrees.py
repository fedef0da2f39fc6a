"""Seeks for `n._id IN $list` and counts grouped by one end of a hop, end to
end: the rows a filter over a scan and a row per match would give, as the
data moves from the memtable to SSTs, overwrites and a compaction."""
import random

import pytest

from conftest import new_id

ID_LIST = "MATCH (n:Person) WHERE n._id IN $xs RETURN n.name AS name ORDER BY name"
DEGREE = ("MATCH (n:Person)-[:KNOWS]->(:Person) RETURN n.name AS name, count(*) AS d "
          "ORDER BY d DESC, name LIMIT 10")


class Model:
    def __init__(self):
        self.label = {}  # id -> label
        self.name = {}
        self.edges = set()

    def persons(self):
        return {i for i, label in self.label.items() if label == "Person"}

    def degrees(self):
        persons = self.persons()
        d = {}
        for s, t in self.edges:
            if s in persons and t in persons:
                d[s] = d.get(s, 0) + 1
        ranked = sorted(((-n, self.name[s]) for s, n in d.items()))[:10]
        return [{"name": name, "d": -n} for n, name in ranked]


@pytest.fixture
def world(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    m = Model()
    rng = random.Random(4)
    ids = [new_id() for _ in range(40)]
    for k, i in enumerate(ids):
        label = "Person" if k % 4 else "Other"
        c.upsert_node(label, i, {"name": f"p{k:02d}"})
        m.label[i], m.name[i] = label, f"p{k:02d}"
    for _ in range(160):
        s, t = rng.choice(ids), rng.choice(ids)
        c.upsert_edge("KNOWS", s, t, {})
        m.edges.add((s, t))
    return c, m, ids


def id_lists(ids):
    a, b = ids[1], ids[2]
    return [
        [a, b, a, None, 7, "zz", a.upper(), a.replace("-", ""), "{" + b + "}",
         "urn:uuid:" + b, new_id()],
        [ids[0], ids[3]],  # a node of another label beside a person
        [],
        None,
    ]


def check(c, m, ids, stage):
    persons = m.persons()
    for xs in id_lists(ids):
        want = sorted({m.name[x] for x in (xs or []) if x in persons})
        got = [r["name"] for r in c.cypher(ID_LIST, {"xs": xs}).rows()]
        assert got == want, (stage, xs)
    assert c.cypher(DEGREE).rows() == m.degrees(), stage
    # The write executor seeks the same nodes.
    xs = [ids[1], ids[5], ids[5], ids[8]]
    touched = c.cypher("MATCH (n:Person) WHERE n._id IN $xs SET n.seen = $s RETURN n.name AS name",
                       {"xs": xs, "s": stage}).rows()
    assert sorted(r["name"] for r in touched) == sorted({m.name[x] for x in xs if x in persons})


def test_id_lists_and_degrees_answer_as_the_row_plans(world):
    c, m, ids = world
    plan = "\n".join(r["plan"] for r in c.cypher("EXPLAIN " + ID_LIST, {"xs": []}).rows())
    assert "NodeById" in plan and "NodeScan" not in plan, plan
    plan = "\n".join(r["plan"] for r in c.cypher("EXPLAIN " + DEGREE).rows())
    assert "counted" in plan, plan
    c.commit()
    check(c, m, ids, "memtable")
    c.flush()
    check(c, m, ids, "flushed")
    # Overwrites and tombstones in a second SST: a person becomes Other, an
    # Other becomes a person, relationships and a node go.
    c.upsert_node("Other", ids[1], {"name": m.name[ids[1]]})
    m.label[ids[1]] = "Other"
    c.upsert_node("Person", ids[4], {"name": m.name[ids[4]]})
    m.label[ids[4]] = "Person"
    for s, t in sorted(m.edges)[:20]:
        c.tombstone_edge("KNOWS", s, t)
        m.edges.discard((s, t))
    c.tombstone_node("Person", ids[5])
    m.label[ids[5]] = None
    c.commit()
    c.flush()
    check(c, m, ids, "overwritten")
    c.compact()
    check(c, m, ids, "compacted")
