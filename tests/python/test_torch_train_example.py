"""The main job (examples/train.py) checkpoints through tarnwick.torch and resumes exactly."""

import os
import subprocess
import sys
from pathlib import Path

import tarnwick
from helpers import tensor_bytes
from tarnwick.torch import load_as_torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "train.py"


def train(store: Path, steps: int) -> str:
    # One intra-op thread: with two, torch's own CPU kernels give results that vary from run to
    # run when the machine is busy, which would hide what the resume does.
    result = subprocess.run([sys.executable, str(EXAMPLE), "--store", str(store), "--steps", str(steps), "--every", "2"],
                            capture_output=True, text=True, timeout=300, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_torch_train_example_resumes_where_it_stopped(tmp_path):
    first = train(tmp_path / "stopped", 4)
    assert "resumed" not in first
    second = train(tmp_path / "stopped", 4)
    assert "at step 4" in second.splitlines()[0]
    train(tmp_path / "through", 8)

    latest = {}
    for run in ("stopped", "through"):
        manager = tarnwick.TarnwickManager(str(tmp_path / run))
        info = manager.list_snapshots()[-1]
        assert info["step"] == 8
        latest[run] = load_as_torch(manager, info["id"])
    assert latest["stopped"].keys() == latest["through"].keys()
    differing = [name for name, tensor in latest["through"].items()
                 if tensor_bytes(tensor) != tensor_bytes(latest["stopped"][name])]
    # The job seeds torch only; numpy's global generator starts from fresh entropy in every
    # process (and the job never draws from it).
    assert differing == ["rng/numpy/1"]
