"""commit, flush, compact and acompact, and the coroutine bridge."""
import asyncio
import threading

import pytest

from conftest import new_id

REPORT_KEYS = [
    "applied", "manifest_version_before", "manifest_version_after", "l0_before", "l0_after",
    "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written",
]
NOT_BUILT = "the subsystem has not landed: flush / compaction raise the storage error"


def test_flush_not_built_yet_is_a_storage_error(client):
    with pytest.raises(RuntimeError, match="^tavrin storage error: precondition failed: flush is not built yet$"):
        client.flush()


@pytest.mark.xfail(strict=True, reason=NOT_BUILT)
def test_flush_returns_none_and_reads_stay_equal(store_uri):
    from tavrin import Client

    c = Client(store_uri)
    a, b = new_id(), new_id()
    c.upsert_node("P", a, {"x": 1})
    c.upsert_edge("E", a, b, {"w": 2})
    assert c.flush() is None
    assert c.commit() is None
    assert c.lookup_node("P", a)["properties"] == {"x": 1}
    assert c.out_edges("E", a)[0]["dst"] == b


@pytest.mark.xfail(strict=True, reason=NOT_BUILT)
def test_compact_reports_in_key_order(client):
    report = client.compact()
    assert list(report) == REPORT_KEYS
    assert isinstance(report["applied"], bool)
    assert all(isinstance(report[k], int) and report[k] >= 0 for k in REPORT_KEYS[1:])


@pytest.mark.xfail(strict=True, reason=NOT_BUILT)
def test_acompact_resolves_to_the_report(client):
    async def main():
        return await client.acompact()

    assert list(asyncio.run(main())) == REPORT_KEYS


def test_acompact_without_running_loop_raises(client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.acompact()


def test_acompact_failure_is_set_on_the_future(client):
    async def main():
        fut = client.acompact()
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(RuntimeError, match="^tavrin storage error: precondition failed: compaction is not built yet$"):
            await fut

    asyncio.run(main())


def test_tasks_and_sync_calls_on_one_client_finish(client):
    a = new_id()

    async def main():
        futs = [client.acompact() for _ in range(8)]
        for i in range(20):
            client.upsert_node("P", a, {"i": i})
            client.commit()
        return await asyncio.gather(*futs, return_exceptions=True)

    results = asyncio.run(asyncio.wait_for(main(), 30))
    assert all(isinstance(r, RuntimeError) for r in results)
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
