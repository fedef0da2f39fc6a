"""Unique constraints of API upserts: one table of the violation texts."""
import pytest

from conftest import new_id

_testing = pytest.importorskip("tavrin._testing")


@pytest.fixture
def uri(tmp_path, ns_name):
    return f"file://{tmp_path}?ns={ns_name}"


@pytest.fixture
def unique_client(uri):
    from tavrin import Client

    _testing.declare_unique(uri, "P", ["email"])
    _testing.declare_unique(uri, "P", ["first", "last"])
    return Client(uri)


A, B = new_id(), new_id()

# (first upsert's properties, second upsert's properties, message or None)
CASES = [
    ({"email": "a"}, {"email": "a"}, 'P.email = Str("a") already exists (unique constraint)'),
    ({"email": "a"}, {"email": "b"}, None),
    ({"email": None}, {"email": None}, None),
    # An integer and a float of the same value are one key.
    ({"email": 1}, {"email": 1.0}, "P.email = F64(1.0) already exists (unique constraint)"),
    ({"email": 1}, {"email": 1.5}, None),
    ({"email": float("nan")}, {"email": float("nan")}, None),
    ({"email": [1.0, 2.0]}, {"email": [1.0, 2.0]},
     "P.email = Vec([1.0, 2.0]) already exists (unique constraint)"),
    ({"first": "a", "last": "b"}, {"last": "b", "first": "a"},
     '(first = Str("a"), last = Str("b")) already exists (composite unique constraint on P)'),
    ({"first": "a", "last": "b"}, {"first": "a", "last": None}, None),
    ({"first": "a", "last": "b"}, {"first": "a"}, None),
    ({"email": "a", "first": "a", "last": "b"}, {"email": "a", "first": "a", "last": "b"},
     'P.email = Str("a") already exists (unique constraint)'),
]


@pytest.mark.parametrize("committed", [True, False], ids=["committed", "staged"])
@pytest.mark.parametrize("first, second, message", CASES)
def test_second_node_against_first(unique_client, committed, first, second, message):
    unique_client.upsert_node("P", A, first)
    if committed:
        unique_client.commit()
    if message is None:
        unique_client.upsert_node("P", B, second)
    else:
        with pytest.raises(ValueError) as info:
            unique_client.upsert_node("P", B, second)
        assert str(info.value) == message


@pytest.mark.parametrize("props", [{"email": "a"}, {"email": [1.0]}, {"first": "a", "last": "b"}])
def test_node_keeps_its_own_unique_value(unique_client, props):
    unique_client.upsert_node("P", A, props)
    unique_client.upsert_node("P", A, dict(props, other=1))
    unique_client.commit()
    unique_client.upsert_node("P", A, dict(props, other=2))
    unique_client.upsert_node_with_labels(["P", "Q"], A, props)
    assert unique_client.merge_nodes("P", [{"id": A, **props}, {"id": A, **props}]) == 2
    unique_client.commit()
    assert unique_client.lookup_node("P", A)["properties"] == props


def test_other_label_is_not_checked(unique_client):
    unique_client.upsert_node("P", A, {"email": "a"})
    unique_client.upsert_node("Q", B, {"email": "a"})
    with pytest.raises(ValueError):
        unique_client.upsert_node_with_labels(["Q", "P"], B, {"email": "a"})


def test_released_value_can_be_taken_again(unique_client):
    unique_client.upsert_node("P", A, {"email": "a"})
    unique_client.commit()
    unique_client.tombstone_node("P", A)
    unique_client.upsert_node("P", B, {"email": "a"})
    unique_client.commit()
    assert [n["id"] for n in unique_client.scan_label("P")] == [B]


def test_merge_nodes_refuses_a_value_on_two_ids_and_keeps_earlier_rows(unique_client):
    ids = [new_id() for _ in range(4)]
    rows = [{"id": ids[i], "email": f"e{i}"} for i in range(3)] + [{"id": ids[3], "email": "e1"}]
    with pytest.raises(ValueError) as info:
        unique_client.merge_nodes("P", rows)
    assert str(info.value) in (
        'P.email = Str("e1") already exists (unique constraint)',
        'P.email = Str("e1") appears on two ids in the same merge_nodes batch (unique constraint)',
    )
    unique_client.commit()
    assert sorted(n["id"] for n in unique_client.scan_label("P")) == sorted(ids[:3])


def test_unique_claims_survive_reopen(uri, unique_client):
    from tavrin import Client

    unique_client.upsert_node("P", A, {"email": "a"})
    unique_client.commit()
    del unique_client
    again = Client(uri)
    with pytest.raises(ValueError, match="already exists"):
        again.upsert_node("P", B, {"email": "a"})
    again.upsert_node("P", A, {"email": "a"})


def test_merge_nodes_nulls_take_no_part_in_uniqueness(unique_client):
    rows = [{"id": new_id(), "email": None} for _ in range(3)]
    assert unique_client.merge_nodes("P", rows) == 3
    unique_client.commit()
    assert len(unique_client.scan_label("P")) == 3
