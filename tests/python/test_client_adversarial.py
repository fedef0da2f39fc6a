"""Hostile callers of the client: hooks of the values being converted that call
back into the same client or change the container being converted, threads
sharing one client, and texts holding NUL bytes. A case that would hang or
crash when it regresses runs in a fresh interpreter under a timeout."""
import datetime as dt

import pytest

A = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


class Clears:
    """A value whose conversion empties the dict it is a value of."""

    def __init__(self):
        self.target = None

    def __float__(self):
        self.target.clear()
        return 1.0


class Swaps:
    """A value whose conversion replaces its own key by another one."""

    def __init__(self):
        self.target = None

    def __float__(self):
        del self.target["a"]
        self.target["z"] = 2
        return 1.0


def props_with(hook):
    props = {"a": hook, "b": 1, "c": "x"}
    hook.target = props
    return props


@pytest.mark.parametrize("hook, text", [
    (Clears, "dictionary changed size during iteration"),
    (Swaps, "dictionary keys changed during iteration"),
])
@pytest.mark.parametrize("call", [
    lambda c, props: c.upsert_node("P", A, props),
    lambda c, props: c.upsert_edge("E", A, A, props),
    lambda c, props: c.merge_nodes("P", [props.setdefault("id", A) and props]),
])
def test_a_dict_changed_by_its_own_values_fails_the_call(client, hook, text, call):
    # The walk ended early on the emptied dict and the call staged the node
    # without the properties it had not reached yet.
    with pytest.raises(RuntimeError) as info:
        call(client, props_with(hook()))
    assert str(info.value) == text
    assert client.commit() is None


def with_field(base, name, value, *args, **kwargs):
    cls = type(f"Odd{name.title()}", (base,), {name: property(lambda self: value)})
    return cls(*args, **kwargs)


UTC = dt.timezone.utc


@pytest.mark.parametrize("value", [
    with_field(dt.date, "year", 2**62, 2020, 1, 1),
    with_field(dt.date, "year", 10**30, 2020, 1, 1),
    with_field(dt.date, "month", -5, 2020, 1, 1),
    with_field(dt.date, "day", "1", 2020, 1, 1),
    with_field(dt.datetime, "hour", 2**62, 2020, 1, 1, tzinfo=UTC),
    with_field(dt.datetime, "microsecond", 10**6, 2020, 1, 1, tzinfo=UTC),
])
def test_date_fields_a_subclass_reports_out_of_range_are_refused(value):
    # The day arithmetic overflowed on them (a wrong date, or a date-time of
    # the epoch for an hour of 2**62) or raised OverflowError.
    testing = pytest.importorskip("tavrin._testing")
    with pytest.raises(ValueError) as info:
        testing.param_value(value)
    assert str(info.value) == f"unsupported Python value for Cypher parameter: {type(value).__name__}"


def test_date_subclass_with_sound_fields_converts():
    testing = pytest.importorskip("tavrin._testing")
    assert testing.param_value(with_field(dt.date, "day", 2, 2020, 1, 1)) == dt.date(2020, 1, 2)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.lookup_node("P", "ab\0c"),
     "invalid UUID 'ab\0c': invalid character: found `\0` at 3"),
    (lambda c: c.merge_nodes("P", [{"id": "\0"}]),
     "invalid UUID '\0': invalid character: found `\0` at 1"),
    (lambda c: c.upsert_node(A, A, {}, **{"x\0y": 1}),
     "Client.upsert_node() got an unexpected keyword argument 'x\0y'"),
])
def test_error_texts_keep_nul_bytes_of_the_caller(client, call, text):
    # The texts ended at the NUL, which cut off what was wrong.
    with pytest.raises((ValueError, TypeError)) as info:
        call(client)
    assert str(info.value) == text


def test_store_uri_errors_keep_nul_bytes():
    from tavrin import Client

    with pytest.raises(ValueError) as info:
        Client("memory://a\0b")
    assert str(info.value).startswith("bad namespace 'a\0b': ")
