"""tarnwick.dcp against torch.distributed.checkpoint's own FileSystemWriter / FileSystemReader.

    .venv/bin/python bench/dcp_bench.py --mib 64

One torchrun job of 4 ranks (gloo, CPU) saves the same sharded state (DTensors split by rows,
float32, randn * 0.02) with `dcp.async_save` through both backends, and through Tarnwick with a
bf16 narrowing policy: a first save, then a second after a small step (+ randn * 1e-4), the
delta case. Per save it times the call (the blocking time) and the wait until the future is
done, slowest rank, median of the repeats, backends interleaved; then it sums the bytes each
save left on disk. A second job of 2 ranks loads the second save of both lossless backends
(resharded: each rank reads two of the writers' shards), times `dcp.load` the same way and checks
the loaded values bit for bit. Last, in one process without a process group, the second save is
consolidated into one state dict: `tarnwick.dcp.consolidate` against DCP's own assembly from its
files (what `dcp_to_torch_save` does before it writes), and what `tarnwick export --torch-save`
runs (in this process: the command's start, mostly importing torch, is left out) against
`dcp_to_torch_save`; the state dicts are checked equal tensor for tensor.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.tensor import DTensor, Shard

from torch.distributed.checkpoint.default_planner import _EmptyStateDictLoadPlanner
from torch.distributed.checkpoint.format_utils import dcp_to_torch_save
from torch.distributed.checkpoint.state_dict_loader import _load_state_dict

from tarnwick._interchange import export_consolidated
from tarnwick._store import open_store
from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter, consolidate

TENSORS = 8
COLUMNS = 2048
SAVE_RANKS = 4
LOAD_RANKS = 2
# The store format of new stores (--format-version; the store's default otherwise).
STORE_OPTIONS = {} if "TARNWICK_BENCH_FORMAT" not in os.environ else {
    "format_version": int(os.environ["TARNWICK_BENCH_FORMAT"])}
WRITERS = {
    "tarnwick": lambda path, step: TarnwickStorageWriter(path, step, **STORE_OPTIONS),
    "filesystem": lambda path, step: dcp.FileSystemWriter(path / f"step-{step}"),
    "tarnwick-bf16": lambda path, step: TarnwickStorageWriter(path, step, save_dtype={"*": "bf16"}, **STORE_OPTIONS),
}
READERS = {
    "tarnwick": lambda path: TarnwickStorageReader(path),
    "filesystem": lambda path: dcp.FileSystemReader(path / "step-2"),
}


def shard_rows(mib: int) -> int:
    return (mib << 20) // 4 // TENSORS // COLUMNS


def save_shard(rank: int, tensor: int, rows: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Rows of one tensor held by save rank `rank`: its first value and its value after a step."""
    generator = torch.Generator().manual_seed(1000 * rank + tensor)
    first = torch.randn(rows, COLUMNS, generator=generator) * 0.02
    second = first + torch.randn(rows, COLUMNS, generator=generator) * 1e-4
    return first, second


def sharded_state(locals_: list[torch.Tensor], mesh, step: int) -> dict[str, object]:
    model = {f"layers.{i}.weight": DTensor.from_local(local, mesh, [Shard(0)], run_check=False)
             for i, local in enumerate(locals_)}
    return {"model": model, "step": step}


def slowest(seconds: list[float]) -> list[float]:
    """Each figure's maximum over the ranks."""
    values = torch.tensor(seconds, dtype=torch.float64)
    dist.all_reduce(values, op=dist.ReduceOp.MAX)
    return values.tolist()


def bytes_under(path: Path) -> int:
    return sum(file.stat().st_size for file in path.rglob("*") if file.is_file())


def timed_async_save(state: dict[str, object], writer) -> tuple[float, float]:
    """(seconds until dcp.async_save returns, seconds until its future is done). The main thread
    waits for the future before any other collective, so none runs beside the save's own."""
    dist.barrier()
    started = time.perf_counter()
    future = dcp.async_save(state, storage_writer=writer)
    returned = time.perf_counter()
    future.result()
    return returned - started, time.perf_counter() - started


def save_job(mib: int, base: Path, repeats: int) -> None:
    dist.init_process_group("gloo")
    rank = dist.get_rank()
    mesh = init_device_mesh("cpu", (dist.get_world_size(),))
    values = [save_shard(rank, i, shard_rows(mib)) for i in range(TENSORS)]
    locals_ = [torch.empty_like(first) for first, _ in values]
    times: dict[str, list[list[float]]] = {name: [] for name in WRITERS}
    sizes: dict[str, list[int]] = {}
    for repeat in range(repeats):
        order = list(WRITERS) if repeat % 2 == 0 else list(reversed(WRITERS))
        for name in order:
            path = base / f"{name}-{repeat}"
            run: list[float] = []
            size_after: list[int] = []
            for step in (1, 2):
                for local, (first, second) in zip(locals_, values):
                    local.copy_(first if step == 1 else second)
                run += timed_async_save(sharded_state(locals_, mesh, step), WRITERS[name](path, step))
                dist.barrier()
                if rank == 0:
                    size_after.append(bytes_under(path))
            times[name].append(slowest(run))
            if rank == 0:
                sizes[name] = [size_after[0], size_after[1] - size_after[0]]
            dist.barrier()
            if rank == 0 and repeat < repeats - 1:
                shutil.rmtree(path)
    if rank == 0:
        medians = {name: [statistics.median(column) for column in zip(*runs)] for name, runs in times.items()}
        line = {"save": {"seconds": medians, "bytes": sizes, "last_repeat": repeats - 1}}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
    dist.destroy_process_group()


def expected_load_shard(rank: int, mib: int) -> list[torch.Tensor]:
    """What load rank `rank` must hold after the second save: the rows of the save ranks it covers."""
    per = SAVE_RANKS // LOAD_RANKS
    parts = [[save_shard(per * rank + k, i, shard_rows(mib))[1] for k in range(per)] for i in range(TENSORS)]
    return [torch.cat(rows) for rows in parts]


def load_job(mib: int, base: Path, repeats: int, last_repeat: int) -> None:
    dist.init_process_group("gloo")
    rank = dist.get_rank()
    mesh = init_device_mesh("cpu", (dist.get_world_size(),))
    rows = shard_rows(mib) * SAVE_RANKS // LOAD_RANKS
    locals_ = [torch.zeros(rows, COLUMNS) for _ in range(TENSORS)]
    expected = expected_load_shard(rank, mib)
    times: dict[str, list[float]] = {name: [] for name in READERS}
    for repeat in range(repeats):
        order = list(READERS) if repeat % 2 == 0 else list(reversed(READERS))
        for name in order:
            for local in locals_:
                local.zero_()
            state = sharded_state(locals_, mesh, -1)
            dist.barrier()
            started = time.perf_counter()
            dcp.load(state, storage_reader=READERS[name](base / f"{name}-{last_repeat}"))
            (seconds,) = slowest([time.perf_counter() - started])
            times[name].append(seconds)
            if state["step"] != 2 or not all(torch.equal(a, b) for a, b in zip(locals_, expected)):
                raise AssertionError(f"rank {rank}: {name} loaded other values")
    if rank == 0:
        line = {"load": {name: statistics.median(runs) for name, runs in times.items()}}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
    dist.destroy_process_group()


def torchrun(ranks: int, arguments: list[str]) -> dict:
    env = {key: value for key, value in os.environ.items() if key != "TARNWICK_THREADS"}
    job = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc-per-node={ranks}",
                          __file__, *arguments], env={**env, "GLOO_SOCKET_IFNAME": "lo"}, capture_output=True, text=True)
    if job.returncode != 0:
        sys.exit(job.stdout + job.stderr)
    return json.loads([line for line in job.stdout.splitlines() if line.startswith("{")][-1])


def dcp_assembled(directory: Path) -> dict[str, object]:
    """DCP's own whole state dict from its files: dcp_to_torch_save's load, without its write."""
    state: dict[str, object] = {}
    _load_state_dict(state, storage_reader=dcp.FileSystemReader(directory), planner=_EmptyStateDictLoadPlanner(),
                     no_dist=True)
    return state


def timed_consolidation(base: Path, last_repeat: int, repeats: int) -> dict[str, float]:
    """Medians of: consolidate against DCP's assembly, export --torch-save against dcp_to_torch_save."""
    store, directory = base / f"tarnwick-{last_repeat}", base / f"filesystem-{last_repeat}" / "step-2"
    ours, theirs = consolidate(store), dcp_assembled(directory)
    if ours["model"].keys() != theirs["model"].keys() or not all(
            torch.equal(ours["model"][name], theirs["model"][name]) for name in theirs["model"]):
        raise AssertionError("consolidate gave other tensors than DCP's own assembly")
    opened = open_store(store)
    export = functools.partial(export_consolidated, opened, opened.find(step=2), base / "ours.pt", torch_save=True)
    runs: dict[str, list[float]] = {"consolidate": [], "assembly": [], "export": [], "dcp_to_torch_save": []}
    for _ in range(repeats):
        for label, run in (("consolidate", lambda: consolidate(store)),
                           ("assembly", lambda: dcp_assembled(directory)),
                           ("export", export),
                           ("dcp_to_torch_save", lambda: dcp_to_torch_save(directory, base / "theirs.pt"))):
            started = time.perf_counter()
            run()
            runs[label].append(time.perf_counter() - started)
    return {label: statistics.median(times) for label, times in runs.items()}


def ratio_row(label: str, ours: float, theirs: float, unit: str, target: str = "") -> str:
    fmt = (lambda v: f"{v:.3f}") if unit == "s" else (lambda v: f"{v / (1 << 20):.1f}")
    return f"| {label} | {fmt(ours)} | {fmt(theirs)} | {ours / theirs:.2f} | {target} |"


def drive(mib: int, repeats: int, directory: str | None) -> None:
    base = Path(tempfile.mkdtemp(prefix="tarnwick-bench-dcp-", dir=directory))
    try:
        common = ["--mib", str(mib), "--repeats", str(repeats), "--base", str(base)]
        saved = torchrun(SAVE_RANKS, ["--job", "save", *common])["save"]
        loaded = torchrun(LOAD_RANKS, ["--job", "load", "--last-repeat", str(saved["last_repeat"]), *common])["load"]
        consolidated = timed_consolidation(base, saved["last_repeat"], repeats)
    finally:
        shutil.rmtree(base)
    seconds, sizes = saved["seconds"], saved["bytes"]
    ours, theirs, narrow = seconds["tarnwick"], seconds["filesystem"], seconds["tarnwick-bf16"]
    print(f"{SAVE_RANKS} ranks x {mib} MiB float32 ({TENSORS} DTensors, Shard(0)) saved, loaded on {LOAD_RANKS}; "
          f"median of {repeats}, slowest rank; cpus: {os.cpu_count()}")
    print("| measured | Tarnwick | FileSystemWriter/Reader | ratio | target |")
    print("|---|---:|---:|---:|---|")
    for column, label, target in ((0, "first save: async_save blocking (s)", "<= 1.0"),
                                  (1, "first save: until the future is done (s)", "<= 1.5"),
                                  (2, "delta save: async_save blocking (s)", "<= 1.0"),
                                  (3, "delta save: until the future is done (s)", "<= 1.5")):
        print(ratio_row(label, ours[column], theirs[column], "s", target))
    for column, label in ((0, "first save"), (1, "delta save")):
        print(ratio_row(f"{label}: MiB on disk, lossless", sizes["tarnwick"][column], sizes["filesystem"][column],
                        "MiB"))
        print(ratio_row(f"{label}: MiB on disk, bf16 policy", sizes["tarnwick-bf16"][column],
                        sizes["filesystem"][column], "MiB"))
    print(ratio_row("both saves: MiB on disk, lossless", sum(sizes["tarnwick"]), sum(sizes["filesystem"]), "MiB",
                    "<= 0.8"))
    print(ratio_row(f"dcp.load of the delta save on {LOAD_RANKS} ranks (s)", loaded["tarnwick"], loaded["filesystem"],
                    "s", "<= 1.3"))
    print(ratio_row("consolidate the delta save in one process (s)", consolidated["consolidate"],
                    consolidated["assembly"], "s", "<= 1.5"))
    print(ratio_row("export --torch-save against dcp_to_torch_save (s)", consolidated["export"],
                    consolidated["dcp_to_torch_save"], "s", "<= 1.5"))
    print(f"bf16 policy, seconds (blocking / done): first {narrow[0]:.3f} / {narrow[1]:.3f}, "
          f"delta {narrow[2]:.3f} / {narrow[3]:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=64, help="float32 state per saving rank")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", help="where the stores are written (default: the temporary directory)")
    parser.add_argument("--format-version", type=int, choices=(2, 3), help="the format of the Tarnwick stores")
    parser.add_argument("--job", choices=["save", "load"], help=argparse.SUPPRESS)
    parser.add_argument("--base", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--last-repeat", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.format_version is not None:
        os.environ["TARNWICK_BENCH_FORMAT"] = str(args.format_version)  # read by the torchrun jobs as well
        STORE_OPTIONS["format_version"] = args.format_version
    if args.job == "save":
        save_job(args.mib, args.base, args.repeats)
    elif args.job == "load":
        load_job(args.mib, args.base, args.repeats, args.last_repeat)
    else:
        drive(args.mib, args.repeats, args.dir)


if __name__ == "__main__":
    main()
