"""Argument matching: one table of the binding's TypeError texts."""
import pytest

ID = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"

CASES = [
    ("upsert_node", (), {},
     "Client.upsert_node() missing 3 required positional arguments: 'label', 'id', and 'properties'"),
    ("upsert_node", ("P",), {},
     "Client.upsert_node() missing 2 required positional arguments: 'id' and 'properties'"),
    ("scan_label", (), {}, "Client.scan_label() missing 1 required positional argument: 'label'"),
    ("lookup_node", ("P", ID, 1), {},
     "Client.lookup_node() takes 2 positional arguments but 3 were given"),
    ("load_parquet_nodes", ("P", "x", 0, 1), {},
     "Client.load_parquet_nodes() takes from 2 to 3 positional arguments but 4 were given"),
    ("scan_label", ("P",), {"label": "Q"},
     "Client.scan_label() got multiple values for argument 'label'"),
    ("scan_label", (), {"lable": "P"},
     "Client.scan_label() got an unexpected keyword argument 'lable'"),
    ("scan_label", (b"P",), {}, "argument 'label': 'bytes' object cannot be converted to 'str'"),
    ("lookup_node", (1, 2), {}, "argument 'label': 'int' object cannot be converted to 'str'"),
    ("upsert_node", ("P", "not-a-uuid", [1]), {},
     "argument 'properties': 'list' object cannot be converted to 'dict'"),
    # Every argument's type is checked before any UUID text is parsed.
    ("tombstone_edge", ("E", "not-a-uuid", 5), {},
     "argument 'dst': 'int' object cannot be converted to 'str'"),
    ("merge_nodes", ("P", ({"id": ID},)), {},
     "argument 'rows': 'tuple' object cannot be converted to 'list'"),
    ("upsert_node_with_labels", ("P", ID, {}), {},
     "argument 'labels': 'str' object cannot be converted to 'Sequence[str]'"),
    ("upsert_node_with_labels", (["P", 3], ID, {}), {},
     "argument 'labels': 'int' object cannot be converted to 'str'"),
    ("load_parquet_nodes", ("P", "x"), {"commit_every": None},
     "argument 'commit_every': 'NoneType' object cannot be interpreted as an integer"),
    ("load_parquet_nodes", ("P", "x"), {"commit_every": 1.5},
     "argument 'commit_every': 'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("method, args, kwargs, text", CASES, ids=[c[3][:40] for c in CASES])
def test_argument_errors(client, method, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        getattr(client, method)(*args, **kwargs)
    assert str(info.value) == text


def test_commit_every_out_of_range_is_overflow_error(client):
    with pytest.raises(OverflowError):
        client.load_parquet_nodes("P", "/nonexistent.parquet", commit_every=-1)


def test_keywords_in_any_order(client):
    client.upsert_edge(properties={}, dst=ID, src=ID, edge_type="E")
    assert client.commit() is not None


def test_no_argument_methods_refuse_arguments(client):
    with pytest.raises(TypeError):
        client.commit(1)
