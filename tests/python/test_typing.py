import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import tarnwick

    manager = tarnwick.TarnwickManager("/tmp/unused", save_dtype={"optimizer/*": "bf16"}, async_save=False)
    snap_id: str = manager.save_tensors(1, {"w": ((2,), "uint8", b"ab")}, {"epoch": "1"})
    loaded: dict[str, bytearray] = manager.load(snap_id)
    latest_id, latest = manager.load_latest()
    some = manager.load_tensors(snap_id, ["w"])
    description = manager.describe(snap_id)
    shapes: list[list[int]] = [tensor["shape"] for tensor in description["tensors"]]
    steps: list[int] = [info["step"] for info in manager.list_snapshots()]
    pinned: bool = manager.pin(1)
    wait: float = manager.last_queue_wait()
    manager.flush()
    manager.merge_now()
    version: str = tarnwick.__version__
    rank = tarnwick.TarnwickManager("/tmp/unused", world_size=2, rank=1)
    shared_id: str = rank.create_snapshot(2, {"epoch": "1"})
    rank.save_rank(shared_id, {"w": ((2,), "uint8", b"ab")})
    rank.finalize_snapshot(shared_id)
    rank.close()
    with tarnwick.TarnwickManager("/tmp/unused", read_only=True, rank=0) as reader:
        described: int = reader.describe_latest()["step"]
"""

BAD = """
    import tarnwick

    manager = tarnwick.TarnwickManager(compression_level="high")
    manager.save_tensors("1", {"w": ((2,), "uint8", b"ab")})
    manager.load(5)
    manager.describe_latest()["no_such_key"]
    count: str = manager.list_snapshots()[0]["step"]
    manager.merge_now(wait=True)
"""


def run_mypy(tmp_path, source: str) -> subprocess.CompletedProcess:
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(script)],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_stub_accepts_correct_use(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_flags_wrong_calls(tmp_path):
    result = run_mypy(tmp_path, BAD)
    assert result.returncode == 1, result.stdout + result.stderr
    flagged_lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert flagged_lines == {4, 5, 6, 7, 8, 9}, result.stdout


TORCH = """
    import torch
    import tarnwick

    manager = tarnwick.TarnwickManager("/tmp/unused")
    state: dict[str, torch.Tensor] = {"w": torch.zeros(3)}
    manager.save_tensors(1, state)
    manager.save_tensors(2, {"w": torch.zeros(3), "b": torch.ones(2)})
    mixed: dict[str, tarnwick.TensorValue] = {"w": torch.zeros(3), "raw": ((1,), "uint8", b"x")}
    manager.save_tensors(3, mixed)
    manager.save_tensors(4, {"w": [1.0, 2.0]})
"""


def test_torch_tensors_fit_the_tensor_protocol(tmp_path):
    result = run_mypy(tmp_path, TORCH)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # Only the list of floats, which is neither a tensor nor a (shape, dtype, data) tuple.
    assert [int(line.split(":")[1]) for line in errors] == [11], result.stdout


# The installed modules of the `tarnwick` command, the torch helpers, the DCP backend and the
# Lightning plugin, with the imports they follow.
@pytest.mark.parametrize("module", ["tarnwick.cli", "tarnwick.torch", "tarnwick.dcp", "tarnwick.lightning"])
def test_shipped_python_modules_pass_strict_type_checks(tmp_path, module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "-m", module],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


TORCH_HELPERS = """
    import torch
    import tarnwick
    from tarnwick.torch import Stateful, TrainingState, load_as_torch, restore_state, save_rank_state, save_state

    model = torch.nn.Linear(2, 2)
    optimizer = torch.optim.AdamW(model.parameters())
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, 10)
    manager = tarnwick.TarnwickManager("/tmp/unused")
    stateful: dict[str, Stateful | torch.Generator] = {"scheduler": scheduler, "data": torch.Generator()}
    snap_id: str = save_state(manager, 1, model=model, optimizer=optimizer, stateful=stateful, rng=True,
                              extra={"epoch": 3}, metadata={"loss": "0.3"})
    named: TrainingState = restore_state(manager, snap_id, model=model)
    latest = restore_state(manager, model=model, optimizer=optimizer, stateful=stateful, rng=True)
    step: int = latest.step if latest is not None else 0
    save_rank_state(manager, snap_id, model=model, extra={"epoch": 3})
    tensors: dict[str, torch.Tensor] = load_as_torch(manager, snap_id, ["model/weight"])
    save_state(manager, "2")
    save_state(manager, 2, model)
    save_state(manager, 2, metadata={"loss": 0.3})
    save_state(manager, 2, stateful={"model": model.weight})
    latest.step
    restore_state(manager, rng="yes")
"""


def test_torch_helpers_accept_correct_use_and_flag_wrong_calls(tmp_path):
    result = run_mypy(tmp_path, TORCH_HELPERS)
    flagged_lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert flagged_lines == set(range(18, 24)), result.stdout
