"""Compaction rebuilds the search bases when the search indexes need a build
(indexes declared over data already flushed): afterwards every index has one
base and a build record in place of its search state, and the search
procedures answer as they did before."""
import json

import pytest

from conftest import new_id

from tavrin import Client

pytestmark = pytest.mark.skipif(not hasattr(Client, "cypher"), reason="Client.cypher not built")


def newest_manifest(root):
    bodies = sorted((root / "ns" / "manifest").glob("v*.json"), key=lambda p: int(p.stem[1:], 16))
    return json.loads(bodies[-1].read_text())


def answers(c):
    text = c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'number'}) "
                    "YIELD node, score RETURN node.n AS n, score")
    vector = c.cypher("CALL search.vector({label: 'Doc', property: 'vec', query: [3.0, 1.0], "
                      "k: 4}) YIELD node, score RETURN node.n AS n, score")
    return (sorted((r["n"], round(r["score"], 5)) for r in text.rows()),
            [(r["n"], round(r["score"], 5)) for r in vector.rows()])


def test_compaction_rebuilds_bases_and_searches_answer_as_before(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_EXPERIMENTAL_SEARCH_FLUSH", "1")
    c = Client(f"file://{tmp_path}?ns=ns")
    for i in range(6):
        c.upsert_node("Doc", new_id(), {"n": i, "body": f"note number {i}", "vec": [float(i), 1.0]})
    c.commit()
    c.flush()
    c.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    c.cypher("CREATE VECTOR INDEX emb FOR (d:Doc) ON (d.vec) OPTIONS {indexConfig: "
             "{`vector.dimensions`: 2, `vector.similarity_function`: 'cosine'}}")
    for i in range(6, 9):
        c.upsert_node("Doc", new_id(), {"n": i, "body": f"later number {i}", "vec": [1.0, float(i)]})
    c.commit()
    c.flush()
    assert {s["status"] for s in newest_manifest(tmp_path)["search_lsm"]} == {"building"}
    before = answers(c)
    assert len(before[0]) == 9

    report = c.compact()
    assert report["source_ssts_removed"] > 0

    m = newest_manifest(tmp_path)
    # The same pass adopts each new base as its index's Search-LSM base.
    assert sorted(st["index_name"] for st in m["search_lsm"]) == ["docs", "emb"]
    builds = {b["name"]: b for b in m["search_index_builds"]}
    assert sorted(builds) == ["docs", "emb"]
    nodes_lsn = max(d["max_lsn"] for d in m["ssts"] if d["kind"] == "Nodes")
    for name, suffix in [("docs", ".ft"), ("emb", ".vg")]:
        assert builds[name]["max_node_lsn"] == nodes_lsn
        filed = [d["path"] for d in m["ssts"] if d["scope"] == name and d["kind"] != "Nodes"]
        bases = [p for p in filed if not p.endswith(".slb")]
        assert len(bases) == 1 and bases[0].endswith(suffix)
        assert len(filed) == 2  # and one barrier
    assert answers(c) == before
