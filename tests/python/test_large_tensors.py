"""A tensor large enough that its stored bytes stream into the pack as they are made and are read
back a window at a time, through a job's life: a save, a delta save killed half-way through its
pack, the reopened store, the delta saved again against a base read from disk, loads into the
caller's tensor and into new buffers, a merge and the command's verify. Both store formats."""

import contextlib
import io
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import torch

import tarnwick
import tarnwick.cli

# float32 elements of a tensor just above the 256 MiB from which stored bytes are streamed.
COUNT = (260 << 20) // 4
PARTIAL_PACK_BYTES = 16 << 20

CHILD = """
import sys
import torch
import tarnwick

root, format_version, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
weights = torch.randn(count, generator=torch.Generator().manual_seed(5))
manager = tarnwick.TarnwickManager(root, async_save=False, format_version=format_version)
manager.save_tensors(1, {"w": weights})
print("saved", flush=True)
weights.mul_(1.0 + 2.0 ** -20)
manager.save_tensors(2, {"w": weights})
print("finished", flush=True)
"""


def weights_at(step: int) -> torch.Tensor:
    weights = torch.randn(COUNT, generator=torch.Generator().manual_seed(5))
    if step == 2:
        weights.mul_(1.0 + 2.0**-20)
    return weights


def partial_pack(root: Path) -> Path | None:
    """A pack still being written (under its temporary name) that already holds streamed frames."""
    for path in root.rglob(".tmp*"):
        with contextlib.suppress(FileNotFoundError):
            if path.stat().st_size >= PARTIAL_PACK_BYTES:
                return path
    return None


def kill_during_the_delta_save(root: Path, format_version: int) -> None:
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(root), str(format_version), str(COUNT)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "saved"
        deadline = time.monotonic() + 120
        while partial_pack(root) is None:
            assert child.poll() is None, "the delta save ended before it could be interrupted"
            assert time.monotonic() < deadline, "no pack of the delta save appeared"
            time.sleep(0.005)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()


def verify(root: Path) -> int:
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return tarnwick.cli.main(["verify", str(root)])


@pytest.mark.parametrize("format_version", [2, 3])
def test_a_large_tensor_survives_a_killed_delta_save_and_reads_back_every_way(tmp_path, format_version):
    root = tmp_path / "store"
    kill_during_the_delta_save(root, format_version)

    with tarnwick.TarnwickManager(str(root), async_save=False) as manager:
        assert [info["step"] for info in manager.list_snapshots()] == [1]
        assert not list(root.rglob(".tmp*")), "the half-written pack is cleared away"
        into = torch.empty(COUNT)
        manager.load_into(None, {"w": into})
        assert torch.equal(into, weights_at(1))

        # A fresh process holds no base in memory: the delta reads its base from the pack.
        second = manager.save_tensors(2, {"w": weights_at(2)})
        description = manager.describe(second)
        assert description["is_delta"] and description["tensors"][0]["storage"] == "delta"
        manager.load_into(second, {"w": into})
        assert torch.equal(into, weights_at(2))
        _, loaded = manager.load_latest()
        assert torch.equal(torch.frombuffer(loaded["w"], dtype=torch.float32), weights_at(2))
        del loaded

        manager.merge_now()
        merged = manager.load_tensors(second, ["w"])
        assert torch.equal(torch.frombuffer(merged["w"], dtype=torch.float32), weights_at(2))
    assert verify(root) == 0
