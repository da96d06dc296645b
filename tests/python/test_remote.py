import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import tarnwick
from fault_proxy import FaultProxy
from remote_child import weights

CHILD = Path(__file__).with_name("remote_child.py")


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


def as_loaded(tensors: dict) -> dict:
    return {name: bytearray(value[2]) for name, value in tensors.items()}


def wipe(store: Path) -> None:
    shutil.rmtree(store)


def run_job(store: Path, keywords: dict, *steps: list, env: dict | None = None) -> tuple[list[dict], str]:
    """Runs the steps in a process of their own (remote_child.py), in `env` when given: its answers
    and standard error."""
    run = subprocess.run([sys.executable, str(CHILD), str(store), json.dumps(keywords), json.dumps(steps)],
                         capture_output=True, text=True, timeout=300, env=env)
    killed = steps[-1] == ["kill"]
    assert run.returncode == (-signal.SIGKILL if killed else 0), run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()], run.stderr


def saved_ids(answers: list[dict]) -> dict[int, str]:
    return {answer["saved"]: answer["id"] for answer in answers if "saved" in answer}


def bucket_manifest(bucket) -> dict:
    return json.loads(bucket.get("manifest.json").rstrip(b"\0"))


def packs_named(manifest: dict) -> set[str]:
    return {entry["pack_file"] for snapshot in manifest["snapshots"] for entry in snapshot["ranks"].values()}


def unlist(bucket, snap_id: str) -> None:
    """Takes a snapshot's record out of the bucket's manifest and leaves its files, as a drop whose
    remote deletion was lost would."""
    manifest = bucket_manifest(bucket)
    manifest["snapshots"] = [snapshot for snapshot in manifest["snapshots"] if snapshot["id"] != snap_id]
    bucket.put("manifest.json", json.dumps(manifest, indent=2).encode())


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
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    assert manager.restore_from_remote() is False
    assert manager.list_snapshots() == [] and bucket.keys() == []
    manager.save_tensors(1, weights(1))
    assert manager.restore_from_remote() is True, "the store it leaves lists a snapshot"
    assert [info["step"] for info in manager.list_snapshots()] == [1] and bucket.keys() == []


def test_bucket_that_does_not_exist_fails_the_opening_naming_it(store, remote):
    typo = {**remote, "s3_bucket": remote["s3_bucket"] + "-typo"}
    with pytest.raises(RuntimeError, match=f'^Invalid configuration: the bucket "{typo["s3_bucket"]}" cannot be used '
                                           f'\\(.*NoSuchBucket.*\\); check s3_bucket'):
        tarnwick.TarnwickManager(str(store), async_save=False, **typo)
    assert not store.exists(), "nothing is created for a job that cannot start"


def test_a_bucket_that_cannot_be_reached_yet_only_delays_the_sync(store, remote, bucket, capfd):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **{**remote, "s3_endpoint": "http://127.0.0.1:9"})
    assert "[Tarnwick sync] The bucket" in capfd.readouterr().err
    manager.save_tensors(1, weights(1))
    with pytest.raises(RuntimeError, match="Remote sync failed"):
        manager.sync_now()
    assert [info["step"] for info in manager.list_snapshots()] == [1]


def test_restore_on_a_machine_ahead_of_the_bucket_keeps_its_newer_saves(store, remote, bucket):
    answers, _ = run_job(store, remote, ["save", 1], ["save", 2], ["sync"], ["save", 3], ["kill"])
    ids = saved_ids(answers)
    answers, err = run_job(store, remote, ["restore"])
    assert answers == [{"restored": True, "latest_step": 3}]
    assert err == "[Tarnwick] Restored 0 snapshot(s) from the remote; 1 snapshot(s) exist only locally and were kept\n"
    for _ in range(2):  # the union is what the store holds: reopening it (recovery included) changes nothing
        manager = tarnwick.TarnwickManager(str(store), **remote)
        assert [info["id"] for info in manager.list_snapshots()] == [ids[1], ids[2], ids[3]]
        assert manager.load_latest() == (ids[3], as_loaded(weights(3)))
        for step, snap_id in ids.items():
            assert manager.load(snap_id) == as_loaded(weights(step))
        del manager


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


@pytest.mark.parametrize("verbose, reachable", [(None, True), ("1", True), (None, False)],
                         ids=["quiet", "verbose", "failing"])
def test_background_syncs_say_what_they_copied_only_when_asked(store, remote, bucket, verbose, reachable):
    keywords = {**remote, "sync_every_n_saves": 1, **({} if reachable else {"s3_endpoint": "http://127.0.0.1:9"})}
    env = {key: value for key, value in os.environ.items() if key != "TARNWICK_SYNC_VERBOSE"}
    if verbose is not None:
        env["TARNWICK_SYNC_VERBOSE"] = verbose
    _, err = run_job(store, keywords, ["save", 1], ["save", 2], env=env)  # the job's exit finishes its syncs
    lines = err.splitlines()
    assert ("manifest.json" in bucket.keys()) == reachable
    copied = [line for line in lines if re.fullmatch(r"\[Tarnwick sync\] Copied \d+ files, skipped \d+ \(.*\)", line)]
    assert bool(copied) == (verbose is not None and reachable), err
    failed = [line for line in lines if line.startswith("[Tarnwick sync] Error syncing the store: ")]
    assert bool(failed) == (not reachable), err


@pytest.mark.parametrize("sync_every_n_saves", [0, 100])
def test_a_drop_reaches_the_bucket_after_the_job_was_killed(store, remote, bucket, sync_every_n_saves):
    keywords = {**remote, "sync_every_n_saves": sync_every_n_saves, "max_total_snapshots": 2,
                "max_rollback_snapshots": 0, "full_every_steps": 1}
    answers, _ = run_job(store, keywords, ["save", 1], ["save", 2], ["sync"], ["save", 3], ["kill"])
    dropped = saved_ids(answers)[1]
    assert f"snapshots/{dropped}/rank_0.pack" in bucket.keys()
    assert not (store / "snapshots" / dropped).exists(), "retention dropped it before the kill"

    manager = tarnwick.TarnwickManager(str(store), **keywords)
    manager.sync_now()
    assert not [key for key in bucket.keys() if key.startswith(f"snapshots/{dropped}/")]
    assert {key for key in bucket.keys() if key.endswith(".pack")} == packs_named(bucket_manifest(bucket))


def test_pins_reach_the_bucket_at_every_sync(store, remote, bucket):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    for step in range(1, 4):
        manager.save_tensors(step, weights(step))
    manager.pin(1)
    manager.sync_now()
    manager.unpin(1)
    manager.pin(2)
    manager.sync_now()
    del manager
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    assert restored.pinned_steps() == [2]


def test_restore_fetches_only_what_the_bucket_manifest_names(store, remote, bucket):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    ids = [manager.save_tensors(step, weights(step)) for step in range(1, 4)]
    manager.sync_now()
    del manager
    unlist(bucket, ids[2])
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    assert not (store / "snapshots" / ids[2]).exists()
    del restored
    reopened = tarnwick.TarnwickManager(str(store), **remote)
    assert [info["id"] for info in reopened.list_snapshots()] == ids[:2], "recovery has nothing to bring back"


def test_restored_delta_whose_base_did_not_arrive_is_left_out(store, remote, bucket, capfd):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, full_every_steps=2, **remote)
    ids = [manager.save_tensors(step, weights(step)) for step in range(1, 5)]
    manager.sync_now()
    assert [info["is_delta"] for info in manager.list_snapshots()] == [False, True, False, True]
    del manager
    unlist(bucket, ids[2])
    wipe(store)
    capfd.readouterr()

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    assert "[Tarnwick] 1 snapshot(s) named by the remote manifest" in capfd.readouterr().err
    assert [info["id"] for info in restored.list_snapshots()] == ids[:2]
    assert restored.load_latest() == (ids[1], as_loaded(weights(2)))


def test_a_killed_job_restores_resumes_and_moves_to_a_fresh_machine(tmp_path, store, remote, bucket):
    keywords = {**remote, "sync_every_n_saves": 2, "max_total_snapshots": 3, "max_rollback_snapshots": 0,
                "full_every_steps": 1}
    # The first machine syncs every second save and is killed with its newest save not synced.
    answers, _ = run_job(store, keywords, *[["save", step] for step in range(1, 6)], ["kill"])
    ids = saved_ids(answers)
    # It comes back on the same disk: the restore keeps the newest save, nothing it dropped
    # comes back, and training resumes.
    answers, _ = run_job(store, keywords, ["restore"], ["save", 6], ["sync"])
    assert answers[0] == {"restored": True, "latest_step": 5}
    ids.update(saved_ids(answers))

    fresh = tarnwick.TarnwickManager(str(tmp_path / "fresh"), **keywords)
    assert fresh.restore_from_remote() is True
    assert [info["id"] for info in fresh.list_snapshots()] == [ids[4], ids[5], ids[6]]
    for step in (4, 5, 6):
        assert fresh.load(ids[step]) == as_loaded(weights(step))
    assert fresh.load_latest()[0] == ids[6]
    # What retention dropped on either run left the bucket too.
    assert {key for key in bucket.keys() if key.endswith(".pack")} == packs_named(bucket_manifest(bucket))


def test_sync_beside_saves_leaves_a_bucket_whose_manifest_names_only_what_it_holds(store, remote, bucket):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, max_total_snapshots=3, max_rollback_snapshots=0,
                                       full_every_steps=1, sync_every_n_saves=0, **remote)
    manager.save_tensors(0, weights(0, size=1 << 20))
    stop = threading.Event()

    def keep_saving() -> None:
        step = 1
        while not stop.is_set():
            manager.save_tensors(step, weights(step, size=1 << 20))
            step += 1

    saver = threading.Thread(target=keep_saving)
    saver.start()
    try:
        for _ in range(8):
            manager.sync_now()
            keys = set(bucket.keys())
            assert not [key for key in keys if ".tmp" in key], "a temporary file reached the bucket"
            assert packs_named(bucket_manifest(bucket)) <= keys
    finally:
        stop.set()
        saver.join()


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


HOSTILE_KEYS = ["snapshots/../../escaped.pack", "snapshots//rank_0.pack", "snapshots/./rank_0.pack", "snapshots\\x.pack"]


@pytest.mark.parametrize("key", HOSTILE_KEYS)
def test_key_the_bucket_manifest_does_not_name_is_never_fetched(tmp_path, store, remote, bucket, key):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    snap_id = manager.save_tensors(1, weights(1))
    manager.sync_now()
    del manager
    for stray in (key, "snapshots/", "notes/readme.txt"):
        bucket.put(stray, b"hostile")
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    assert restored.restore_from_remote() is True
    assert restored.load(snap_id) == as_loaded(weights(1))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"], "something was written beside the store"
    assert not any(b"hostile" in p.read_bytes() for p in store.rglob("*") if p.is_file())


@pytest.mark.parametrize("key", HOSTILE_KEYS + ["manifest.json", "pins.json"])
def test_key_the_bucket_manifest_names_outside_its_snapshot_is_refused(tmp_path, store, remote, bucket, key):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, **remote)
    manager.save_tensors(1, weights(1))
    manager.sync_now()
    del manager
    manifest = bucket_manifest(bucket)
    manifest["snapshots"][0]["ranks"]["0"]["pack_file"] = key
    bucket.put("manifest.json", json.dumps(manifest).encode())
    wipe(store)

    restored = tarnwick.TarnwickManager(str(store), **remote)
    with pytest.raises(RuntimeError, match=r"^Storage backend error: refusing remote key"):
        restored.restore_from_remote()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"], "something was written beside the store"
    assert not [name for name in ("manifest.json", "pins.json", "snapshots") if (store / name).exists()], \
        "nothing was written for the refused manifest"


@pytest.fixture
def proxy(s3_server):
    proxy = FaultProxy(s3_server["endpoint"])
    yield proxy
    proxy.close()


def test_automatic_sync_whose_pack_upload_failed_leaves_the_bucket_manifest_as_it_was(store, remote, bucket, proxy):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, sync_every_n_saves=2,
                                       **{**remote, "s3_endpoint": proxy.endpoint})
    synced = [manager.save_tensors(step, weights(step)) for step in (1, 2)]
    manager.sync_now()  # after the automatic sync the second save queued
    assert [snapshot["id"] for snapshot in bucket_manifest(bucket)["snapshots"]] == synced
    proxy.fault = lambda method, path, headers: 500 if method == "PUT" and ".pack" in path else None
    for step in (3, 4):
        manager.save_tensors(step, weights(step))
    # Waiting for a sync of its own waits for the automatic one the fourth save queued, which failed.
    with pytest.raises(RuntimeError, match="Remote sync failed"):
        manager.sync_now()
    assert [snapshot["id"] for snapshot in bucket_manifest(bucket)["snapshots"]] == synced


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


def echoing(shape: str):
    """A 403 whose body echoes what was signed, in the shape a service (or a proxy before it) uses."""

    def answer(method: str, path: str, headers: dict) -> tuple[int, bytes]:
        authorization = headers["Authorization"]
        signature = authorization.rsplit("Signature=", 1)[1]
        bodies = {
            # AWS's SignatureDoesNotMatch document.
            "error document": (
                "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not "
                f"match</Message><AWSAccessKeyId>key</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n{authorization}"
                f"</StringToSign><SignatureProvided>{signature}</SignatureProvided>"
                f"<CanonicalRequest>{method} {path}</CanonicalRequest></Error>"
            ),
            "namespaced elements": (
                '<Error xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Code>SignatureDoesNotMatch</Code>'
                f'<SignatureProvided xmlns="">{signature}</SignatureProvided>'
                f'<Authorization xmlns="urn:echo">{authorization}</Authorization></Error>'
            ),
            "page echoing the headers": "SignatureDoesNotMatch\n" + "".join(f"{k}: {v}\n" for k, v in headers.items()),
            "json": json.dumps({"Code": "SignatureDoesNotMatch", "Headers": headers}).replace("/", "\\/"),
        }
        return 403, bodies[shape].encode()

    return answer


@pytest.mark.parametrize("refusal", ["wrong secret", "error document", "namespaced elements", "page echoing the headers",
                                     "json"])
@pytest.mark.parametrize("operation", ["opening", "sync_now", "restore_from_remote"])
def test_failed_request_shows_no_secret_and_no_signature(store, remote, proxy, capfd, operation, refusal):
    wrong_secret = "wrong-secret-" + "x" * 27
    if refusal == "wrong secret" and operation != "opening":
        pytest.skip("a wrong secret is refused at the opening already")
    settings = {**remote, "s3_endpoint": proxy.endpoint}
    if refusal == "wrong secret":
        settings["s3_secret_key"] = wrong_secret
    with pytest.raises(RuntimeError, match="SignatureDoesNotMatch") as raised:
        if operation == "opening":
            proxy.fault = (lambda method, path, headers: None) if refusal == "wrong secret" else echoing(refusal)
            tarnwick.TarnwickManager(str(store), async_save=False, **settings)
        manager = tarnwick.TarnwickManager(str(store), async_save=False, **settings)
        manager.save_tensors(1, weights(1))
        proxy.fault = echoing(refusal)
        getattr(manager, operation)()
    manager = None
    shown = str(raised.value) + capfd.readouterr().err
    authorizations = [headers["Authorization"] for _, _, headers in proxy.requests]
    assert authorizations, "the requests went through the proxy"
    signatures = [value.rsplit("Signature=", 1)[1] for value in authorizations]
    credentials = [value.split("Credential=", 1)[1].split(",", 1)[0] for value in authorizations]
    for secret in [wrong_secret, "Signature=", "AWS4-HMAC-SHA256", *authorizations, *signatures, *credentials]:
        assert secret not in shown
        assert secret.replace("/", "\\/") not in shown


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
