"""CALL from Python: procedure errors arrive as execution errors, and a call
that asks for more memory than FastRP's bound fails without taking the
interpreter down."""
import pytest

from conftest import new_id, run_python

from tavrin import Client

pytestmark = pytest.mark.skipif(not hasattr(Client, "cypher"), reason="Client.cypher not built")


def test_routing_and_option_errors_are_execution_errors(client):
    client.upsert_node("Person", new_id(), {"name": "a"})
    client.commit()
    cases = [
        ("CALL foo.bar()", "unknown procedure namespace `foo`"),
        ("CALL db.labels(1)", "procedure `db.labels` takes no arguments"),
        ("CALL algo.pagerank({damping: 'x'})", "algo.pagerank `damping` must be a number"),
        ("CALL search.bm25({})", "search.bm25 requires a `label` string"),
    ]
    for query, message in cases:
        with pytest.raises(RuntimeError, match="Cypher execution error") as e:
            client.cypher(query)
        assert message in str(e.value), query


def test_catalog_and_algo_rows(client):
    a, b = new_id(), new_id()
    client.upsert_node("Person", a, {"name": "a"})
    client.upsert_node("City", b, {})
    client.upsert_edge("LIVES_IN", a, b, {})
    client.commit()
    assert client.cypher("CALL db.labels()").rows() == [{"label": "City"}, {"label": "Person"}]
    rows = client.cypher("CALL algo.degree() YIELD node_id, degree").rows()
    assert sorted((r["node_id"]["id"], r["degree"]) for r in rows) == sorted([(a, 1), (b, 1)])


def test_columns_without_yield_follow_the_procedure(client):
    assert client.cypher("CALL db.labels()").columns == ["label"]  # no rows
    client.upsert_node("Person", new_id(), {})
    client.commit()
    assert client.cypher("CALL algo.degree()").columns == ["node_id", "in_degree", "out_degree",
                                                           "degree"]
    assert client.cypher("CALL db.schema.visualization()").columns == ["nodes", "relationships"]
    assert client.cypher("CALL algo.degree() YIELD degree AS d, node_id").columns == ["d", "node_id"]


def test_huge_fastrp_fails_in_a_surviving_interpreter():
    done = run_python("""
        import uuid
        from tavrin import Client
        c = Client("memory://fastrp-bound")
        c.upsert_node("N", str(uuid.uuid4()), {})
        c.commit()
        for q in ("CALL algo.fastRP({dimension: 1000000000000})",
                  "CALL algo.fastRP({iterations: 1000000000000})"):
            try:
                c.cypher(q)
                print("no error")
            except RuntimeError as e:
                print("refused:", "at most" in str(e) or "working memory" in str(e))
        print("alive")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused:", "True", "refused:", "True", "alive"]
