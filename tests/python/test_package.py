import tavrin
from tavrin import _lib


def test_version_is_exported():
    assert tavrin.__version__ == "2.6.19"
    assert _lib.__version__ == "2.6.19"


def test_module_is_built_against_the_stable_abi():
    assert _lib.__file__.endswith(".abi3.so")


def test_wrapper_reexports_every_public_name():
    public = {n for n in dir(_lib) if not n.startswith("_")}
    assert public <= set(dir(tavrin))


def _stub_methods():
    """Parameter names of every method in the Client stub, self left out."""
    import ast
    import pathlib

    tree = ast.parse((pathlib.Path(tavrin.__file__).parent / "_lib.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Client")
    out = {}
    for fn in cls.body:
        if isinstance(fn, ast.FunctionDef) and fn.name != "__new__":
            out[fn.name] = [a.arg for a in fn.args.args[1:]]
    return out


def test_stub_lists_every_client_method_with_its_parameters():
    import inspect

    runtime = {
        name: [p for p in inspect.signature(getattr(tavrin.Client, name)).parameters][1:]
        for name in dir(tavrin.Client)
        if not name.startswith("_")
    }
    assert _stub_methods() == runtime
    assert list(inspect.signature(tavrin.Client).parameters) == ["uri", "cache_bytes"]


def test_every_client_method_says_what_it_does():
    # namespace_prefix's text carries its signature line alone.
    undocumented = [
        name
        for name in dir(tavrin.Client)
        if not name.startswith("_") and name != "namespace_prefix"
        and not (getattr(tavrin.Client, name).__doc__ or "").strip()
    ]
    assert undocumented == []


def test_every_client_method_doc_gives_its_argument_types_and_result():
    # What help(tavrin.Client) shows a user: each argument named with its
    # type, the ids said to be UUID texts, and what comes back.
    import inspect
    import re

    gaps = []
    for name in dir(tavrin.Client):
        if name.startswith("_") or name == "namespace_prefix":
            continue
        method = getattr(tavrin.Client, name)
        doc = method.__doc__ or ""
        params = list(inspect.signature(method).parameters)[1:]
        gaps += [(name, p) for p in params if not re.search(rf"\b{p}(, \w+)*:", doc)]
        if any(p in ("id", "src", "dst") for p in params) and not re.search(r"UUID\s+texts?", doc):
            gaps.append((name, "UUID text"))
        if not re.search(r"\b[Rr]eturns?\b", doc):
            gaps.append((name, "returns"))
    assert gaps == []
    text = tavrin.Client.__doc__
    assert "UUID text" in text and "namespace_prefix()" in text


def test_openssl_users_imported_after_the_module_keep_their_own_library():
    # A fresh interpreter: imported after the module, Python's hashlib and ssl
    # load the system libcrypto, which must not resolve its calls into the
    # OpenSSL that pyarrow's libparquet carries (it crashed the process).
    import subprocess
    import sys

    code = ("import tavrin, hashlib, hmac, ssl\n"
            "ssl.create_default_context()\n"
            "print(hmac.new(b'k', b'm', hashlib.sha256).hexdigest())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    import hashlib
    import hmac

    assert run.stdout.strip() == hmac.new(b"k", b"m", hashlib.sha256).hexdigest()
