"""Startup recovery after real processes were killed with SIGKILL at random moments of their
saves: during a single-rank save, and between a rank's pack write and the finalization of a
multi-rank snapshot. The store is examined before it is reopened, to say what recovery must
record and what it must discard; then a fresh manager opens it, prints exactly that, and every
listed snapshot loads bit-exact."""

import json
import random
import signal
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

import tarnwick
from recovery_child import WORLD_SIZE, as_tuples, payload

CHILD = Path(__file__).with_name("recovery_child.py")
RECOVERED = "[Tarnwick] Recovered {} complete checkpoint(s) a previous run wrote but was killed before recording"
DISCARDED = "[Tarnwick] Discarded {} incomplete snapshot(s) left by an interrupted run"


def read_manifest(root: Path) -> dict:
    path = root / "manifest.json"
    if not path.exists():
        return {"snapshots": []}
    return json.loads(path.read_bytes().rstrip(b"\0"))


def pack_descriptor(path: Path, snapshot_id: str) -> dict | None:
    """The descriptor of a complete pack of `snapshot_id`, or None."""
    data = path.read_bytes()
    if len(data) < 32 or data[:8] != b"TARNPACK" or struct.unpack_from("<I", data, 8)[0] != 1:
        return None
    offset, length = struct.unpack_from("<QQ", data, 16)
    if offset + length > len(data):
        return None
    descriptor = json.loads(data[offset:offset + length])
    return descriptor if descriptor["snapshot_id"] == snapshot_id else None


def expected_recovery(root: Path) -> tuple[int, int]:
    """How many unrecorded snapshot directories recovery must record, and how many it must
    discard: complete ones (every rank's pack whole) are recorded when their base is recorded or
    recovered too, unless they hold the "dropped" marker of a removal that was cut short;
    directories without any file are removed without being counted."""
    recorded = {snapshot["id"] for snapshot in read_manifest(root)["snapshots"]}
    candidates, discarded = [], 0
    directory = root / "snapshots"
    for orphan in (directory.iterdir() if directory.exists() else []):
        if orphan.name in recorded or not any(orphan.iterdir()):
            continue
        if (orphan / "dropped").exists():
            discarded += 1
            continue
        descriptors = [pack_descriptor(pack, orphan.name) for pack in orphan.glob("*.pack")]
        complete = descriptors and all(descriptors) and len({d["rank"]["rank"] for d in descriptors}) == descriptors[0]["world_size"]
        if complete:
            candidates.append(descriptors[0])
        else:
            discarded += 1
    recovered = 0
    for descriptor in sorted(candidates, key=lambda d: d["step"]):
        base = descriptor.get("base_snapshot_id")
        if base is None or base in recorded:
            recorded.add(descriptor["snapshot_id"])
            recovered += 1
        else:
            discarded += 1
    return recovered, discarded


def kill_at_random_moment(mode: str, root: Path, seed: int) -> None:
    child = subprocess.Popen([sys.executable, str(CHILD), mode, str(root)], stdout=subprocess.PIPE, text=True)
    try:
        for line in child.stdout:
            if line.strip() == "saved 1":
                break
        time.sleep(random.Random(seed).uniform(0.0, 1.5))
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL


def leftovers(root: Path) -> list[str]:
    """Root temporary files and snapshot directories the manifest does not name."""
    recorded = {snapshot["id"] for snapshot in read_manifest(root)["snapshots"]}
    found = [path.name for path in root.glob(".tmp??????")]
    directory = root / "snapshots"
    found += [path.name for path in (directory.iterdir() if directory.exists() else []) if path.name not in recorded]
    return found


def expect_printed(capfd, recovered: int, discarded: int) -> None:
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("[Tarnwick]")]
    expected = ([RECOVERED.format(recovered)] if recovered else []) + ([DISCARDED.format(discarded)] if discarded else [])
    assert lines == expected


SEEDS = range(12)


@pytest.mark.parametrize("seed", SEEDS)
def test_kill_during_single_rank_saves(tmp_path, capfd, seed):
    root = tmp_path / "store"
    kill_at_random_moment("single", root, seed)
    recovered, discarded = expected_recovery(root)
    capfd.readouterr()

    manager = tarnwick.TarnwickManager(str(root), async_save=False)
    expect_printed(capfd, recovered, discarded)
    assert leftovers(root) == []
    listed = manager.list_snapshots()
    assert listed, "the first checkpoint was complete before the kill"
    for info in listed:
        assert manager.load(info["id"]) == payload(info["step"]), info["step"]
    step = max(info["step"] for info in listed) + 1
    assert manager.load(manager.save_tensors(step, as_tuples(payload(step)))) == payload(step)


def expected_rounds(root: Path) -> dict[str, bool]:
    """The rounds the killed run left open (created, not finalized), each with whether every rank's
    pack of it is whole: the next writer completes those and discards the others."""
    rounds = {}
    for snapshot in read_manifest(root)["snapshots"]:
        if snapshot["finalized"]:
            continue
        directory = root / "snapshots" / snapshot["id"]
        packs = [directory / f"rank_{rank}.pack" for rank in range(WORLD_SIZE)]
        rounds[snapshot["id"]] = all(pack.exists() and pack_descriptor(pack, snapshot["id"]) for pack in packs)
    return rounds


@pytest.mark.parametrize("seed", SEEDS)
def test_kill_between_rank_packs_and_finalization(tmp_path, capfd, seed):
    root = tmp_path / "store"
    kill_at_random_moment("multi", root, 100 + seed)
    recovered, discarded = expected_recovery(root)
    rounds = expected_rounds(root)
    capfd.readouterr()

    ranks = [tarnwick.TarnwickManager(str(root), world_size=WORLD_SIZE, rank=r) for r in range(WORLD_SIZE)]
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("[Tarnwick]")]
    orphan_lines = ([RECOVERED.format(recovered)] if recovered else []) + ([DISCARDED.format(discarded)] if discarded else [])
    assert lines[:len(orphan_lines)] == orphan_lines
    # The round the killed rank 0 left open is settled by the next writer, one line each.
    settled = lines[len(orphan_lines):]
    assert len(settled) == len(rounds)
    for line, (snapshot_id, whole) in zip(settled, rounds.items()):
        verb = "Completed" if whole else "Discarded"
        assert line.startswith(f"[Tarnwick] {verb} snapshot {snapshot_id} "), line
    assert leftovers(root) == []
    assert all(snapshot["finalized"] for snapshot in read_manifest(root)["snapshots"])
    listed = {info["id"] for info in ranks[0].list_snapshots()}
    assert {snapshot_id for snapshot_id, whole in rounds.items() if whole} <= listed
    for rank, manager in enumerate(ranks):
        for info in manager.list_snapshots():
            assert manager.load(info["id"]) == payload(info["step"], rank), (rank, info["step"])
    assert uuid.UUID(ranks[0].create_snapshot(10**6))
