"""The search flush end to end: every flush (unless
TAVRIN_EXPERIMENTAL_SEARCH_FLUSH=0) writes a delta and a barrier per search
index and records them in the manifest's search states; compaction keeps the
segment lists short; a text too large for the flush's text builder is refused
when it is staged, and the client stays usable."""
import json

import pytest

from conftest import new_id

from tavrin import Client

pytestmark = pytest.mark.skipif(not hasattr(Client, "cypher"), reason="Client.cypher not built")


def newest_manifest(root):
    bodies = sorted((root / "ns" / "manifest").glob("v*.json"), key=lambda p: int(p.stem[1:], 16))
    return json.loads(bodies[-1].read_text())


@pytest.fixture
def search_client(tmp_path, monkeypatch):
    monkeypatch.delenv("TAVRIN_EXPERIMENTAL_SEARCH_FLUSH", raising=False)
    c = Client(f"file://{tmp_path}?ns=ns")
    c.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    c.cypher("CREATE VECTOR INDEX emb FOR (d:Doc) ON (d.vec) OPTIONS {indexConfig: "
             "{`vector.dimensions`: 2, `vector.similarity_function`: 'cosine'}}")
    return c


def test_each_flush_records_a_delta_and_a_barrier_per_index(search_client, tmp_path):
    c = search_client
    for i in range(5):
        c.upsert_node("Doc", new_id(), {"body": f"note number {i}", "vec": [1.0, float(i)]})
    c.commit()
    c.flush()
    c.upsert_node("Other", new_id(), {"body": "not indexed"})
    c.commit()
    c.flush()
    m = newest_manifest(tmp_path)
    states = {s["index_name"]: s for s in m["search_lsm"]}
    assert sorted(states) == ["docs", "emb"]
    paths = {d["id"]: d["path"] for d in m["ssts"]}
    for name, suffix in [("docs", ".ft4"), ("emb", ".vg6")]:
        s = states[name]
        assert s["next_event_seq"] == 2
        assert len(s["segments"]) == 1
        assert s["segments"][0]["live_payload_count"] == 5
        assert [c["disposition"]["kind"] for c in s["coverage"]] == ["segment", "proven_empty"]
        assert paths[s["segments"][0]["sst_id"]].endswith(suffix)
        barrier = paths[s["compat_barrier_sst_id"]]
        assert barrier.endswith(".slb")
        assert (tmp_path / "ns" / barrier).read_bytes()[:8] == b"TAVRSLB1"
    # One barrier per index is listed: the first flush's were superseded.
    assert sum(p.endswith(".slb") for p in paths.values()) == 2


def test_an_oversized_text_is_refused_at_staging(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "2097152")  # 2,048 bytes per text
    c = Client(f"file://{tmp_path}?ns=ns")
    c.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    c.cypher("CREATE VECTOR INDEX emb FOR (d:Doc) ON (d.vec) OPTIONS {indexConfig: "
             "{`vector.dimensions`: 2, `vector.similarity_function`: 'cosine'}}")
    with pytest.raises(Exception) as refused:
        c.upsert_node("Doc", new_id(), {"body": "w" * 3000})
    message = str(refused.value)
    for part in ["'docs'", "body", "TAVRIN_INDEX_BUILD_MEMORY_BYTES"]:
        assert part in message
    with pytest.raises(Exception):
        c.cypher("CREATE (:Doc {body: $b})", {"b": "w" * 3000})
    # A Parquet load stages its rows in bulk: the same bound, and the rows
    # before the refused one stay staged.
    import uuid

    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = tmp_path / "docs.parquet"
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(new_id()).bytes for _ in range(2)],
                                                 pa.binary(16)),
                             "body": ["w" * 10, "w" * 3000]}), rows)
    with pytest.raises(Exception) as loaded:
        c.load_parquet_nodes("Doc", str(rows))
    assert "'docs'" in str(loaded.value)
    c.upsert_node("Doc", new_id(), {"body": "w" * 2048})
    c.commit()
    c.flush()
    m = newest_manifest(tmp_path)
    docs = [s for s in m["search_lsm"] if s["index_name"] == "docs"][0]
    assert docs["segments"][0]["live_payload_count"] == 2


def test_a_node_above_the_chunk_budget_flushes(search_client, tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "2097152")  # chunks of 512 KiB
    c = search_client
    c.upsert_node("Doc", new_id(), {"body": "big one", "blob": "x" * (1 << 20)})
    c.commit()
    c.flush()
    m = newest_manifest(tmp_path)
    docs = [s for s in m["search_lsm"] if s["index_name"] == "docs"][0]
    assert docs["segments"][0]["live_payload_count"] == 1


def test_many_flushes_stay_searchable_through_compaction(search_client, tmp_path):
    # Without the compaction's search work an index refuses its ninth delta,
    # and with it every flush that changes the index.
    c = search_client
    for round_ in range(12):
        c.upsert_node("Doc", new_id(), {"body": f"note {round_}", "vec": [1.0, float(round_)]})
        c.commit()
        c.flush()
        if round_ % 4 == 3:
            c.compact()
    m = newest_manifest(tmp_path)
    for s in m["search_lsm"]:
        assert len(s["segments"]) <= 8
        assert s["compat_barrier_sst_id"] is not None
    assert c.cypher("MATCH (d:Doc) RETURN count(d) AS n").rows() == [{"n": 12}]


def test_the_switch_leaves_the_search_flush_out(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRIN_EXPERIMENTAL_SEARCH_FLUSH", "0")
    c = Client(f"file://{tmp_path}?ns=ns")
    c.cypher("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.body]")
    c.upsert_node("Doc", new_id(), {"body": "note"})
    c.commit()
    c.flush()
    assert newest_manifest(tmp_path)["search_lsm"] == []
