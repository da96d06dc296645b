"""The extension's private read-only opening, which the `tarnwick` command's inspecting commands
use: a manager that reads a store and can change nothing in it."""

from pathlib import Path

import pytest

import tarnwick
from tarnwick import _tarnwick


def tree_of(root: Path) -> dict[str, bytes | None]:
    return {path.relative_to(root).as_posix(): None if path.is_dir() else path.read_bytes()
            for path in sorted(root.rglob("*"))}


def test_reads_what_a_writer_saved_and_refuses_every_change(store):
    writer = tarnwick.TarnwickManager(str(store), async_save=False)
    snap_id = writer.save_tensors(1, {"w": ((3,), "uint8", b"abc")}, {"loss": "1"})
    writer.pin(1)
    del writer
    before = tree_of(store)

    reader = _tarnwick._open_read_only(str(store))
    assert isinstance(reader, tarnwick.TarnwickManager)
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
    del reader
    assert tree_of(store) == before


def test_a_store_without_manifest_is_refused_and_not_created(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(RuntimeError, match="^Checkpoint not found: manifest.json$"):
        _tarnwick._open_read_only(str(missing))
    assert not missing.exists()


@pytest.mark.parametrize("arguments, error", [
    (("store", -1), OverflowError),
    (("store", "0"), TypeError),
    ((b"store",), TypeError),
    ((), TypeError),
])
def test_arguments_are_checked(arguments, error):
    with pytest.raises(error):
        _tarnwick._open_read_only(*arguments)


def test_is_not_part_of_the_public_names():
    assert "_open_read_only" not in tarnwick.__all__ and "_open_read_only" not in _tarnwick.__all__
