"""Resuming through tarnwick.torch is exact: a run stopped after a checkpoint and resumed in a new
process ends bit for bit where a run that never stopped ends (tests/python/torch_resume_child.py).

What is comparable under a narrowing policy: saving narrows the tensors the policy matches, so the
resumed run starts from the state rounded at the save point. Its twin is an uninterrupted run that
rounds the same tensors the same way after the same step; from there both do the same arithmetic
on the same data, so they agree bit for bit. This holds only because everything that steers the
run after the save point comes back exact: the AdamW step counters (which tarnwick.torch stores
as the integers of their bits, whatever the policy), the random states and the batch generator's
state (uint8 tensors, which no policy casts), the schedule and the optimizer's hyperparameters
and the data position (JSON in the metadata).

A resume also survives a damaged newest checkpoint: it goes on from the one before, and
`tarnwick verify` names the damaged one."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import torch

from helpers import flip_byte_of, read_manifest, tensor_bytes

CHILD = Path(__file__).resolve().parent / "torch_resume_child.py"
SAVE_AT, STEPS = 6, 12

POLICIES = {
    "lossless": None,
    # Model weights narrowed; optimizer state exact.
    "weights_bf16": {"optim/*": "none", "*": "bf16"},
    # Weights and Adam moments narrowed; the step counters stay exact without a rule.
    "moments_bf16": {"*": "bf16"},
}


def run_child(*args: str, torchrun: bool = False, child: Path = CHILD) -> subprocess.CompletedProcess:
    command = [sys.executable, str(child), *args]
    if torchrun:
        command = [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2", str(child), *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300,
                            env={**os.environ, "GLOO_SOCKET_IFNAME": "lo"})
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def flat(state: object, prefix: str = "") -> dict[str, object]:
    """Every leaf of a nested state, tensors as their dtype, shape and bytes."""
    if isinstance(state, dict):
        return {name: leaf for key, value in state.items() for name, leaf in flat(value, f"{prefix}/{key}").items()}
    if isinstance(state, (list, tuple)):
        return {name: leaf for index, value in enumerate(state) for name, leaf in flat(value, f"{prefix}/{index}").items()}
    if isinstance(state, torch.Tensor):
        return {prefix: (state.dtype, tuple(state.shape), tensor_bytes(state.contiguous()))}
    return {prefix: state}


def final_state(out: Path, rank: int = 0) -> dict[str, object]:
    return flat(torch.load(f"{out}.rank{rank}", weights_only=True))


def run(tmp_path: Path, name: str, policy: dict | None, *extra: str, torchrun: bool = False) -> Path:
    out = tmp_path / name
    run_child("--store", str(tmp_path / f"{name}-store"), "--out", str(out), "--steps", str(STEPS),
              "--save-at", str(SAVE_AT), "--save-dtype", json.dumps(policy), *extra, torchrun=torchrun)
    return out


def stopped_and_resumed(tmp_path: Path, policy: dict | None, *resume_args: str, torchrun: bool = False) -> Path:
    store = tmp_path / "store"
    common = ["--store", str(store), "--steps", str(STEPS), "--save-at", str(SAVE_AT), "--save-dtype", json.dumps(policy)]
    run_child("--phase", "first", "--out", str(tmp_path / "first"), *common, torchrun=torchrun)
    run_child("--phase", "resume", "--out", str(tmp_path / "resumed"), *common, *resume_args, torchrun=torchrun)
    return tmp_path / "resumed"


def differing(left: dict[str, object], right: dict[str, object]) -> list[str]:
    assert left.keys() == right.keys()
    return [name for name in left if left[name] != right[name]]


@pytest.mark.parametrize("policy", POLICIES.values(), ids=POLICIES.keys())
def test_torch_resumed_run_matches_the_uninterrupted_run_bit_for_bit(tmp_path, policy):
    resumed = stopped_and_resumed(tmp_path, policy)
    rounding = [] if policy is None else ["--round-at", str(SAVE_AT)]
    whole = run(tmp_path, "whole", policy, "--phase", "whole", *rounding)
    assert differing(final_state(resumed), final_state(whole)) == []
    if policy is not None:
        # The rounding at the save point is what makes the runs comparable: without it they part.
        unrounded = run(tmp_path, "unrounded", policy, "--phase", "whole")
        assert any(name.startswith("/model/") for name in differing(final_state(resumed), final_state(unrounded)))


def test_torch_resume_without_the_random_states_parts_from_the_uninterrupted_run(tmp_path):
    # The dropout masks, the batch noise and the jitter depend on the global random states: the
    # comparison above would catch a restore that left them alone.
    resumed = stopped_and_resumed(tmp_path, None, "--no-rng")
    whole = run(tmp_path, "whole", None, "--phase", "whole")
    assert any(name.startswith("/model/") for name in differing(final_state(resumed), final_state(whole)))


def test_torch_resume_under_torchrun_is_exact_on_every_rank(tmp_path):
    resumed = stopped_and_resumed(tmp_path, None, torchrun=True)
    whole = run(tmp_path, "whole", None, "--phase", "whole", torchrun=True)
    for rank in (0, 1):
        assert differing(final_state(resumed, rank), final_state(whole, rank)) == [], rank
    # The ranks drew different dropout masks and batches, and restored their own states.
    assert final_state(resumed, 0)["/torch_rng"] != final_state(resumed, 1)["/torch_rng"]


def test_torch_resume_passes_over_a_damaged_checkpoint_and_verify_names_it(tmp_path):
    policy = {"*": "bf16"}
    store = tmp_path / "store"
    common = ["--store", str(store), "--steps", str(STEPS), "--save-dtype", json.dumps(policy)]
    run_child("--phase", "first", "--out", str(tmp_path / "first"), "--save-at", "6", "--every", "2", *common)
    first_ids = {snapshot["step"]: snapshot["id"] for snapshot in read_manifest(store)["snapshots"]}
    assert list(first_ids) == [2, 4, 6]
    flip_byte_of(store, 6)

    # A new process resumes from step 4, the newest checkpoint that loads, and saves at 8 and 12.
    resumed = run_child("--phase", "resume", "--out", str(tmp_path / "resumed"), "--every", "4", *common)
    skipped = [line for line in resumed.stderr.splitlines() if line.startswith("[Tarnwick restore]")]
    assert len(skipped) == 1 and skipped[0].startswith(
        f"[Tarnwick restore] Skipped snapshot {first_ids[6]} (step 6): Integrity check failed"), resumed.stderr
    whole = run(tmp_path, "whole", policy, "--phase", "whole", "--round-at", "4")
    assert differing(final_state(tmp_path / "resumed"), final_state(whole)) == []

    ids = {snapshot["step"]: snapshot["id"] for snapshot in read_manifest(store)["snapshots"]}
    assert list(ids) == [2, 4, 6, 8, 12]
    verify = subprocess.run([sys.executable, "-m", "tarnwick.cli", "verify", str(store), "--json"],
                            capture_output=True, text=True, timeout=300)
    assert verify.returncode == 1, verify.stdout + verify.stderr
    report = json.loads(verify.stdout)
    assert [entry["step"] for entry in report["broken"]] == [6]
    assert report["ok"] == [ids[step] for step in (2, 4, 8, 12)]


CRASH_CHILD = Path(__file__).resolve().parent / "torch_crash_child.py"


@pytest.mark.parametrize("warm", [False, True], ids=["fresh-optimizer", "optimizer-with-state"])
def test_torch_job_killed_mid_save_resumes_exactly_from_the_recovered_store(tmp_path, warm):
    """A job saving in the background after every step is killed; a new process opens the store,
    which recovers, restores into the model and optimizer it built (decoding into their tensors
    where they exist) and trains on exactly as a job that was never stopped."""
    store, expected = tmp_path / "store", tmp_path / "expected"
    expected.mkdir()
    child = subprocess.Popen([sys.executable, str(CRASH_CHILD), "--phase", "train", "--store", str(store),
                              "--expected", str(expected)], stdout=subprocess.PIPE, text=True)
    try:
        said = []
        for line in child.stdout:
            said.append(line.strip())
            if said[-1] == "queued 4":
                break
        assert "flushed" in said, said
        time.sleep(0.05)  # the saver is writing step 4 or a later one
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL

    more = 3
    resumed = run_child("--phase", "resume", "--store", str(store), "--out", str(tmp_path / "resumed"),
                        "--more", str(more), *(["--warm"] if warm else []), child=CRASH_CHILD)
    [line] = [line for line in resumed.stdout.splitlines() if line.startswith("restored ")]
    _, step, saved_step, _, kept = line.split()
    step = int(step)
    # The model's tensors, and the moments of an optimizer that had some, were decoded in place.
    assert step >= 1 and saved_step == str(step) and kept == "True"
    steps = [snapshot["step"] for snapshot in read_manifest(store)["snapshots"]]
    assert steps == list(range(1, step + 1)), steps
    restored = flat(torch.load(f"{tmp_path / 'resumed'}.restored", weights_only=True))
    assert differing(restored, flat(torch.load(expected / f"step_{step}.pt", weights_only=True))) == []

    whole = tmp_path / "whole"
    run_child("--phase", "whole", "--steps", str(step + more), "--out", str(whole), child=CRASH_CHILD)
    final = flat(torch.load(tmp_path / "resumed", weights_only=True))
    assert differing(final, flat(torch.load(whole, weights_only=True))) == []
