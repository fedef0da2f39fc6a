"""Single and batch staging, commit, and what reads see of them."""
import pytest

from conftest import new_id

A = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


def test_commit_returns_last_lsn_or_none(client):
    assert client.commit() is None
    client.upsert_node("P", A, {"x": 1})
    lsn = client.commit()
    assert isinstance(lsn, int) and lsn > 0
    assert client.commit() is None
    client.upsert_node("P", A, {"x": 2})
    assert client.commit() == lsn + 1


def test_staged_writes_are_invisible_until_commit(client):
    client.upsert_node("P", A, {"x": 1})
    assert client.lookup_node("P", A) is None
    assert client.scan_label("P") == []
    client.commit()
    assert client.lookup_node("P", A)["properties"] == {"x": 1}
    assert [n["id"] for n in client.scan_label("P")] == [A]


def test_upsert_replaces_labels_and_properties_as_a_whole(client):
    client.upsert_node_with_labels(["A", "B"], A, {"x": 1, "y": 2})
    client.commit()
    client.upsert_node("C", A, {"z": None})
    client.commit()
    assert client.lookup_node("A", A) is None
    node = client.lookup_node("C", A)
    assert node["labels"] == ["C"] and node["properties"] == {"z": None}


def test_label_list_with_repeats_and_empty_list(client):
    client.upsert_node_with_labels(("B", "A", "B"), A, {})
    b = new_id()
    client.upsert_node_with_labels([], b, {})
    client.commit()
    assert client.lookup_node("A", A)["labels"] == ["A", "B"]
    assert client.scan_label("B")[0]["id"] == A


def test_tombstone_node_with_any_label(client):
    client.upsert_node("P", A, {})
    client.commit()
    client.tombstone_node("Whatever", A)
    client.commit()
    assert client.lookup_node("P", A) is None
    assert client.scan_label("P") == []


def test_edges_both_directions_and_tombstones(client):
    x, y, z = new_id(), new_id(), new_id()
    client.upsert_edge("KNOWS", x, y, {"w": 1.5})
    client.upsert_edge("KNOWS", x, z, {})
    client.upsert_edge("LIKES", x, y, {})
    client.commit()
    out = client.out_edges("KNOWS", x)
    assert sorted(e["dst"] for e in out) == sorted([y, z])
    (inbound,) = client.in_edges("KNOWS", y)
    assert list(inbound) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert (inbound["src"], inbound["dst"], inbound["properties"]) == (x, y, {"w": 1.5})
    client.tombstone_edge("KNOWS", x, z)
    client.upsert_edge("KNOWS", x, y, {"w": 2.0})
    client.commit()
    assert [(e["dst"], e["properties"]) for e in client.scan_edge_type("KNOWS")] == [(y, {"w": 2.0})]
    assert client.out_edges("NONE", x) == []


def test_merge_nodes_stages_every_row(client):
    rows = [{"id": new_id(), "n": i, "name": f"p{i}"} for i in range(5)]
    assert client.merge_nodes("P", rows) == 5
    assert client.merge_nodes("P", []) == 0
    client.commit()
    got = {n["id"]: n["properties"] for n in client.scan_label("P")}
    assert got == {r["id"]: {"n": r["n"], "name": r["name"]} for r in rows}


def test_merge_edges_skips_endpoint_keys(client):
    x, y = new_id(), new_id()
    assert client.merge_edges("E", [{"src": x, "dst": y, "w": 1}]) == 1
    client.commit()
    assert client.out_edges("E", x)[0]["properties"] == {"w": 1}


@pytest.mark.parametrize(
    "rows, exc, text",
    [
        ([[1]], ValueError, "row #0 is not a dict"),
        ([{"id": A}, {"x": 1}], ValueError, "row #1 is missing the required 'id' key (UUID string)"),
        ([{"id": A}, {"id": A}, {"id": 5}], ValueError, "row #2 'id' is not a string"),
        ([{"id": "zz"}], ValueError, "invalid UUID 'zz': invalid character: found `z` at 1"),
        ([{"id": A, 3: 1}], TypeError, "'int' object cannot be converted to 'str'"),
        ([{"id": A, "v": {}}], ValueError, "unsupported Python value: dict"),
    ],
)
def test_merge_nodes_row_errors_stage_nothing(client, rows, exc, text):
    with pytest.raises(exc) as info:
        client.merge_nodes("P", rows)
    assert str(info.value) == text
    assert client.commit() is None


@pytest.mark.parametrize(
    "rows, exc, text",
    [
        ([5], ValueError, "row #0 is not a dict"),
        ([{"dst": A}], ValueError, "row #0 is missing 'src'"),
        ([{"src": A}], ValueError, "row #0 is missing 'dst'"),
        ([{"src": 5, "dst": A}], TypeError, "'int' object cannot be converted to 'str'"),
        ([{"src": A, "dst": "q"}], ValueError, "invalid UUID 'q': invalid character: found `q` at 1"),
        # Both endpoint types are checked before either text is parsed.
        ([{"src": "q", "dst": 5}], TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_merge_edges_row_errors_stage_nothing(client, rows, exc, text):
    with pytest.raises(exc) as info:
        client.merge_edges("E", rows)
    assert str(info.value) == text
    assert client.commit() is None


@pytest.mark.parametrize(
    "stage, arg",
    [
        (lambda c: c.upsert_node("", A, {"v": 1}), "label"),
        (lambda c: c.upsert_node_with_labels(["", "Q"], A, {"v": 1}), "labels"),
        (lambda c: c.upsert_node_with_labels(["Q", ""], A, {"v": 1}), "labels"),
        (lambda c: c.merge_nodes("", [{"id": A, "v": 1}]), "label"),
    ],
)
def test_empty_label_is_refused_before_staging(client, stage, arg):
    # A node under the label "" could never be read back by that label.
    with pytest.raises(ValueError) as info:
        stage(client)
    assert str(info.value) == f"argument '{arg}': label must not be empty"
    assert client.commit() is None
    client.upsert_node("Q", A, {})
    client.commit()
    assert client.lookup_node("Q", A)["labels"] == ["Q"]


def test_empty_edge_type_round_trips(client):
    b = new_id()
    client.upsert_edge("", A, b, {"w": 1})
    client.merge_edges("", [{"src": b, "dst": A}])
    client.commit()
    assert [e["dst"] for e in client.out_edges("", A)] == [b]
    assert len(client.scan_edge_type("")) == 2


def test_failing_call_keeps_earlier_staging(client):
    client.upsert_node("P", A, {})
    with pytest.raises(ValueError):
        client.upsert_node("P", new_id(), {"v": object()})
    assert client.commit() is not None
    assert client.lookup_node("P", A) is not None


def test_unstorable_vector_is_a_storage_error(client):
    with pytest.raises(RuntimeError, match="^tavrin storage error: "):
        client.upsert_node("P", A, {"v": [1e39]})
