"""The read-only opening, `TarnwickManager(root, read_only=True)`: a manager that reads a store
beside any writer and can change nothing in it; the `tarnwick` command's inspecting commands use
it."""

import re
from pathlib import Path

import pytest

import tarnwick

W = {"w": ((3,), "uint8", b"abc")}


def tree_of(root: Path) -> dict[str, bytes | None]:
    return {path.relative_to(root).as_posix(): None if path.is_dir() else path.read_bytes()
            for path in sorted(root.rglob("*"))}


def test_reads_beside_a_live_writer_and_refuses_every_change(store):
    writer = tarnwick.TarnwickManager(str(store), async_save=False)
    snap_id = writer.save_tensors(1, W, {"loss": "1"})
    writer.pin(1)
    before = tree_of(store)

    reader = tarnwick.TarnwickManager(str(store), read_only=True)
    assert reader.load(snap_id) == {"w": bytearray(b"abc")}
    assert reader.describe_latest()["metadata"] == {"loss": "1"}
    assert [info["id"] for info in reader.list_snapshots()] == [snap_id]
    assert reader.pinned_steps() == [1]
    changes = {
        "save_tensors": lambda: reader.save_tensors(2, {"w": ((1,), "uint8", b"x")}),
        "pin": lambda: reader.pin(1),
        "unpin": lambda: reader.unpin(1),
        "create_snapshot": lambda: reader.create_snapshot(2),
        "save_rank": lambda: reader.save_rank(snap_id, {"w": ((1,), "uint8", b"x")}),
        "finalize_snapshot": lambda: reader.finalize_snapshot(snap_id),
    }
    for name, change in changes.items():
        with pytest.raises(RuntimeError, match="opened read-only"):
            change()
    assert reader.pinned_steps() == [1]
    reader.close()
    assert tree_of(store) == before

    second = writer.save_tensors(2, W)  # the writer was never held up by the reader
    with tarnwick.TarnwickManager(str(store), read_only=True) as again:
        assert [info["id"] for info in again.list_snapshots()] == [snap_id, second]


def test_takes_the_world_size_from_the_store_and_reads_each_rank(store):
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]
    snap_id = ranks[0].create_snapshot(1)
    for r, manager in enumerate(ranks):
        manager.save_rank(snap_id, {"w": ((1,), "uint8", bytes([r]))})
    ranks[0].finalize_snapshot(snap_id)
    for r in range(2):
        with tarnwick.TarnwickManager(str(store), read_only=True, rank=r, world_size=5) as reader:
            assert reader.load(snap_id) == {"w": bytearray([r])}
    # Any rank opens: whether a snapshot has it is asked of the snapshot, since a store that
    # shrank keeps older snapshots of more ranks.
    with tarnwick.TarnwickManager(str(store), read_only=True, rank=2) as outsider:
        with pytest.raises(RuntimeError, match=f"Rank 2 not found in snapshot {snap_id}"):
            outsider.load(snap_id)


def test_a_store_without_manifest_is_refused_and_not_created(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(RuntimeError, match=f"^Checkpoint not found: no store at {re.escape(str(missing))} "
                                           r"\(no manifest.json there\)$"):
        tarnwick.TarnwickManager(str(missing), read_only=True)
    assert not missing.exists()


def test_no_recovery_runs_and_no_lock_file_is_made(store):
    with tarnwick.TarnwickManager(str(store), async_save=False) as writer:
        writer.save_tensors(1, W)
    (store / "manifest.lock").unlink()
    (store / ".tmpAbC123").write_bytes(b"half a manifest")  # what a writer's opening would tidy
    before = tree_of(store)
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        assert len(reader.list_snapshots()) == 1
    assert tree_of(store) == before
