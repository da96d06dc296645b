"""Resuming a job: ``tarnwick.torch.restore_state`` into a built model and optimizer against
``torch.load`` + ``load_state_dict`` of the same state.

A GPT-like transformer (6 layers, width 512, 8 heads, vocabulary 6400, context 128: 25,534,464
parameters) takes one AdamW step, so that the optimizer holds its moments: 292 MiB of state. It is
saved with ``save_state`` to a Tarnwick store (full snapshot) and with ``torch.save`` of
``{"model": model.state_dict(), "optimizer": optimizer.state_dict()}``; after one more step, both
are saved again (the snapshot is a delta on the first). For each snapshot, medians of
``--repeats`` in one run, in an order that alternates:

- restore_state into the model and an optimizer that holds state (every tensor decoded in place);
- restore_state into the model and a new optimizer without state (a new job: the moments are
  loaded as new tensors);
- ``torch.load`` of the file, then ``model.load_state_dict`` and ``optimizer.load_state_dict``.

With ``--cold`` each of them first drops the files it reads from the page cache: the whole cache
(``echo 3 > /proc/sys/vm/drop_caches``) where this process may, else the store's files and the
torch file one by one (``posix_fadvise(POSIX_FADV_DONTNEED)`` after an ``fsync``). The run says
which it used.

    python bench/restore_bench.py --repeats 3
    python bench/restore_bench.py --repeats 3 --cold
    python bench/restore_bench.py --repeats 3 --format-version 3

``bench/training_bench.py`` runs the same comparison on its training run's state
(``compare_restores`` below). Run by hand; it writes into a temporary directory that it removes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

import tarnwick
from gpt_model import GPT  # bench/, the script's own directory
from tarnwick.torch import restore_state, save_state

# ---- The page cache -------------------------------------------------------------------------------


def _drop_whole_cache() -> bool:
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as control:
            control.write("3\n")
        return True
    except OSError:
        return False


def _advise_out(paths: list[Path]) -> None:
    for path in paths:
        files = [path] if path.is_file() else [f for f in path.rglob("*") if f.is_file()]
        for file in files:
            descriptor = os.open(file, os.O_RDONLY)
            try:
                os.fsync(descriptor)  # only clean pages can be dropped
                os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(descriptor)


class PageCache:
    """Drops what a timed read is about to read from the page cache, the best way allowed here."""

    def __init__(self, cold: bool) -> None:
        self.cold = cold
        self.whole = cold and _drop_whole_cache()

    def describe(self) -> str:
        if not self.cold:
            return "warm page cache (files just written or read)"
        if self.whole:
            return "page cache dropped before every timed read (echo 3 > /proc/sys/vm/drop_caches, after sync)"
        return ("page cache not droppable here (/proc/sys/vm/drop_caches refused); before every timed read, each "
                "file it reads was fsynced and dropped with posix_fadvise(POSIX_FADV_DONTNEED)")

    def drop(self, paths: list[Path]) -> None:
        if not self.cold:
            return
        if not (self.whole and _drop_whole_cache()):
            _advise_out(paths)


# ---- The comparison -------------------------------------------------------------------------------


def _timed(run: Callable[[], object]) -> float:
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def _state_bytes(model: nn.Module, optimizer: torch.optim.Optimizer) -> int:
    tensors = list(model.state_dict().values())
    tensors += [v for values in optimizer.state_dict()["state"].values() for v in values.values() if torch.is_tensor(v)]
    return sum(t.numel() * t.element_size() for t in tensors)


def _same(left: dict, right: dict) -> bool:
    """Whether two state dicts (nested) hold the same values, tensors bit for bit."""
    if isinstance(left, dict):
        return isinstance(right, dict) and left.keys() == right.keys() and all(_same(left[k], right[k]) for k in left)
    if isinstance(left, (list, tuple)):
        return len(left) == len(right) and all(_same(a, b) for a, b in zip(left, right))
    if torch.is_tensor(left):
        as_bytes = [t.contiguous().view(-1).view(torch.uint8) for t in (left, right)]
        return left.dtype == right.dtype and left.shape == right.shape and torch.equal(*as_bytes)
    return left == right


def compare_restores(model: nn.Module, optimizer: torch.optim.Optimizer, new_optimizer: Callable[[], torch.optim.Optimizer],
                     advance: Callable[[], None], workdir: Path, repeats: int, cache: PageCache,
                     format_version: int = 2) -> list[str]:
    """Saves the state of ``model`` and ``optimizer`` (full), takes one step (``advance``) and saves
    again (delta), both with save_state and torch.save, into a store of ``format_version``; then
    times the restores. Returns the report's lines: a markdown table and its notes."""
    store = workdir / "restore-store"
    manager = tarnwick.TarnwickManager(str(store), async_save=False, format_version=format_version)
    saved: list[tuple[str, str, Path, dict]] = []
    for label in ("full", "delta"):
        if label == "delta":
            advance()
        snap_id = save_state(manager, len(saved) + 1, model=model, optimizer=optimizer)
        path = workdir / f"{label}.pt"
        expected = {"model": model.state_dict(), "optimizer": optimizer.state_dict()}
        torch.save(expected, path)
        saved.append((label, snap_id, path, torch.load(path)))
    kinds = ["delta" if info["is_delta"] else "full" for info in manager.list_snapshots()]
    assert kinds == ["full", "delta"], kinds

    def with_state(snap_id: str) -> None:
        restore_state(manager, snap_id, model=model, optimizer=optimizer)

    rows = []
    for label, snap_id, path, expected in saved:
        times: dict[str, list[float]] = {"into": [], "fresh": [], "torch": []}
        for repeat in range(repeats):
            ways = ["into", "fresh", "torch"]
            for way in ways if repeat % 2 == 0 else ways[::-1]:
                if way == "torch":
                    cache.drop([path])

                    def torch_way() -> None:
                        state = torch.load(path)
                        model.load_state_dict(state["model"])
                        optimizer.load_state_dict(state["optimizer"])
                    times[way].append(_timed(torch_way))
                elif way == "into":
                    cache.drop([store])
                    times[way].append(_timed(lambda: with_state(snap_id)))
                else:
                    fresh = new_optimizer()
                    cache.drop([store])
                    times[way].append(_timed(lambda: restore_state(manager, snap_id, model=model, optimizer=fresh)))
                    got = {"model": model.state_dict(), "optimizer": fresh.state_dict()}
                    assert _same(got, expected), f"{label}: a new optimizer's restore differs from the saved state"
            got = {"model": model.state_dict(), "optimizer": optimizer.state_dict()}
            assert _same(got, expected), f"{label}: the restored state differs from the saved state"
        medians = {way: statistics.median(values) for way, values in times.items()}
        rows.append((label, medians, times))
    manager.close()

    lines = [
        "| snapshot | restore_state, optimizer with state ms | restore_state, new optimizer ms | torch.load + "
        "load_state_dict ms | with state / torch | new optimizer / torch |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for label, medians, _ in rows:
        lines.append(f"| {label} | {medians['into'] * 1e3:.0f} | {medians['fresh'] * 1e3:.0f} | "
                     f"{medians['torch'] * 1e3:.0f} | {medians['into'] / medians['torch']:.2f} | "
                     f"{medians['fresh'] / medians['torch']:.2f} |")
    lines.append("")
    lines.append(f"- {_state_bytes(model, optimizer) / 2**20:.1f} MiB of state; store format {format_version}; "
                 f"medians of {repeats}; {cache.describe()}.")
    for label, _, times in rows:
        lines.append(f"- {label}, every time in ms: " + "; ".join(
            f"{way} {', '.join(f'{t * 1e3:.0f}' for t in values)}" for way, values in times.items()))
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cold", action="store_true", help="drop the files read from the page cache before each read")
    parser.add_argument("--threads", type=int, default=2, help="torch.set_num_threads")
    parser.add_argument("--format-version", type=int, choices=(2, 3), default=2, help="the store's format")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    model = GPT(vocab=6400, width=512, layers=6, heads=8, length=128)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.1)
    tokens = torch.randint(0, 6400, (2, 65))

    def advance() -> None:
        optimizer.zero_grad(set_to_none=True)
        F.cross_entropy(model(tokens[:, :-1]).flatten(0, 1), tokens[:, 1:].flatten()).backward()
        optimizer.step()

    advance()
    parameters = sum(p.numel() for p in model.parameters())
    workdir = Path(tempfile.mkdtemp(prefix="tarnwick-restore-bench-"))
    try:
        cache = PageCache(args.cold)
        print(f"{parameters:,} parameters, AdamW; torch threads {args.threads}", flush=True)
        lines = compare_restores(model, optimizer, lambda: torch.optim.AdamW(model.parameters(), lr=1e-3,
                                                                             weight_decay=0.1),
                                 advance, workdir, args.repeats, cache, args.format_version)
        print("\n".join(lines))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
