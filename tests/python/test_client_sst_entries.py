"""Reads over a namespace whose manifest entries of SSTs name objects they do
not describe, planted with the store's own put."""
import uuid

import pytest

from tavrin import Client

_testing = pytest.importorskip("tavrin._testing")


def node(i: int) -> str:
    return str(uuid.UUID(int=i))


@pytest.fixture
def uri(tmp_path):
    return f"file://{tmp_path}?ns=entries"


def entry(manifest, kind: str, scope: str):
    return next(s for s in manifest["ssts"] if s["kind"] == kind and s["scope"] == scope)


def test_edge_entries_naming_each_others_objects_fail_reads(uri, republish):
    c = Client(uri)
    c.upsert_edge("K", node(1), node(2), {})
    c.upsert_edge("L", node(1), node(3), {})
    c.upsert_edge("L", node(2), node(3), {})
    c.commit()
    c.flush()
    del c

    def exchange(m):
        k, l = entry(m, "EdgesFwd", "K"), entry(m, "EdgesFwd", "L")
        for field in ("path", "size_bytes"):
            k[field], l[field] = l[field], k[field]

    republish(uri, exchange)
    c = Client(uri)
    wrong = "edge SST is not of edge type 'K' in the forward direction"
    with pytest.raises(RuntimeError, match=wrong):
        c.out_edges("K", node(1))
    with pytest.raises(RuntimeError, match=wrong):
        c.scan_edge_type("K")


def test_node_entry_naming_another_sst_object_fails_reads(uri, republish):
    c = Client(uri)
    for first in (1, 4):
        for i in range(first, first + 3):
            c.upsert_node("P", node(i), {"n": i})
        c.commit()
        c.flush()
    del c

    def share_first_object(m):
        first, second = [s for s in m["ssts"] if s["kind"] == "Nodes"]
        second["path"], second["size_bytes"] = first["path"], first["size_bytes"]

    republish(uri, share_first_object)
    c = Client(uri)
    with pytest.raises(RuntimeError, match="holds node ids outside manifest key range"):
        c.lookup_node("P", node(4))
