"""Random histories of what a training job lives through, on real managers and a real store:
saves (synchronous and asynchronous, full and delta, narrowed or not, rollbacks), pins, merges,
multi-rank rounds, closing and reopening, crashes of a child process killed at a random moment,
syncs to the local S3 server and restores from it, damaged packs, and the operations the store
must refuse. After every step the store is checked against the model in job_model.py.

The "ci" profile (conftest.py) runs in the normal test run; the "long" one by hand:

    .venv/bin/python -m pytest -s --hypothesis-profile=long tests/python/test_job_histories.py

which prints what the histories covered (operations, pairs of consecutive operations, steps);
with TARNWICK_HISTORIES_REPORT=FILE the end of every history also writes them to FILE, so that a
run stopped by hand keeps its figures.
"""

from __future__ import annotations

import contextlib
import fnmatch
import gc
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid
from collections import Counter
from pathlib import Path

os.environ.setdefault("TARNWICK_FSYNC", "0")  # power loss is covered elsewhere; kills need no flush

import hypothesis.strategies as st
import pytest
import torch
from hypothesis import event, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, run_state_machine_as_test

import history_child
import tarnwick
import tarnwick.cli
from job_model import (FULL_MERGE, LIGHTNING_TEXT, MERGED_DELTAS, POLICIES, TORCH_STATE_KEY, UID, Model, Violation,
                       arrays, check, expected_bytes, saved_tensors, shard_seed, tree_state)
import torch.distributed.checkpoint as dcp
from tarnwick._pointer import read_pointer
from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter
from tarnwick.torch import restore_state, save_state

MERGES = {"off": {"merge_stride": 0},
          "stride": {"merge_stride": 2, "merge_max_chain": 1000},
          "full": {"merge_stride": 1000, "merge_max_chain": 3}}
# Recorded in a new store's manifest: small enough that retention removes snapshots often.
RETENTION = {"max_full_snapshots": 2, "max_deltas_per_full": 4, "full_every_steps": 40,
             "rollback_interval_steps": 0, "max_rollback_snapshots": 0}
REFUSED_WRITER = "is being written by another manager"
THINNED_TO = ["model/*"]
THINNED_KEYS = ("thinned", "thinned_from", "thinned_kept")
# The shapes and dtypes of a save's tensors, for a dcp.load to fill.
SHAPE_OF = {name: value.shape for name, value in arrays(0, 0).items()}
DTYPE_OF = {name: torch.from_numpy(value).dtype for name, value in arrays(0, 0).items()}

configs = st.fixed_dictionaries({
    "async_save": st.booleans(),
    "policy": st.sampled_from(sorted(POLICIES)),
    "merge": st.sampled_from(sorted(MERGES)),
    "total_cap": st.sampled_from([None, 5]),
    # Every 4th step kept for history, whole or thinned to the model; None keeps what the store
    # recorded.
    "keep": st.sampled_from([None, "every-4", "every-4-thinned"]),
})


class Coverage:
    """What the histories of one run did: operations, consecutive pairs, histories, steps."""

    def __init__(self) -> None:
        self.operations: Counter[str] = Counter()
        self.pairs: Counter[tuple[str, str]] = Counter()
        self.histories = 0
        self.steps = 0

    def report_so_far(self) -> None:
        if REPORT:
            Path(REPORT).write_text(json.dumps(self.summary()) + "\n")

    def summary(self) -> dict:
        return {"histories": self.histories, "steps": self.steps, "operations": len(self.operations),
                "operation_pairs": len(self.pairs), "counts": dict(sorted(self.operations.items()))}


COVERAGE = Coverage()
# A long run stopped by hand still leaves its figures: each history's end rewrites this file.
REPORT = os.environ.get("TARNWICK_HISTORIES_REPORT")


def nested(tensors: dict[str, torch.Tensor]) -> dict:
    """{"model/a": t} as {"model": {"a": t}}: what save_state's ``extra`` names "extra/model/a"."""
    out: dict = {}
    for name, tensor in tensors.items():
        *parents, leaf = name.split("/")
        node = out
        for parent in parents:
            node = node.setdefault(parent, {})
        node[leaf] = tensor
    return out


def flat(value, prefix: str = "") -> dict:
    if isinstance(value, dict):
        return {key: item for name, sub in value.items() for key, item in flat(sub, f"{prefix}{name}/").items()}
    return {prefix[:-1]: value}


def records(listing: list[dict]) -> list[dict]:
    """A listing without why each snapshot is kept, which an opening that records a new keep
    policy changes."""
    return [{key: value for key, value in info.items() if key != "kept_for"} for info in listing]


class JobHistories(RuleBasedStateMachine):
    server: dict = {}
    scratch: Path = Path(tempfile.gettempdir())

    def __init__(self) -> None:
        super().__init__()
        self.base = Path(tempfile.mkdtemp(prefix="history-", dir=self.scratch))
        self.disk = self.mount_small_disk()
        self.root = self.base / "store"
        self.sentinel = self.base / "beside"
        (self.sentinel / "sub").mkdir(parents=True)
        (self.sentinel / "notes.txt").write_text("not the store's")
        (self.sentinel / "sub" / "data.bin").write_bytes(os.urandom(64))
        os.symlink("../store", self.sentinel / "link-to-store")
        self.sentinel_state = tree_state(self.sentinel)
        self.elsewhere = Path(tempfile.mkdtemp(prefix="history-elsewhere-", dir=self.scratch))
        self.remote = {
            "s3_bucket": self.server["bucket"], "s3_endpoint": self.server["endpoint"],
            "s3_access_key": self.server["access_key"], "s3_secret_key": self.server["secret_key"],
            "s3_prefix": "history-" + uuid.uuid4().hex[:12], "sync_every_n_saves": 0,
        }
        self.model = Model()
        self.managers: list[tarnwick.TarnwickManager] = []
        self.world_size = 1
        self.format_version = 2  # of the store; a history may convert it to 3
        self.config: dict = {}
        self.seed = 0
        self.version = 0
        self.open_rounds: list[tuple[str, str]] = []  # (snapshot id, uid) created, every rank saved
        self.allow_world_size_change = False  # once the job has changed its world size
        self.lightning_used = False  # once the job has kept a Lightning checkpoint
        self.conversion_tried = False
        self.keep_every_n_steps = 0  # once a manager was opened asking for it, the store keeps it
        self.history_keep: list[str] = []  # likewise: what a snapshot kept only for history keeps
        self.checkpoints = self.base / "checkpoints"  # Lightning's checkpoint files, when a history writes some
        self.synced: list[tuple[str, str]] | None = None  # (id, uid) the bucket listed at the last sync
        self.synced_pins: list[int] = []
        self.last_operation = ""
        COVERAGE.histories += 1

    # ---- managers ---------------------------------------------------------------------------

    def manager_kwargs(self, config: dict) -> dict:
        # A job that keeps Lightning's checkpoints runs no merger: it would fold away the snapshots
        # the files name (the plugin refuses a merge_stride for that reason).
        merges = MERGES["off"] if self.lightning_used else MERGES[config["merge"]]
        kwargs = {**RETENTION, **merges, **self.remote,
                  "async_save": config["async_save"], "save_dtype": POLICIES[config["policy"]],
                  "max_total_snapshots": config["total_cap"], "format_version": self.format_version}
        if self.allow_world_size_change:
            kwargs["allow_world_size_change"] = True
        if config["keep"] is not None:
            self.keep_every_n_steps = 4
            self.history_keep = THINNED_TO if config["keep"].endswith("thinned") else []
            kwargs.update(keep_every_n_steps=self.keep_every_n_steps, history_keep=self.history_keep)
        return kwargs

    def mount_small_disk(self) -> bool:
        """A small filesystem of the history's own under its directory, so that a rule can fill it
        up; False where this process may not mount one (the full-disk rule is then left out)."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            return False
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", str(self.base)],
                                 capture_output=True)
        return mounted.returncode == 0

    def open(self, config: dict) -> None:
        self.config = config
        kwargs = self.manager_kwargs(config)
        self.managers = [tarnwick.TarnwickManager(str(self.root), world_size=self.world_size, rank=rank, **kwargs)
                         for rank in range(self.world_size)]

    def close(self) -> None:
        """Closes rank 1 first, then rank 0, the writer, whose close waits for its background work."""
        managers, self.managers = self.managers, []
        for manager in reversed(managers):
            manager.close()

    @property
    def writer(self) -> tarnwick.TarnwickManager:
        return self.managers[0]

    def read_only(self, root: Path, rank: int = 0) -> tarnwick.TarnwickManager:
        return tarnwick.TarnwickManager(str(root), rank=rank, read_only=True)

    def note(self, operation: str) -> None:
        event(operation)
        COVERAGE.operations[operation] += 1
        if self.last_operation:
            COVERAGE.pairs[(self.last_operation, operation)] += 1
        self.last_operation = operation
        COVERAGE.steps += 1

    def policy(self) -> dict[str, str] | None:
        return POLICIES[self.config["policy"]]

    def shard(self, rank: int, version: int, prefix: str = "") -> dict[str, bytes]:
        values = arrays(shard_seed(self.seed, rank), version)
        return {prefix + name: expected_bytes(prefix + name, value, self.policy()) for name, value in values.items()}

    def next_step(self, advance: int) -> int:
        """A step after the newest (advance > 0), the newest again (0) or a rollback below it."""
        newest = self.model.newest_step()
        if advance > 0 or newest == 0:
            return newest + max(advance, 1)
        return max(1, newest + 3 * advance)

    # ---- the history ------------------------------------------------------------------------

    @initialize(world_size=st.sampled_from([1, 2]), format_version=st.sampled_from([2, 3]), config=configs,
                seed=st.integers(0, 2**16))
    def start(self, world_size: int, format_version: int, config: dict, seed: int) -> None:
        self.world_size, self.format_version, self.seed = world_size, format_version, seed
        self.open(config)
        check(self.writer.format_version() == format_version, f"a new store of format {format_version} is not")
        self.note(f"open:{world_size}-rank:format{format_version}")

    @precondition(lambda self: self.world_size == 1)
    @rule(saves=st.lists(st.tuples(st.integers(-2, 3), st.integers(0, 3), st.booleans()), min_size=1, max_size=4))
    def save(self, saves: list[tuple[int, int, bool]]) -> None:
        """Saves in a row, as a job does between the other events: (advance, churn, via_torch)."""
        for advance, churn, via_torch in saves:
            self.save_one(advance, churn, via_torch)

    def save_one(self, advance: int, churn: int, via_torch: bool) -> None:
        step, self.version = self.next_step(advance), self.version + churn
        prefix = "extra/" if via_torch else ""
        write = self.model.plan(step, [self.shard(0, self.version, prefix)], via_torch=via_torch)
        write.state_in_pack = via_torch and self.format_version >= 3
        tensors = {name: torch.from_numpy(value) for name, value in arrays(self.seed, self.version).items()}
        if via_torch:
            snap_id = save_state(self.writer, step, extra=nested(tensors), metadata={UID: write.uid})
        else:
            snap_id = self.writer.save_tensors(step, tensors, {UID: write.uid})
        self.model.acknowledged.add(write.uid)
        self.model.id_uid[snap_id] = write.uid
        kind = "rollback" if advance < 0 and step < self.model.newest_step() else "same-step" if advance == 0 else "next"
        self.note(f"save:{'async' if self.config['async_save'] else 'sync'}:{kind}"
                  f"{':torch' if via_torch else ''}{':narrowed' if self.config['policy'] != 'none' else ''}")

    @precondition(lambda self: self.world_size == 2)
    @rule(advance=st.integers(-2, 3), churn=st.integers(0, 3), finalize=st.booleans(), rank_1_first=st.booleans())
    def round(self, advance: int, churn: int, finalize: bool, rank_1_first: bool) -> None:
        step, self.version = self.next_step(advance), self.version + churn
        write = self.model.plan(step, [self.shard(rank, self.version) for rank in range(2)], may_appear=False)
        snap_id = self.writer.create_snapshot(step, {UID: write.uid})
        self.model.id_uid[snap_id] = write.uid
        order = [1, 0] if rank_1_first else [0, 1]
        for rank in order:
            values = arrays(shard_seed(self.seed, rank), self.version)
            self.managers[rank].save_rank(snap_id, {name: torch.from_numpy(value) for name, value in values.items()})
        if finalize:
            self.finalize(snap_id, write.uid)
        else:
            self.open_rounds.append((snap_id, write.uid))
        self.note(f"round:{'finalized' if finalize else 'left-open'}")

    def finalize(self, snap_id: str, uid: str) -> None:
        self.model.writes[uid].may_appear = True
        self.writer.finalize_snapshot(snap_id)
        self.model.acknowledged.add(uid)

    def finalize_late(self, snap_id: str, uid: str) -> str:
        """Finalizes a snapshot left open. Retention removes a full snapshot with every delta
        recorded against it, one never finalized included, so a round left open may be gone."""
        try:
            self.finalize(snap_id, uid)
            return "finalize:late"
        except RuntimeError as error:
            self.refused_finalize(uid, str(error))
            return "finalize:late:removed"

    def refused_finalize(self, uid: str, error: str) -> None:
        check(f"Checkpoint not found: Snapshot" in error, f"finalizing {uid} failed: {error}")
        self.model.writes[uid].may_appear = False

    # Preconditions only read what the drawn history decides (the world size, the configuration),
    # never what timing decides (a kill's moment, the merger), so that a history replays.
    @precondition(lambda self: self.world_size == 2)
    @rule(pick=st.integers(0, 7))
    def finalize_open_round(self, pick: int) -> None:
        if not self.open_rounds:
            return
        snap_id, uid = self.open_rounds.pop(pick % len(self.open_rounds))
        self.note(self.finalize_late(snap_id, uid))

    @rule(pick=st.integers(0, 50), pin=st.booleans())
    def pin(self, pick: int, pin: bool) -> None:
        listed_steps = sorted(set(self.model.listed_steps()))
        candidates = listed_steps + [self.model.newest_step() + 1000]
        step = candidates[pick % len(candidates)]
        if not pin and step in {self.model.write_of(snap_id).step for snap_id in self.named_by_files().values()}:
            return  # a checkpoint file keeps its step pinned: unpinning it by hand is not this history's

        done = self.writer.pin(step) if pin else self.writer.unpin(step)
        # The merger may remove snapshots meanwhile, never add a step: True needs the step listed
        # before, False its absence after.
        listed_after = {info["step"] for info in self.writer.list_snapshots()}
        check(step in listed_steps if done else step not in listed_after,
              f"{'pin' if pin else 'unpin'}({step}) returned {done}; listed {listed_steps}, then {sorted(listed_after)}")
        if done:
            (self.model.pins.add if pin else self.model.pins.discard)(step)
        self.note(f"{'pin' if pin else 'unpin'}:{'listed' if done else 'absent'}")

    def merge_may_stall(self) -> bool:
        """A forced merge waits (300 s) for the unfinalized delta of the chain it would fold, and
        then stands down: a round this process keeps open stalls every forced merge of its chain
        (one an earlier process left is settled by the next writer). Histories leave them out of
        forced merges."""
        return bool(self.open_rounds)

    @precondition(lambda self: self.config.get("merge") != "off")
    @rule()
    def merge_now(self) -> None:
        if self.merge_may_stall():
            return
        try:
            self.writer.merge_now()
        except RuntimeError as error:
            check(not self.model.listed and "No full snapshot" in str(error), f"merge_now failed: {error}")
        self.note(f"merge_now:{self.config['merge']}")

    @rule(config=configs)
    def close_and_reopen(self, config: dict) -> None:
        self.close()
        before = self.read_only(self.root).list_snapshots() if (self.root / "manifest.json").exists() else []
        self.open(config)
        after = self.writer.list_snapshots()
        check(records(after) == records(before), f"a clean close left something for the reopening to change: {before} -> {after}")
        self.note("close-reopen")

    # Whether a conversion converted depends on whether a save landed, which a crash's timing
    # decides; so the precondition asks whether one was tried.
    @precondition(lambda self: self.format_version == 2 and not self.conversion_tried and not self.open_rounds)
    @rule(config=configs)
    def convert(self, config: dict) -> None:
        """Between two runs of the job, the command converts the store to format 3."""
        self.conversion_tried = True
        self.close()
        before = self.read_only(self.root).list_snapshots() if (self.root / "manifest.json").exists() else []
        if before:
            with contextlib.redirect_stdout(io.StringIO()):
                check(tarnwick.cli.main(["convert", str(self.root), "--to", "3"]) == 0, "tarnwick convert failed")
            self.format_version = 3
        self.open(config)
        check(self.writer.format_version() == self.format_version, "the reopened store has another format")
        after = self.writer.list_snapshots()
        check(records(after) == records(before), f"converting changed the listing: {before} -> {after}")
        self.note("convert")

    # ---- the job's own changes: world size, forks, a full disk -------------------------------

    @rule(config=configs)
    def change_world_size(self, config: dict) -> None:
        """The job goes on with the other number of ranks (1 or 2), as a job resumed on another
        number of machines, opting in to the change; the rounds it left open are settled first."""
        for snap_id, uid in self.open_rounds:
            self.model.writes[uid].may_appear = True
            try:
                completed = self.writer.settle_snapshot(snap_id)
            except RuntimeError as error:  # retention took it with its base meanwhile
                check("Checkpoint not found" in str(error), f"settling {snap_id} failed: {error}")
                completed = False
            if completed:
                self.model.acknowledged.add(uid)
        self.open_rounds = []
        self.close()
        before = self.read_only(self.root).list_snapshots() if (self.root / "manifest.json").exists() else []
        self.world_size = 3 - self.world_size
        self.allow_world_size_change = True
        self.open(config)
        after = self.writer.list_snapshots()
        check(records(after) == records(before), f"opening with another world size changed the listing: {before} -> {after}")
        self.note(f"world-size:{3 - self.world_size}->{self.world_size}")

    @rule(config=configs)
    def fork_while_open(self, config: dict) -> None:
        """A data loader's worker forked while the writer is open: it cannot use the parent's
        manager, it never holds the store, and the parent closes and reopens the store (and
        another writer would take it) while the worker lives."""
        gc.collect()
        report_read, report_write = os.pipe()
        go_read, go_write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the worker: never returns into the test
            said = "ok"
            try:
                os.close(report_read)
                os.close(go_write)
                try:
                    self.writer.list_snapshots()
                    said = "the parent's manager answered in the child"
                except RuntimeError as error:
                    if "a fork of it" not in str(error):
                        said = f"the parent's manager failed otherwise: {error}"
                os.write(report_write, said.encode())
                os.close(report_write)
                os.read(go_read, 1)
            finally:
                os._exit(0)
        os.close(report_write)
        os.close(go_read)
        try:
            with os.fdopen(report_read) as report:
                said = report.read()
            check(said == "ok", said)
            self.close_and_reopen(config)
        finally:
            os.close(go_write)
            os.waitpid(pid, 0)
        self.last_operation = ""
        self.note("fork-while-open")

    @precondition(lambda self: self.world_size == 1)
    @rule(advance=st.integers(0, 3), via_torch=st.booleans())
    def save_on_a_full_disk(self, advance: int, via_torch: bool) -> None:
        """A save on a disk with no room left fails, acknowledging nothing; once there is room
        again the store saves as before, and nothing acknowledged is lost. (Not a precondition:
        whether a disk could be mounted is no part of the drawn history.)"""
        if not self.disk:
            return
        self.writer.flush()
        filler = self.base / "filler"
        free = os.statvfs(self.base)
        with open(filler, "wb") as file:
            try:
                file.write(bytes(free.f_bavail * free.f_frsize))
            except OSError:
                pass  # filled to the last block
        step, self.version = self.next_step(advance), self.version + 1
        prefix = "extra/" if via_torch else ""
        write = self.model.plan(step, [self.shard(0, self.version, prefix)], via_torch=via_torch, may_appear=False)
        write.state_in_pack = via_torch and self.format_version >= 3
        tensors = {name: torch.from_numpy(value) for name, value in arrays(self.seed, self.version).items()}
        try:
            if via_torch:
                save_state(self.writer, step, extra=nested(tensors), metadata={UID: write.uid})
            else:
                self.writer.save_tensors(step, tensors, {UID: write.uid})
            self.writer.flush()
            failed = ""
        except RuntimeError as error:
            failed = str(error)
        finally:
            filler.unlink()
        check("No space left on device" in failed, f"a save on a full disk gave {failed or 'no error'}")
        self.save_one(advance, 1, via_torch)  # room again: the next save lands
        self.note("save:full-disk")

    # ---- the trainers' entry points ----------------------------------------------------------
    #
    # Each runs as the job's saving path for a while: the history's managers are closed first (a
    # store has one writer), and opened again after.

    def dcp_options(self) -> dict:
        kwargs = self.manager_kwargs(self.config)
        kwargs.pop("allow_world_size_change", None)  # the storage writer always opts in
        return kwargs

    @contextlib.contextmanager
    def between_managers(self):
        config = self.config
        self.close()
        try:
            yield
        finally:
            self.open(config)

    @precondition(lambda self: self.world_size == 1)
    @rule(advance=st.integers(-2, 3), churn=st.integers(0, 3))
    def dcp_save(self, advance: int, churn: int) -> None:
        """A dcp.save without a process group, through the storage writer."""
        step, self.version = self.next_step(advance), self.version + churn
        values = arrays(self.seed, self.version)
        write = self.model.plan(step, [{f"{name}@0": expected_bytes(f"{name}@0", value, self.policy())
                                        for name, value in values.items()}], via="dcp")
        writer = TarnwickStorageWriter(self.root, step, metadata={UID: write.uid}, **self.dcp_options())
        with self.between_managers():
            try:
                dcp.save({name: torch.from_numpy(value) for name, value in values.items()}, storage_writer=writer,
                         no_dist=True)
            finally:
                writer.close()  # the writer keeps its manager for the next save until told otherwise
        self.model.acknowledged.add(write.uid)
        self.model.id_uid[writer.snapshot_id] = write.uid
        self.note("dcp:save")

    @rule()
    def dcp_load(self) -> None:
        """A dcp.load of the latest snapshot beside the job: one snapshot's values, whole."""
        latest = self.model.latest_acknowledged()
        if latest is None or latest.via != "dcp" or self.world_size != 1:
            return
        names = [name.removesuffix("@0") for name in latest.shards[0]]
        state = {name: torch.zeros(SHAPE_OF[name], dtype=DTYPE_OF[name]) for name in names}
        dcp.load(state, storage_reader=TarnwickStorageReader(self.root), no_dist=True)
        got = {f"{name}@0": state[name].numpy().tobytes() for name in names}
        check(got == latest.shards[0], f"dcp.load of the latest ({latest.uid}) gave other values")
        self.note("dcp:load")

    def named_by_files(self) -> dict[str, str]:
        """checkpoint file name -> the snapshot it names."""
        if not self.checkpoints.exists():
            return {}
        named = {}
        for path in self.checkpoints.iterdir():
            pointer = read_pointer(str(path))
            if pointer is not None:
                named[path.name] = pointer.snap_id
        return named

    def released_by_files(self, before: dict[str, str]) -> None:
        """After the files changed: a Lightning write no file names is released (the plugin may
        remove it), and the step of a snapshot no longer named is unpinned unless a file names a
        snapshot of it."""
        after = self.named_by_files()
        named_steps = {self.model.write_of(snap_id).step for snap_id in after.values()}
        for snap_id in set(before.values()) - set(after.values()):
            self.model.write_of(snap_id).released = True
            step = self.model.write_of(snap_id).step
            if step not in named_steps:
                self.model.pins.discard(step)
        self.model.pins |= named_steps
        self.model.pinned_ids = {snap_id for snap_id in self.model.pinned_ids
                                 if self.model.write_of(snap_id).step in self.model.pins}

    def plugin(self):
        from tarnwick.lightning import TarnwickCheckpointIO

        return TarnwickCheckpointIO(self.root, **self.manager_kwargs(self.config))

    @precondition(lambda self: self.world_size == 1 and self.config.get("merge") == "off")
    @rule(advance=st.integers(0, 3), churn=st.integers(0, 3), name=st.sampled_from(["last", "a", "b"]))
    def lightning_save(self, advance: int, churn: int, name: str) -> None:
        step, self.version = self.next_step(advance), self.version + churn
        values = arrays(self.seed, self.version)
        write = self.model.plan(step, [{f"state_dict/{key}": expected_bytes(f"state_dict/{key}", value, self.policy())
                                        for key, value in values.items()}], via="lightning")
        checkpoint = {"global_step": step, "state_dict": {key: torch.from_numpy(value) for key, value in values.items()},
                      "uid": write.uid}
        before = self.named_by_files()
        self.lightning_used = True
        with self.between_managers():
            plugin = self.plugin()
            try:
                plugin.save_checkpoint(checkpoint, self.checkpoints / f"{name}.ckpt")
            finally:
                plugin.close()
        self.model.acknowledged.add(write.uid)
        self.model.id_uid[self.named_by_files()[f"{name}.ckpt"]] = write.uid
        self.released_by_files(before)
        self.note("lightning:save")

    @precondition(lambda self: self.world_size == 1 and self.config.get("merge") == "off")
    @rule(pick=st.integers(0, 9), how=st.sampled_from(["plugin-removes", "user-renames", "user-copies"]))
    def lightning_file(self, pick: int, how: str) -> None:
        before = self.named_by_files()
        if not before:
            return
        name = sorted(before)[pick % len(before)]
        path = self.checkpoints / name
        if how == "user-renames":
            path.rename(self.checkpoints / f"renamed-{uuid.uuid4().hex[:6]}.ckpt")
        elif how == "user-copies":
            shutil.copyfile(path, self.checkpoints / f"copy-{uuid.uuid4().hex[:6]}.ckpt")
        else:
            with self.between_managers():
                plugin = self.plugin()
                try:
                    plugin.remove_checkpoint(path)
                finally:
                    plugin.close()
        self.released_by_files(before)
        self.note(f"lightning:{how}")

    # ---- crashes ------------------------------------------------------------------------------

    @rule(kind=st.sampled_from(["saves", "merge", "round", "finalize"]), count=st.integers(1, 3),
          kill_after=st.integers(0, 2), delay_us=st.integers(0, 5000), config=configs)
    def crash(self, kind: str, count: int, kill_after: int, delay_us: int, config: dict) -> None:
        """Runs an operation in a child killed with SIGKILL after ``kill_after`` of its
        announcements and ``delay_us`` more, then reopens the store, which runs recovery."""
        ops, kind = self.crash_plan(kind, count, config)
        self.close()
        plan = {"root": str(self.root), "seed": self.seed, "world_size": self.world_size, "ops": ops,
                "config": self.manager_kwargs(config)}
        listed_before = bool(self.model.listed)
        lines = self.run_killed(plan, kill_after, delay_us / 1e6)
        for line in lines:
            check(not line.startswith("merge-failed") or (not listed_before and "No full snapshot" in line), line)
            if line.startswith("finalize-failed"):
                self.refused_finalize(line.split()[1], line)
        created = {}
        for line in lines:
            word, *rest = line.split()
            if word == "ack":
                self.model.acknowledged.add(rest[0])
                self.model.writes[rest[0]].may_appear = True
            elif word == "created":
                created[rest[0]] = rest[1]
                self.model.id_uid[rest[1]] = rest[0]
                # Killed before it finalized, the round is settled by the reopening below: completed
                # when every rank's pack is whole, which may be before "saved" was said.
                self.model.writes[rest[0]].may_appear = True
        # The child was another process, and its writer's opening settled the rounds this process
        # had left open (every rank of them saved): completed, or discarded when their base was gone.
        settled = self.open_rounds + [(op[1], op[2]) for op in ops if op[0] == "finalize"]
        self.open_rounds = []
        for _, uid in settled:
            self.model.writes[uid].may_appear = True
        self.open(config)
        listed = {info["id"] for info in self.writer.list_snapshots()}
        for snap_id, uid in [*settled, *((snap_id, uid) for uid, snap_id in created.items())]:
            if snap_id in listed:
                self.model.acknowledged.add(uid)
        self.note(f"crash:{kind}:{'finished' if 'done' in lines else 'killed'}")

    def crash_plan(self, kind: str, count: int, config: dict) -> tuple[list, str]:
        """The child's operations; the model plans every write they may make."""
        if kind == "merge" and config["merge"] != "off" and not self.merge_may_stall():
            return [["merge"]], kind
        if kind == "finalize" and self.open_rounds:
            snap_id, uid = self.open_rounds.pop(0)
            return [["finalize", snap_id, uid]], kind
        ops = []
        for _ in range(count):
            step, self.version = self.next_step(1), self.version + 1
            if self.world_size == 1:
                write = self.model.plan(step, [self.shard_under(config, 0)])
                ops.append(["save", step, self.version, write.uid])
            else:
                write = self.model.plan(step, [self.shard_under(config, rank) for rank in range(2)], may_appear=False)
                ops.append(["round", step, self.version, write.uid])
        return ops, "saves" if self.world_size == 1 else "rounds"

    def shard_under(self, config: dict, rank: int) -> dict[str, bytes]:
        values = arrays(shard_seed(self.seed, rank), self.version)
        policy = POLICIES[config["policy"]]
        return {name: expected_bytes(name, value, policy) for name, value in values.items()}

    def run_killed(self, plan: dict, kill_after: int, delay: float) -> list[str]:
        """Runs the plan in a forked child until it announced ``kill_after`` events, waits
        ``delay``, kills it with SIGKILL (unless it finished), and returns every line it said.
        Every manager of this process is closed first, so no engine thread is forked."""
        gc.collect()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: run the plan, never return into the test
            code = 1
            try:
                os.close(read_end)
                with os.fdopen(write_end, "w", buffering=1) as out:
                    history_child.run(plan, lambda line: print(line, file=out, flush=True))
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        os.close(write_end)
        lines: list[str] = []
        watchdog = threading.Timer(120, os.kill, (pid, signal.SIGKILL))
        watchdog.start()
        with os.fdopen(read_end) as said:
            try:
                events = 0
                for line in said:
                    lines.append(line.strip())
                    if lines[-1] in ("ready", "done"):
                        if lines[-1] == "done":
                            break
                        continue
                    events += 1
                    if events >= kill_after:
                        break
                if "ready" in lines:
                    time.sleep(delay)
            finally:
                os.kill(pid, signal.SIGKILL)
                lines += [line.strip() for line in said.read().splitlines()]
                _, status = os.waitpid(pid, 0)
                watchdog.cancel()
        killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        finished = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        check((killed or finished) and "ready" in lines, f"the child failed ({status}): {lines}")
        return lines

    # ---- the remote ---------------------------------------------------------------------------

    @rule()
    def sync_now(self) -> None:
        self.writer.sync_now()
        self.synced = self.bucket_listing()
        latest = self.model.latest_acknowledged()
        if latest is not None:
            check(bool(self.synced) and self.synced[-1][1] == latest.uid,
                  f"the bucket's latest is {self.synced[-1:] if self.synced else None}, the job's {latest.uid}")
        if self.config["merge"] == "off":
            listed = [(snap_id, self.model.id_uid[snap_id]) for snap_id in self.model.listed]
            check(self.synced == listed, f"synced {self.synced}, listed {listed}")
        self.synced_pins = sorted(self.model.pins & set(self.model.listed_steps()))
        self.note("sync")

    def bucket_listing(self) -> list[tuple[str, str]]:
        """What the bucket holds, as a store made of a plain copy of its objects lists it."""
        import boto3

        client = boto3.client("s3", endpoint_url=self.server["endpoint"], region_name="us-east-1",
                              aws_access_key_id=self.server["access_key"], aws_secret_access_key=self.server["secret_key"])
        prefix = self.remote["s3_prefix"] + "/"
        copy = Path(tempfile.mkdtemp(prefix="bucket-", dir=self.elsewhere))
        try:
            pages = client.get_paginator("list_objects_v2").paginate(Bucket=self.server["bucket"], Prefix=prefix)
            for page in pages:
                for item in page.get("Contents", []):
                    target = copy / item["Key"][len(prefix):]
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(client.get_object(Bucket=self.server["bucket"], Key=item["Key"])["Body"].read())
            if not (copy / "manifest.json").exists():
                return []
            return [(info["id"], self.uid_of(info)) for info in self.read_only(copy).list_snapshots()]
        finally:
            shutil.rmtree(copy)

    @precondition(lambda self: self.synced is not None)
    @rule()
    def restore_into_empty_directory(self) -> None:
        target = Path(tempfile.mkdtemp(prefix="restored-", dir=self.elsewhere)) / "store"
        kwargs = {**self.remote, "async_save": False, "allow_world_size_change": self.allow_world_size_change}
        restorers = [tarnwick.TarnwickManager(str(target), world_size=self.world_size, rank=0, **kwargs)]
        came = restorers[0].restore_from_remote()
        check(came == bool(self.synced), f"restore_from_remote returned {came}; the bucket lists {self.synced}")
        if self.world_size == 2:
            restorers.append(tarnwick.TarnwickManager(str(target), world_size=2, rank=1, **kwargs))
        infos = {info["id"]: info for info in restorers[0].list_snapshots()}
        listed = [(snap_id, self.uid_of(info)) for snap_id, info in infos.items()]
        check(listed == self.synced, f"restored {listed}, synced {self.synced}")
        check(restorers[0].pinned_steps() == self.synced_pins,
              f"restored pins {restorers[0].pinned_steps()}, synced {self.synced_pins}")
        for snap_id, uid in listed:
            write = self.model.writes[uid]
            for rank, manager in enumerate(restorers[:len(write.shards)]):
                check(saved_tensors(manager.load(snap_id)) == self.expected_shard(write, rank, infos[snap_id]),
                      f"restored {snap_id} rank {rank} differs")
        for manager in reversed(restorers):
            manager.close()
        shutil.rmtree(target.parent)
        self.note("restore:empty")

    # Until restore keeps the local records and adds the bucket's, a restore into a store that is
    # ahead of the bucket drops what the bucket lacks: restore into the existing store only while
    # it lists what the bucket lists.
    @precondition(lambda self: self.synced is not None)
    @rule()
    def restore_into_existing_store(self) -> None:
        """Everything the bucket lists that this store does not, it dropped itself (retention, a
        merge), so a restore keeps the store as it is; what the merger removes meanwhile is
        judged by the model."""
        before = self.writer.list_snapshots()
        came = self.writer.restore_from_remote()
        after = self.writer.list_snapshots()
        check(came == bool(after), f"restore_from_remote returned {came} for a store listing {len(after)}")
        if self.config["merge"] == "off":
            check(after == before, f"the restore changed the store's listing: {before} -> {after}")
        self.note("restore:existing")

    # ---- damage -------------------------------------------------------------------------------

    @rule(pick=st.integers(0, 50), where=st.integers(0, 2**20))
    def damage_a_copy(self, pick: int, where: int) -> None:
        """Flips one stored byte in a copy of the store (the history goes on with the original),
        then checks that `tarnwick verify`, the loads and restore_state agree about it."""
        if not self.model.listed:
            return
        config = self.config
        self.close()
        copy = Path(tempfile.mkdtemp(prefix="damaged-", dir=self.elsewhere)) / "store"
        shutil.copytree(self.root, copy, symlinks=True)
        self.open(config)
        try:
            self.check_damage(copy, pick, where)
        finally:
            gc.collect()
            shutil.rmtree(copy.parent)
        self.note("damage")

    def check_damage(self, copy: Path, pick: int, where: int) -> None:
        listing = self.read_only(copy).list_snapshots()
        listed = [info["id"] for info in listing]
        writes = {info["id"]: self.model.writes[self.uid_of(info)] for info in listing}
        infos = {info["id"]: info for info in listing}
        # Every rank of every snapshot: a job that changed its world size keeps snapshots of both.
        ranks = max(len(write.shards) for write in writes.values())
        readers = [self.read_only(copy, rank) for rank in range(ranks)]
        target = listed[pick % len(listed)]
        rank = pick % len(writes[target].shards)
        stored = sum(tensor["compressed_size"] for tensor in readers[rank].describe(target)["tensors"]
                     if tensor["storage"] in ("full", "delta"))
        if stored == 0:
            return
        pack = copy / "snapshots" / target / f"rank_{rank}.pack"
        data = bytearray(pack.read_bytes())
        data[32 + where % stored] ^= 0x5A
        pack.write_bytes(data)

        readers = [self.read_only(copy, r) for r in range(ranks)]
        failing = set()
        for snap_id in listed:
            write = writes[snap_id]
            for r, reader in enumerate(readers[:len(write.shards)]):
                try:
                    loaded = saved_tensors(reader.load(snap_id))
                except RuntimeError:
                    failing.add(snap_id)
                    continue
                check(loaded == self.expected_shard(write, r, infos[snap_id]),
                      f"{snap_id} rank {r} loads wrong bytes after damage elsewhere")
        check(target in failing, f"a flipped stored byte of {target} went unnoticed")
        for snap_id in failing:
            check(self.depends_on(readers[0], snap_id, target), f"{snap_id} fails to load, yet does not need {target}")

        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = tarnwick.cli.main(["verify", str(copy), "--json"])
        report = json.loads(out.getvalue())
        broken = {entry["id"] for entry in report["broken"]}
        check(status == 1 and broken == failing, f"verify says {broken} (exit {status}), the loads {failing}")
        check(set(report["ok"]) == set(listed) - failing, f"verify's ok {report['ok']}")

        if ranks == 1:
            self.check_restore_state(readers[0], listed, writes, failing, infos)

    def check_restore_state(self, reader, listed: list[str], writes: dict, failing: set[str], infos: dict) -> None:
        """restore_state resumes from the newest snapshot that loads, passing over damaged ones;
        without the fallback, the newest one's error stands."""
        loading = [snap_id for snap_id in listed if snap_id not in failing]
        with contextlib.redirect_stderr(io.StringIO()):
            outcome = self.outcome(lambda: restore_state(reader))
            strict = self.outcome(lambda: restore_state(reader, fallback=False))
        expected = loading[-1] if loading else None
        if expected is None:
            check(isinstance(outcome, RuntimeError), f"no snapshot loads, yet restore_state gave {outcome}")
        elif not writes[expected].via_torch:
            check(isinstance(outcome, ValueError), f"{expected} is no torch save, yet restore_state gave {outcome}")
        else:
            check(not isinstance(outcome, Exception) and outcome.snap_id == expected,
                  f"restore_state gave {outcome}, the newest snapshot that loads is {expected}")
            got = {f"extra/{name}": bytes(value.numpy().tobytes()) for name, value in flat(outcome.extra).items()}
            check(got == self.expected_shard(writes[expected], 0, infos[expected]),
                  "restore_state's tensors differ from the save")
        if listed[-1] in failing:
            check(isinstance(strict, RuntimeError), f"without the fallback a damaged latest gave {strict}")

    @staticmethod
    def outcome(call):
        try:
            return call()
        except (RuntimeError, ValueError) as error:
            return error

    def depends_on(self, reader, snap_id: str, target: str) -> bool:
        while snap_id != target:
            base = reader.describe(snap_id)["base_snapshot_id"]
            if base is None:
                return False
            snap_id = base
        return True

    # ---- refusals -----------------------------------------------------------------------------

    @rule()
    def second_writer_is_refused(self) -> None:
        kwargs = {**self.manager_kwargs(self.config), "async_save": False}
        with pytest.raises(RuntimeError, match=REFUSED_WRITER):
            tarnwick.TarnwickManager(str(self.root), world_size=self.world_size, rank=0, **kwargs)
        self.note("refused:second-writer")

    @rule()
    def other_world_size_is_refused(self) -> None:
        # A rank above 0 takes no lock, so what refuses it is the world size alone; a store records
        # its world size with its first manifest, and a job that changed it with its first save.
        if not (self.root / "manifest.json").exists():
            return
        recorded = json.loads((self.root / "manifest.json").read_bytes().rstrip(b"\0"))["world_size"]
        other = 3 if recorded == 2 else 2
        with pytest.raises(RuntimeError, match=f"written by a job of world_size {recorded}, and this manager "
                                               f"has world_size {other}"):
            tarnwick.TarnwickManager(str(self.root), world_size=other, rank=1)
        self.note("refused:world-size")

    @precondition(lambda self: self.world_size == 2)
    @rule(pick=st.integers(0, 50), rank=st.sampled_from([0, 1]))
    def save_rank_into_a_finalized_snapshot_is_refused(self, pick: int, rank: int) -> None:
        if not self.model.listed:
            return
        snap_id = self.model.listed[pick % len(self.model.listed)]
        values = arrays(shard_seed(self.seed, rank), self.version + 1000)
        with pytest.raises(RuntimeError, match="is already finalized|Checkpoint not found"):
            # "not found" when the merger or retention removed it meanwhile
            self.managers[rank].save_rank(snap_id, {name: torch.from_numpy(value) for name, value in values.items()})
        self.note("refused:save-rank-after-finalize")

    # ---- invariants ---------------------------------------------------------------------------

    @invariant()
    def store_matches_the_model(self) -> None:
        if not self.managers:
            return
        listing = self.writer.list_snapshots()
        model = self.model
        ids = [info["id"] for info in listing]
        previous_seq = -1
        for info in listing:
            snap_id, metadata = info["id"], info["metadata"]
            uid = self.uid_of(info)
            check(uid in model.writes, f"{snap_id} (step {info['step']}) is no write of this history: {metadata}")
            write = model.writes[uid]
            check(write.may_appear, f"{snap_id} ({uid}) is listed, but it was never finalized")
            check(snap_id not in model.gone, f"{snap_id} ({uid}, step {write.step}) was dropped and is listed again")
            merged = metadata.get(FULL_MERGE) == "true"
            known = model.id_uid.setdefault(snap_id, uid)
            check(known == uid, f"{snap_id} was {known}, now carries {uid}")
            check(info["step"] == write.step and info["ranks"] == len(write.shards), f"{snap_id}: {info} for {write}")
            if write.via == "lightning":
                check(set(metadata) - {LIGHTNING_TEXT} - set(THINNED_KEYS if info["thinned"] else ())
                      == {"lightning_path", "lightning_path_from_store"},
                      f"{snap_id}: metadata {sorted(metadata)} for the Lightning write {write.uid}")
            else:
                expected = {UID: uid, **({FULL_MERGE: "true", MERGED_DELTAS: metadata.get(MERGED_DELTAS, "")} if merged else {})}
                if info["thinned"]:
                    check(json.loads(metadata.get("thinned_kept", "null")) == THINNED_TO,
                          f"{snap_id}: thinned to {metadata.get('thinned_kept')}, the histories thin to {THINNED_TO}")
                    expected.update({key: metadata[key] for key in THINNED_KEYS})
                user = {key: value for key, value in metadata.items() if key != TORCH_STATE_KEY}
                check(user == expected and (TORCH_STATE_KEY in metadata) == (write.via_torch and not write.state_in_pack),
                      f"{snap_id}: metadata {sorted(metadata)} for {write.uid}")
            check(write.seq >= previous_seq,
                  f"listed out of write order: {[self.uid_of(info) for info in listing]}")
            previous_seq = write.seq

        listed_now = {self.uid_of(info) for info in listing}
        for snap_id in model.listed:
            if snap_id not in ids:
                step = model.write_of(snap_id).step
                check(snap_id not in model.pinned_ids, f"{snap_id} of pinned step {step} was dropped")
                # A thinned snapshot (or a full merge of a chain) is listed anew under another id.
                check(not self.keep_every_n_steps or step % self.keep_every_n_steps != 0
                      or model.id_uid[snap_id] in listed_now,
                      f"{snap_id} of step {step}, kept for history (every {self.keep_every_n_steps}), was dropped")
                model.gone.add(snap_id)
        model.listed = ids
        model.acknowledged.update(model.id_uid[snap_id] for snap_id in ids)  # listed is as good as told
        listed_uids = {model.id_uid[snap_id] for snap_id in ids}
        latest = model.latest_acknowledged()
        if latest is not None:
            check(latest.uid in listed_uids, f"the newest write {latest.uid} (step {latest.step}) is not listed")
        steps = set(model.listed_steps())
        check(self.writer.pinned_steps() == sorted(model.pins & steps),
              f"pinned {self.writer.pinned_steps()}, pins {sorted(model.pins)}, listed steps {sorted(steps)}")
        model.pinned_ids = {snap_id for snap_id in ids if model.write_of(snap_id).step in model.pins}

        for rank, manager in enumerate(self.managers):
            newest_ranks = len(model.write_of(ids[-1]).shards) if ids else 0
            if rank >= newest_ranks:  # an empty store, or a latest snapshot of fewer ranks
                with pytest.raises(RuntimeError):
                    manager.describe_latest()
            else:
                named = self.uid_of(manager.describe_latest())  # a merge may have renamed it meanwhile
                check(model.writes[named].seq == model.write_of(ids[-1]).seq,
                      f"rank {rank} names {named} the latest; the newest listed is {model.id_uid[ids[-1]]}")
            for snap_id in ids:
                write = model.write_of(snap_id)
                if rank >= len(write.shards):
                    continue
                loaded = self.load_unless_removed(manager, snap_id)
                check(loaded is None or loaded == self.expected_shard(write, rank, listing[ids.index(snap_id)]),
                      f"{snap_id} ({write.uid}) rank {rank} loads other bytes")

        # A round stays recorded unfinalized only while this process may still finalize it.
        manifest = json.loads((self.root / "manifest.json").read_bytes().rstrip(b"\0")) \
            if (self.root / "manifest.json").exists() else {"format_version": 2, "snapshots": []}
        records = manifest["records"] if manifest["format_version"] >= 3 else manifest["snapshots"]
        unfinalized = {record["id"] for record in records if not record["finalized"]}
        check(unfinalized <= {snap_id for snap_id, _ in self.open_rounds},
              f"rounds left open that no one settled: {sorted(unfinalized)}, this job's: {self.open_rounds}")

        # What a checkpoint file names stays loadable, bit for bit.
        for name, snap_id in self.named_by_files().items():
            check(snap_id in ids, f"{name} names {snap_id}, which the store no longer lists")
            write = model.write_of(snap_id)
            check(self.load_unless_removed(self.writer, snap_id) == write.shards[0], f"{name} loads other bytes")

        check(tree_state(self.sentinel) == self.sentinel_state, "something beside the store changed")
        check(set(os.listdir(self.base)) - {"checkpoints"} == {"beside", "store"}, f"beside the store: {os.listdir(self.base)}")

    @staticmethod
    def expected_shard(write, rank: int, info: dict) -> dict[str, bytes]:
        """What rank ``rank`` of a listed snapshot of ``write`` loads: the whole shard, or of a
        thinned snapshot the tensors its patterns kept."""
        shard = write.shards[rank]
        if not info["thinned"]:
            return shard
        kept = json.loads(info["metadata"]["thinned_kept"])
        return {name: value for name, value in shard.items() if any(fnmatch.fnmatchcase(name, p) for p in kept)}

    def uid_of(self, info: dict) -> str:
        """The write a listed or described snapshot belongs to: its metadata says so, or (a
        Lightning checkpoint, whose metadata the plugin writes) what this history saw it, or the
        original it was thinned from, saved as."""
        metadata = info["metadata"]
        return (metadata.get(UID) or self.model.id_uid.get(info["id"])
                or self.model.id_uid.get(metadata.get("thinned_from", ""), ""))

    def load_unless_removed(self, manager: tarnwick.TarnwickManager, snap_id: str) -> dict | None:
        """The snapshot's tensors, or None when the merger or retention removed it since it was
        listed (it is then no longer listed)."""
        try:
            return saved_tensors(manager.load(snap_id))
        except RuntimeError as error:
            if "Checkpoint not found" in str(error) and snap_id not in {info["id"] for info in self.writer.list_snapshots()}:
                return None
            raise

    def teardown(self) -> None:
        COVERAGE.report_so_far()
        try:
            for manager in reversed(self.managers):
                manager.close()
        finally:
            self.managers = []
            if self.disk:
                subprocess.run(["umount", "-l", str(self.base)], check=False)
            shutil.rmtree(self.base, ignore_errors=True)
            shutil.rmtree(self.elsewhere, ignore_errors=True)


def test_job_histories(s3_server, tmp_path):
    JobHistories.server, JobHistories.scratch = s3_server, tmp_path
    run_state_machine_as_test(JobHistories, settings=settings())
    summary = COVERAGE.summary()
    print(f"\njob histories: {json.dumps(summary)}")


# ---- Histories the machine found, kept as regressions ------------------------------------------


def test_restore_of_a_bucket_that_lists_no_snapshot_returns_false(tmp_path, remote):
    """Shrunk from: a two-rank round left open, a sync, a restore into an empty directory."""
    ranks = [tarnwick.TarnwickManager(str(tmp_path / "store"), world_size=2, rank=rank, **remote) for rank in range(2)]
    snap_id = ranks[0].create_snapshot(1, {UID: "w0"})
    for rank, manager in enumerate(ranks):
        manager.save_rank(snap_id, {"w": ((4,), "uint8", bytes([rank] * 4))})
    ranks[0].sync_now()
    with tarnwick.TarnwickManager(str(tmp_path / "restored"), world_size=2, **remote) as restorer:
        came = restorer.restore_from_remote()
        assert restorer.list_snapshots() == []
        assert came is False


def test_verify_of_a_damaged_converted_store_names_the_broken_snapshot(tmp_path):
    """Shrunk from: a save through tarnwick.torch, `tarnwick convert --to 3`, a flipped stored byte
    in a copy, `tarnwick verify` (which read the format-2 list of records and failed with a
    TypeError instead of reporting the damage)."""
    root = tmp_path / "store"
    with tarnwick.TarnwickManager(str(root), async_save=False) as manager:
        snap_id = save_state(manager, 1, extra={"w": torch.arange(4096, dtype=torch.float32)})
    with contextlib.redirect_stdout(io.StringIO()):
        assert tarnwick.cli.main(["convert", str(root), "--to", "3"]) == 0
    pack = root / "snapshots" / snap_id / "rank_0.pack"
    data = bytearray(pack.read_bytes())
    data[40] ^= 0x5A
    pack.write_bytes(data)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = tarnwick.cli.main(["verify", str(root), "--json"])
    report = json.loads(out.getvalue())
    assert status == 1 and [entry["id"] for entry in report["broken"]] == [snap_id] and report["ok"] == []
