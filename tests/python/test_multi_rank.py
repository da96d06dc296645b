"""Multi-rank snapshots: the three methods on managers sharing one store in this process, a rank
in a process of its own that keeps its manager through the job, and the example run by torchrun
as real processes, on one node and as two nodes."""

import json
import os
import re
import socket
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import tarnwick
from rank_child import as_loaded, shard, view

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "multi_rank.py"
RANK_CHILD = Path(__file__).with_name("rank_child.py")
VERIFIED = re.compile(r"^rank (\d+)/(\d+) step (\d+) (\S+) (full|delta) verified$", re.MULTILINE)


@pytest.fixture
def ranks(store):
    """Rank 0 and rank 1 of a two-rank job, as two managers on one store."""
    return [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]


def test_every_rank_reads_its_own_shard_after_rank_0_finalized(ranks):
    snap_id = ranks[0].create_snapshot(10, {"epoch": "3"})
    assert uuid.UUID(snap_id).version == 4 and snap_id == snap_id.lower()
    for rank, manager in enumerate(ranks):
        assert manager.save_rank(snap_id, shard(rank, 10)) is None
    assert ranks[0].finalize_snapshot(snap_id) is None
    # Rank 1 read the manifest before rank 0 finalized; it finds the snapshot without reopening.
    for rank, manager in enumerate(ranks):
        assert manager.load(snap_id) == as_loaded(shard(rank, 10))
        assert manager.load_tensors(snap_id, [f"layer{rank}/w"]) == {f"layer{rank}/w": as_loaded(shard(rank, 10))[f"layer{rank}/w"]}
        description = manager.describe(snap_id)
        assert (description["rank"], description["ranks"], description["metadata"]) == (rank, 2, {"epoch": "3"})
    assert [(info["step"], info["ranks"]) for info in ranks[1].list_snapshots()] == [(10, 2)]


class RankProcess:
    """rank_child.py running one rank in its own process."""

    def __init__(self, store: Path, world_size: int, rank: int) -> None:
        self.process = subprocess.Popen([sys.executable, str(RANK_CHILD), str(store), str(world_size), str(rank)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.ask() == "ready"

    def ask(self, *command: object):
        if command:
            self.process.stdin.write(" ".join(map(str, command)) + "\n")
            self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, f"rank process ended with {self.process.wait()}"
        return json.loads(line)

    def close(self) -> None:
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0


def test_every_rank_in_its_own_process_names_the_same_latest_snapshot(store):
    # Rank 1 opens its manager first, before any snapshot exists, and keeps it through the job.
    rank1 = RankProcess(store, 2, 1)
    rank0 = tarnwick.TarnwickManager(str(store), world_size=2, rank=0)
    try:
        for step in (1, 2, 3):
            snap_id = rank0.create_snapshot(step)
            assert rank1.ask("save", snap_id, step) == "saved"
            rank0.save_rank(snap_id, shard(0, step))
            rank0.finalize_snapshot(snap_id)
            rank0.pin(step)
            expected = {"load_latest": [snap_id, step, True], "describe_latest": step,
                        "list_snapshots": list(range(1, step + 1)), "pinned_steps": list(range(1, step + 1))}
            assert view(rank0, 0) == expected
            assert rank1.ask("view") == expected, f"rank 1 after step {step}"
    finally:
        rank1.close()


def test_finalize_before_every_rank_saved_raises_and_can_be_retried(ranks):
    snap_id = ranks[0].create_snapshot(1)
    ranks[0].save_rank(snap_id, shard(0, 1))
    with pytest.raises(RuntimeError, match=re.escape("Invalid configuration: Cannot finalize: only 1/2 ranks have saved; "
                                                     "missing rank(s) 1")):
        ranks[0].finalize_snapshot(snap_id)
    assert ranks[0].list_snapshots() == []
    ranks[1].save_rank(snap_id, shard(1, 1))
    ranks[0].finalize_snapshot(snap_id)
    assert [info["id"] for info in ranks[0].list_snapshots()] == [snap_id]


def test_a_rank_save_into_a_finalized_snapshot_is_refused_and_changes_nothing(ranks, store):
    snap_id = ranks[0].create_snapshot(1)
    for rank, manager in enumerate(ranks):
        manager.save_rank(snap_id, shard(rank, 1))
    ranks[0].finalize_snapshot(snap_id)
    packs = sorted((store / "snapshots" / snap_id).iterdir())
    before = [pack.read_bytes() for pack in packs]
    for rank, manager in enumerate(ranks):
        with pytest.raises(RuntimeError, match=f"^Invalid configuration: Snapshot {snap_id} is already finalized"):
            manager.save_rank(snap_id, shard(rank, 2))
    assert sorted((store / "snapshots" / snap_id).iterdir()) == packs
    assert [pack.read_bytes() for pack in packs] == before
    for rank, manager in enumerate(ranks):
        assert manager.load(snap_id) == as_loaded(shard(rank, 1))


def test_a_store_is_resumed_only_with_the_world_size_that_wrote_it(ranks, store):
    snap_id = ranks[0].create_snapshot(1)
    for rank, manager in enumerate(ranks):
        manager.save_rank(snap_id, shard(rank, 1))
    ranks[0].finalize_snapshot(snap_id)
    for manager in ranks:
        manager.close()
    manifest = (store / "manifest.json").read_bytes()
    for other in ({}, {"world_size": 3}, {"world_size": 3, "rank": 2}):
        expected = (f"^Invalid configuration: the store {re.escape(str(store))} was written by a job of world_size 2, "
                    f"and this manager has world_size {other.get('world_size', 1)}: run the job with world_size 2")
        with pytest.raises(RuntimeError, match=expected):
            tarnwick.TarnwickManager(str(store), **other)
    assert (store / "manifest.json").read_bytes() == manifest
    for rank in range(2):
        with tarnwick.TarnwickManager(str(store), world_size=2, rank=rank) as resumed:
            assert resumed.load_latest() == (snap_id, as_loaded(shard(rank, 1)))


def test_unknown_snapshot_is_reported(ranks):
    unknown = str(uuid.uuid4())
    with pytest.raises(RuntimeError, match=f"^Checkpoint not found: Snapshot {unknown}$"):
        ranks[1].save_rank(unknown, shard(1, 1))
    with pytest.raises(RuntimeError, match=f"^Checkpoint not found: Snapshot {unknown}$"):
        ranks[0].finalize_snapshot(unknown)


@pytest.mark.parametrize("method", ["save_rank", "finalize_snapshot"])
def test_a_text_that_is_not_an_id_raises_value_error_and_touches_nothing(ranks, store, method):
    args = ("not-a-uuid", {}) if method == "save_rank" else ("not-a-uuid",)
    with pytest.raises(ValueError):
        getattr(ranks[0], method)(*args)
    assert not (store / "manifest.json").exists()


@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("create_snapshot", "($self, step, metadata=None)", "Create a new snapshot (multi-rank: rank 0 only)."),
        ("save_rank", "($self, snap_id, tensors)", "Save this rank's tensors into an existing snapshot (multi-rank)."),
        ("finalize_snapshot", "($self, snap_id)", "Finalize a snapshot (multi-rank: rank 0 only)."),
    ],
)
def test_docstrings_and_signatures(method, signature, doc):
    function = getattr(tarnwick.TarnwickManager, method)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def launcher_env() -> dict:
    # gloo talks over the loopback interface only.
    return {**os.environ, "GLOO_SOCKET_IFNAME": "lo"}


def torchrun(*args: str) -> list[str]:
    return [sys.executable, "-m", "torch.distributed.run", *args]


def verified_lines(output: str) -> list[tuple[int, int, int, str, str]]:
    return [(int(r), int(w), int(s), i, k) for r, w, s, i, k in VERIFIED.findall(output)]


def check_store(store: Path, world_size: int, steps: list[int]) -> None:
    """The store as a fresh process sees it: one finalized snapshot per step, every rank in it,
    deltas after the first, each rank's shard readable."""
    managers = [tarnwick.TarnwickManager(str(store), world_size=world_size, rank=r) for r in range(world_size)]
    listed = managers[0].list_snapshots()
    assert [info["step"] for info in listed] == steps
    assert all(info["ranks"] == world_size for info in listed)
    assert [info["is_delta"] for info in listed] == [False] + [True] * (len(steps) - 1)
    for rank, manager in enumerate(managers):
        _, loaded = manager.load_latest()
        assert {name for name in loaded if name.startswith("model/")} == {f"model/layer{rank}/weight", f"model/layer{rank}/bias"}


@pytest.mark.parametrize("nproc", [2, 4])
def test_example_under_torchrun_on_one_node(tmp_path, nproc):
    store = tmp_path / "store"
    result = subprocess.run(
        torchrun("--standalone", f"--nproc_per_node={nproc}", str(EXAMPLE), "--store", str(store), "--steps", "2",
                 "--width", "32"),
        capture_output=True, text=True, env=launcher_env(), timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = verified_lines(result.stdout)
    assert sorted((rank, step) for rank, _, step, _, _ in lines) == [(r, s) for r in range(nproc) for s in (1, 2)]
    for step in (1, 2):
        assert len({snap_id for _, _, s, snap_id, _ in lines if s == step}) == 1, "every rank saved into one snapshot"
    check_store(store, nproc, [1, 2])


def test_example_as_two_nodes_sharing_one_store_and_resuming(tmp_path):
    store = tmp_path / "store"

    def run_two_nodes(steps: int) -> str:
        port = free_port()
        launchers = [
            subprocess.Popen(
                torchrun("--nnodes=2", "--nproc_per_node=1", "--rdzv-backend=c10d", f"--rdzv-endpoint=127.0.0.1:{port}",
                         f"--rdzv-id=two-nodes-{port}", f"--rdzv-conf=is_host={is_host}", str(EXAMPLE),
                         "--store", str(store), "--steps", str(steps), "--width", "32"),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=launcher_env(),
            )
            for is_host in ("true", "false")
        ]
        outputs = [launcher.communicate(timeout=300)[0] for launcher in launchers]
        for launcher, output in zip(launchers, outputs):
            assert launcher.returncode == 0, output
        return "".join(outputs)

    first = verified_lines(run_two_nodes(2))
    assert sorted((rank, world, step) for rank, world, step, _, _ in first) == [(r, 2, s) for r in (0, 1) for s in (1, 2)]
    # A second job on the same store resumes from the latest snapshot.
    second = verified_lines(run_two_nodes(1))
    assert sorted((rank, step, kind) for rank, _, step, _, kind in second) == [(0, 3, "delta"), (1, 3, "delta")]
    check_store(store, 2, [1, 2, 3])
