"""Conversions both ways, through upsert and read back."""
import math
import uuid

import pytest

ID = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


def roundtrip(client, value):
    client.upsert_node("P", ID, {"v": value})
    client.commit()
    return client.lookup_node("P", ID)["properties"]["v"]


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# Subclasses take the ordered type tests, not the exact-type shortcuts.
class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (1, 1),
        (1.0, 1.0),
        (-(2**63), -(2**63)),
        (2**63, 9223372036854775808.0),
        (Index(7), 7),
        (IntSub(3), 3),
        (FloatSub(0.5), 0.5),
        (StrSub("sub"), "sub"),
        ("héllo", "héllo"),
        (b"\x00\x01", b"\x00\x01"),
        ([], []),
        ((1, 2.5), [1.0, 2.5]),
        (bytearray(b"\x01\x02"), [1.0, 2.0]),
        ([0.1], [0.10000000149011612]),
        (None, None),
    ],
)
def test_property_values_roundtrip(client, value, expected):
    got = roundtrip(client, value)
    assert got == expected and type(got) is type(expected)


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    from tavrin import Client

    c = Client("memory://np" + uuid.uuid4().hex[:8])
    assert roundtrip(c, np.int64(5)) == 5 and type(roundtrip(c, np.int64(5))) is int
    assert roundtrip(c, np.bool_(True)) is True
    assert roundtrip(c, np.float32(0.5)) == 0.5
    assert roundtrip(c, np.array([1.0, 2.0], dtype=np.float32)) == [1.0, 2.0]


@pytest.mark.parametrize(
    "value, text",
    [
        (10**400, "unsupported Python value: int"),
        ({"a": 1}, "unsupported Python value: dict"),
        ({1, 2}, "unsupported Python value: set"),
        (["a"], "unsupported Python value: list"),
        ([[1.0]], "unsupported Python value: list"),
        ("\ud800", "unsupported Python value: str"),
        # A sequence that cannot be walked item by item.
        (memoryview(bytes(4)).cast("B", (2, 2)), "unsupported Python value: memoryview"),
    ],
)
def test_unsupported_property_values(client, value, text):
    with pytest.raises(ValueError) as info:
        client.upsert_node("P", ID, {"v": value})
    assert str(info.value) == text


def test_a_hook_raising_not_implemented_error_is_not_swallowed(client):
    # Only a memoryview's own refusal to be walked counts as a failed test;
    # the same error from the value's own hook reaches the caller.
    class Items:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise NotImplementedError("hook says no")

    with pytest.raises(NotImplementedError, match="^hook says no$"):
        client.upsert_node("P", ID, {"v": Items()})


def test_self_containing_list_is_refused_without_recursion(client):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="^unsupported Python value: list$"):
        client.upsert_node("P", ID, {"v": loop})


def test_non_string_property_key(client):
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'str'$"):
        client.upsert_node("P", ID, {1: 2})


class Interrupting:
    """A value whose type tests raise something that is not a conversion failure."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, RecursionError])
def test_type_tests_propagate_foreign_exceptions(client, exc):
    with pytest.raises(exc):
        client.upsert_node("P", ID, {"v": Interrupting(exc())})
    assert client.commit() is None


def test_type_tests_swallow_conversion_failures(client):
    with pytest.raises(ValueError, match="^unsupported Python value: Interrupting$"):
        client.upsert_node("P", ID, {"v": Interrupting(OverflowError())})


def test_nan_float_is_kept_as_null_by_storage(client):
    got = roundtrip(client, math.nan)
    assert got is None or math.isnan(got)


UUID_FORMS = [
    "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
    "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
    "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
    "urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
]


@pytest.mark.parametrize("form", UUID_FORMS)
def test_uuid_forms_name_one_node(client, form):
    client.upsert_node("P", form, {})
    client.commit()
    node = client.lookup_node("P", ID)
    assert node["id"] == ID
    assert client.lookup_node("P", form)["id"] == ID


@pytest.mark.parametrize(
    "text, detail",
    [
        ("xyz", "invalid character: found `x` at 1"),
        ("0a1b", "invalid length: expected length 32 for simple format, found 4"),
        ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "invalid group length in group 4: expected 12, found 11"),
        # Group 4 is measured to the end of the whole text, braces or prefix included.
        ("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f}", "invalid group length in group 4: expected 12, found 13"),
        ("urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
         "invalid group length in group 4: expected 12, found 20"),
        ("URN:UUID:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", None),
    ],
)
def test_invalid_uuid_texts(client, text, detail):
    with pytest.raises(ValueError) as info:
        client.in_edges("E", text)
    assert str(info.value).startswith(f"invalid UUID '{text}': ")
    if detail:
        assert str(info.value) == f"invalid UUID '{text}': {detail}"


def test_dict_orders(client):
    client.upsert_node_with_labels(["Person", "Actor"], ID, {"b": 1, "a": 2})
    client.commit()
    node = client.lookup_node("Person", ID)
    assert list(node) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    assert node["label"] == "Actor" and node["labels"] == ["Actor", "Person"]
    assert list(node["properties"]) == ["a", "b"]
    assert node["schema_version"] == 0
