"""Loading a training state into tensors the job already has: load_into against load + to_torch
and against torch.load, in one process, warm page cache.

A transformer-sized state (float32 weights and two AdamW moments per weight, about 290 MiB) is
saved once as a full snapshot and once more, after a small change, as a delta, to a Tarnwick store
and with torch.save. Then, fastest of --repeats each:

- ``load_into(snap_id, destinations)`` into preallocated tensors;
- ``load(snap_id)`` followed by ``to_torch`` (new tensors from the returned bytearrays);
- ``torch.load`` of the torch.save file.

    python bench/load_into_bench.py --mib 290 --repeats 3

Run by hand; it writes into a temporary directory that it removes.
"""

from __future__ import annotations

import argparse
import shutil
import tempfile
from pathlib import Path

import torch

import tarnwick
from bench_common import fastest  # bench/, the script's own directory
from tarnwick.torch import to_torch


def make_state(mib: int) -> dict[str, torch.Tensor]:
    generator = torch.Generator().manual_seed(0)
    per_kind = (mib << 20) // 4 // 3 // 16  # 16 layers, weight + two moments
    state = {}
    for layer in range(16):
        weight = torch.randn(per_kind, generator=generator)
        state[f"model/layer{layer}.weight"] = weight
        state[f"optim/{layer}/exp_avg"] = weight * 1e-3
        state[f"optim/{layer}/exp_avg_sq"] = weight.square() * 1e-6
    return state

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=290)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="tarnwick-load-into-bench-"))
    try:
        state = make_state(args.mib)
        manager = tarnwick.TarnwickManager(str(workdir / "store"), async_save=False)
        full = manager.save_tensors(1, state)
        for name in state:
            if name.startswith("model/"):
                state[name][:1024] += 1.0
        delta = manager.save_tensors(2, state)
        torch.save(state, workdir / "state.pt")
        destinations = {name: torch.empty_like(tensor) for name, tensor in state.items()}

        rows = []
        for label, snap_id in (("full", full), ("delta", delta)):
            into = fastest(args.repeats, lambda: manager.load_into(snap_id, destinations))
            description = manager.describe(snap_id)
            via_bytes = fastest(args.repeats, lambda: to_torch(manager.load(snap_id), description))
            rows.append((label, into, via_bytes))
        reference = fastest(args.repeats, lambda: torch.load(workdir / "state.pt"))
        assert all(torch.equal(destinations[name], tensor) for name, tensor in state.items())
        raw = sum(tensor.numel() * 4 for tensor in state.values())
        print(f"state {raw / 2**20:.0f} MiB in {len(state)} tensors; torch.load {reference * 1000:.0f} ms")
        print("| snapshot | load_into ms | load + to_torch ms | load_into / torch.load | load + to_torch / torch.load |")
        print("|---|---:|---:|---:|---:|")
        for label, into, via_bytes in rows:
            print(f"| {label} | {into * 1000:.0f} | {via_bytes * 1000:.0f} | {into / reference:.2f} | "
                  f"{via_bytes / reference:.2f} |")
        manager.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
