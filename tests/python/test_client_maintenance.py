"""commit, flush, compact and acompact, and the coroutine bridge."""
import asyncio
import threading

import pytest

from conftest import new_id

REPORT_KEYS = [
    "applied", "manifest_version_before", "manifest_version_after", "l0_before", "l0_after",
    "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written",
]


def test_flush_commits_the_staged_batch_and_node_reads_stay_equal(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    a, b = new_id(), new_id()
    c.upsert_node("P", a, {"x": 1})
    c.upsert_edge("E", a, b, {"w": 2})
    assert c.flush() is None
    assert c.commit() is None  # the flush committed the batch
    assert c.lookup_node("P", a)["properties"] == {"x": 1}
    assert [n["id"] for n in c.scan_label("P")] == [a]
    assert c.scan_label_arrow("P").column("id").to_pylist() == [a]
    (out,) = c.out_edges("E", a)
    assert (out["src"], out["dst"], out["properties"]) == (a, b, {"w": 2})
    assert c.in_edges("E", b) == [out]
    assert c.scan_edge_type("E") == [out]


def test_edge_reads_over_flushed_edges_and_newer_memtable_writes(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    a, b, d, e = sorted(new_id() for _ in range(4))
    c.upsert_edge("E", a, b, {"w": 1})
    c.upsert_edge("E", a, d, {"w": 2})
    c.upsert_edge("E", e, d, {})
    c.commit()
    before = (c.out_edges("E", a), c.in_edges("E", d), c.scan_edge_type("E"))
    c.flush()
    assert (c.out_edges("E", a), c.in_edges("E", d), c.scan_edge_type("E")) == before
    # Writes after the flush sit in the memtable over the SSTs: the newest wins.
    c.tombstone_edge("E", a, b)
    c.upsert_edge("E", a, d, {"w": 3})
    c.upsert_edge("E", e, a, {"w": 4})
    c.commit()
    c.flush()
    del c

    again = Client(uri)
    assert [(x["dst"], x["properties"]) for x in again.out_edges("E", a)] == [(d, {"w": 3})]
    assert [x["src"] for x in again.in_edges("E", d)] == [a, e]
    assert [x["src"] for x in again.in_edges("E", a)] == [e]
    assert [(x["src"], x["dst"]) for x in again.scan_edge_type("E")] == [(a, d), (e, a), (e, d)]
    assert again.out_edges("E", b) == []
    assert again.out_edges("F", a) == []


def test_flush_with_nothing_to_write_returns_none(client):
    assert client.flush() is None
    assert client.flush() is None


def test_reads_after_flush_and_reopen(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    a, b, gone = new_id(), new_id(), new_id()
    c.upsert_node_with_labels(["P", "Q"], a, {"x": 1, "s": "one"})
    c.merge_nodes("P", [{"id": b, "x": 2}, {"id": gone, "x": 3}])
    c.commit()
    c.flush()
    # Writes after the flush sit in the memtable over the SST: the newest wins.
    c.upsert_node("P", b, {"x": 20})
    c.tombstone_node("P", gone)
    c.commit()
    c.flush()
    del c

    again = Client(uri)
    assert again.lookup_node("P", a) == again.lookup_node("Q", a)
    assert again.lookup_node("Q", a)["labels"] == ["P", "Q"]
    assert again.lookup_node("P", a)["properties"] == {"x": 1, "s": "one"}
    assert again.lookup_node("P", b)["properties"] == {"x": 20}
    assert again.lookup_node("P", gone) is None
    assert again.lookup_node("R", a) is None
    assert sorted(n["id"] for n in again.scan_label("P")) == sorted([a, b])
    assert [n["id"] for n in again.scan_label("Q")] == [a]
    table = again.scan_label_arrow("P")
    assert sorted(zip(table.column("id").to_pylist(), table.column("x").to_pylist())) == sorted(
        [(a, 1), (b, 20)]
    )


def test_empty_label_names_no_node(client):
    a = new_id()
    client.upsert_node("P", a, {})
    client.commit()
    client.flush()
    assert client.lookup_node("", a) is None
    assert client.scan_label("") == []


def test_a_fenced_client_hears_it_from_flush_and_compact_with_nothing_to_do(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    old = Client(uri)
    assert old.flush() is None
    assert old.compact()["applied"] is False
    new = Client(uri)  # claims the namespace: the old client is fenced
    for call in (old.flush, old.compact):
        with pytest.raises(RuntimeError, match="^tavrin storage error: writer fenced: local epoch 0, current epoch 1$"):
            call()
    assert new.flush() is None
    assert new.compact()["applied"] is False


def test_compact_reports_in_key_order(client):
    report = client.compact()
    assert list(report) == REPORT_KEYS
    assert isinstance(report["applied"], bool)
    assert all(isinstance(report[k], int) and report[k] >= 0 for k in REPORT_KEYS[1:])


def test_acompact_resolves_to_the_report(client):
    async def main():
        return await client.acompact()

    assert list(asyncio.run(main())) == REPORT_KEYS


def test_acompact_without_running_loop_raises(client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.acompact()


def test_acompact_failure_is_set_on_the_future(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    for i in range(2):
        c.upsert_node("P", new_id(), {"i": i})
        c.commit()
        c.flush()
    Client(uri)  # a newer writer fences c

    async def main():
        fut = c.acompact()
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(RuntimeError, match="^tavrin storage error: "):
            await fut

    asyncio.run(main())


def test_compact_merges_flushed_nodes_and_reads_stay_equal(tmp_path, ns_name):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    a, b, gone = new_id(), new_id(), new_id()
    c.upsert_node("P", a, {"x": 1})
    c.upsert_node("P", gone, {"x": 3})
    c.commit()
    c.flush()
    c.upsert_node("P", b, {"x": 2})
    c.upsert_node("P", a, {"x": 10})
    c.tombstone_node("P", gone)
    c.commit()
    c.flush()
    report = c.compact()
    assert report["applied"] is True
    assert report["source_ssts_removed"] == 2
    assert report["new_ssts_written"] == 1
    assert (report["l0_before"], report["l0_after"]) == (2, 0)
    assert report["manifest_version_after"] == report["manifest_version_before"] + 1
    assert c.compact()["applied"] is False
    for client in (c, Client(uri)):
        assert client.lookup_node("P", a)["properties"] == {"x": 10}
        assert client.lookup_node("P", b)["properties"] == {"x": 2}
        assert client.lookup_node("P", gone) is None
        assert sorted(n["id"] for n in client.scan_label("P")) == sorted([a, b])


# Each beyond one limit of the node property pages: a name that is empty or
# over 1024 bytes, a vector of more than 1,000,000 elements.
@pytest.mark.parametrize("props", [
    {"": 1, "x": 0},
    {"k" * 1025: 1, "x": 0},
    {"v": [0.5] * 1_000_001, "x": 0},
], ids=["empty_name", "name_over_1024_bytes", "vector_over_1m_elements"])
def test_compact_keeps_a_node_beyond_the_property_page_limits(tmp_path, ns_name, props):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns={ns_name}"
    c = Client(uri)
    odd, plain, late = new_id(), new_id(), new_id()
    c.upsert_node("P", odd, props)
    c.commit()
    c.flush()
    c.upsert_node("P", plain, {"x": 1})
    c.commit()
    c.flush()
    assert c.compact()["applied"] is True
    c.upsert_node("P", late, {"x": 2})
    c.commit()
    c.flush()
    assert c.compact()["l0_after"] == 0
    assert c.compact()["applied"] is False
    for client in (c, Client(uri)):
        assert client.lookup_node("P", odd)["properties"] == props
        assert {n["id"]: n["properties"] for n in client.scan_label("P")} == {
            odd: props, plain: {"x": 1}, late: {"x": 2}}


def test_tasks_and_sync_calls_on_one_client_finish(client):
    a = new_id()

    async def main():
        futs = [client.acompact() for _ in range(8)]
        for i in range(20):
            client.upsert_node("P", a, {"i": i})
            client.commit()
        return await asyncio.gather(*futs, return_exceptions=True)

    results = asyncio.run(asyncio.wait_for(main(), 30))
    assert all(isinstance(r, dict) and list(r) == REPORT_KEYS for r in results)
    assert client.lookup_node("P", a)["properties"] == {"i": 19}


def test_cancelled_acompact_leaves_the_client_usable(client):
    a = new_id()

    async def main():
        fut = client.acompact()
        fut.cancel()
        await asyncio.sleep(0.05)
        assert fut.cancelled()
        client.upsert_node("P", a, {})
        return client.commit()

    assert asyncio.run(asyncio.wait_for(main(), 30)) is not None
    assert client.lookup_node("P", a) is not None


def test_threads_share_a_client(client):
    ids = [new_id() for _ in range(40)]
    errors = []

    def work(chunk):
        try:
            for i in chunk:
                client.upsert_node("P", i, {})
                client.commit()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=work, args=(ids[k::4],)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(n["id"] for n in client.scan_label("P")) == sorted(ids)


def test_reopen_reads_what_was_committed(store_uri, tmp_path):
    from tavrin import Client

    if store_uri.startswith("memory://"):
        pytest.skip("a memory store lives as long as its client")
    c = Client(store_uri)
    a, b = new_id(), new_id()
    c.merge_nodes("P", [{"id": a, "x": 1}, {"id": b, "x": 2}])
    c.upsert_edge("E", a, b, {"w": 1.5})
    c.commit()
    c.upsert_node("P", new_id(), {})  # staged only: lost with the client
    del c
    again = Client(store_uri)
    assert sorted(n["id"] for n in again.scan_label("P")) == sorted([a, b])
    assert again.in_edges("E", b)[0]["properties"] == {"w": 1.5}
