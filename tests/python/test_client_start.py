"""Module, classes, Client start-up and store URIs."""
import re

import pytest

import tavrin
from tavrin import Client, QueryResult, _lib

SUPPORTED = (
    "Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`"
)


def test_module_attributes_in_order():
    names = [n for n in vars(_lib) if not n.startswith("__") or n == "__version__"]
    assert names[:3] == ["Client", "QueryResult", "__version__"]
    assert Client.__module__ == "tavrin"
    assert Client.__qualname__ == "Client"
    assert tavrin.Client is Client


def test_classes_cannot_be_subclassed_and_query_result_has_no_constructor():
    with pytest.raises(TypeError):
        type("Sub", (Client,), {})
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        QueryResult()


def test_client_signature_and_method_docs():
    import inspect

    assert str(inspect.signature(Client)) == "(uri, cache_bytes=None)"
    assert str(inspect.signature(Client.load_parquet_nodes)) == "(self, /, label, path, commit_every=0)"
    # After the typed signature line, the description.
    assert Client.upsert_node.__doc__.split("\n\n")[1] == "Stage a node upsert into the current batch."
    assert Client.scan_label_arrow.__doc__.split("\n\n")[1].startswith(
        "Scan every node under `label` and return the result as a\n"
        "`pyarrow.Table`. Columns: `id`, `label`, `labels`, `lsn`,\n"
        "`schema_version`, then the union of property keys")
    assert Client.namespace_prefix.__doc__ == "namespace_prefix() -> str\n"
    for name in ["upsert_node", "merge_nodes", "scan_label_arrow", "acompact", "cache_stats"]:
        assert getattr(Client, name).__text_signature__.startswith("($self")


def typed_signatures():
    """Each method of Client in the stub, as "name(arg: type = default) -> type"."""
    import ast
    import pathlib

    stub = pathlib.Path(tavrin.__file__).with_name("_lib.pyi")
    (cls,) = [n for n in ast.parse(stub.read_text()).body
              if isinstance(n, ast.ClassDef) and n.name == "Client"]
    out = {}
    for f in cls.body:
        if not isinstance(f, ast.FunctionDef) or f.name.startswith("__"):
            continue
        args = f.args.args[1:]
        defaults = [None] * (len(args) - len(f.args.defaults)) + f.args.defaults
        parts = [f"{a.arg}: {ast.unparse(a.annotation)}"
                 + (f" = {ast.unparse(d)}" if d is not None else "") for a, d in zip(args, defaults)]
        out[f.name] = f"{f.name}({', '.join(parts)}) -> {ast.unparse(f.returns)}"
    return out


def test_help_shows_each_methods_typed_signature_as_the_stub_has_it():
    import pydoc

    sigs = typed_signatures()
    assert len(sigs) == 25
    for name, typed in sigs.items():
        assert getattr(Client, name).__doc__.split("\n")[0] == typed, name
    text = pydoc.render_doc(Client, renderer=pydoc.plaintext)
    for typed in ["cypher(query: str, params: dict[str, Any] | None = None) -> QueryResult",
                  "load_parquet_nodes(label: str, path: str, commit_every: int = 0) -> int"]:
        assert typed in text
    assert Client.__doc__.split("\n")[0] == "Client(uri: str, cache_bytes: int | None = None)"


@pytest.mark.parametrize(
    "args, kwargs",
    [(("memory://{ns}",), {}), (("memory://{ns}", None), {}), ((), {"uri": "memory://{ns}", "cache_bytes": 0})],
)
def test_memory_client_opens(ns_name, args, kwargs):
    args = tuple(a.format(ns=ns_name) if isinstance(a, str) else a for a in args)
    kwargs = {k: v.format(ns=ns_name) if isinstance(v, str) else v for k, v in kwargs.items()}
    c = Client(*args, **kwargs)
    assert c.commit() is None


@pytest.mark.parametrize(
    "uri, exc, text",
    [
        ("ftp://x", ValueError, "unsupported URI scheme 'ftp://x'. " + SUPPORTED),
        ("memory://Bad_Name", ValueError, "bad namespace 'Bad_Name': "),
        ("file:///tmp", ValueError, "URI 'file:///tmp' is missing required parameter: ns"),
        ("not a uri", ValueError, "unsupported URI scheme"),
    ],
)
def test_uri_errors(uri, exc, text):
    with pytest.raises(exc) as info:
        Client(uri)
    assert str(info.value).startswith(text)


def test_backend_that_cannot_open_is_runtime_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match=r"^failed to open backend for '"):
        Client(f"file://{blocker}/sub?ns=acme")


def test_uri_errors_redact_credentials():
    with pytest.raises(ValueError) as info:
        Client("s3://user:hunter2@bucket?ns=Bad_Name&token=secret-token")
    assert "hunter2" not in str(info.value)
    assert "secret-token" not in str(info.value)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"uri": 42}, TypeError, "argument 'uri': 'int' object cannot be converted to 'str'"),
        ({"uri": "memory://a", "cache_bytes": "x"}, TypeError, "argument 'cache_bytes': "),
        ({"uri": "memory://a", "cache_bytes": -1}, OverflowError, ""),
        ({"uri": "memory://a", "cache_bytes": 2**64}, OverflowError, ""),
        ({}, TypeError, "Client.__new__() missing 1 required positional argument: 'uri'"),
        ({"uri": "memory://a", "nope": 1}, TypeError,
         "Client.__new__() got an unexpected keyword argument 'nope'"),
    ],
)
def test_constructor_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        Client(**kwargs)
    assert str(info.value).startswith(text)


def test_inspection_methods(tmp_path, ns_name):
    c = Client(f"file://{tmp_path}?ns={ns_name}")
    assert c.namespace_prefix() == ns_name
    assert c.store_repr() == f'LocalFileObjectStore {{ root: "{tmp_path}" }}'
    # The root is written in its debug form: a quote in it is escaped.
    odd = tmp_path / 'a"b'
    odd.mkdir()
    assert Client(f"file://{odd}?ns={ns_name}").store_repr() == (
        f'LocalFileObjectStore {{ root: "{tmp_path}/a\\"b" }}'
    )
    stats = c.cache_stats()
    assert isinstance(stats, tuple) and len(stats) == 4
    assert all(isinstance(v, int) and v >= 0 for v in stats)


def test_file_localhost_uri_is_the_absolute_path(tmp_path, ns_name, monkeypatch):
    store, cwd = tmp_path / "store", tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    c = Client(f"file://localhost{store}?ns={ns_name}")
    assert c.store_repr() == f'LocalFileObjectStore {{ root: "{store}" }}'
    node = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
    c.upsert_node("P", node, {})
    c.commit()
    del c
    assert list(cwd.iterdir()) == []
    assert Client(f"file://{store}?ns={ns_name}").lookup_node("P", node) is not None


# A relative file:// path resolves against the current directory, as the
# README shows it.
@pytest.mark.parametrize("written", ["file://./data?ns={ns}", "file://data?ns={ns}"])
def test_relative_file_uri_resolves_against_the_current_directory(tmp_path, ns_name, monkeypatch,
                                                                 written):
    monkeypatch.chdir(tmp_path)
    c = Client(written.format(ns=ns_name))
    node = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
    c.upsert_node("P", node, {})
    c.commit()
    del c
    assert (tmp_path / "data").is_dir()
    assert Client(f"file://{tmp_path}/data?ns={ns_name}").lookup_node("P", node) is not None
