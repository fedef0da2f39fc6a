"""The algo.* procedures through Cypher against networkx on small random
graphs with self-loops, parallel edges (two edge types), isolated and
dangling nodes: distances exact, PageRank within 1e-6 in L1, components
equal up to renumbering, triangles exact, betweenness to 1e-9 relative,
Louvain modularity within 1% of networkx's."""
import random
import uuid

import pytest

nx = pytest.importorskip("networkx")

from tavrin import Client  # noqa: E402

pytestmark = pytest.mark.skipif(not hasattr(Client, "cypher"), reason="Client.cypher not built")


def seeded_ids(rng, n):
    """Node ids drawn from `rng`: the node order, and with it every
    order-dependent result, is the same on every run."""
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]


def random_graph(seed, n, m, parallel=True, simple=False):
    """Node ids, and edges (type, src, dst, weight); one edge per (type, src,
    dst), so parallel edges use the second type. The last quarter of the
    nodes is isolated. `simple`: no parallel edges, no pair in both
    directions."""
    rng = random.Random(seed)
    ids = seeded_ids(rng, n)
    live = ids[: n - n // 4]
    edges = {}
    for _ in range(m):
        a = rng.choice(live)
        b = a if rng.random() < 0.1 else rng.choice(live)
        if simple and (("E", b, a) in edges or ("E", a, b) in edges):
            continue
        kind = "F" if parallel and not simple and (("E", a, b) in edges) else "E"
        edges[(kind, a, b)] = rng.randint(1, 16) / 4.0
    return ids, [(t, a, b, w) for (t, a, b), w in edges.items()]


def networkx_pagerank(g, **kwargs):
    """networkx's PageRank; its pure-Python form when SciPy is missing."""
    try:
        import scipy  # noqa: F401
    except ImportError:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

        return _pagerank_python(g, **kwargs)
    return nx.pagerank(g, **kwargs)


def load(ns_name, ids, edges):
    c = Client(f"memory://{ns_name}")
    for i in ids:
        c.upsert_node("N", i, {})
    for t, a, b, w in edges:
        c.upsert_edge(t, a, b, {"weight": w})
    c.commit()
    return c


def multi(ids, edges):
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    for _, a, b, w in edges:
        g.add_edge(a, b, weight=w)
    return g


def column(client, query, name):
    return {r["node_id"]["id"]: r[name] for r in client.cypher(query).rows()}


def partition(mapping):
    groups = {}
    for node, c in mapping.items():
        groups.setdefault(c, set()).add(node)
    return sorted(sorted(g) for g in groups.values())


SEEDS = range(6)


@pytest.mark.parametrize("seed", SEEDS)
def test_shortest_distances_match(ns_name, seed):
    ids, edges = random_graph(seed, 30, 70)
    c = load(ns_name, ids, edges)
    g = multi(ids, edges)
    source = ids[0]
    for weighted in (False, True):
        got = column(c, f"CALL algo.shortest_path({{source: '{source}', weighted: {str(weighted).lower()}}})",
                     "distance")
        if weighted:
            want = nx.single_source_dijkstra_path_length(g, source, weight="weight")
        else:
            want = nx.single_source_shortest_path_length(g, source)
        assert got == {k: float(v) for k, v in want.items()}


@pytest.mark.parametrize("seed", SEEDS)
def test_pagerank_matches_with_dangling_mass(ns_name, seed):
    ids, edges = random_graph(seed, 30, 60)
    c = load(ns_name, ids, edges)
    got = column(c, "CALL algo.pagerank({tolerance: 1e-13, max_iterations: 2000})", "score")
    want = networkx_pagerank(multi(ids, edges), alpha=0.85, weight="weight", tol=1e-14,
                             max_iter=2000)
    assert sum(abs(got[k] - want[k]) for k in ids) < 1e-6


@pytest.mark.parametrize("seed", SEEDS)
def test_components_match_up_to_renumbering(ns_name, seed):
    ids, edges = random_graph(seed, 40, 45)
    c = load(ns_name, ids, edges)
    g = multi(ids, edges)
    assert partition(column(c, "CALL algo.wcc()", "component")) == sorted(
        sorted(s) for s in nx.weakly_connected_components(g))
    assert partition(column(c, "CALL algo.scc()", "component")) == sorted(
        sorted(s) for s in nx.strongly_connected_components(g))


@pytest.mark.parametrize("seed", SEEDS)
def test_triangles_and_clustering_match(ns_name, seed):
    ids, edges = random_graph(seed, 25, 90)
    c = load(ns_name, ids, edges)
    simple = nx.Graph(multi(ids, edges).to_undirected())
    simple.remove_edges_from(list(nx.selfloop_edges(simple)))
    rows = {r["node_id"]["id"]: r for r in c.cypher("CALL algo.triangle_count()").rows()}
    triangles = nx.triangles(simple)
    clustering = nx.clustering(simple)
    for k in ids:
        assert rows[k]["triangles"] == triangles[k]
        assert rows[k]["coefficient"] == pytest.approx(clustering[k], abs=1e-12)


@pytest.mark.parametrize("seed", SEEDS)
def test_betweenness_matches(ns_name, seed):
    # networkx counts parallel edges once, and an undirected graph holds a
    # pair stored both ways once: neither occurs here.
    ids, edges = random_graph(seed, 30, 70, simple=True)
    c = load(ns_name, ids, edges)
    g = nx.DiGraph(multi(ids, edges))
    got = column(c, "CALL algo.betweenness()", "score")
    want = nx.betweenness_centrality(g, normalized=False)
    for k in ids:
        assert got[k] == pytest.approx(want[k], rel=1e-9, abs=1e-12)
    # Undirected: the procedure halves the doubled pair counts.
    got = column(c, "CALL algo.betweenness({direction: 'undirected'})", "score")
    want = nx.betweenness_centrality(nx.Graph(g), normalized=False)
    for k in ids:
        assert got[k] == pytest.approx(want[k], rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_louvain_modularity_within_one_percent(ns_name, seed):
    planted = nx.planted_partition_graph(4, 20, 0.35, 0.02, seed=seed)
    rng = random.Random(seed)
    ids = seeded_ids(rng, planted.number_of_nodes())
    edges = [("E", ids[a], ids[b], float(rng.randint(1, 3))) for a, b in planted.edges]
    c = load(ns_name, ids, edges)
    g = nx.Graph()
    g.add_nodes_from(ids)
    g.add_weighted_edges_from((a, b, w) for _, a, b, w in edges)
    ours = partition(column(c, "CALL algo.louvain()", "community"))
    theirs = nx.community.louvain_communities(g, weight="weight", seed=seed)
    q_ours = nx.community.modularity(g, [set(p) for p in ours], weight="weight")
    q_theirs = nx.community.modularity(g, theirs, weight="weight")
    assert q_ours >= 0.99 * q_theirs
