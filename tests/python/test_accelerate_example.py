"""The accelerate recipe (examples/accelerate_train.py) resumes exactly: a run stopped between
checkpoints and run again in a new process ends bit for bit where a run that never stopped ends."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("accelerate")

import tarnwick
from helpers import tensor_bytes
from tarnwick.torch import load_as_torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "accelerate_train.py"
STEPS = 15  # three epochs of five batches


def train(store: Path, steps: int, every: int) -> str:
    # One intra-op thread, so that torch's CPU kernels add up in the same order in every run.
    result = subprocess.run([sys.executable, str(EXAMPLE), "--store", str(store), "--steps", str(steps),
                             "--every", str(every)],
                            capture_output=True, text=True, timeout=300, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def latest(store: Path) -> tuple[int, dict[str, bytes], dict[str, str]]:
    with tarnwick.TarnwickManager(str(store), read_only=True) as manager:
        info = manager.list_snapshots()[-1]
        tensors = {name: tensor_bytes(tensor) for name, tensor in load_as_torch(manager, info["id"]).items()}
        return info["step"], tensors, manager.describe(info["id"])["metadata"]


# (checkpoint every, stop after): the resumed run goes on inside an epoch, or from an epoch's end.
@pytest.mark.parametrize("every, stop", [(3, 8), (5, 11)], ids=["inside_an_epoch", "at_an_epoch_end"])
def test_accelerate_example_resumes_bit_exact(tmp_path, every, stop):
    first = train(tmp_path / "stopped", stop, every)
    assert "resumed" not in first
    checkpointed = stop - stop % every
    second = train(tmp_path / "stopped", STEPS, every)
    assert second.splitlines()[0] == f"resumed at step {checkpointed}"
    train(tmp_path / "through", STEPS, every)

    stopped, through = latest(tmp_path / "stopped"), latest(tmp_path / "through")
    assert stopped[0] == through[0] == STEPS
    assert stopped[1].keys() == through[1].keys()
    # The model, the AdamW state, the random states and the shuffling generator's state.
    assert [name for name in through[1] if stopped[1][name] != through[1][name]] == []
    # The schedule, the optimizer's hyperparameters and the JSON-kept values; the loss.
    assert stopped[2] == through[2]
