"""The accelerate recipe (examples/accelerate_train.py) resumes exactly: a run stopped between
checkpoints and run again in a new process ends bit for bit where a run that never stopped ends,
with one process and with two under torchrun and under accelerate launch."""

import os
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import pytest

pytest.importorskip("accelerate")

import tarnwick
from helpers import tensor_bytes
from tarnwick.torch import load_as_torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "accelerate_train.py"
STEPS = 15  # three epochs of five batches

# Two processes on the CPU. accelerate launch's --cpu starts one process unless MPI runs them;
# --multi_gpu starts two under torch's launcher, and the example's Accelerator(cpu=True) keeps
# them on the CPU. Port 0: a free one.
TWO_PROCESSES = {
    "torchrun": [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc-per-node=2"],
    "accelerate-launch": [sys.executable, "-m", "accelerate.commands.launch", "--multi_gpu", "--num_processes", "2",
                          "--num_machines", "1", "--mixed_precision", "no", "--dynamo_backend", "no",
                          "--main_process_port", "0"],
}


def train(store: Path, steps: int, every: int, launcher: Sequence[str] = (sys.executable,)) -> str:
    # One intra-op thread, so that torch's CPU kernels add up in the same order in every run; an
    # empty home for Hugging Face, so that no accelerate config of this machine's user applies.
    env = {**os.environ, "OMP_NUM_THREADS": "1", "GLOO_SOCKET_IFNAME": "lo", "HF_HOME": str(store.parent / "hf")}
    result = subprocess.run([*launcher, str(EXAMPLE), "--store", str(store), "--steps", str(steps),
                             "--every", str(every)], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def checkpoints(store: Path) -> dict[int, tuple[dict[str, bytes], dict[str, str]]]:
    """Every snapshot by step: its tensors' bytes and its metadata."""
    with tarnwick.TarnwickManager(str(store), read_only=True) as manager:
        return {info["step"]: ({name: tensor_bytes(tensor) for name, tensor in load_as_torch(manager, info["id"]).items()},
                               manager.describe(info["id"])["metadata"])
                for info in manager.list_snapshots()}


def assert_same_checkpoint(found: tuple[dict[str, bytes], dict[str, str]],
                           expected: tuple[dict[str, bytes], dict[str, str]]) -> None:
    assert found[0].keys() == expected[0].keys()
    # The model, the AdamW state, the random states and the shuffling generator's state.
    assert [name for name in expected[0] if found[0][name] != expected[0][name]] == []
    # The schedule, the optimizer's hyperparameters and the JSON-kept values; the loss.
    assert found[1] == expected[1]


# (checkpoint every, stop after): the resumed run goes on inside an epoch, or from an epoch's end.
@pytest.mark.parametrize("every, stop", [(3, 8), (5, 11)], ids=["inside_an_epoch", "at_an_epoch_end"])
def test_accelerate_example_resumes_bit_exact(tmp_path, every, stop):
    first = train(tmp_path / "stopped", stop, every)
    assert "resumed" not in first
    checkpointed = stop - stop % every
    second = train(tmp_path / "stopped", STEPS, every)
    assert second.splitlines()[0] == f"resumed at step {checkpointed}"
    train(tmp_path / "through", STEPS, every)

    stopped, through = checkpoints(tmp_path / "stopped"), checkpoints(tmp_path / "through")
    assert max(stopped) == max(through) == STEPS
    assert_same_checkpoint(stopped[STEPS], through[STEPS])


@pytest.mark.parametrize("launcher", TWO_PROCESSES)
def test_two_processes_resume_bit_exact_inside_an_epoch_and_at_an_epoch_end(tmp_path, launcher):
    # Each process trains on its share of an epoch's five batches: three batches an epoch.
    command, stopped, through = TWO_PROCESSES[launcher], tmp_path / "stopped", tmp_path / "through"
    assert "resumed" not in train(stopped, 5, 2, command)
    assert train(stopped, 7, 2, command).splitlines()[0] == "resumed at step 4"  # inside the second epoch
    assert train(stopped, 14, 2, command).splitlines()[0] == "resumed at step 6"  # at the second epoch's end
    train(through, 14, 2, command)

    resumed, uninterrupted = checkpoints(stopped), checkpoints(through)
    assert sorted(resumed) == sorted(uninterrupted) == list(range(2, 15, 2))
    for step, checkpoint in uninterrupted.items():
        assert_same_checkpoint(resumed[step], checkpoint)
