import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest


def new_id() -> str:
    return str(uuid.uuid4())


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, under a timeout, so that a crash
    or a hang fails the test instead of the run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def run_child(code: str, *args: str, env: dict | None = None, timeout: float = 300) -> str:
    """Runs `code` in a fresh interpreter with `args` as its arguments, under
    `timeout`, and returns what it printed; a child that fails fails the test
    with its stderr."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def last_json(out: str):
    """The JSON document on the last line a child printed."""
    return json.loads(out.strip().splitlines()[-1])


EXECUTOR_MODES = ({}, {"TAVRIN_FACTORIZE": "1"}, {"TAVRIN_FACTORIZE": "1", "TAVRIN_WCOJ": "1"})


def json_outputs_per_executor(code: str, modes=EXECUTOR_MODES) -> list:
    """Runs `code`, which prints one JSON document, once per executor setting
    (each in a fresh interpreter: the settings are read once per process) and
    returns the decoded documents in the order of `modes`."""
    outputs = []
    for extra in modes:
        env = {k: v for k, v in os.environ.items() if k not in ("TAVRIN_FACTORIZE", "TAVRIN_WCOJ")}
        env.update(extra)
        outputs.append(json.loads(run_child(code, env=env, timeout=120)))
    return outputs


@pytest.fixture
def ns_name(request):
    """A namespace name unique to the test (memory stores are process-wide)."""
    return "t" + uuid.uuid4().hex[:20]


@pytest.fixture(params=["memory", "file"])
def store_uri(request, tmp_path, ns_name):
    """The URI of a fresh namespace on each local store kind."""
    if request.param == "memory":
        return f"memory://{ns_name}"
    return f"file://{tmp_path}?ns={ns_name}"


@pytest.fixture
def client(ns_name):
    from tavrin import Client

    return Client(f"memory://{ns_name}")


@pytest.fixture
def s3_uri(ns_name):
    endpoint = os.environ.get("TAVRIN_TEST_S3_ENDPOINT")
    if not endpoint:
        pytest.skip("S3 emulator not running (make test starts it)")
    return endpoint


@pytest.fixture
def republish():
    """republish(uri, change): publishes the namespace's current manifest,
    changed in place by `change`, as the next version, through the store's
    own put (the test hooks)."""
    testing = pytest.importorskip("tavrin._testing")

    def run(uri: str, change) -> None:
        pointer = json.loads(testing.get_object(uri, "manifest/current.json"))
        version = pointer["version"]
        body_key = f"manifest/v{version:016x}.json"
        manifest = json.loads(testing.get_object(uri, body_key))
        change(manifest)
        manifest["version"] = version + 1
        new_body_key = f"manifest/v{version + 1:016x}.json"
        new_pointer = {"version": version + 1, "epoch": manifest["epoch"],
                       "manifest_path": pointer["manifest_path"].replace(body_key, new_body_key)}
        testing.put_object(uri, new_body_key, json.dumps(manifest).encode())
        testing.put_object(uri, f"manifest/pointer/p{version + 1:016x}.json",
                           json.dumps(new_pointer).encode())
        testing.put_object(uri, "manifest/current.json", json.dumps(new_pointer).encode())

    return run
