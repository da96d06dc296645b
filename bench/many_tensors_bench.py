"""Loading a state of many small tensors (mixture-of-experts layers, per-chunk names): what a
load costs per tensor, against loading the same snapshot whole and against torch.load.

For each tensor count, a state of --mib MiB split into that many float32 tensors is saved once as
a full snapshot (format --format-version) and with torch.save. Then, fastest of --repeats each,
in one process with a warm page cache:

- ``load_latest()``: the whole snapshot, into buffers of the store's own;
- ``load_into(snap_id, destinations)`` into tensors the job already has;
- ``restore_state(manager, model=...)`` of a model holding the same tensors as parameters
  (saved with ``save_state``);
- ``torch.load`` of the torch.save file.

    python bench/many_tensors_bench.py --counts 2500 5000 10000 20000 40000 --format-version 2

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
from tarnwick.torch import restore_state, save_state


def make_state(count: int, mib: int) -> dict[str, torch.Tensor]:
    generator = torch.Generator().manual_seed(0)
    per_tensor = max(1, (mib << 20) // 4 // count)
    return {f"experts.{i}.weight": torch.randn(per_tensor, generator=generator) for i in range(count)}


class Experts(torch.nn.Module):
    def __init__(self, state: dict[str, torch.Tensor]) -> None:
        super().__init__()
        self.experts = torch.nn.ParameterList(torch.nn.Parameter(tensor.clone()) for tensor in state.values())


def measure(workdir: Path, count: int, args: argparse.Namespace) -> dict[str, float]:
    state = make_state(count, args.mib)
    options = {"async_save": False, "format_version": args.format_version}
    tensors_store = tarnwick.TarnwickManager(str(workdir / f"tensors-{count}"), **options)
    snap_id = tensors_store.save_tensors(1, state)
    destinations = {name: torch.empty_like(tensor) for name, tensor in state.items()}
    torch.save(state, workdir / f"state-{count}.pt")

    model = Experts(state)
    model_store = tarnwick.TarnwickManager(str(workdir / f"model-{count}"), **options)
    save_state(model_store, 1, model=model)

    times = {
        "load_latest": fastest(args.repeats, tensors_store.load_latest),
        "load_into": fastest(args.repeats, lambda: tensors_store.load_into(snap_id, destinations)),
        "restore_state": fastest(args.repeats, lambda: restore_state(model_store, model=model)),
        "torch.load": fastest(args.repeats, lambda: torch.load(workdir / f"state-{count}.pt")),
    }
    assert all(torch.equal(destinations[name], state[name]) for name in state)
    tensors_store.close()
    model_store.close()
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=int, nargs="+", default=[2500, 5000, 10000, 20000, 40000])
    parser.add_argument("--mib", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--format-version", type=int, default=2, choices=(2, 3))
    args = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="tarnwick-many-tensors-bench-"))
    try:
        print(f"format {args.format_version}, {args.mib} MiB, fastest of {args.repeats}")
        print("| tensors | load_latest s | load_into s | restore_state s | torch.load s "
              "| load_into / load_latest | restore_state / torch.load |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        for count in args.counts:
            t = measure(workdir, count, args)
            print(f"| {count} | {t['load_latest']:.3f} | {t['load_into']:.3f} | {t['restore_state']:.3f} "
                  f"| {t['torch.load']:.3f} | {t['load_into'] / t['load_latest']:.2f} "
                  f"| {t['restore_state'] / t['torch.load']:.2f} |", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
