"""Hostile callers of the client: hooks of the values being converted that call
back into the same client or change the container being converted, threads
sharing one client, a client outliving its thread or a pass outliving its
client, and texts holding NUL bytes. A case that would hang or crash when it
regresses runs in a fresh interpreter under a timeout."""
import asyncio
import datetime as dt
import gc
import threading
import uuid

import pytest

from conftest import run_python

A = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


def test_hooks_that_call_back_into_the_same_client_finish():
    # Conversion runs before the client mutex is taken, so a hook may stage,
    # commit and read on the client whose method is converting it; each
    # hook below does, and every outer call then stages its own write.
    code = """
        import gc, uuid
        import tavrin

        c = tavrin.Client("memory://reenter")
        A = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
        fired = set()

        def reenter(tag):
            fired.add(tag)
            c.upsert_node("Q", str(uuid.uuid4()), {"n": 1})
            c.commit()
            c.scan_label("Q")
            gc.collect()

        class F:
            def __float__(self):
                reenter("float")
                return 1.5

        class I:
            def __index__(self):
                reenter("index")
                return 3

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                reenter("eq")
                return str.__eq__(self, other)

        class Labels:
            def __len__(self):
                reenter("len")
                return 1

            def __getitem__(self, i):
                reenter("getitem")
                if i == 0:
                    return "P"
                raise IndexError

        class Dropped:
            def __del__(self):
                reenter("del")

        class Drops:
            def __index__(self):
                Dropped()
                return 4

        c.upsert_node("P", A, {"v": F()})
        c.upsert_node("P", A, {"v": I()})
        c.upsert_node_with_labels(Labels(), A, {"v": [F(), I()]})
        c.merge_nodes("P", [{Key("id"): A, "v": F()}])
        c.merge_edges("E", [{"src": A, "dst": A, "w": I()}])
        c.upsert_edge("E", A, A, {"w": Drops()})
        c.commit()
        print(sorted(fired), c.lookup_node("P", A)["properties"],
              c.out_edges("E", A)[0]["properties"])
    """
    run = run_python(code)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == (
        "['del', 'eq', 'float', 'getitem', 'index', 'len'] {'v': 1.5} {'w': 4}")


def test_hooks_that_drop_the_last_reference_to_the_client_or_the_rows():
    code = """
        import gc, uuid
        import tavrin

        box = {"c": tavrin.Client("memory://drop")}
        rows = [{"id": str(uuid.uuid4()), "v": i} for i in range(50)]

        class DropAll:
            def __float__(self):
                box.clear()
                rows.clear()
                gc.collect()
                return 2.0

        rows[0]["v"] = DropAll()
        staged = box["c"].merge_nodes("P", rows)
        print(staged, box)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout.strip()) == (0, "1 {}"), run.stderr[-2000:]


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


class SwapsWalked:
    """The last value of a full table: its conversion replaces two keys
    walked before it by two new ones, and the insertions compact the table,
    so that the walk's position lies past them."""

    def __init__(self):
        self.target = None

    def __float__(self):
        del self.target["b"], self.target["c"]
        self.target["y"] = 2
        self.target["z"] = 3
        return 1.0


def props_with(hook):
    props = {"a": hook, "b": 1, "c": "x"}
    if isinstance(hook, SwapsWalked):
        props = {"b": 1, "c": "x", "d": 2, "e": 3, "a": hook}
    hook.target = props
    return props


@pytest.mark.parametrize("hook, text", [
    (Clears, "dictionary changed size during iteration"),
    (Swaps, "dictionary keys changed during iteration"),
    # Same size and as many keys walked: the call staged b and c, which the
    # dict no longer held, and not y or z.
    (SwapsWalked, "dictionary keys changed during iteration"),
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


def test_threads_staging_committing_scanning_and_compacting_one_client(tmp_path):
    # Every call on one client from five threads and a coroutine loop at once;
    # a deadlock shows as the timeout.
    code = f"""
        import asyncio, threading, time, uuid
        import tavrin

        c = tavrin.Client("file://{tmp_path}?ns=t")
        stop = time.time() + 3
        errors, staged, compacted = [], [], []

        def guard(f):
            def run():
                try:
                    f()
                except Exception as e:
                    errors.append(repr(e))
            return run

        def stager():
            while time.time() < stop:
                c.upsert_node("P", str(uuid.uuid4()), {{"f": 1.5}})
                c.merge_nodes("P", [{{"id": str(uuid.uuid4())}} for _ in range(9)])
                c.upsert_edge("E", str(uuid.uuid4()), str(uuid.uuid4()), {{}})
                staged.append(10)

        def committer():
            n = 0
            while time.time() < stop:
                c.commit()
                n += 1
                if n % 50 == 0:
                    c.flush()

        def reader():
            while time.time() < stop:
                c.scan_label("P")
                c.scan_edge_type("E")
                c.cache_stats()

        def compactor():
            async def main():
                while time.time() < stop:
                    compacted.append(await asyncio.wait_for(c.acompact(), 60))
            asyncio.run(main())

        def sync_compactor():
            while time.time() < stop:
                c.compact()

        threads = [threading.Thread(target=guard(f))
                   for f in (stager, stager, committer, reader, compactor, sync_compactor)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        c.commit()
        print(errors, len(c.scan_label("P")) == sum(staged), len(compacted) > 0)
    """
    run = run_python(code)
    assert (run.returncode, run.stdout.strip()) == (0, "[] True True"), run.stderr[-2000:]


def test_a_pending_pass_outlives_its_client_object(tmp_path):
    from tavrin import Client

    uri = f"file://{tmp_path}?ns=a"
    c = Client(uri)
    for _ in range(3):
        c.merge_nodes("P", [{"id": str(uuid.uuid4())} for _ in range(200)])
        c.flush()

    async def start():
        return c.acompact()

    loop = asyncio.new_event_loop()
    try:
        future = loop.run_until_complete(start())
        del c
        gc.collect()
        report = loop.run_until_complete(asyncio.wait_for(future, 60))
    finally:
        loop.close()
    assert report["applied"] is True and report["l0_after"] < report["l0_before"]
    assert len(Client(uri).scan_label("P")) == 600


def test_a_client_made_on_a_thread_that_has_ended(ns_name):
    from tavrin import Client

    made = []
    t = threading.Thread(target=lambda: made.append(Client(f"memory://{ns_name}")))
    t.start()
    t.join()
    c = made.pop()
    c.upsert_node("P", A, {"v": 1})
    assert c.commit() is not None
    assert c.lookup_node("P", A)["properties"] == {"v": 1}
