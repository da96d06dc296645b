"""Peak memory and time of loads through the Python API, on a ~1 GiB float32 state.

    python bench/load_memory_bench.py [--layers 20] [--repeats 3] [--dir /dev/shm]

Builds three stores in a scratch directory (zstd level 3, compression off, and zstd level 3 with
every tensor stored as bf16), each with a full snapshot and a delta snapshot against it, then
runs every load case in a fresh child process of its own. A child opens the store, loads, and
reports:

- extra: the peak resident memory of the child during the load (VmHWM, reset just before the
  load where the kernel allows it) minus its resident memory just before the load, minus the
  bytes of the tensors the load returned (the returned bytearrays are the result, not overhead);
- seconds: the wall time of the load call.

The engine reference for the time is `load_reference_bench` (built from bench/, see
bench/README.md): the pool reading, hashing and decompressing the same stored bytes, run
alternately with the loads; each figure is the fastest of --repeats runs. It is timed twice:
dropping each result once made (the target's reference), and keeping every result to the end,
which adds the first touch of fresh memory for all of them, as a load's results need.

The state: 20 transformer-like layers of 1024-wide float32 attention and MLP matrices plus their
vectors and a 32 MiB embedding (321 tensors, 0.97 GiB); the delta state scales 90 % of the
tensors by (1 + N(0, 1e-3)) and leaves 10 % alone.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from bench_common import status_kib  # bench/, the script's own directory

REPO = Path(__file__).resolve().parents[1]
REFERENCE = REPO / "build-bench" / "bench" / "load_reference_bench"
GIB = float(1 << 30)

# (store, compression_level, save_dtype)
STORES = {
    "zstd3": (3, None),
    "none": (0, None),
    "bf16": (3, "bf16"),
}

# (label, store, snapshot kind, call)
CASES = [
    ("load(full)", "zstd3", "full", "load"),
    ("load(delta)", "zstd3", "delta", "load"),
    ("load_latest() (delta)", "zstd3", "delta", "load_latest"),
    ("load_tensors(3 of 321, delta)", "zstd3", "delta", "load_tensors"),
    ("load(full), compression off", "none", "full", "load"),
    ("load(delta), compression off", "none", "delta", "load"),
    ("load(full), stored bf16", "bf16", "full", "load"),
    ("load(delta), stored bf16", "bf16", "delta", "load"),
]



def reset_peak() -> bool:
    """Resets VmHWM to the current resident size (Linux 4.0+); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def make_state(layers: int):
    import torch

    generator = torch.Generator().manual_seed(42)

    def tensor(*shape):
        return torch.randn(*shape, generator=generator) * 0.02

    d = 1024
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


def perturb(state):
    import torch

    generator = torch.Generator().manual_seed(7)
    out = {}
    for i, (name, value) in enumerate(state.items()):
        if i % 10 == 9:
            out[name] = value
        else:
            out[name] = value * (1 + torch.randn(value.shape, generator=generator) * 1e-3)
    return out


def manager(store: Path, level: int, save_dtype):
    import tarnwick

    return tarnwick.TarnwickManager(str(store), compression_level=level, save_dtype=save_dtype, async_save=False)


def build_stores(root: Path, layers: int) -> dict:
    """Child: writes every store; prints {store: {"full": id, "delta": id, "names": [...]}}."""
    state = make_state(layers)
    following = perturb(state)
    names = list(state)
    picked = names[50::100]
    result = {}
    for store, (level, save_dtype) in STORES.items():
        m = manager(root / store, level, save_dtype)
        full = m.save_tensors(0, state)
        delta = m.save_tensors(1, following)
        described = m.describe(delta)
        result[store] = {
            "full": full,
            "delta": delta,
            "picked": picked,
            "delta_storage": sorted({t["storage"] for t in described["tensors"]}),
        }
        del m
    raw = sum(t.numel() * t.element_size() for t in state.values())
    return {"stores": result, "tensors": len(state), "raw_bytes": raw}


def run_case(root: Path, store: str, snap_id: str, call: str, picked: list[str]) -> dict:
    """Child: one load, measured."""
    import gc

    level, save_dtype = STORES[store]
    m = manager(root / store, level, save_dtype)
    gc.collect()
    resettable = reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    if call == "load":
        loaded = m.load(snap_id)
    elif call == "load_latest":
        loaded_id, loaded = m.load_latest()
        assert loaded_id == snap_id
    else:
        loaded = m.load_tensors(snap_id, picked)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    returned = sum(len(v) for v in loaded.values())
    return {
        "seconds": seconds,
        "extra_bytes": (peak - before) * 1024 - returned,
        "returned_bytes": returned,
        "before_bytes": before * 1024,
        "peak_reset": resettable,
    }


def child(args) -> None:
    if args.child == "build":
        print(json.dumps(build_stores(Path(args.root), args.layers)))
    else:
        store, snap_id, call = args.child_case
        print(json.dumps(run_case(Path(args.root), store, snap_id, call, json.loads(args.picked))))


def python_child(*extra: str) -> dict:
    out = subprocess.run([sys.executable, __file__, *extra], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def reference_seconds(store_dir: Path, snap_id: str) -> tuple[float, float] | None:
    """(results dropped, results kept) seconds of one reference run."""
    if not REFERENCE.exists():
        return None
    out = subprocess.run([str(REFERENCE), str(store_dir), snap_id, "1"], check=True, capture_output=True, text=True)
    figures = dict(line.split() for line in out.stdout.splitlines())
    return float(figures["reference_seconds"]), float(figures["reference_kept_seconds"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--layers", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--only", default="", help="run only the cases whose label contains this text")
    parser.add_argument("--child", choices=["build", "case"], help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    parser.add_argument("--child-case", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--picked", default="[]", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    root = Path(args.dir) / f"tarnwick-load-bench-{os.getpid()}"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    try:
        built = python_child("--child", "build", "--root", str(root), "--layers", str(args.layers))
        print(f"state: {built['tensors']} tensors, {built['raw_bytes'] / GIB:.3f} GiB float32; "
              f"pool threads: TARNWICK_THREADS={os.environ.get('TARNWICK_THREADS', 'default')}")
        if not REFERENCE.exists():
            print(f"(no {REFERENCE.relative_to(REPO)}: time ratios are left out; see bench/README.md)")
        print("| case | returned GiB | extra peak GiB (target <= 0.25) | load s | reference s | ratio (target <= 1.15) "
              "| reference, results kept s | ratio to it |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for label, store, kind, call in CASES:
            if args.only and args.only not in label:
                continue
            snap_id = built["stores"][store][kind]
            picked = json.dumps(built["stores"][store]["picked"])
            runs, refs = [], []
            for _ in range(args.repeats):
                ref = reference_seconds(root / store, snap_id)
                if ref is not None:
                    refs.append(ref)
                runs.append(python_child("--child", "case", "--root", str(root), "--child-case", store, snap_id, call,
                                         "--picked", picked))
            extra = max(r["extra_bytes"] for r in runs)
            seconds = min(r["seconds"] for r in runs)
            columns = ["", "", "", ""]
            if refs and call != "load_tensors":
                dropped, kept = min(r[0] for r in refs), min(r[1] for r in refs)
                columns = [f"{dropped:.3f}", f"{seconds / dropped:.2f}", f"{kept:.3f}", f"{seconds / kept:.2f}"]
            print(f"| {label} | {runs[0]['returned_bytes'] / GIB:.3f} | {extra / GIB:.3f} | {seconds:.3f} | "
                  + " | ".join(columns) + " |", flush=True)
            if not runs[0]["peak_reset"]:
                print("  (VmHWM could not be reset; the peak includes the child's start-up)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
