"""Peak memory of Tarnwick saves through the Python API, and a large tensor saved without compression.

Every case runs in a child process of its own, so that one case's allocations never hide
another's. A child builds a transformer-like float32 state (``--gib``, 1 GiB by default: a 32 MiB
embedding and 20 layers of 1024-wide attention and MLP matrices with their vectors, 321 tensors),
opens a manager on a fresh store and, for the delta cases, saves a full snapshot first and then
nudges 90 % of the tensors in place, as an optimiser step would. Just before the measured save it
returns freed heap memory to the system (``malloc_trim``), resets the kernel's peak resident-size
mark (``/proc/self/clear_refs``), and reads the resident size as the baseline; after the save (and
``flush``) the peak mark minus the baseline is what the save took beyond the caller's tensors and
whatever the manager already held (the retained base of the delta cases). A sampling thread reads
the resident size every millisecond as a cross-check, and is the measure where the mark cannot be
reset.

The retained base (``keep_base_in_memory=True`` keeps a copy of the last full snapshot's tensors
for the deltas that follow) is not counted against a save: a synchronous full save's figure is
shown with the retained copy it made subtracted. An asynchronous full save's shadow copy becomes
the retained base without a further copy; it is counted, as the target allows for it.

The large-tensor case saves one float32 tensor of ``--large-gib`` at ``compression_level=0``,
synchronously and asynchronously, and ``torch.save`` of the same tensor into the same directory,
timing each in the same child.

Run by hand, not in CI::

    python bench/memory_bench.py                       # every case
    python bench/memory_bench.py --cases full-sync large-level0 --gib 1 --large-gib 2

``TARNWICK_FSYNC=0`` is set for the children unless ``--fsync`` is given (``torch.save`` does not
flush either). The stores live under ``--dir`` (default ``/dev/shm``).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable

from bench_common import status_kib  # bench/, the script's own directory

GIB = 1 << 30

CASES = {
    "full-sync": "full save, async_save=False",
    "delta-sync": "delta save (retained base), async_save=False",
    "delta-sync-storage": "delta save (base read from storage), async_save=False",
    "full-async": "full save, async_save=True (call + flush)",
    "delta-async": "delta save (retained base), async_save=True (call + flush)",
    "large-level0": "one large tensor, compression_level=0",
}
TARGETS = {"sync": 0.25, "async": 1.25}
# (key, async_save, keep_base_in_memory) of the large-tensor saves.
LARGE_VARIANTS = (
    ("sync", False, True),
    ("sync_no_base", False, False),
    ("async", True, True),
)
LARGE_LABELS = {
    "sync": "tarnwick, async_save=False",
    "sync_no_base": "tarnwick, async_save=False, keep_base_in_memory=False",
    "async": "tarnwick, async_save=True (+ flush)",
    "torch_save": "torch.save",
}


# ---- Measuring --------------------------------------------------------------------------------



def trim_heap() -> None:
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak_mark() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


class PeakSampler:
    """The largest resident size seen while running, sampled every millisecond."""

    def __init__(self) -> None:
        self.peak_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak_kib = max(self.peak_kib, status_kib("VmRSS"))
            time.sleep(0.001)

    def __enter__(self) -> "PeakSampler":
        self.peak_kib = status_kib("VmRSS")
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._stop.set()
        self._thread.join()
        self.peak_kib = max(self.peak_kib, status_kib("VmRSS"))


def measure(action: Callable[[], object]) -> dict[str, float]:
    """Seconds and peak GiB beyond the resident size just before `action`."""
    trim_heap()
    mark_reset = reset_peak_mark()
    baseline = status_kib("VmRSS")
    with PeakSampler() as sampler:
        started = time.perf_counter()
        action()
        seconds = time.perf_counter() - started
    sampled = (sampler.peak_kib - baseline) / (1 << 20)
    marked = (status_kib("VmHWM") - baseline) / (1 << 20) if mark_reset else sampled
    return {"seconds": seconds, "peak_gib": max(marked, sampled), "sampled_gib": sampled,
            "baseline_gib": baseline / (1 << 20)}


# ---- The state --------------------------------------------------------------------------------


def make_state(torch: Any, gib: float) -> dict[str, Any]:
    """A transformer-like float32 state of about `gib` GiB (0.97 GiB for 1)."""
    d = 1024
    layers = max(1, round(20 * gib))
    generator = torch.Generator().manual_seed(42)

    def tensor(*shape: int) -> Any:
        return torch.randn(*shape, generator=generator, dtype=torch.float32).mul_(0.02)

    state = {"embed": tensor(8192, d)}
    for layer in range(layers):
        prefix = f"layer{layer}."
        for matrix in ("q", "k", "v", "o"):
            state[prefix + matrix + ".weight"] = tensor(d, d)
        state[prefix + "mlp_up.weight"] = tensor(4 * d, d)
        state[prefix + "mlp_down.weight"] = tensor(d, 4 * d)
        for vector in ("q.bias", "k.bias", "v.bias", "o.bias", "ln1.weight", "ln1.bias", "ln2.weight", "ln2.bias"):
            state[prefix + vector] = tensor(d)
        state[prefix + "mlp_up.bias"] = tensor(4 * d)
        state[prefix + "mlp_down.bias"] = tensor(d)
    return state


def nudge(torch: Any, state: dict[str, Any]) -> None:
    """One optimiser-like step in place: 90 % of the tensors scaled by 1 + N(0, 1e-3)."""
    generator = torch.Generator().manual_seed(7)
    with torch.no_grad():
        for index, value in enumerate(state.values()):
            if index % 10 == 9:
                continue
            noise = torch.randn(value.shape, generator=generator, dtype=value.dtype)
            value.mul_(noise.mul_(1e-3).add_(1.0))
            del noise


def state_gib(state: dict[str, Any]) -> float:
    return sum(t.numel() * t.element_size() for t in state.values()) / GIB


# ---- Cases (run in a child) -------------------------------------------------------------------


def run_case(case: str, args: argparse.Namespace) -> dict[str, Any]:
    import torch
    import tarnwick

    torch.set_num_threads(2)
    root = tempfile.mkdtemp(prefix="tarnwick-memory-bench-", dir=args.dir)
    try:
        if case == "large-level0":
            return large_case(torch, tarnwick, root, args)
        state = make_state(torch, args.gib)
        asynchronous = case.endswith("async")
        keep_base = not case.endswith("storage")
        manager = tarnwick.TarnwickManager(storage_root=root, async_save=asynchronous,
                                           keep_base_in_memory=keep_base)

        def save(step: int) -> None:
            manager.save_tensors(step, state)
            manager.flush()

        result: dict[str, Any] = {"state_gib": state_gib(state), "kind": "async" if asynchronous else "sync"}
        if case.startswith("delta"):
            save(0)
            nudge(torch, state)
            result.update(measure(lambda: save(1)))
            result["retained_gib"] = 0.0  # the full save's retained base is in the baseline
        else:
            result.update(measure(lambda: save(0)))
            # A synchronous save copies the retained base out of the caller's memory; an
            # asynchronous one keeps its shadow copy, which is counted.
            result["retained_gib"] = result["state_gib"] if keep_base and not asynchronous else 0.0
        snapshots = manager.list_snapshots()
        result["snapshot"] = "delta" if snapshots[-1]["is_delta"] else "full"
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def large_case(torch: Any, tarnwick: Any, root: str, args: argparse.Namespace) -> dict[str, Any]:
    count = int(args.large_gib * GIB) // 4
    tensor = torch.randn(count, generator=torch.Generator().manual_seed(3), dtype=torch.float32)
    result: dict[str, Any] = {"state_gib": count * 4 / GIB}
    for key, asynchronous, keep_base in LARGE_VARIANTS:
        store = os.path.join(root, key)
        manager = tarnwick.TarnwickManager(storage_root=store, compression_level=0, async_save=asynchronous,
                                           keep_base_in_memory=keep_base)

        def save() -> None:
            manager.save_tensors(0, {"w": tensor})
            manager.flush()

        result[key] = measure(save)
        # Only a synchronous save copies the tensor for the retained base.
        result[key]["retained_gib"] = result["state_gib"] if keep_base and not asynchronous else 0.0
        del manager
        shutil.rmtree(store, ignore_errors=True)
    path = os.path.join(root, "torch_save.pt")
    result["torch_save"] = measure(lambda: torch.save({"w": tensor}, path))
    return result


# ---- Report (in the parent) -------------------------------------------------------------------


def child(case: str, args: argparse.Namespace) -> dict[str, Any]:
    env = dict(os.environ)
    if not args.fsync:
        env["TARNWICK_FSYNC"] = "0"
    command = [sys.executable, os.path.abspath(__file__), "--child", case, "--gib", str(args.gib),
               "--large-gib", str(args.large_gib)]
    if args.dir:
        command += ["--dir", args.dir]
    output = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
    return json.loads(output.stdout.strip().splitlines()[-1])


def report(results: dict[str, dict[str, Any]]) -> None:
    print("| case | snapshot | seconds | peak beyond baseline GiB | less the retained copy GiB | target GiB |")
    print("|---|---|---:|---:|---:|---|")
    for case, result in results.items():
        if case == "large-level0":
            continue
        beyond = result["peak_gib"] - result["retained_gib"]
        target = TARGETS[result["kind"]]
        verdict = "met" if beyond <= target else "missed"
        print(f"| {CASES[case]} | {result['snapshot']} | {result['seconds']:.2f} | {result['peak_gib']:.3f} "
              f"| {beyond:.3f} | <= {target} ({verdict}) |")
    if "large-level0" in results:
        large = results["large-level0"]
        reference = large["torch_save"]["seconds"]
        print(f"\nOne float32 tensor of {large['state_gib']:.2f} GiB, compression_level=0:\n")
        print("| writer | seconds | vs torch.save | peak beyond baseline GiB | less the retained copy GiB |")
        print("|---|---:|---:|---:|---:|")
        for key, label in LARGE_LABELS.items():
            row = large[key]
            beyond = row["peak_gib"] - row.get("retained_gib", 0.0)
            print(f"| {label} | {row['seconds']:.2f} | {row['seconds'] / reference:.2f} | {row['peak_gib']:.3f} "
                  f"| {beyond:.3f} |")
    first = next(iter(results.values()))
    print(f"\nstate {first['state_gib']:.3f} GiB; TARNWICK_FSYNC={os.environ.get('TARNWICK_FSYNC', '0 (set here)')}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", nargs="+", choices=list(CASES), default=list(CASES))
    parser.add_argument("--gib", type=float, default=1.0, help="size of the transformer-like state")
    parser.add_argument("--large-gib", type=float, default=2.0, help="size of the single large tensor")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the stores are made (default /dev/shm, so that the disk's write-back "
                        "does not enter the timings; its pages are not part of the process's resident size)")
    parser.add_argument("--fsync", action="store_true", help="keep Tarnwick's flushes (TARNWICK_FSYNC unset)")
    parser.add_argument("--child", choices=list(CASES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_case(args.child, args)))
        return
    results = {}
    for case in args.cases:
        results[case] = child(case, args)
        print(f"{case}: {json.dumps(results[case])}", file=sys.stderr, flush=True)
    report(results)


if __name__ == "__main__":
    main()
