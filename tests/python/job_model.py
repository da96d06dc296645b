"""What a job's history must leave in its store, kept in plain Python: the payload of every save
(recomputed from a seed, so that a child process can write the same bytes), and the model of what
was written, acknowledged, pinned and removed, with the checks the store must pass after every
step. test_job_histories.py drives real managers through random histories against it;
history_child.py runs the operations that a test kills.

The model allows a set of outcomes where retention and the merger may choose: a snapshot that is
neither the latest nor pinned may disappear at any time, but what disappeared never comes back.
Every save carries a metadata entry ``uid`` naming the write it belongs to, so that a snapshot the
model never saw being made (a merged one, one a killed child wrote) is recognised by it.
"""

from __future__ import annotations

import hashlib
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

UID = "uid"
FULL_MERGE = "full_merge"
MERGED_DELTAS = "merged_deltas"
TORCH_STATE_KEY = "tarnwick.torch.state"
# What the entry points keep beside the tensors a write is judged by.
LIGHTNING_TEXT = "tarnwick.torch.lightning"
DCP_METADATA = "tarnwick.dcp.metadata"
ENTRY_POINT_TENSORS = (TORCH_STATE_KEY, LIGHTNING_TEXT, DCP_METADATA)

# (name, float32 elements): 1 to 8 KiB each. "frozen" never changes, so deltas skip it.
SHAPES = {"model/a": 2048, "model/b": 512, "optim/m": 1024, "frozen": 256}
# Narrowing policies a manager may be opened with; the globs only ever meet names "prefix/leaf".
POLICIES: dict[str, dict[str, str] | None] = {
    "none": None,
    "model-bf16": {"model/*": "bf16", "extra/model/*": "bf16", "*": "none"},
    "optim-fp16": {"optim/*": "fp16", "extra/optim/*": "fp16", "*": "none"},
}


def arrays(seed: int, version: int) -> dict[str, np.ndarray]:
    """The tensors of one save, as float32 arrays (and an int64 counter): a fixed base per
    history with a small window changed per version (so that saves compress as deltas),
    "frozen" unchanged, and "model/copy" equal to "model/a" on even versions (an alias)."""
    base = np.random.default_rng(seed)
    rng = np.random.default_rng((seed, version))
    out = {}
    for name, count in SHAPES.items():
        values = base.standard_normal(count).astype(np.float32)
        if name != "frozen" and version:
            start = (version * 97) % (count - 32)
            values[start:start + 32] = rng.standard_normal(32).astype(np.float32)
        out[name] = values
    out["model/copy"] = out["model/a"].copy() if version % 2 == 0 else out["model/a"][::-1].copy()
    out["optim/step"] = np.array([version], dtype=np.int64)
    return out


def shard_seed(seed: int, rank: int) -> int:
    """Each rank's shard has the same names and its own values."""
    return seed + 7919 * rank


def raw_tensors(seed: int, version: int) -> dict[str, tuple]:
    """The tensors of one save as ``(shape, dtype, bytes)`` tuples: what a child process without
    torch hands to the store."""
    return {name: (list(value.shape), str(value.dtype), value.tobytes()) for name, value in arrays(seed, version).items()}


def policy_target(policy: dict[str, str] | None, name: str) -> str:
    """The dtype the first matching rule of ``policy`` gives ``name`` ("none" when none matches)."""
    for pattern, target in (policy or {}).items():
        if pattern == "*" or (pattern.endswith("/*") and name.startswith(pattern[:-1]) and "/" not in name[len(pattern) - 1:]):
            return target
    return "none"


def float16_half_away(values: np.ndarray) -> np.ndarray:
    """float32 to float16 as the store narrows: the first discarded bit is added, so exact
    halves round away from zero (IEEE's ties-to-even, which torch uses, rounds them to even)."""
    x = values.astype(np.float32).view(np.uint32).astype(np.int64)
    sign, exponent, fraction = (x >> 16) & 0x8000, (x >> 23) & 0xFF, x & 0x7FFFFF
    normal = sign + ((exponent - 112) << 10) + (fraction >> 13) + ((fraction >> 12) & 1)
    shifted = (fraction | 0x800000) >> np.clip(113 - exponent, 0, 63)
    subnormal = sign | ((shifted >> 13) + ((shifted >> 12) & 1))
    assert (exponent <= 142).all(), "no test value overflows float16"
    codes = np.where(exponent >= 113, normal, np.where(exponent >= 102, subnormal, sign))
    return codes.astype(np.uint16).view(np.float16)


def saved_tensors(loaded: dict[str, bytes]) -> dict[str, bytes]:
    """A load's tensors without the entry points' own texts (tarnwick.torch's state, a Lightning
    checkpoint's, DCP's metadata), which the shards leave out."""
    return {name: value for name, value in loaded.items() if name not in ENTRY_POINT_TENSORS}


def expected_bytes(name: str, value: np.ndarray, policy: dict[str, str] | None) -> bytes:
    """What a load gives back for a tensor saved under ``policy``: narrowed floats come back as
    the float32 values the narrow dtype holds (bfloat16 rounds ties to even, as torch does)."""
    target = policy_target(policy, name)
    if target == "none" or value.dtype != np.float32:
        return value.tobytes()
    if target == "fp16":
        return float16_half_away(value).astype(np.float32).tobytes()
    import torch

    return torch.from_numpy(value).to(torch.bfloat16).to(torch.float32).numpy().tobytes()


@dataclass
class Write:
    """One save or one multi-rank snapshot, as the job asked for it."""

    uid: str
    step: int
    seq: int  # write order: when it was saved (a multi-rank snapshot: created)
    metadata: dict[str, str]
    shards: list[dict[str, bytes]]  # per rank: name -> expected bytes
    via_torch: bool = False
    # tarnwick.torch's state text went into the snapshot's pack (format 3), not its metadata.
    state_in_pack: bool = False
    # False while nothing may make it visible (a multi-rank snapshot left unfinalized).
    may_appear: bool = True
    # Which entry point wrote it: "engine" (save_tensors, rounds, save_state), "lightning" (a
    # pointer file names it), "dcp" (a dcp.save).
    via: str = "engine"
    # A Lightning write no checkpoint file names any more: the plugin may remove it.
    released: bool = False


@dataclass
class Model:
    writes: dict[str, Write] = field(default_factory=dict)
    acknowledged: set[str] = field(default_factory=set)  # uids the job was told are saved
    id_uid: dict[str, str] = field(default_factory=dict)  # every snapshot id seen, to its uid
    listed: list[str] = field(default_factory=list)  # the ids listed at the last check, in order
    gone: set[str] = field(default_factory=set)  # ids once listed and then not: never again
    pins: set[int] = field(default_factory=set)
    pinned_ids: set[str] = field(default_factory=set)  # listed ids of pinned steps: never dropped
    next_seq: int = 0

    def plan(self, step: int, shards: list[dict[str, bytes]], via_torch: bool = False,
             may_appear: bool = True, via: str = "engine") -> Write:
        """A new write, next in write order; the caller acknowledges it once the store said so."""
        uid = f"w{self.next_seq}"
        write = Write(uid, step, self.next_seq, {UID: uid}, shards, via_torch, may_appear=may_appear, via=via)
        self.writes[uid] = write
        self.next_seq += 1
        return write

    def latest_acknowledged(self) -> Write | None:
        """The newest acknowledged write: the store's latest must be it (or a merge of it), unless
        it is a Lightning write that no file names any more, which the plugin may remove."""
        acked = [self.writes[uid] for uid in self.acknowledged]
        newest = max(acked, key=lambda write: write.seq, default=None)
        return None if newest is not None and newest.released else newest

    def newest_step(self) -> int:
        return max((write.step for write in self.writes.values()), default=0)

    def listed_steps(self) -> list[int]:
        return [self.writes[self.id_uid[snap_id]].step for snap_id in self.listed]

    def write_of(self, snap_id: str) -> Write:
        return self.writes[self.id_uid[snap_id]]


class Violation(AssertionError):
    pass


def check(cond: bool, message: str) -> None:
    if not cond:
        raise Violation(message)


def tree_state(root: Path) -> dict[str, tuple[int, bytes | str]]:
    """Every entry below ``root`` (symlinks not followed): mode and content (a file's hash, a
    link's target), to tell whether anything outside the store changed."""
    state: dict[str, tuple[int, bytes | str]] = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                content: bytes | str = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                content = hashlib.sha256(Path(path).read_bytes()).digest()
            else:
                content = ""
            state[os.path.relpath(path, root)] = (info.st_mode, content)
    return state
