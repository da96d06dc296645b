import re
import shutil
from pathlib import Path

import numpy as np
import pytest

import tarnwick
from fault_proxy import FaultProxy


def small_state(step: int) -> dict[str, tuple[list[int], str, bytes]]:
    return {"w": ([4], "uint8", bytes([step, step + 1, step + 2, step + 3]))}


@pytest.mark.parametrize("async_save", [True, False])
def test_without_a_bucket_the_remote_methods_do_nothing(store, async_save):
    manager = tarnwick.TarnwickManager(str(store), async_save=async_save)
    manager.save_tensors(1, small_state(1))
    manager.flush()
    files_before = sorted(p.relative_to(store) for p in store.rglob("*"))
    assert manager.sync_now() is None
    assert manager.sync_prefix("snapshots") is None
    assert manager.sync_prefix(prefix="manifest.json") is None
    assert manager.restore_from_remote() is False
    assert sorted(p.relative_to(store) for p in store.rglob("*")) == files_before
    [only] = manager.list_snapshots()
    assert only["step"] == 1
    assert bytes(manager.load_latest()[1]["w"]) == bytes([1, 2, 3, 4])


def test_sync_prefix_takes_one_text(store):
    manager = tarnwick.TarnwickManager(str(store))
    with pytest.raises(TypeError):
        manager.sync_prefix(b"snapshots")
    with pytest.raises(TypeError):
        manager.sync_prefix()



# ---- Against the local S3 server, which checks every signature --------------------------------


def weights(step: int, size: int = 4096) -> dict:
    """A float32 layer that drifts a little each step (so later saves are deltas) and a counter."""
    values = np.random.default_rng(0).standard_normal(size, dtype=np.float32)
    values[: step * 7] += np.float32(step)
    return {"layer/w": ((size,), "float32", values.tobytes()), "step": ((), "int64", step.to_bytes(8, "little"))}


def as_loaded(tensors: dict) -> dict:
    return {name: bytearray(value[2]) for name, value in tensors.items()}


def wipe(store: Path) -> None:
    shutil.rmtree(store)


@pytest.mark.parametrize("async_save", [True, False])
def test_synced_store_restores_on_a_wiped_machine_bit_exact(store, remote, bucket, async_save):
    # The endpoint forces path-style addressing: a virtual-hosted request would go to a host name
    # made from the bucket, which does not resolve here.
    manager = tarnwick.TarnwickManager(str(store), async_save=async_save, full_every_steps=4, **remote)
    saved = {manager.save_tensors(step, weights(step), {"epoch": str(step)}): step for step in range(1, 7)}
    manager.pin(2)
    manager.sync_now()
    assert set(bucket.keys()) == {str(p.relative_to(store)) for p in store.rglob("*") if p.is_file()} - {"manifest.lock"}
    listed = manager.list_snapshots()
    del manager
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), async_save=async_save, full_every_steps=4, **remote)
    assert restored.restore_from_remote() is True
    assert restored.list_snapshots() == listed
    assert any(info["is_delta"] for info in listed)
    for snap_id, step in saved.items():
        assert restored.load(snap_id) == as_loaded(weights(step))
    assert restored.pinned_steps() == [2]
    # Training goes on from the restored store: the next save is a delta on a restored base.
    latest = restored.save_tensors(7, weights(7))
    restored.flush()
    assert restored.load_latest() == (latest, as_loaded(weights(7)))
    assert restored.list_snapshots()[-1]["is_delta"]


def test_restore_with_nothing_in_the_bucket_returns_false(store, remote, bucket):
    manager = tarnwick.TarnwickManager(str(store), **remote)
    assert manager.restore_from_remote() is False
    assert manager.list_snapshots() == [] and bucket.keys() == []


def test_every_nth_save_queues_a_sync_and_closing_finishes_it(store, remote, bucket):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, sync_every_n_saves=2, **remote)
    manager.save_tensors(1, weights(1))
    del manager  # closing carries out what was queued, and one save queued nothing
    assert bucket.keys() == []
    manager = tarnwick.TarnwickManager(str(store), async_save=False, sync_every_n_saves=2, **remote)
    manager.save_tensors(2, weights(2))
    manager.save_tensors(3, weights(3))
    del manager
    assert "manifest.json" in bucket.keys()
    assert len([key for key in bucket.keys() if key.endswith(".pack")]) == 3


def test_retention_deletions_reach_the_bucket(store, remote, bucket):
    manager = tarnwick.TarnwickManager(
        str(store), async_save=False, max_total_snapshots=2, max_rollback_snapshots=0, full_every_steps=1, **remote
    )
    for step in range(1, 3):
        manager.save_tensors(step, weights(step))
    manager.sync_now()
    for step in range(3, 5):
        manager.save_tensors(step, weights(step))
    manager.sync_now()
    kept = {f"snapshots/{info['id']}/rank_0.pack" for info in manager.list_snapshots()}
    assert [info["step"] for info in manager.list_snapshots()] == [3, 4]
    assert {key for key in bucket.keys() if key.endswith(".pack")} == kept


def test_snapshot_missing_remotely_is_dropped_at_restore(store, remote, bucket, capfd):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, full_every_steps=1, **remote)
    ids = [manager.save_tensors(step, weights(step)) for step in range(1, 4)]
    manager.sync_now()
    del manager
    bucket.delete(f"snapshots/{ids[1]}/rank_0.pack")
    wipe(store)
    capfd.readouterr()

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    assert "[Tarnwick] 1 snapshot(s) named by the remote manifest" in capfd.readouterr().err
    assert [info["id"] for info in restored.list_snapshots()] == [ids[0], ids[2]]
    assert restored.load(ids[2]) == as_loaded(weights(3))


def test_multi_rank_store_syncs_and_restores(store, remote, bucket):
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r, **remote) for r in range(2)]
    for step in (10, 20):
        snap_id = ranks[0].create_snapshot(step)
        for rank, manager in enumerate(ranks):
            manager.save_rank(snap_id, {f"layer{rank}/w": weights(step + rank)["layer/w"]})
        ranks[0].finalize_snapshot(snap_id)
    ranks[0].sync_now()
    listed = ranks[0].list_snapshots()
    del ranks, manager
    wipe(store)

    for rank in range(2):
        restored = tarnwick.TarnwickManager(str(store), world_size=2, rank=rank, **remote)
        assert restored.restore_from_remote() is True
        assert restored.list_snapshots() == listed
        for info in listed:
            assert restored.load(info["id"]) == as_loaded({f"layer{rank}/w": weights(info["step"] + rank)["layer/w"]})
        del restored


def test_folder_markers_and_foreign_keys_are_skipped_at_restore(store, remote, bucket, capfd):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    snap_id = manager.save_tensors(1, weights(1))
    manager.sync_now()
    del manager
    for key in ("snapshots/", "notes/readme.txt"):
        bucket.put(key, b"not ours")
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    err = capfd.readouterr().err
    assert 'Skipping "snapshots/"' in err and 'Skipping "notes/readme.txt"' in err
    assert restored.load(snap_id) == as_loaded(weights(1))
    assert not (store / "notes").exists()


HOSTILE_KEYS = ["snapshots/../../escaped.pack", "snapshots//rank_0.pack", "snapshots/./rank_0.pack", "snapshots\\x.pack"]


@pytest.mark.parametrize("key", HOSTILE_KEYS)
def test_key_that_could_leave_the_store_is_refused(tmp_path, store, remote, bucket, key):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    manager.save_tensors(1, weights(1))
    manager.sync_now()
    del manager
    bucket.put(key, b"hostile")
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    with pytest.raises(RuntimeError, match=r"^Storage backend error: refusing remote key"):
        restored.restore_from_remote()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"], "something was written beside the store"
    assert not any(b"hostile" in p.read_bytes() for p in store.rglob("*") if p.is_file())


@pytest.fixture
def proxy(s3_server):
    proxy = FaultProxy(s3_server["endpoint"])
    yield proxy
    proxy.close()


def test_failed_upload_is_reported_by_sync_now_and_the_manifest_stays_behind(store, remote, bucket, proxy):
    proxy.fault = lambda method, path, headers: 500 if method == "PUT" and ".pack" in path else None
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **{**remote, "s3_endpoint": proxy.endpoint})
    manager.save_tensors(1, weights(1))
    with pytest.raises(RuntimeError, match=r"^Storage backend error: Remote sync failed: .*500"):
        manager.sync_now()
    assert "manifest.json" not in bucket.keys()
    pack_puts = [path for method, path, _ in proxy.requests if method == "PUT" and ".pack" in path]
    assert len(pack_puts) == 3, "a 500 is tried three times in all"

    proxy.fault = lambda method, path, headers: None
    manager.sync_now()
    assert "manifest.json" in bucket.keys()


def echo_signature(method: str, path: str, headers: dict) -> tuple[int, bytes]:
    """A 403 that echoes what was signed, as a real service's SignatureDoesNotMatch does."""
    authorization = headers["Authorization"]
    signature = authorization.rsplit("Signature=", 1)[1]
    body = (
        "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match"
        f"</Message><AWSAccessKeyId>key</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n{authorization}</StringToSign>"
        f"<SignatureProvided>{signature}</SignatureProvided><CanonicalRequest>{method} {path}</CanonicalRequest></Error>"
    )
    return 403, body.encode()


@pytest.mark.parametrize("refusal", ["wrong secret", "echoed signature"])
@pytest.mark.parametrize("operation", ["sync_now", "restore_from_remote"])
def test_failed_request_shows_no_secret_and_no_signature(store, remote, proxy, capfd, operation, refusal):
    wrong_secret = "wrong-secret-" + "x" * 27
    if refusal == "echoed signature":
        proxy.fault = echo_signature
    manager = tarnwick.TarnwickManager(
        str(store), async_save=False, **{**remote, "s3_endpoint": proxy.endpoint, "s3_secret_key": wrong_secret}
    )
    manager.save_tensors(1, weights(1))
    with pytest.raises(RuntimeError, match="SignatureDoesNotMatch") as raised:
        getattr(manager, operation)()
    del manager
    shown = str(raised.value) + capfd.readouterr().err
    signatures = [headers["Authorization"].rsplit("Signature=", 1)[1] for _, _, headers in proxy.requests]
    assert signatures, "the requests went through the proxy"
    for secret in [wrong_secret, "Authorization", "Signature=", "AWS4-HMAC-SHA256", *signatures]:
        assert secret not in shown


@pytest.mark.parametrize("variable", ["AWS_CA_BUNDLE", "SSL_CERT_FILE"])
def test_round_trip_over_tls_with_the_authority_named_by_the_environment(store, remote, s3_server, monkeypatch, variable):
    # The server's certificate is self-signed, so only the named file makes it trusted.
    over_tls = {**remote, "s3_endpoint": s3_server["https_endpoint"]}
    monkeypatch.delenv("AWS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    untrusting = tarnwick.TarnwickManager(str(store), async_save=False, **over_tls)
    untrusting.save_tensors(1, weights(1))
    with pytest.raises(RuntimeError, match="Remote sync failed"):
        untrusting.sync_now()
    del untrusting

    monkeypatch.setenv(variable, s3_server["ca_file"])
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **over_tls)
    manager.sync_now()
    del manager
    wipe(store)
    restored = tarnwick.TarnwickManager(str(store), **over_tls)
    assert restored.restore_from_remote() is True
    assert restored.load_latest()[1] == as_loaded(weights(1))
