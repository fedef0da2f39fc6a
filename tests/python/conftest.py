import os
import uuid

import pytest


def new_id() -> str:
    return str(uuid.uuid4())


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
