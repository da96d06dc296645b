"""Lightning's checkpoints in a Tarnwick store (tarnwick.lightning.TarnwickCheckpointIO).

A run killed after a checkpoint and resumed with ckpt_path="last" in a new process ends bit for
bit where a run that never stopped ends (tests/python/lightning_child.py); ModelCheckpoint's
top-k removals leave exactly the files it keeps, each loading the state it was saved with;
AsyncCheckpointIO around the plugin saves the same; the checkpoint dictionary comes back exactly;
a checkpoint file keeps its snapshot (and the base of its delta) for as long as a file names it,
whatever paths and steps meet, a copy the user made in the checkpoint directory included, and
snapshots no file names are removed, so save_top_k bounds the store; a run directory moved or
copied whole resumes from its own store; a second fit in one process writes the same store; and
the `tarnwick` command tells a pointer file for what it is.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import enum
import json
import math
import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("lightning")

import lightning.pytorch as pl
import torch
from lightning.pytorch.callbacks import ModelCheckpoint
from lightning.pytorch.plugins.io import AsyncCheckpointIO
from torch import nn

import tarnwick
from tarnwick.lightning import CHECKPOINT_KEY, PATH_KEY, TarnwickCheckpointIO

sys.path.insert(0, str(Path(__file__).resolve().parent))
from helpers import tensor_bytes  # noqa: E402
from lightning_child import Regressor, data  # noqa: E402

CHILD = Path(__file__).resolve().parent / "lightning_child.py"


@pytest.fixture(autouse=True)
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def run_child(*args: str, expect_kill: bool = False) -> None:
    result = subprocess.run([sys.executable, str(CHILD), *args], capture_output=True, text=True, timeout=300,
                            env={**os.environ, "OMP_NUM_THREADS": "1"})
    if expect_kill:
        assert result.returncode == -9, result.stdout + result.stderr
    else:
        assert result.returncode == 0, result.stdout + result.stderr


def assert_same(left: object, right: object, where: str = "") -> None:
    """Equal values of equal types, tensors equal bit for bit with equal dtypes and shapes."""
    assert type(left) is type(right), (where, type(left), type(right))
    if isinstance(left, torch.Tensor):
        assert isinstance(right, torch.Tensor)
        assert (left.dtype, left.shape) == (right.dtype, right.shape), where
        assert tensor_bytes(left.contiguous()) == tensor_bytes(right.contiguous()), where
    elif isinstance(left, dict):
        assert isinstance(right, dict)
        assert list(left) == list(right), where
        for key in left:
            assert_same(left[key], right[key], f"{where}/{key}")
    elif isinstance(left, (list, tuple)):
        assert isinstance(right, (list, tuple)) and len(left) == len(right), where
        for index, (a, b) in enumerate(zip(left, right)):
            assert_same(a, b, f"{where}/{index}")
    elif isinstance(left, float) and math.isnan(left):
        assert isinstance(right, float) and math.isnan(right), where
    else:
        assert left == right, where


def named_snapshot(path: Path) -> str:
    """The snapshot id the pointer file at ``path`` names."""
    return json.loads(path.read_text())["snapshot"]


def trainer(plugin: object, callbacks: list[pl.Callback], steps: int) -> pl.Trainer:
    return pl.Trainer(max_steps=steps, plugins=[plugin] if plugin is not None else None, callbacks=callbacks,
                      logger=False, enable_progress_bar=False, enable_model_summary=False, accelerator="cpu",
                      devices=1)


# ---- Resume in a new process ---------------------------------------------------------------------


def test_resume_from_last_after_a_kill_is_bit_exact(tmp_path):
    steps = 4 * 4
    # The uninterrupted twin.
    run_child("--store", str(tmp_path / "through-store"), "--checkpoints", str(tmp_path / "through"),
              "--steps", str(steps), "--out", str(tmp_path / "through.pt"))
    # Killed after step 10: the newest checkpoint is step 8's (ModelCheckpoint every 4 steps).
    run_child("--store", str(tmp_path / "store"), "--checkpoints", str(tmp_path / "ckpts"), "--steps", str(steps),
              "--kill-after", "10", expect_kill=True)
    assert sorted(os.listdir(tmp_path / "ckpts")) == ["epoch=1-step=8.ckpt", "last.ckpt"]
    run_child("--store", str(tmp_path / "store"), "--checkpoints", str(tmp_path / "ckpts"), "--steps", str(steps),
              "--resume", "--out", str(tmp_path / "resumed.pt"))

    progress = json.loads((tmp_path / "resumed.pt.json").read_text())
    assert progress == {"started_at": 8, "global_step": steps}
    through = torch.load(tmp_path / "through.pt", weights_only=True)
    resumed = torch.load(tmp_path / "resumed.pt", weights_only=True)
    assert_same(resumed, through)

    # The resumed run went on checkpointing into the same store and files.
    assert sorted(os.listdir(tmp_path / "ckpts")) == [f"epoch=3-step={steps}.ckpt", "last.ckpt"]
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    last = plugin.load_checkpoint(tmp_path / "ckpts" / "last.ckpt")
    assert last["global_step"] == steps
    assert_same(dict(last["state_dict"]), dict(through["model"]))
    assert_same(last["optimizer_states"][0], through["optimizer"])
    # Across the three processes, only the step both files name stays pinned.
    with tarnwick.TarnwickManager(str(tmp_path / "store"), read_only=True) as manager:
        assert manager.pinned_steps() == [steps]


# ---- A run directory moved or copied --------------------------------------------------------------


def fit_regressor(plugin: object, checkpoints: Path, steps: int, resume: bool = False) -> dict[str, object]:
    """A run checkpointing at every epoch's end; what steers it when it stops."""
    torch.manual_seed(0)
    model = Regressor()
    run = trainer(plugin, [ModelCheckpoint(dirpath=checkpoints, save_last=True, every_n_train_steps=4)], steps)
    run.fit(model, data(), ckpt_path="last" if resume else None)
    return {"model": model.state_dict(), "optimizer": run.optimizers[0].state_dict(),
            "scheduler": run.lr_scheduler_configs[0].scheduler.state_dict(), "global_step": run.global_step}


def move_whole(run: Path, to: Path) -> tuple[Path, Path]:
    run.rename(to)
    return to / "store", to / "ckpts"


def copy_whole(run: Path, to: Path) -> tuple[Path, Path]:
    shutil.copytree(run, to)
    # The original still lists the snapshots but can no longer read them: the copy must read its own.
    for pack in (run / "store" / "snapshots").glob("*/rank_*.pack"):
        pack.unlink()
    return to / "store", to / "ckpts"


def move_apart(run: Path, to: Path) -> tuple[Path, Path]:
    # Store and files each somewhere else: only the plugin's own root finds the store.
    to.mkdir()
    (run / "store").rename(to / "kept-store")
    (run / "ckpts").rename(to / "files")
    return to / "kept-store", to / "files"


@pytest.mark.parametrize("relocate", [move_whole, copy_whole, move_apart], ids=["moved", "copied", "moved_apart"])
def test_a_moved_or_copied_run_resumes_from_its_own_store(tmp_path, relocate):
    through = fit_regressor(None, tmp_path / "through", 16)
    run = tmp_path / "run"
    fit_regressor(TarnwickCheckpointIO(run / "store"), run / "ckpts", 8)

    store, checkpoints = relocate(run, tmp_path / "elsewhere")
    resumed = fit_regressor(TarnwickCheckpointIO(store), checkpoints, 16, resume=True)
    assert_same(resumed, through)
    # The resumed run saved into the store it read, and its files name that store.
    saved = checkpoints / "epoch=3-step=16.ckpt"
    with tarnwick.TarnwickManager(str(store), read_only=True) as manager:
        assert named_snapshot(saved) in {info["id"] for info in manager.list_snapshots()}
    assert json.loads(saved.read_text())["store"] == str(store)


def test_a_file_whose_store_is_nowhere_names_the_stores_it_looked_at(tmp_path):
    plugin = TarnwickCheckpointIO(tmp_path / "run" / "store")
    plugin.save_checkpoint({"global_step": 3}, tmp_path / "run" / "ckpts" / "last.ckpt")
    plugin.close()
    (tmp_path / "run" / "ckpts").rename(tmp_path / "files")
    shutil.rmtree(tmp_path / "run" / "store")
    with pytest.raises(FileNotFoundError) as failure:
        TarnwickCheckpointIO(tmp_path / "other").load_checkpoint(tmp_path / "files" / "last.ckpt")
    # Beside the file, the plugin's own, and the one it was written for.
    for looked_at in (tmp_path / "store", tmp_path / "other", tmp_path / "run" / "store"):
        assert f"  {looked_at}: Checkpoint not found: no store at {looked_at}" in str(failure.value)


def test_a_file_written_before_the_relative_path_still_loads(tmp_path):
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    plugin.save_checkpoint({"global_step": 3}, tmp_path / "ckpts" / "last.ckpt")
    plugin.close()
    written = json.loads((tmp_path / "ckpts" / "last.ckpt").read_text())
    assert written.pop("store_relative") == "../store"
    (tmp_path / "ckpts" / "last.ckpt").write_text(json.dumps(written))
    assert TarnwickCheckpointIO(tmp_path / "other").load_checkpoint(tmp_path / "ckpts" / "last.ckpt") == {
        "global_step": 3}


# ---- ModelCheckpoint's files -----------------------------------------------------------------------

# The score each checkpoint reports, by step; ModelCheckpoint(mode="min", save_top_k=2) keeps the
# two lowest.
SCORES = {2: 5.0, 4: 3.0, 6: 4.0, 8: 1.0, 10: 2.0, 12: 6.0}


class Scored(Regressor):
    def training_step(self, batch: tuple[torch.Tensor, torch.Tensor], index: int) -> torch.Tensor:
        self.log("score", SCORES.get(self.global_step + 1, 9.0), on_step=True)
        return super().training_step(batch, index)


class RecordSaves(pl.Callback):
    """The weights each checkpoint was saved with, by step."""

    def __init__(self) -> None:
        self.weights: dict[int, dict[str, torch.Tensor]] = {}

    def on_save_checkpoint(self, trainer: pl.Trainer, module: pl.LightningModule, checkpoint: dict) -> None:
        self.weights[trainer.global_step] = {key: value.clone() for key, value in checkpoint["state_dict"].items()}


def fit_top_k(tmp_path: Path, plugin: object) -> tuple[ModelCheckpoint, RecordSaves, pl.LightningModule]:
    torch.manual_seed(0)
    checkpoint = ModelCheckpoint(dirpath=tmp_path / "ckpts", monitor="score", mode="min", save_top_k=2,
                                 every_n_train_steps=2, save_last=True, filename="{step}")
    saves = RecordSaves()
    model = Scored()
    trainer(plugin, [checkpoint, saves], max(SCORES)).fit(model, data())
    return checkpoint, saves, model


@pytest.mark.parametrize("wrapped", [False, True], ids=["plugin", "async_wrapper"])
def test_top_k_keeps_the_best_files_and_each_loads_what_it_saved(tmp_path, wrapped):
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    checkpoint, saves, model = fit_top_k(tmp_path, AsyncCheckpointIO(plugin) if wrapped else plugin)
    plugin.close()  # AsyncCheckpointIO's teardown does not reach the plugin

    kept = {"step=8.ckpt": 8, "step=10.ckpt": 10, "last.ckpt": 12}
    listed = set(os.listdir(tmp_path / "ckpts"))
    if wrapped:
        # AsyncCheckpointIO removes a file on the training thread, which may come before the
        # file's own queued save: that file stays, as with Lightning's own files.
        assert set(kept) <= listed <= set(kept) | {f"step={step}.ckpt" for step in SCORES}
    else:
        assert listed == set(kept)
    assert Path(checkpoint.best_model_path).name == "step=8.ckpt"
    reader = TarnwickCheckpointIO(tmp_path / "store")
    steps = {}
    for name in sorted(listed):
        loaded = reader.load_checkpoint(tmp_path / "ckpts" / name)
        steps[name] = loaded["global_step"]
        assert_same(dict(loaded["state_dict"]), saves.weights[steps[name]], name)
    assert {name: steps[name] for name in kept} == kept
    last = reader.load_checkpoint(tmp_path / "ckpts" / "last.ckpt")
    assert_same(dict(last["state_dict"]), dict(model.state_dict()))

    # Kept: the steps the files name, the snapshots they name and the bases those need; besides
    # them, only a snapshot at a step a file still names (last.ckpt saved over at step 8 and 10).
    with tarnwick.TarnwickManager(str(tmp_path / "store"), read_only=True) as manager:
        assert manager.pinned_steps() == sorted(set(steps.values()))
        left = {info["id"]: info["step"] for info in manager.list_snapshots()}
        named = {named_snapshot(tmp_path / "ckpts" / name) for name in listed}
        bases = {manager.describe(snap_id)["base_snapshot_id"] for snap_id in named} - {None}
    assert len(named) == len(listed)  # one snapshot per save, each file its own
    assert named | bases <= set(left)
    kept_for_their_step = {snap_id for snap_id, step in left.items() if snap_id not in named | bases}
    assert {left[snap_id] for snap_id in kept_for_their_step} <= set(steps.values())


def test_last_resolves_to_the_newest_file_and_a_plain_checkpoint_still_loads(tmp_path):
    # A job that used Lightning's own files before: its last.ckpt resumes into the store.
    torch.manual_seed(0)
    plain = tmp_path / "ckpts"
    trainer(None, [ModelCheckpoint(dirpath=plain, every_n_train_steps=2, save_last=True)], 4).fit(Regressor(), data())
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    resumed = Regressor()
    run = trainer(plugin, [ModelCheckpoint(dirpath=plain, every_n_train_steps=2, save_last=True)], 8)
    run.fit(resumed, data(), ckpt_path="last")
    assert run.global_step == 8
    loaded = plugin.load_checkpoint(plain / "last.ckpt")  # now a pointer into the store
    assert loaded["global_step"] == 8
    assert_same(dict(loaded["state_dict"]), dict(resumed.state_dict()))


# ---- The checkpoint dictionary, exactly -------------------------------------------------------------


class Colour(enum.Enum):
    RED = 1


@dataclasses.dataclass
class Settings:
    width: int
    tags: tuple[str, ...]


Pair = collections.namedtuple("Pair", ["left", "right"])


def zoo() -> dict[str, object]:
    """What Lightning's dictionary holds, and what hooks and hyperparameters may add to it."""
    state = collections.OrderedDict([("layer.weight", torch.arange(6, dtype=torch.float32).reshape(2, 3)),
                                     ("layer.bias", torch.zeros(0))])
    state._metadata = collections.OrderedDict([("", {"version": 1}), ("layer", {"version": 2})])
    return {
        "epoch": 3, "global_step": 42, "pytorch-lightning_version": "2.6.6",
        "state_dict": state,
        "optimizer_states": [{
            "state": {0: {"step": torch.tensor(1001.0), "exp_avg": torch.ones(3, dtype=torch.bfloat16)}},
            "param_groups": [{"lr": 0.1, "betas": (0.9, 0.999), "params": [0], "foreach": None}],
        }],
        "lr_schedulers": [{"last_epoch": 7, "_last_lr": [0.01], "lr_lambdas": [None]}],
        "callbacks": {"ModelCheckpoint{'monitor': 'score'}": {"best_model_score": torch.tensor(1.5),
                                                              "best_k_models": {"/a/step=8.ckpt": torch.tensor(1.0)},
                                                              "kth_value": torch.tensor(float("inf"))}},
        "loops": {"fit_loop": {"state_dict": {}, "epoch_progress": {"total": {"ready": 4}}, "flag": True}},
        "hyper_parameters": {"width": 16, "ratio": float("nan"), "scale": float("-inf"), "name": "mlp",
                             "settings": Settings(4, ("a", "b")), "colour": Colour.RED, "pair": Pair(1, "x"),
                             "parsed": argparse.Namespace(lr=0.1), "counts": collections.Counter("aab")},
        "hparams_name": "kwargs",
        "extra": {(1, "a"): [1, 2.5, None, "s"], 7: torch.tensor([True, False]), None: b"raw"},
    }


@pytest.mark.parametrize("format_version", [2, 3])
def test_every_value_comes_back_exactly(tmp_path, format_version):
    plugin = TarnwickCheckpointIO(tmp_path / "store", format_version=format_version)
    saved = zoo()
    plugin.save_checkpoint(saved, tmp_path / "c.ckpt")
    plugin.close()
    with torch.serialization.safe_globals([Settings, Colour, Pair, argparse.Namespace, collections.Counter]):
        loaded = TarnwickCheckpointIO(tmp_path / "store").load_checkpoint(tmp_path / "c.ckpt")
    assert_same(loaded, saved)
    assert loaded["state_dict"]._metadata == saved["state_dict"]._metadata

    # Tensors are the store's tensors, named by their place in the dictionary; the rest is JSON.
    with tarnwick.TarnwickManager(str(tmp_path / "store"), read_only=True) as manager:
        description = manager.describe_latest()
    names = {tensor["name"] for tensor in description["tensors"]}
    assert {"state_dict/layer.weight", "optimizer_states/0/state/0/exp_avg", "hyper_parameters/settings"} <= names
    assert (CHECKPOINT_KEY in names) == (format_version == 3)
    assert description["step"] == 42


def test_objects_load_only_as_torch_allows_unless_trusted(tmp_path):
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    plugin.save_checkpoint({"global_step": 1, "hyper_parameters": {"settings": Settings(4, ())}}, tmp_path / "c.ckpt")
    with pytest.raises(pickle.UnpicklingError, match="Settings"):
        plugin.load_checkpoint(tmp_path / "c.ckpt")
    trusted = plugin.load_checkpoint(tmp_path / "c.ckpt", weights_only=False)
    assert trusted["hyper_parameters"]["settings"] == Settings(4, ())
    plugin.close()


def test_step_counters_stay_exact_under_a_narrowing_policy(tmp_path):
    plugin = TarnwickCheckpointIO(tmp_path / "store", save_dtype={"*": "bf16"})
    plugin.save_checkpoint(zoo(), tmp_path / "c.ckpt")
    loaded = plugin.load_checkpoint(tmp_path / "c.ckpt", weights_only=False)
    plugin.close()
    step = loaded["optimizer_states"][0]["state"][0]["step"]
    assert step.dtype == torch.float32 and step.item() == 1001.0  # bfloat16 would make it 1000
    assert loaded["state_dict"]["layer.weight"].dtype == torch.float32  # widened back


def test_the_files_paths_and_options_it_refuses(tmp_path):
    with pytest.raises(ValueError, match="merge_stride"):
        TarnwickCheckpointIO(tmp_path / "store", merge_stride=2)
    with pytest.raises(ValueError, match="read_only"):
        TarnwickCheckpointIO(tmp_path / "store", read_only=True)
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    with pytest.raises(ValueError, match="local filesystem"):
        plugin.save_checkpoint({"global_step": 1}, "s3://bucket/c.ckpt")
    with pytest.raises(FileNotFoundError):
        plugin.load_checkpoint(tmp_path / "missing.ckpt")
    with pytest.raises(TypeError, match="storage_options"):
        plugin.save_checkpoint({"global_step": 1}, tmp_path / "c.ckpt", storage_options={})
    # A value that cannot be pickled is refused before anything is saved.
    with pytest.raises(TypeError, match="cannot save the function at 'f'"):
        plugin.save_checkpoint({"global_step": 1, "f": lambda: None}, tmp_path / "c.ckpt")
    assert not (tmp_path / "c.ckpt").exists()
    plugin.close()


# ---- Which snapshots the files keep --------------------------------------------------------------

# Saves, removals and plain files written in order, each with the pinned steps after it; after
# each, every file the plugin saved and did not remove loads the step it was saved at.
MAPPINGS = {
    "one_step_under_two_files": [
        ("save", "top", 5, [5]), ("save", "last", 5, [5]), ("remove", "top", None, [5]), ("remove", "last", None, []),
    ],
    "overwrite_forgets_the_old_step": [
        ("save", "last", 5, [5]), ("save", "last", 6, [6]), ("save", "last", 6, [6]),
    ],
    "overwrite_keeps_a_step_another_file_names": [
        ("save", "top", 5, [5]), ("save", "last", 5, [5]), ("save", "last", 6, [5, 6]), ("remove", "top", None, [6]),
    ],
    "a_plain_file_saved_over_then_removed": [
        ("plain", "last", None, []), ("save", "last", 5, [5]), ("remove", "last", None, []),
    ],
    "a_plain_file_removed": [
        ("save", "top", 5, [5]), ("plain", "old", None, [5]), ("remove", "old", None, [5]),
    ],
}


@pytest.mark.parametrize("case", MAPPINGS, ids=list(MAPPINGS))
def test_files_keep_the_steps_they_name(tmp_path, case):
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    named: dict[str, int] = {}
    for operation, name, step, pinned in MAPPINGS[case]:
        path = tmp_path / "ckpts" / f"{name}.ckpt"
        if operation == "save":
            plugin.save_checkpoint({"global_step": step, "state_dict": {"w": torch.full((4,), float(step))}}, path)
            named[name] = step
        elif operation == "plain":  # a checkpoint file Lightning wrote itself
            path.parent.mkdir(exist_ok=True)
            torch.save({"global_step": 0}, path)
        else:
            plugin.remove_checkpoint(path)
            named.pop(name, None)
            assert not path.exists()
        assert plugin.manager.pinned_steps() == pinned, (operation, name, step)
        for other, other_step in named.items():
            loaded = plugin.load_checkpoint(tmp_path / "ckpts" / f"{other}.ckpt")
            assert loaded["global_step"] == other_step
            assert torch.equal(loaded["state_dict"]["w"], torch.full((4,), float(other_step)))
    plugin.close()


class UserCopies(pl.Callback):
    """Copies or renames a checkpoint file in the checkpoint directory as a user would from a shell,
    at the end of a step (before ModelCheckpoint, which comes last, saves at that step)."""

    def __init__(self, directory: Path, step: int, source: str, copy: str, rename: bool) -> None:
        self.directory, self.step, self.source, self.copy, self.rename = directory, step, source, copy, rename

    def on_train_batch_end(self, trainer: pl.Trainer, *args: object) -> None:
        if trainer.global_step == self.step:
            move = os.rename if self.rename else shutil.copyfile
            move(self.directory / self.source, self.directory / self.copy)


# (the file of step 2 copied or renamed at step 3, and what Lightning later does to the original)
USER_COPIES = {
    "copy_of_a_removed_file": ("step=2.ckpt", False),  # save_top_k=1 removes it at step 4
    "copy_of_an_overwritten_file": ("last.ckpt", False),  # saved over at step 4
    "renamed_file": ("step=2.ckpt", True),
}


@pytest.mark.parametrize("case", USER_COPIES, ids=list(USER_COPIES))
def test_a_file_the_user_copied_or_renamed_keeps_its_snapshot(tmp_path, case):
    source, rename = USER_COPIES[case]
    checkpoints = tmp_path / "ckpts"
    saves = RecordSaves()
    # Retention as tight as it goes, so that a snapshot nothing keeps goes at once.
    plugin = TarnwickCheckpointIO(tmp_path / "store", max_full_snapshots=1, max_deltas_per_full=1,
                                  max_rollback_snapshots=0)
    torch.manual_seed(0)
    callbacks = [ModelCheckpoint(dirpath=checkpoints, save_top_k=1, save_last=True, every_n_train_steps=2,
                                 filename="{step}"),
                 UserCopies(checkpoints, 3, source, "mine.ckpt", rename), saves]
    trainer(plugin, callbacks, 10).fit(Regressor(), data())

    kept = plugin.load_checkpoint(checkpoints / "mine.ckpt")
    assert kept["global_step"] == 2
    assert_same(dict(kept["state_dict"]), saves.weights[2])
    assert {"step=10.ckpt", "last.ckpt", "mine.ckpt"} == set(os.listdir(checkpoints))


def bytes_under(directory: Path) -> int:
    return sum(path.stat().st_size for path in directory.rglob("*") if path.is_file())


def test_save_top_k_bounds_the_store_as_it_bounds_the_files(tmp_path):
    checkpoints = tmp_path / "ckpts"
    saves = RecordSaves()

    def fit(steps: int, resume: bool) -> pl.Trainer:
        torch.manual_seed(0)
        callbacks = [ModelCheckpoint(dirpath=checkpoints, save_top_k=1, save_last=True, every_n_train_steps=1,
                                     filename="{step}"), saves]
        run = trainer(TarnwickCheckpointIO(tmp_path / "store"), callbacks, steps)
        run.fit(Regressor(), data(), ckpt_path="last" if resume else None)
        return run

    fit(8, resume=False)
    after_eight = bytes_under(tmp_path / "store")
    assert fit(40, resume=True).global_step == 40  # 64 more saves, resumed from last.ckpt

    assert set(os.listdir(checkpoints)) == {"step=40.ckpt", "last.ckpt"}
    with tarnwick.TarnwickManager(str(tmp_path / "store"), read_only=True) as manager:
        # The two files' snapshots, each a delta or a full, and the base of a delta.
        assert len(manager.list_snapshots()) <= 3
    assert bytes_under(tmp_path / "store") <= 1.5 * after_eight
    reader = TarnwickCheckpointIO(tmp_path / "store")
    for name in ("step=40.ckpt", "last.ckpt"):
        loaded = reader.load_checkpoint(checkpoints / name)
        assert loaded["global_step"] == 40
        assert_same(dict(loaded["state_dict"]), saves.weights[40], name)


def test_a_removed_file_leaves_the_base_a_kept_delta_needs(tmp_path):
    # Two full snapshots at most, two deltas on each; no rollback lineage.
    plugin = TarnwickCheckpointIO(tmp_path / "store", max_full_snapshots=2, max_deltas_per_full=2,
                                  max_rollback_snapshots=0)
    generator = torch.Generator().manual_seed(1)
    weights = torch.randn(4096, generator=generator)

    def save(step: int, name: str) -> dict:
        weights.add_(torch.randn(4096, generator=generator) * 1e-3)
        checkpoint = {"global_step": step, "state_dict": {"w": weights.clone()}}
        plugin.save_checkpoint(checkpoint, tmp_path / f"{name}.ckpt")
        return checkpoint

    save(1, "first")
    kept = save(2, "kept")
    manager = plugin.manager
    by_step = {info["step"]: info for info in manager.list_snapshots()}
    assert by_step[2]["is_delta"]
    base = manager.describe(by_step[2]["id"])["base_snapshot_id"]
    assert base == by_step[1]["id"]
    plugin.remove_checkpoint(tmp_path / "first.ckpt")  # the file of the delta's base goes

    # A job saving on, each checkpoint replacing the one before: several fulls come and go.
    for step in range(3, 16):
        save(step, "rolling")
        listed = {info["id"] for info in manager.list_snapshots()}
        assert base in listed
        assert_same(plugin.load_checkpoint(tmp_path / "kept.ckpt"), kept)
    assert len(listed) < 13  # retention did drop the snapshots no file names

    plugin.remove_checkpoint(tmp_path / "kept.ckpt")
    for step in range(16, 22):
        save(step, "rolling")
    listed = {info["id"] for info in manager.list_snapshots()}
    assert base not in listed and by_step[2]["id"] not in listed
    assert plugin.load_checkpoint(tmp_path / "rolling.ckpt")["global_step"] == 21
    plugin.close()


# ---- The store across fits --------------------------------------------------------------------------


@pytest.mark.parametrize("wrapped", [False, True], ids=["plugin", "async_wrapper"])
def test_a_second_fit_in_one_process_saves_into_the_same_store(tmp_path, wrapped):
    # As in a notebook: each cell builds its own plugin and Trainer, and the first stays referenced.
    runs = []
    for cell in range(2):
        plugin = TarnwickCheckpointIO(tmp_path / "store")
        runs.append(trainer(AsyncCheckpointIO(plugin) if wrapped else plugin,
                            [ModelCheckpoint(dirpath=tmp_path / f"ckpts{cell}", every_n_train_steps=2)], 4))
        runs[-1].fit(Regressor(), data())
    reader = TarnwickCheckpointIO(tmp_path / "store")
    for run in runs:
        assert reader.load_checkpoint(run.checkpoint_callback.best_model_path)["global_step"] == 4
    # Released at the end of each fit: another writer may open it.
    tarnwick.TarnwickManager(str(tmp_path / "store")).close()


class CountsSteps(pl.Callback):
    def __init__(self) -> None:
        self.steps = 0

    def on_train_batch_start(self, *args: object) -> None:
        self.steps += 1


@pytest.mark.parametrize("wrapped", [False, True], ids=["plugin", "async_wrapper"])
def test_a_job_on_a_store_another_job_holds_is_told_before_it_trains(tmp_path, wrapped):
    holder = subprocess.Popen([sys.executable, "-c", (
        "import sys, tarnwick; m = tarnwick.TarnwickManager(sys.argv[1]); print('holding', flush=True); "
        "sys.stdin.readline()"), str(tmp_path / "store")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        plugin = TarnwickCheckpointIO(tmp_path / "store")
        counted = CountsSteps()
        run = trainer(AsyncCheckpointIO(plugin) if wrapped else plugin,
                      [counted, ModelCheckpoint(dirpath=tmp_path / "ckpts", every_n_train_steps=2)], 4)
        with pytest.raises(RuntimeError, match=f"is being written by another manager \\(process {holder.pid}\\b"):
            run.fit(Regressor(), data())
        assert counted.steps == 0, "refused before the first training step"
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    run = trainer(plugin, [ModelCheckpoint(dirpath=tmp_path / "ckpts", every_n_train_steps=2)], 4)
    run.fit(Regressor(), data())  # the holder is gone: the same plugin opens the store
    assert plugin.load_checkpoint(run.checkpoint_callback.best_model_path)["global_step"] == 4


def test_tarnwick_imports_without_lightning():
    code = ("import sys\n"
            "sys.modules['lightning'] = None  # as if it were not installed\n"
            "import tarnwick, tarnwick.torch\n"
            "try:\n"
            "    import tarnwick.lightning\n"
            "except ImportError as error:\n"
            "    print(error)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "tarnwick.lightning needs the lightning package" in result.stdout
    assert "pip install 'tarnwick[lightning]'" in result.stdout


@pytest.mark.parametrize("content, error", [
    ('{"tarnwick_lightning_checkpoint": 1, "store": 3}', "damaged Tarnwick checkpoint file"),
    ('{"tarnwick_lightning_checkpoint": 2, "store": "/s", "snapshot": "x", "step": 1}', "of format 2"),
], ids=["damaged", "newer"])
def test_a_damaged_file_fails_its_load_and_is_saved_over(tmp_path, content, error):
    path = tmp_path / "last.ckpt"
    path.write_text(content)
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    with pytest.raises(ValueError, match=error):
        plugin.load_checkpoint(path)
    plugin.save_checkpoint({"global_step": 3}, path)
    assert plugin.load_checkpoint(path) == {"global_step": 3}
    plugin.remove_checkpoint(path)
    assert not path.exists() and plugin.manager.pinned_steps() == []
    plugin.close()


# ---- Pointer files seen from outside the plugin ----------------------------------------------------


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_pointer_file_is_created_like_the_stores_files(tmp_path, umask):
    previous = os.umask(umask)
    try:
        plugin = TarnwickCheckpointIO(tmp_path / "store")
        plugin.save_checkpoint({"global_step": 1}, tmp_path / "ckpts" / "last.ckpt")
        plugin.close()
    finally:
        os.umask(previous)
    mode = (tmp_path / "ckpts" / "last.ckpt").stat().st_mode & 0o777
    assert mode == 0o666 & ~umask == (tmp_path / "store" / "manifest.json").stat().st_mode & 0o777


# The command given a pointer file: exit code, and what standard output and error say.
POINTER_COMMANDS = {
    "describe": (["describe", "{file}"], 0, ["state_dict/w", "[3]"],
                 ["{file} is a pointer to snapshot {id} (step 3) of store {store}"]),
    "import": (["import", "{file}", "{other}", "--step", "1"], 1, [],
               ["{file} is a pointer to snapshot {id} (step 3) of store {store}, not a checkpoint to import",
                "export it: tarnwick export {store} {id} OUT.safetensors"]),
}


@pytest.mark.parametrize("case", POINTER_COMMANDS, ids=list(POINTER_COMMANDS))
def test_the_command_given_a_pointer_file_says_so(tmp_path, case):
    arguments, code, out, err = POINTER_COMMANDS[case]
    plugin = TarnwickCheckpointIO(tmp_path / "store")
    plugin.save_checkpoint({"global_step": 3, "state_dict": {"w": torch.ones(3)}}, tmp_path / "ckpts" / "last.ckpt")
    plugin.close()
    names = {"file": str(tmp_path / "ckpts" / "last.ckpt"), "store": str(tmp_path / "store"),
             "other": str(tmp_path / "other"), "id": named_snapshot(tmp_path / "ckpts" / "last.ckpt")}
    result = subprocess.run([sys.executable, "-m", "tarnwick.cli", *(part.format(**names) for part in arguments)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == code, result.stdout + result.stderr
    for part in out:
        assert part.format(**names) in result.stdout
    for part in err:
        assert part.format(**names) in result.stderr
    assert not (tmp_path / "other").exists()


def test_a_pickled_plugin_opens_the_store_itself(tmp_path):
    # As a launcher that spawns processes sends the plugin to each: settings only, no open store.
    plugin = TarnwickCheckpointIO(tmp_path / "store", max_full_snapshots=2)
    plugin.save_checkpoint({"global_step": 1}, tmp_path / "a.ckpt")
    copy = pickle.loads(pickle.dumps(plugin))
    plugin.close()
    copy.save_checkpoint({"global_step": 2}, tmp_path / "b.ckpt")
    assert copy.load_checkpoint(tmp_path / "a.ckpt") == {"global_step": 1}
    assert copy.manager.pinned_steps() == [1, 2]
    copy.close()
