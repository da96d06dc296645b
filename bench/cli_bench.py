"""Time of `tarnwick verify` and `tarnwick export` against the loads they are built on (~1 GiB state).

    TARNWICK_FSYNC=0 .venv/bin/python bench/cli_bench.py [--layers 20] [--rounds 3] [--dir /dev/shm]

Builds a store of the state of bench/load_memory_bench.py (321 float32 tensors, 0.97 GiB, zstd 3):
a full snapshot at step 0 and two deltas after it. Then, in this process, alternating the cases
round by round and keeping each one's fastest round:

- verify: `tarnwick verify STORE` (the command's own `main`, output discarded) against loading
  every snapshot of the store with `TarnwickManager.load`; the figure is load time / verify
  time, the speed of verify as a share of the speed of load (target >= 0.8);
- export: `tarnwick export STORE --step N OUT` of the full snapshot (and of the newer delta, which
  is read through its base) against `load` of the same snapshot, its bytes viewed as torch tensors
  and written with `safetensors.torch.save_file`; the figure is export time / reference time
  (target <= 1.3).

Each figure is given for wall time and for the CPU time of the whole process (every thread): on a
shared machine the wall times swing with the other jobs, the CPU times much less.

The store and the written files live in --dir, /dev/shm by default, so that the disk's write-back
does not enter the figures.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from load_memory_bench import make_state, perturb


def build_store(store: Path, layers: int) -> tuple[list[str], int]:
    import tarnwick

    state = make_state(layers)
    manager = tarnwick.TarnwickManager(str(store), async_save=False)
    ids = []
    for step in range(3):
        ids.append(manager.save_tensors(step, state))
        state = perturb(state)
    raw = sum(tensor.numel() * tensor.element_size() for tensor in state.values())
    kinds = [info["is_delta"] for info in manager.list_snapshots()]
    print(f"store: {len(state)} tensors, {raw / 2**30:.2f} GiB per snapshot, deltas {kinds}", flush=True)
    return ids, raw


def timed(call) -> tuple[float, float]:
    """Wall seconds and CPU seconds of every thread of this process (the worker pool's included)."""
    started, cpu = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - started, time.process_time() - cpu


def quietly(argv: list[str]) -> None:
    from tarnwick import cli

    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(argv)
    if status != 0:
        raise SystemExit(f"tarnwick {' '.join(argv)} exited {status}")


def load_every_snapshot(store: Path, ids: list[str]) -> None:
    import tarnwick

    manager = tarnwick.TarnwickManager(str(store))
    for snap_id in ids:
        manager.load(snap_id)


def load_and_save_file(store: Path, snap_id: str, out: Path) -> None:
    import tarnwick
    import torch
    from safetensors.torch import save_file

    manager = tarnwick.TarnwickManager(str(store))
    loaded = manager.load(snap_id)
    tensors = {}
    for tensor in manager.describe(snap_id)["tensors"]:
        data = loaded[tensor["name"]]
        tensors[tensor["name"]] = torch.frombuffer(data, dtype=getattr(torch, tensor["dtype"])).reshape(tensor["shape"])
    save_file(tensors, str(out))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/dev/shm")
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="tarnwick-cli-bench-", dir=args.dir))
    try:
        store = scratch / "store"
        ids, raw = build_store(store, args.layers)
        cases = {
            "verify (3 snapshots)": (lambda: quietly(["verify", str(store)]),
                                     lambda: load_every_snapshot(store, ids)),
            "export (full)": (lambda: quietly(["export", str(store), "--step", "0", str(scratch / "a.safetensors"),
                                               "--force"]),
                              lambda: load_and_save_file(store, ids[0], scratch / "b.safetensors")),
            "export (delta)": (lambda: quietly(["export", str(store), "--step", "2", str(scratch / "a.safetensors"),
                                                "--force"]),
                               lambda: load_and_save_file(store, ids[2], scratch / "b.safetensors")),
        }
        # case -> [measured, reference], each the fastest (wall, cpu) seen
        best = {name: [[float("inf")] * 2, [float("inf")] * 2] for name in cases}
        for round_number in range(args.rounds):
            for name, calls in cases.items():
                order = (0, 1) if round_number % 2 == 0 else (1, 0)
                for which in order:
                    wall, cpu = timed(calls[which])
                    best[name][which] = [min(best[name][which][0], wall), min(best[name][which][1], cpu)]
            print(f"round {round_number + 1}: " + ", ".join(
                f"{name} {times[0][0]:.2f}/{times[1][0]:.2f} s" for name, times in best.items()), flush=True)
        print()
        print("| case | measured wall / CPU (s) | reference wall / CPU (s) | ratio, wall / CPU | target |")
        print("|---|---:|---:|---:|---|")
        for name, (measured, reference) in best.items():
            figures = f"| {name} | {measured[0]:.2f} / {measured[1]:.2f} | {reference[0]:.2f} / {reference[1]:.2f} |"
            if name.startswith("verify"):
                print(f"{figures} speed {reference[0] / measured[0]:.2f} / {reference[1] / measured[1]:.2f} of load "
                      "| >= 0.8 |")
            else:
                print(f"{figures} time {measured[0] / reference[0]:.2f} / {measured[1] / reference[1]:.2f} of "
                      "load + save_file | <= 1.3 |")
        print(f"\n{raw / 2**30:.2f} GiB per snapshot; {os.cpu_count()} CPUs seen")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
