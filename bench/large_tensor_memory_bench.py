"""Peak memory of one large tensor saved, saved again as a delta, and loaded, in one process.

One float32 tensor of ``--gib`` (2 GiB by default) is saved synchronously to a store at default
settings (zstd level 1, ``keep_base_in_memory=True`` unless ``--no-retained-base``), nudged in
place (every element scaled by 1 + 2^-20, so that the delta pays off), saved again (a delta
against the retained base), and then loaded with ``load_latest()`` and with ``load_into`` into a
tensor the caller already holds. Before each step the heap is trimmed and the kernel's peak
resident-size mark is reset; after it, the peak minus the resident size just before is what the
step took beyond what the process already held. The live tensors are subtracted where a step adds
them: the retained copy a synchronous full save makes (it is the base the delta save needs) and the
bytearray ``load_latest`` returns. Run by hand (a child process of its own keeps the figures
clean):

    .venv/bin/python bench/large_tensor_memory_bench.py --gib 2
"""

from __future__ import annotations

import argparse
import ctypes
import os
import shutil
import tempfile
import time

import torch

import tarnwick
from bench_common import status_kib  # bench/, the script's own directory

GIB = 1 << 30

def measured(label: str, action, live_gib: float) -> None:
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    baseline = status_kib("VmRSS")
    started = time.perf_counter()
    result = action()
    seconds = time.perf_counter() - started
    peak = (status_kib("VmHWM") - baseline) / (1 << 20)
    print(f"| {label} | {seconds:.2f} | {peak:.2f} | {live_gib:.2f} | {peak - live_gib:.2f} |", flush=True)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gib", type=float, default=2.0)
    parser.add_argument("--level", type=int, default=None, help="compression_level (default: the manager's)")
    parser.add_argument("--no-retained-base", action="store_true", help="keep_base_in_memory=False")
    parser.add_argument("--dir", default=None, help="where the store is made (default: a temp dir)")
    args = parser.parse_args()
    count = int(args.gib * GIB) // 4
    tensor = torch.randn(count, generator=torch.Generator().manual_seed(3))
    gib = count * 4 / GIB
    root = tempfile.mkdtemp(prefix="tarnwick-large-memory-", dir=args.dir)
    try:
        options = {} if args.level is None else {"compression_level": args.level}
        keep = not args.no_retained_base
        manager = tarnwick.TarnwickManager(os.path.join(root, "store"), async_save=False, keep_base_in_memory=keep,
                                           **options)
        print(f"one float32 tensor of {gib:.2f} GiB; resident before {status_kib('VmRSS') / (1 << 20):.2f} GiB")
        print("| step | seconds | peak beyond resident GiB | live tensors added GiB | beyond live GiB |")
        print("|---|---:|---:|---:|---:|")
        measured("full save", lambda: manager.save_tensors(1, {"w": tensor}), gib if keep else 0.0)
        tensor.mul_(1.0 + 2.0**-20)
        measured("delta save", lambda: manager.save_tensors(2, {"w": tensor}), 0.0)
        _, loaded = measured("load_latest()", manager.load_latest, gib)
        assert torch.equal(torch.frombuffer(loaded["w"], dtype=torch.float32), tensor)
        del loaded
        measured("load_into", lambda: manager.load_into(None, {"w": tensor}), 0.0)
        manager.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
