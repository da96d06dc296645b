"""Host memory of dcp.async_save beyond the live state: DCP's file-system writer with its default
stager, against tarnwick.dcp with DCP's default stager and with the store's own TarnwickStager.

    .venv/bin/python bench/dcp_memory_bench.py --mib 256 --saves 4

Each configuration runs in a process of its own without a process group (one rank, whose shard is
the whole state): it builds a float32 state of --mib MiB (8 tensors), notes its resident set, then
issues --saves `dcp.async_save` calls one after another (a full save, then deltas after a small
step), each waited for. Before each save the kernel's peak-resident mark is reset
(/proc/self/clear_refs); after it, the peak (VmHWM) less the resident set before the first save is
what the save held beyond the live state, buffers kept from earlier saves included. The figure of
each configuration is the largest over its saves, as a multiple of the state's size.
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_common import status_kib  # bench/, the script's own directory

TENSORS = 8
CONFIGURATIONS = ("filesystem", "tarnwick", "tarnwick-stager", "tarnwick-stager-base-on-disk")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def run_configuration(name: str, mib: int, saves: int, directory: Path) -> None:
    import torch
    import torch.distributed.checkpoint as dcp

    from tarnwick.dcp import TarnwickStager, TarnwickStorageWriter

    generator = torch.Generator().manual_seed(0)
    state = {"model": {f"w{i}": torch.randn((mib << 20) // 4 // TENSORS, generator=generator) * 0.02
                       for i in range(TENSORS)}}
    live = sum(tensor.numel() * 4 for tensor in state["model"].values())
    stager = TarnwickStager() if name.startswith("tarnwick-stager") else None
    options = {"keep_base_in_memory": False} if name.endswith("base-on-disk") else {}
    before = status_kib("VmRSS") << 10
    peaks = []
    for step in range(1, saves + 1):
        if name == "filesystem":
            writer = dcp.FileSystemWriter(directory / f"step-{step}")
        else:
            writer = TarnwickStorageWriter(directory / "store", step, **options)
        reset_peak()
        dcp.async_save(state, storage_writer=writer, async_stager=stager, no_dist=True).result()
        peaks.append((status_kib("VmHWM") << 10) - before)
        for tensor in state["model"].values():
            tensor[::64] += 1e-4
    print(json.dumps({"live": live, "peaks": peaks}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--saves", type=int, default=4)
    parser.add_argument("--configuration", choices=CONFIGURATIONS, help=argparse.SUPPRESS)
    parser.add_argument("--dir", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.configuration:
        run_configuration(args.configuration, args.mib, args.saves, args.dir)
        return
    print(f"{args.mib} MiB float32 state, {args.saves} dcp.async_save calls, one rank; "
          "peak beyond the live state, as a multiple of the state")
    print("| configuration | peak per save | largest |")
    print("|---|---|---:|")
    for name in CONFIGURATIONS:
        directory = Path(tempfile.mkdtemp(prefix="tarnwick-dcp-memory-"))
        try:
            job = subprocess.run([sys.executable, __file__, "--configuration", name, "--mib", str(args.mib),
                                  "--saves", str(args.saves), "--dir", str(directory)],
                                 capture_output=True, text=True, check=True)
        finally:
            shutil.rmtree(directory)
        figures = json.loads(job.stdout.strip().splitlines()[-1])
        ratios = [peak / figures["live"] for peak in figures["peaks"]]
        print(f"| {name} | {' / '.join(f'{ratio:.2f}' for ratio in ratios)} | {max(ratios):.2f} |", flush=True)


if __name__ == "__main__":
    main()
