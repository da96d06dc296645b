import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
import tarnwick

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))


@pytest.fixture
def store(tmp_path: Path) -> Path:
    return tmp_path / "store"


@pytest.fixture
def manager(store: Path) -> tarnwick.TarnwickManager:
    return tarnwick.TarnwickManager(str(store), async_save=False)


@pytest.fixture
def async_manager(store: Path) -> tarnwick.TarnwickManager:
    return tarnwick.TarnwickManager(str(store), async_save=True)


@pytest.fixture(scope="session")
def s3_server(tmp_path_factory) -> dict:
    """A local S3-compatible server that checks every signature, for the whole session: its
    endpoint, bucket and keys (tests/s3_server.py)."""
    script = REPO / "tests" / "s3_server.py"
    state = tmp_path_factory.mktemp("s3") / "state"
    subprocess.run([sys.executable, str(script), "start", str(state)], check=True, stdout=subprocess.DEVNULL)
    try:
        yield dict(line.rstrip("\n").split("=", 1) for line in state.read_text().splitlines())
    finally:
        subprocess.run([sys.executable, str(script), "stop", str(state)], check=False)


@pytest.fixture
def remote(s3_server, request) -> dict:
    """The manager keywords of a remote of this test's own: a prefix no other test uses."""
    return {
        "s3_bucket": s3_server["bucket"],
        "s3_endpoint": s3_server["endpoint"],
        "s3_access_key": s3_server["access_key"],
        "s3_secret_key": s3_server["secret_key"],
        "s3_prefix": re.sub(r"[^A-Za-z0-9_-]", "-", request.node.name) + "-" + uuid.uuid4().hex[:8],
    }


@pytest.fixture
def bucket(s3_server, remote):
    """A boto3 view of this test's remote, to look at and change what the bucket holds."""
    import boto3

    client = boto3.client(
        "s3",
        endpoint_url=s3_server["endpoint"],
        region_name="us-east-1",
        aws_access_key_id=s3_server["access_key"],
        aws_secret_access_key=s3_server["secret_key"],
    )
    return RemoteView(client, s3_server["bucket"], remote["s3_prefix"])


class RemoteView:
    def __init__(self, client, bucket: str, prefix: str) -> None:
        self.client, self.bucket, self.prefix = client, bucket, prefix + "/"

    def keys(self) -> list[str]:
        """Every key under the prefix, relative to it."""
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=self.prefix)
        return sorted(item["Key"][len(self.prefix):] for page in pages for item in page.get("Contents", []))

    def get(self, key: str) -> bytes:
        return self.client.get_object(Bucket=self.bucket, Key=self.prefix + key)["Body"].read()

    def put(self, key: str, body: bytes) -> None:
        self.client.put_object(Bucket=self.bucket, Key=self.prefix + key, Body=body)

    def delete(self, key: str) -> None:
        self.client.delete_object(Bucket=self.bucket, Key=self.prefix + key)


# The job-history tests (test_job_histories.py): "ci" runs within the normal test run, "long" by
# hand (pytest --hypothesis-profile=long tests/python/test_job_histories.py).
_HISTORY_SETTINGS = dict(deadline=None, suppress_health_check=list(HealthCheck))
settings.register_profile("ci", max_examples=150, stateful_step_count=40, **_HISTORY_SETTINGS)
settings.register_profile("long", max_examples=int(os.environ.get("TARNWICK_HISTORIES", "3000")),
                          stateful_step_count=60, **_HISTORY_SETTINGS)
settings.load_profile(os.environ.get("TARNWICK_HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture(autouse=True)
def dcp_writers_let_their_stores_go(request):
    """A dcp.save in this process keeps its manager of the store open for the next save until the
    process ends; each test lets the stores under its own tmp_path go when it ends, as its job's
    exit would, so that no store (and no engine thread) outlives the test that opened it."""
    yield
    tmp_path = request.node.funcargs.get("tmp_path") if hasattr(request.node, "funcargs") else None
    dcp = sys.modules.get("tarnwick.dcp")
    if dcp is None or tmp_path is None:
        return
    for manifest in Path(tmp_path).rglob("manifest.json"):
        dcp.TarnwickStorageWriter(manifest.parent, 0).close()
