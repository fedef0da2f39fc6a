"""Parquet bulk loads through the client."""
import errno
import os
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

IDS = [uuid.uuid4() for _ in range(5)]


@pytest.fixture
def node_file(tmp_path):
    path = tmp_path / "nodes.parquet"
    table = pa.table({
        "node_id": pa.array([u.bytes for u in IDS], pa.binary(16)),
        "name": [f"n{i}" for i in range(5)],
        "age": list(range(5)),
    })
    pq.write_table(table, path, row_group_size=2)
    return str(path)


@pytest.fixture
def edge_file(tmp_path):
    path = tmp_path / "edges.parquet"
    table = pa.table({
        "src": pa.array([IDS[0].bytes, IDS[1].bytes], pa.binary(16)),
        "dst": pa.array([IDS[1].bytes, IDS[2].bytes], pa.binary(16)),
        "w": [0.5, 1.5],
    })
    pq.write_table(table, path)
    return str(path)


def test_nodes_stay_staged_until_commit(client, node_file):
    assert client.load_parquet_nodes("Person", node_file) == 5
    assert client.scan_label("Person") == []
    client.commit()
    got = {n["id"]: n["properties"] for n in client.scan_label("Person")}
    assert got[str(IDS[3])] == {"name": "n3", "age": 3}


@pytest.mark.parametrize("every", [1, True])
def test_commit_every_commits_by_itself(client, node_file, every):
    assert client.load_parquet_nodes("Person", node_file, commit_every=every) == 5
    assert len(client.scan_label("Person")) == 5
    assert client.commit() is None


def test_edges_keywords_in_any_order(client, node_file, edge_file):
    client.load_parquet_nodes(path=node_file, label="Person")
    assert client.load_parquet_edges(path=edge_file, edge_type="KNOWS") == 2
    client.commit()
    (e,) = client.out_edges("KNOWS", str(IDS[1]))
    assert (e["dst"], e["properties"]) == (str(IDS[2]), {"w": 1.5})


# An input that cannot be opened is an error about the input (its path and
# the system's text), and a file that is not Parquet a failed precondition:
# neither reads as a fault of the engine.
@pytest.mark.parametrize("make, message", [
    (lambda p: p / "nope.parquet", "io error: open parquet file {}: " + os.strerror(errno.ENOENT)),
    (lambda p: p, "io error: open parquet file {}: " + os.strerror(errno.EISDIR)),
    (lambda p: (p / "x.parquet").write_text("not parquet") and p / "x.parquet",
     "precondition failed: open parquet reader: "),
], ids=["missing", "directory", "not parquet"])
def test_unusable_input_is_an_error_about_the_input(client, tmp_path, make, message):
    path = str(make(tmp_path))
    with pytest.raises(RuntimeError) as err:
        client.load_parquet_nodes("P", path)
    assert str(err.value).startswith("tavrin storage error: " + message.format(path))
    assert "invariant" not in str(err.value)


def test_empty_label_is_refused_before_loading(client, node_file):
    with pytest.raises(ValueError, match="^argument 'label': label must not be empty$"):
        client.load_parquet_nodes("", node_file)
    assert client.commit() is None
