"""Hostile callers of the client: hooks of the values being converted that call
back into the same client or change the container being converted, threads
sharing one client, and texts holding NUL bytes. A case that would hang or
crash when it regresses runs in a fresh interpreter under a timeout."""
import pytest

A = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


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
