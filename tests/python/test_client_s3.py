"""The client end to end on the S3 emulator (make test starts it)."""
import uuid

import pytest

from conftest import new_id


@pytest.fixture
def bucket_uri(s3_uri, monkeypatch, ns_name):
    boto3 = pytest.importorskip("boto3")
    for k, v in {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
                 "AWS_REGION": "us-east-1", "AWS_DEFAULT_REGION": "us-east-1"}.items():
        monkeypatch.setenv(k, v)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    bucket = "b" + uuid.uuid4().hex[:12]
    boto3.client("s3", endpoint_url=s3_uri, region_name="us-east-1").create_bucket(Bucket=bucket)
    return f"s3://{bucket}/base?ns={ns_name}&allow_http=true&endpoint={s3_uri}"


def test_write_commit_reopen_read(bucket_uri, ns_name):
    from tavrin import Client

    c = Client(bucket_uri)
    assert c.namespace_prefix() == f"base/{ns_name}"
    assert c.store_repr().startswith("AmazonS3(")
    a, b = new_id(), new_id()
    c.merge_nodes("P", [{"id": a, "x": 1}, {"id": b, "x": 2}])
    c.upsert_edge("E", a, b, {})
    assert c.commit() is not None
    del c
    again = Client(bucket_uri)
    assert sorted(n["id"] for n in again.scan_label("P")) == sorted([a, b])
    assert [e["dst"] for e in again.out_edges("E", a)] == [b]
    assert again.scan_label_arrow("P").num_rows == 2
