"""What a long run's history costs on disk, whole and thinned to the weights.

The training benchmark's GPT (4 layers, width 256, vocabulary 4096, about 5.3 M parameters) learns
its Markov chain with AdamW for ``--steps`` steps, with a checkpoint every ``--every`` steps through
``tarnwick.torch.save_state`` into two stores side by side, both with ``keep_every_n_steps`` and the
default caps otherwise:

- "thinned": ``history_keep=["model/*"]``, so that the merger rewrites the snapshots kept only for
  history as the model's weights alone;
- "whole": the same history kept whole.

The two saves of a checkpoint are issued in alternating order, so that neither always runs beside
the other's background work. Reported: each store's bytes at the end, what ``torch.save`` of every
kept step would take (one state's file size times the number of snapshots kept), the blocking time
of the saves into each store (median and 95th percentile), and the CPU time of the thinned store's
merger thread beside the training.

Run by hand, not in CI::

    TARNWICK_FSYNC=0 python bench/history_bench.py --steps 1000 --every 10 --keep-every 100
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TARNWICK_FSYNC", "0")

import torch
import torch.nn.functional as F

import tarnwick
from gpt_model import GPT  # bench/, the script's own directory
from tarnwick.torch import save_state
from training_bench import MarkovChain

MERGER_THREAD = "tarnwick-bg-mer"


def directory_bytes(root: Path) -> int:
    return sum(path.stat().st_size for path in root.rglob("*") if path.is_file())


def merger_cpu_seconds() -> float:
    """User and system time of this process's merger threads so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != MERGER_THREAD:
                continue
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--every", type=int, default=10)
    parser.add_argument("--keep-every", type=int, default=100)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--length", type=int, default=64)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--workdir")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="tarnwick-history-bench-"))
    vocab = 4096
    model = GPT(vocab=vocab, width=256, layers=4, heads=4, length=args.length)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.1)
    chain = MarkovChain(vocab, torch.Generator().manual_seed(1))
    stores = {
        "thinned": tarnwick.TarnwickManager(str(workdir / "thinned"), keep_every_n_steps=args.keep_every,
                                            history_keep=["model/*"]),
        "whole": tarnwick.TarnwickManager(str(workdir / "whole"), keep_every_n_steps=args.keep_every),
    }
    blocking: dict[str, list[float]] = {name: [] for name in stores}
    train_seconds = 0.0
    started = time.perf_counter()
    for step in range(1, args.steps + 1):
        began = time.perf_counter()
        tokens = chain.batch(args.batch, args.length + 1)
        loss = F.cross_entropy(model(tokens[:, :-1]).reshape(-1, vocab), tokens[:, 1:].reshape(-1))
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        optimizer.step()
        train_seconds += time.perf_counter() - began
        if step % args.every == 0:
            order = list(stores) if (step // args.every) % 2 else list(reversed(stores))
            for name in order:
                began = time.perf_counter()
                save_state(stores[name], step, model=model, optimizer=optimizer)
                blocking[name].append(time.perf_counter() - began)
    for manager in stores.values():
        manager.flush()
    stores["thinned"].merge_now()  # what is due by the end, finished
    merger_seconds = merger_cpu_seconds()
    kept = {name: manager.list_snapshots() for name, manager in stores.items()}
    for manager in stores.values():
        manager.close()
    wall = time.perf_counter() - started

    torch.save({"model": model.state_dict(), "optimizer": optimizer.state_dict()}, workdir / "state.pt")
    one_state = (workdir / "state.pt").stat().st_size
    print(f"{args.steps} steps, a checkpoint every {args.every}, keep_every_n_steps={args.keep_every}; "
          f"{sum(p.numel() for p in model.parameters()):,} parameters; wall {wall:.0f} s, training {train_seconds:.0f} s")
    for name in stores:
        size = directory_bytes(workdir / name)
        thinned = sum(info["thinned"] for info in kept[name])
        print(f"{name:>8}: {size / 2**20:8.1f} MiB on disk, {len(kept[name])} snapshots kept ({thinned} thinned); "
              f"save blocking median {statistics.median(blocking[name]) * 1e3:.1f} ms, "
              f"p95 {percentile(blocking[name], 0.95) * 1e3:.1f} ms")
    print(f"torch.save of every kept step: {one_state * len(kept['whole']) / 2**20:.1f} MiB "
          f"({len(kept['whole'])} x {one_state / 2**20:.1f} MiB)")
    print(f"thinned store's merger thread: {merger_seconds:.2f} s of CPU beside {train_seconds:.0f} s of training")
    ratio = statistics.median(blocking["thinned"]) / statistics.median(blocking["whole"])
    print(f"blocking median, thinned / whole: {ratio:.3f}")


if __name__ == "__main__":
    sys.exit(main())
