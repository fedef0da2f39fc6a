"""Search procedures from Python: the vector top-k rewrite answers as the
plain query does once a vector index exists, and BM25 agrees with a small
independent reference of the formula on a hand corpus."""
import math
import re

import pytest

from conftest import new_id

from tavrin import Client

pytestmark = pytest.mark.skipif(not hasattr(Client, "cypher"), reason="Client.cypher not built")

VECTORS = [[1.0, 0.0], [0.8, 0.6], [0.0, 1.0], [-1.0, 0.2]]
TOP2 = "MATCH (d:D) RETURN d.i AS i ORDER BY cosine_similarity(d.e, $q) DESC LIMIT 2"


def plan(client, query, params):
    return "\n".join(r["plan"] for r in client.cypher("EXPLAIN " + query, params).rows())


def top2(client, q):
    return [r["i"] for r in client.cypher(TOP2, {"q": q}).rows()]


@pytest.mark.parametrize("stage", ["memtable", "flushed", "compacted", "search_flush"])
def test_vector_index_rewrite_returns_the_rows_of_the_plain_query(client, stage, monkeypatch):
    if stage == "search_flush":
        monkeypatch.setenv("TAVRIN_EXPERIMENTAL_SEARCH_FLUSH", "1")
    for i, e in enumerate(VECTORS):
        client.upsert_node("D", new_id(), {"i": i, "e": e})
    client.commit()
    queries = [[1.0, 0.1], [0.1, 1.0], [-1.0, 0.0]]
    before = [top2(client, q) for q in queries]
    assert before[0] == [0, 1]
    client.cypher("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2")
    if stage != "memtable":
        client.flush()
    if stage == "compacted":
        client.compact()
    assert "VectorSearch" in plan(client, TOP2, {"q": queries[0]})
    assert [top2(client, q) for q in queries] == before



@pytest.mark.parametrize("q, want", [
    ([1.0, 0.1], [0, 1]),
    ([1, 0], [0, 1]),  # integers count as components
    ([1.0, 0.0, 0.0], "vector dimension mismatch (2 vs 3) at [60..62)"),
    ([], "vector dimension mismatch (2 vs 0) at [60..62)"),
    ([float("nan"), 1.0], "vector query contains a non-finite component (NaN or infinity)"),
    ([1e39, 1.0], "vector query contains a non-finite component (NaN or infinity)"),
    ([0.0, 0.0], []),  # cosine of an all-zero query scores nothing
    (["a", 1.0], []),  # not a vector: nothing is scored
])
def test_a_plain_list_query_is_answered_by_the_exact_scan(client, q, want):
    for i, e in enumerate(VECTORS):
        client.upsert_node("D", new_id(), {"i": i, "e": e})
    client.commit()
    client.cypher("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2")
    client.flush()
    assert "VectorSearch" in plan(client, TOP2, {"q": q})
    if isinstance(want, str):
        with pytest.raises(RuntimeError, match=re.escape(want)):
            top2(client, q)
    else:
        assert top2(client, q) == want


def test_the_index_declines_a_plain_list_and_serves_a_vector(client):
    # A stored vector of another length is outside the index; only the exact
    # scan meets it, and fails the whole query on it.
    for i, e in enumerate(VECTORS + [[1.0, 0.0, 0.0]]):
        client.upsert_node("D", new_id(), {"i": i, "e": e})
    client.commit()
    client.cypher("CREATE VECTOR INDEX v ON :D(e) METRIC cosine DIMENSION 2")
    client.flush()
    with pytest.raises(RuntimeError, match=re.escape("vector dimension mismatch (3 vs 2)")):
        top2(client, [1.0, 0.1])
    served = TOP2.replace("$q", "vector($q)")
    assert "VectorSearch" in plan(client, served, {"q": [1.0, 0.1]})
    assert [r["i"] for r in client.cypher(served, {"q": [1.0, 0.1]}).rows()] == [0, 1]

def test_columns_without_yield_are_node_and_score_even_without_rows(client):
    for query in ["CALL search.vector({label: 'D', property: 'e', query: [1.0]})",
                  "CALL search.bm25({label: 'D', text_property: 't', query: 'x'})",
                  "CALL search.hybrid({label: 'D', text_property: 't', query_text: 'x'})"]:
        r = client.cypher(query)
        assert (r.columns, r.rows()) == (["node", "score"], []), query


def test_vector_procedures_rank_by_the_metric(client):
    ids = []
    for i, e in enumerate(VECTORS):
        ids.append(new_id())
        client.upsert_node("D", ids[-1], {"i": i, "e": e, "lang": "en" if i % 2 else "fr"})
    client.commit()
    rows = client.cypher(
        "CALL search.vector({label: 'D', property: 'e', query: [1, 0], k: 3, metric: 'L2'}) "
        "YIELD node, score RETURN node.i AS i, score").rows()
    assert [r["i"] for r in rows] == [0, 1, 2]
    assert rows[0]["score"] == 0.0
    rows = client.cypher(
        "CALL search.vector({label: 'D', property: 'e', query: [1, 0], filter: {lang: 'en'}}) "
        "YIELD node RETURN node.i AS i").rows()
    assert [r["i"] for r in rows] == [1, 3]
    client.cypher("CREATE VECTOR INDEX v ON :D(e) METRIC dot DIMENSION 2")
    rows = client.cypher("CALL db.index.vector.queryNodes('v', 2, [0.0, 1.0]) "
                         "YIELD node, score RETURN node.i AS i, score").rows()
    assert [(r["i"], r["score"]) for r in rows] == [(2, 1.0), (1, pytest.approx(0.6))]


# A hand corpus: (title, body). Tokens are lower-cased words.
CORPUS = [
    ("graph databases", "store nodes and edges"),
    ("vector search", "nearest neighbours over embeddings"),
    ("graph search", "walks the graph"),
    ("text search", "bm25 ranks text by term frequency"),
    ("fox jumps over the lazy dog", "the quick brown"),  # "brown fox" runs body -> title
    ("brown fox", "quick thinking"),
    ("", "graph graph graph graph"),
    ("graphs", "graphics and graphene are not graphs"),
]


def tokens(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def reference_bm25(docs, terms, phrases=(), prefixes=()):
    """The formula written out independently: idf over every document,
    phrases required in the token stream (across values), prefix terms
    expanded to the 64 smallest matching tokens."""
    # A document's stream is its values in property name order: body, title.
    streams = [tokens(b) + tokens(t) for t, b in docs]
    n = len(streams)
    avgdl = sum(len(s) for s in streams) / n if n else 1.0
    scoring = set(terms) | {t for p in phrases for t in p}
    for prefix in prefixes:
        found = sorted({t for s in streams for t in s if t.startswith(prefix)})[:64]
        scoring |= set(found)

    def idf(term):
        df = sum(1 for s in streams if term in s)
        return math.log((n - df + 0.5) / (df + 0.5) + 1)

    def has_phrase(stream, phrase):
        return any(stream[i:i + len(phrase)] == list(phrase) for i in range(len(stream)))

    hits = []
    for i, s in enumerate(streams):
        if not all(has_phrase(s, p) for p in phrases):
            continue
        score = 0.0
        for term in sorted(scoring):
            tf = s.count(term)
            if tf:
                norm = len(s) / max(avgdl, 1.0)
                score += idf(term) * (tf * 2.5) / ((norm * 0.75 + 0.25) * 1.5 + tf)
        if score > 0:
            hits.append((i, score))
    return hits


@pytest.mark.parametrize("query, terms, phrases, prefixes, k", [
    ("graph", ["graph"], [], [], None),
    ("graph search", ["graph", "search"], [], [], 3),
    ('"brown fox"', [], [("brown", "fox")], [], None),
    ('"brown fox" quick', ["quick"], [("brown", "fox")], [], None),
    ("graph*", [], [], ["graph"], None),
    ("grap* text", ["text"], [], ["grap"], 2),
])
@pytest.mark.parametrize("indexed", [False, True])
def test_bm25_matches_the_reference(client, query, terms, phrases, prefixes, k, indexed,
                                    monkeypatch):
    if indexed:
        # The flush writes the index's delta: the search answers from it.
        monkeypatch.setenv("TAVRIN_EXPERIMENTAL_SEARCH_FLUSH", "1")
        client.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.title, d.body]")
    ids = []
    for i, (title, body) in enumerate(CORPUS):
        ids.append(new_id())
        client.upsert_node("Doc", ids[-1], {"title": title, "body": body, "n": i})
    client.commit()
    if indexed:
        client.flush()
    options = {"label": "Doc", "text_properties": ["title", "body"], "query": query}
    if k is not None:
        options["k"] = k
    rows = client.cypher("CALL search.bm25($o) YIELD node, score RETURN node.n AS n, score",
                         {"o": options}).rows()
    # Equal scores come out in node id order.
    expected = sorted(reference_bm25(CORPUS, terms, phrases, prefixes),
                      key=lambda h: (-h[1], ids[h[0]]))[:k]
    assert [r["n"] for r in rows] == [i for i, _ in expected]
    assert [r["score"] for r in rows] == pytest.approx([s for _, s in expected], rel=1e-12)


def test_hybrid_fuses_both_legs(client):
    for i, (title, body) in enumerate(CORPUS):
        client.upsert_node("Doc", new_id(), {"n": i, "body": title + " " + body,
                                             "e": [1.0, float(i)]})
    client.commit()
    rows = client.cypher(
        "CALL search.hybrid({label: 'Doc', query_text: 'graph', text_property: 'body', "
        "query_vector: [1.0, 0.0], vector_property: 'e', metric: 'euclidean', k: 3}) "
        "YIELD node, score RETURN node.n AS n, score").rows()
    # Document 0 is first by distance and ranks among the graph matches.
    assert rows[0]["n"] == 0 and len(rows) == 3
    assert rows[0]["score"] > 1 / 61
