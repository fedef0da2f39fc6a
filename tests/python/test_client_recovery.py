"""Client start-up over a namespace whose WAL segments disagree with the
manifest's record of them, planted with the store's own put (on the file
store: the test hooks hold their own registry of memory stores)."""
import uuid

import pytest

from tavrin import Client

_testing = pytest.importorskip("tavrin._testing")

NODE = str(uuid.UUID(int=1))


@pytest.fixture
def file_uri(tmp_path):
    return f"file://{tmp_path}?ns=recovered"


def segment_key(seq: int) -> str:
    return f"wal/{seq:016x}.wal"


def commit_values(uri: str, values: list[int]) -> None:
    """One batch per value, each writing property n of NODE."""
    c = Client(uri)
    for n in values:
        c.upsert_node("P", NODE, {"n": n})
        c.commit()


def test_segment_replaced_by_another_batch_fails_start_up(file_uri, tmp_path):
    store_uri = file_uri
    commit_values(store_uri, [1])
    # A batch with the same LSN and another value, from another namespace.
    other = f"file://{tmp_path}?ns=other"
    commit_values(other, [99])
    _testing.put_object(store_uri, segment_key(1), _testing.get_object(other, segment_key(1)))
    with pytest.raises(RuntimeError, match="wal segment 1 declared xxh3=.* but body hashes to"):
        Client(store_uri)


def test_segments_exchanged_with_their_records_fail_start_up(file_uri, republish):
    store_uri = file_uri
    commit_values(store_uri, [1, 2])
    first = _testing.get_object(store_uri, segment_key(1))
    second = _testing.get_object(store_uri, segment_key(2))
    _testing.put_object(store_uri, segment_key(1), second)
    _testing.put_object(store_uri, segment_key(2), first)

    def exchange(manifest):
        a, b = manifest["wal_segments"]
        for field in ("last_lsn", "xxh3"):
            a[field], b[field] = b[field], a[field]

    republish(store_uri, exchange)
    with pytest.raises(RuntimeError,
                       match="wal segment 2: record lsn=1 would replace the newer write lsn=2"):
        Client(store_uri)

