"""The delta merger on a ~1 GiB state: a full merge of a base and ten deltas, and the saves that
run beside it.

1. Merge against the public API. A store holds a full snapshot and ten deltas of a transformer-like
   float32 state (the engine benchmark's: 321 tensors, 0.97 GiB; every delta scales 90 % of the
   tensors by (1 + N(0, 1e-3))). Measured in the same run: ``merge_now()`` folding them, and the
   public-API way to the same full snapshot: ``load`` of the newest delta plus ``save_tensors`` of
   what came back (as zero-copy ``torch.frombuffer`` views) into a fresh store, where it is a full
   save. Target: merge <= 1.3 x load + save.
2. Saves beside a merge. Single-rank synchronous saves of the next states, timed alone and then
   while ``merge_now()`` runs on another Python thread. While the merge holds its claim on the
   base, no save may use that base, so the saves beside it are full saves: they are compared with
   full saves of the same state made alone (into fresh stores), and the delta saves made alone
   are shown too. Target: saves beside a merge slowed by at most 30 %.

Run by hand, not in CI::

    TARNWICK_FSYNC=0 python bench/merge_bench.py [--rounds 2] [--part merge|saves|both] [--dir /dev/shm]

The stores live in ``/dev/shm`` by default (``--dir`` picks another directory), so that the disk's
write-back does not enter the figures; the saves part keeps about 10 GiB of stores at once, more
than a shared machine may have to spare in memory. Every round builds its stores afresh.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

os.environ.setdefault("TARNWICK_FSYNC", "0")

import torch

import tarnwick

DELTAS = 10
NEVER = 10**12


def make_state(layers: int = 20) -> dict[str, torch.Tensor]:
    d = 1024
    gen = torch.Generator().manual_seed(42)

    def tensor(*shape: int) -> torch.Tensor:
        return torch.randn(*shape, generator=gen) * 0.02

    state = {"embed": tensor(8192, d)}
    for layer in range(layers):
        p = f"layer{layer}."
        for m in ("q", "k", "v", "o"):
            state[p + m + ".weight"] = tensor(d, d)
        state[p + "mlp_up.weight"] = tensor(4 * d, d)
        state[p + "mlp_down.weight"] = tensor(d, 4 * d)
        for v in ("q.bias", "k.bias", "v.bias", "o.bias", "ln1.weight", "ln1.bias", "ln2.weight", "ln2.bias"):
            state[p + v] = tensor(d)
        state[p + "mlp_up.bias"] = tensor(4 * d)
        state[p + "mlp_down.bias"] = tensor(d)
    return state


def step(state: dict[str, torch.Tensor], seed: int) -> None:
    """One optimiser step: 90 % of the tensors nudged multiplicatively, 10 % left alone."""
    gen = torch.Generator().manual_seed(seed)
    for index, tensor in enumerate(state.values()):
        if index % 10 != 9:
            tensor.mul_(1.0 + torch.randn(tensor.shape, generator=gen) * 1e-3)


def open_store(root: Path) -> tarnwick.TarnwickManager:
    return tarnwick.TarnwickManager(str(root), async_save=False, merge_stride=NEVER, merge_max_chain=NEVER,
                                    max_deltas_per_full=1000, full_every_steps=NEVER)


def build_chain(root: Path, state: dict[str, torch.Tensor]) -> tuple[tarnwick.TarnwickManager, list[str]]:
    """A full snapshot of `state` and ten deltas; `state` ends as the newest one."""
    manager = open_store(root)
    ids = [manager.save_tensors(0, state)]
    for n in range(1, DELTAS + 1):
        step(state, n)
        ids.append(manager.save_tensors(n, state))
    return manager, ids


def timed(action):
    started = time.perf_counter()
    result = action()
    return time.perf_counter() - started, result


def load_then_save_full(manager: tarnwick.TarnwickManager, snap_id: str, root: Path) -> tuple[float, float]:
    shapes = {t["name"]: t["shape"] for t in manager.describe(snap_id)["tensors"]}
    load_s, loaded = timed(lambda: manager.load(snap_id))
    views = {name: torch.frombuffer(data, dtype=torch.float32).reshape(shapes[name]) for name, data in loaded.items()}
    fresh = open_store(root)
    save_s, _ = timed(lambda: fresh.save_tensors(DELTAS, views))
    return load_s, save_s


def merge_round(workdir: Path) -> dict[str, float]:
    state = make_state()
    manager, ids = build_chain(workdir / "chain", state)
    newest = manager.describe(ids[-1])
    figures: dict[str, float] = {}

    # The baseline goes first: the merge folds away the delta it loads.
    figures["load"], figures["save_full"] = load_then_save_full(manager, ids[-1], workdir / "baseline")
    figures["merge"], _ = timed(manager.merge_now)
    [merged] = manager.list_snapshots()
    merged_hashes = {t["name"]: t["hash_raw"] for t in manager.describe(merged["id"])["tensors"]}
    assert merged_hashes == {t["name"]: t["hash_raw"] for t in newest["tensors"]}, "merged content differs"
    figures["stored_gib"] = merged["total_compressed"] / 2**30
    return figures


@dataclass
class SaveTimes:
    delta_alone: list[float] = field(default_factory=list)
    full_alone: list[float] = field(default_factory=list)
    beside_merge: list[float] = field(default_factory=list)
    kinds: str = ""  # F or D for each save beside the merge
    merge: float = 0.0


def saves_round(workdir: Path, saves: int) -> SaveTimes:
    state = make_state()
    manager, _ = build_chain(workdir / "chain", state)
    times = SaveTimes()
    seed = 100
    for n in range(saves):
        step(state, seed := seed + 1)
        elapsed, _ = timed(lambda: manager.save_tensors(DELTAS + 1 + n, state))
        times.delta_alone.append(elapsed)
    for n in range(saves):
        fresh = open_store(workdir / f"full-alone-{n}")
        elapsed, _ = timed(lambda: fresh.save_tensors(0, state))
        times.full_alone.append(elapsed)
        del fresh
        shutil.rmtree(workdir / f"full-alone-{n}")

    merging = threading.Thread(target=manager.merge_now)
    merge_started = time.perf_counter()
    merging.start()
    n = 0
    while merging.is_alive():
        step(state, seed := seed + 1)
        elapsed, snap_id = timed(lambda: manager.save_tensors(1000 + n, state))
        if merging.is_alive():  # only saves that ended while the merge still ran
            times.beside_merge.append(elapsed)
            times.kinds += "D" if manager.describe(snap_id)["base_snapshot_id"] else "F"
        n += 1
    merging.join()
    times.merge = time.perf_counter() - merge_started
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--saves", type=int, default=2, help="saves alone of each kind per round")
    parser.add_argument("--dir", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    parser.add_argument("--part", choices=("merge", "saves", "both"), default="both")
    args = parser.parse_args()
    torch.set_num_threads(2)

    merges = []
    for round_index in range(args.rounds if args.part != "saves" else 0):
        with tempfile.TemporaryDirectory(dir=args.dir, prefix="tarnwick-merge-bench-") as workdir:
            figures = merge_round(Path(workdir))
        merges.append(figures)
        ratio = figures["merge"] / (figures["load"] + figures["save_full"])
        print(f"round {round_index}: merge {figures['merge']:.2f} s; load {figures['load']:.2f} s + full save "
              f"{figures['save_full']:.2f} s; merge / (load + save) = {ratio:.2f}; merged pack "
              f"{figures['stored_gib']:.3f} GiB", flush=True)

    def seconds(values: list[float]) -> str:
        return "[" + ", ".join(f"{v:.2f}" for v in values) + "] s"

    for round_index in range(args.rounds if args.part != "merge" else 0):
        with tempfile.TemporaryDirectory(dir=args.dir, prefix="tarnwick-merge-bench-") as workdir:
            times = saves_round(Path(workdir), args.saves)
        during = times.beside_merge
        slowdown = (f"{statistics.mean(during) / statistics.mean(times.full_alone):.2f}" if during
                    else "n/a (no save ended during the merge)")
        print(f"round {round_index}: delta saves alone {seconds(times.delta_alone)}; full saves alone "
              f"{seconds(times.full_alone)}; saves beside the merge {seconds(during)} (kinds {times.kinds}), "
              f"merge {times.merge:.2f} s; beside / full alone = {slowdown}", flush=True)

    if merges:
        best = min(m["merge"] / (m["load"] + m["save_full"]) for m in merges)
        print(f"best merge / (load + save) over {len(merges)} rounds: {best:.2f} (target <= 1.3)")


if __name__ == "__main__":
    main()
