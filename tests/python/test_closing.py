"""Closing a manager: close() and the end of a `with` block finish the background work before the
store is let go and raise a background save failure nobody was told of; a manager released
without them says on standard error what it lost; a closed manager refuses every call. Closing
waits for the background threads with the interpreter lock released, so that a remote served
from Python in the same process (a test double, a proxy thread) can answer them."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnwick

TESTS = Path(__file__).resolve().parent
W = {"w": ((4,), "uint8", b"abcd")}
CLOSED = "^the manager is closed$"

# Every method of an open manager, called as a job would.
CALLS = {
    "save_tensors": lambda m: m.save_tensors(2, W),
    "last_queue_wait": lambda m: m.last_queue_wait(),
    "flush": lambda m: m.flush(),
    "load": lambda m: m.load("00000000-0000-4000-8000-000000000000"),
    "load_latest": lambda m: m.load_latest(),
    "load_tensors": lambda m: m.load_tensors("00000000-0000-4000-8000-000000000000", ["w"]),
    "load_into": lambda m: m.load_into(None, {}),
    "describe": lambda m: m.describe("00000000-0000-4000-8000-000000000000"),
    "describe_latest": lambda m: m.describe_latest(),
    "list_snapshots": lambda m: m.list_snapshots(),
    "pin": lambda m: m.pin(1),
    "unpin": lambda m: m.unpin(1),
    "pinned_steps": lambda m: m.pinned_steps(),
    "prune": lambda m: m.prune(),
    "create_snapshot": lambda m: m.create_snapshot(2),
    "save_rank": lambda m: m.save_rank("00000000-0000-4000-8000-000000000000", W),
    "finalize_snapshot": lambda m: m.finalize_snapshot("00000000-0000-4000-8000-000000000000"),
    "settle_snapshot": lambda m: m.settle_snapshot("00000000-0000-4000-8000-000000000000"),
    "remove_snapshot": lambda m: m.remove_snapshot("00000000-0000-4000-8000-000000000000"),
    "merge_now": lambda m: m.merge_now(),
    "restore_from_remote": lambda m: m.restore_from_remote(),
    "sync_now": lambda m: m.sync_now(),
    "sync_prefix": lambda m: m.sync_prefix("snapshots"),
    "format_version": lambda m: m.format_version(),
    "convert_format": lambda m: m.convert_format(3),
    "with": lambda m: m.__enter__(),
}


def test_every_method_names_the_methods_of_the_type():
    public = {name for name in dir(tarnwick.TarnwickManager) if not name.startswith("_")} - {"close"}
    assert public == set(CALLS) - {"with"}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_closed_manager_refuses_every_call(store, call):
    manager = tarnwick.TarnwickManager(str(store))
    manager.save_tensors(1, W)
    manager.close()
    with pytest.raises(ValueError, match=CLOSED):
        call(manager)
    manager.close()  # closing again does nothing


def test_the_with_block_saves_and_lets_the_store_go(store):
    with tarnwick.TarnwickManager(str(store)) as manager:
        snap_id = manager.save_tensors(1, W)  # still in the background when the block ends
    with pytest.raises(ValueError, match=CLOSED):
        manager.list_snapshots()
    with tarnwick.TarnwickManager(str(store), async_save=False) as next_writer:
        assert next_writer.load(snap_id) == {"w": bytearray(b"abcd")}


# A job whose save of step 2 fails in the background (the snapshots directory has become a
# file), and that then ends as `mode` says.
LOSING_JOB = textwrap.dedent(
    """
    import pathlib, sys
    import tarnwick

    store, mode = pathlib.Path(sys.argv[1]), sys.argv[2]
    W = {"w": ((4,), "uint8", b"abcd")}
    manager = tarnwick.TarnwickManager(str(store))
    manager.save_tensors(1, W)
    manager.flush()
    (store / "snapshots").rename(store / "snapshots.kept")
    (store / "snapshots").write_bytes(b"")

    def lose_step_2():
        manager.save_tensors(2, W)  # queued; the background save fails

    if mode == "del":
        lose_step_2()
        del manager
    elif mode == "exit":
        lose_step_2()  # the interpreter releases the manager as it exits
    elif mode == "close":
        lose_step_2()
        manager.close()
    elif mode == "with":
        with manager:
            lose_step_2()
    elif mode == "with, the block raising":
        with manager:
            lose_step_2()
            raise KeyError("the block's own error")
    elif mode == "flush, then close":
        lose_step_2()
        try:
            manager.flush()
        except RuntimeError as error:
            print("flush:", error)
        manager.close()
    print("done")
    """
)
LOST = "Storage backend error: Background save failed: "
LOST_STEP = " (step 2 was not saved)"
LINE = "[Tarnwick] Closing the manager: " + LOST

# mode -> (exit code, where the failure shows: "stderr line", "raised" or "flush")
ENDINGS = {
    "del": (0, "stderr line"),
    "exit": (0, "stderr line"),
    "close": (1, "raised"),
    "with": (1, "raised"),
    "with, the block raising": (1, "stderr line"),
    "flush, then close": (0, "flush"),
}


@pytest.mark.parametrize("mode, expected", ENDINGS.items(), ids=ENDINGS.keys())
def test_a_failed_background_save_is_reported_once_when_the_job_ends(store, mode, expected):
    code, shown = expected
    job = subprocess.run([sys.executable, "-c", LOSING_JOB, str(store), mode], capture_output=True, text=True,
                         timeout=120)
    assert job.returncode == code, job.stderr
    lines = [line for line in (job.stdout + job.stderr).splitlines() if LOST in line]
    assert len(lines) == 1, job.stdout + job.stderr  # reported exactly once, wherever it shows
    (line,) = lines
    assert line.endswith(LOST_STEP)
    if shown == "stderr line":
        assert line.startswith(LINE)
        assert ("KeyError: \"the block's own error\"" in job.stderr) == (mode == "with, the block raising")
    elif shown == "raised":
        assert line.startswith("RuntimeError: " + LOST), job.stderr
    else:
        assert line.startswith("flush: " + LOST) and job.stdout.endswith("done\n"), job.stdout
    assert ("done" in job.stdout) == (code == 0)


# A job whose remote is reached through a proxy served by a thread of the job's own process, as
# a test double or an in-process proxy is: the proxy can answer only while the interpreter lock
# is free. Each request is held up a little, so that the sync after the save is still running
# when the manager is closed.
PROXIED_JOB = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from fault_proxy import FaultProxy
    import tarnwick

    endpoint, bucket, access_key, secret_key, prefix, store, ending = sys.argv[2:]
    proxy = FaultProxy(endpoint, lambda method, path, headers: time.sleep(0.2))
    manager = tarnwick.TarnwickManager(
        store, async_save=False, s3_bucket=bucket, s3_endpoint=proxy.endpoint, s3_access_key=access_key,
        s3_secret_key=secret_key, s3_prefix=prefix, sync_every_n_saves=1)
    manager.save_tensors(1, {"w": ((1 << 16,), "uint8", bytes(range(256)) * 256)})  # queues a sync
    if ending == "del":
        del manager
    else:
        manager.close()
    print("closed after", len(proxy.requests), "requests", flush=True)
    """
)


@pytest.mark.parametrize("ending", ["del", "close"])
def test_closing_waits_for_the_syncer_without_holding_the_interpreter_lock(s3_server, remote, bucket, store, ending):
    try:
        job = subprocess.run(
            [sys.executable, "-c", PROXIED_JOB, str(TESTS), s3_server["endpoint"], remote["s3_bucket"],
             remote["s3_access_key"], remote["s3_secret_key"], remote["s3_prefix"], str(store), ending],
            capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("closing the manager hung: its syncer waits for a proxy that needs the interpreter lock")
    assert job.returncode == 0, job.stderr
    assert job.stdout.startswith("closed after"), job.stdout
    # The sync queued before the close was finished, not dropped.
    keys = bucket.keys()
    assert "manifest.json" in keys
    assert any(key.startswith("snapshots/") and key.endswith("/rank_0.pack") for key in keys), keys
