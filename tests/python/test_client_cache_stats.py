"""The client's own cache set: every read method reads through it, so
cache_stats() counts those reads, and cache_bytes bounds its SST cache."""
import os
import subprocess
import sys

import pytest

from tavrin import Client
from conftest import new_id


@pytest.fixture
def flushed(tmp_path, ns_name):
    """A file:// namespace whose nodes and edges live in SSTs only: two
    flushes whose node key ranges overlap, so scans read whole SSTs."""
    uri = f"file://{tmp_path}?ns={ns_name}"
    ids = [new_id() for _ in range(200)]
    w = Client(uri)
    w.merge_nodes("P", [{"id": i, "v": k} for k, i in enumerate(ids)])
    w.flush()
    w.merge_nodes("P", [{"id": i, "v": -k} for k, i in enumerate(ids[:50])])
    w.merge_edges("K", [{"src": ids[0], "dst": i} for i in ids[1:20]])
    w.flush()
    del w
    return uri, ids


# (name, settings while the client is built, first read, second read).
# Point lookups keep decoded row groups in a cache of their own, so with
# that budget at 0 a second node of an SST is read from the cached SST bytes.
READS = [
    ("lookup_node", {"TAVRIN_DECODED_NODE_RG_CACHE_BUDGET_MIB": "0"},
     lambda c, ids: c.lookup_node("P", ids[5]), lambda c, ids: c.lookup_node("P", ids[100])),
    ("scan_label", {}, lambda c, ids: c.scan_label("P"), lambda c, ids: c.scan_label("P")),
    ("scan_label_arrow", {}, lambda c, ids: c.scan_label_arrow("P"),
     lambda c, ids: c.scan_label_arrow("P")),
    ("scan_edge_type", {}, lambda c, ids: c.scan_edge_type("K"),
     lambda c, ids: c.scan_edge_type("K")),
]


@pytest.mark.parametrize("name, env, first, second", READS, ids=[r[0] for r in READS])
def test_reads_go_through_the_clients_caches(flushed, monkeypatch, name, env, first, second):
    uri, ids = flushed
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    c = Client(uri)
    assert c.cache_stats() == (0, 0, 0, 0)
    assert first(c, ids)
    h1, m1, i1, u1 = c.cache_stats()
    assert m1 > 0 and i1 > 0 and u1 > 0
    assert second(c, ids)
    h2, m2, i2, u2 = c.cache_stats()
    assert h2 > h1 and (m2, i2) >= (m1, i1) and u2 >= u1


# Edge point reads reach the SST cache only while they build the adjacency,
# which a process turns on once, at start.
EDGE_READS = """
import sys
from tavrin import Client
c = Client(sys.argv[1])
for call in (lambda: c.out_edges("K", sys.argv[2]), lambda: c.in_edges("K", sys.argv[3])):
    assert call()
    print(*c.cache_stats())
"""


def test_edge_point_reads_go_through_the_clients_caches(flushed):
    uri, ids = flushed
    env = dict(os.environ, TAVRIN_ADJACENCY="1")
    out = subprocess.run([sys.executable, "-c", EDGE_READS, uri, ids[0], ids[3]], env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    after_out, after_in = [tuple(map(int, line.split())) for line in out.splitlines()]
    assert after_out[1] > 0 and after_out[2] > 0 and after_out[3] > 0
    assert after_in[1] > after_out[1] and after_in[3] > after_out[3]


def test_cache_bytes_bounds_the_sst_cache(flushed):
    uri, _ = flushed
    roomy = Client(uri)
    for _ in range(2):
        roomy.scan_label("P")
    full = roomy.cache_stats()[3]
    assert full > 0
    # (budget, whether anything stays): one byte short of both SSTs keeps
    # one of them; 0 leaves a 1-byte cache that keeps nothing.
    for budget, kept in [(1 << 30, True), (full - 1, True), (0, False)]:
        c = Client(uri, cache_bytes=budget)
        for _ in range(2):
            c.scan_label("P")
            hits, misses, inserts, usage = c.cache_stats()
            assert misses > 0 and inserts > 0
            assert usage <= max(budget, 1)
            assert (usage > 0) == kept, budget
    assert Client(uri, cache_bytes=1 << 30).cache_stats() == (0, 0, 0, 0)


def test_two_clients_on_one_namespace_keep_separate_counts(flushed):
    uri, ids = flushed
    a = Client(uri)
    b = Client(uri)
    for _ in range(2):
        assert a.scan_label("P")
    seen = a.cache_stats()
    assert seen[0] > 0 and seen[3] > 0
    assert b.cache_stats() == (0, 0, 0, 0)
    assert b.scan_label("P")
    # One scan of b counts what a's first scan counted, nothing of a's hits.
    assert b.cache_stats() == (0, seen[1], seen[2], seen[3])
    assert a.cache_stats() == seen
