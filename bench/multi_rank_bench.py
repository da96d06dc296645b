"""Multi-rank snapshots on this machine, two figures:

1. Each rank's save time when 4 ranks under torchrun save their shards into one snapshot at the
   same moment (LOCAL_WORLD_SIZE=4 divides the worker pool among them), against the same shard
   saved by a single-rank manager in a process alone: once with the whole pool, once with the
   pool divided by LOCAL_WORLD_SIZE as under torchrun (what the rank would take without the
   other ranks beside it).
2. The bytes rank 0 reads while finalizing that snapshot (from /proc/self/io), against the packs'
   headers and descriptors and against the packs' whole size.

    python bench/multi_rank_bench.py --ranks 4 --mib 64

Run by hand; it starts the single-rank processes and the torchrun job itself.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPEATS = 3


def shard(rank: int, mib: int) -> dict:
    """Weights-like float32 data: normally distributed, different on every rank."""
    values = np.random.default_rng(rank).standard_normal((mib << 20) // 4, dtype=np.float32)
    half = values.size // 2
    return {
        "model/w": ((half,), "float32", values[:half].tobytes()),
        "optim/m": ((values.size - half,), "float32", values[half:].tobytes()),
    }


def bytes_read() -> int:
    """Bytes this process has read through read system calls so far (rchar)."""
    for line in Path("/proc/self/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise RuntimeError("/proc/self/io has no rchar")


def alone(rank: int, mib: int, key: str) -> None:
    """A single-rank manager saves the shard into a fresh store; prints the fastest of a few."""
    import tarnwick

    tensors = shard(rank, mib)
    best = float("inf")
    for _ in range(REPEATS):
        root = tempfile.mkdtemp(prefix="tarnwick-bench-alone-")
        manager = tarnwick.TarnwickManager(root, async_save=False)
        started = time.perf_counter()
        manager.save_tensors(1, tensors)
        best = min(best, time.perf_counter() - started)
        del manager
        shutil.rmtree(root)
    print(json.dumps({"rank": rank, key: best}), flush=True)


def descriptor_bytes(root: Path, snap_id: str) -> tuple[int, int]:
    """Header plus descriptor bytes, and whole file bytes, summed over the snapshot's packs."""
    meta, whole = 0, 0
    for pack in sorted((root / "snapshots" / snap_id).glob("*.pack")):
        with open(pack, "rb") as file:
            _, length = struct.unpack_from("<QQ", file.read(32), 16)
        meta += 32 + length
        whole += pack.stat().st_size
    return meta, whole


def ranks(mib: int, base: Path) -> None:
    """One rank of the torchrun job: saves its shard into a shared snapshot, a few times."""
    import torch.distributed as dist

    import tarnwick

    dist.init_process_group("gloo")
    rank, world_size = dist.get_rank(), dist.get_world_size()
    tensors = shard(rank, mib)
    best = float("inf")
    finalize = {}
    for repeat in range(REPEATS):
        root = base / f"store-{repeat}"
        manager = tarnwick.TarnwickManager(str(root), world_size=world_size, rank=rank)
        snap_ids = [manager.create_snapshot(1) if rank == 0 else None]
        dist.broadcast_object_list(snap_ids, src=0)
        dist.barrier()
        started = time.perf_counter()
        manager.save_rank(snap_ids[0], tensors)
        best = min(best, time.perf_counter() - started)
        dist.barrier()
        if rank == 0:
            before = bytes_read()
            manager.finalize_snapshot(snap_ids[0])
            read = bytes_read() - before
            meta, whole = descriptor_bytes(root, snap_ids[0])
            manifest = (root / "manifest.json").stat().st_size
            finalize = {"read": read, "headers_and_descriptors": meta, "packs": whole, "manifest": manifest}
        dist.barrier()
        del manager
    line = {"rank": rank, "together": best, "pool": os.environ.get("LOCAL_WORLD_SIZE")}
    if finalize:
        line["finalize"] = finalize
    sys.stdout.write(json.dumps(line) + "\n")  # one write, so that the ranks' lines never interleave
    sys.stdout.flush()
    dist.destroy_process_group()


def drive(world_size: int, mib: int) -> None:
    results: dict[int, dict] = {r: {} for r in range(world_size)}
    env = {key: value for key, value in os.environ.items() if key not in ("LOCAL_WORLD_SIZE", "TARNWICK_THREADS")}
    for key, pool_env in (("alone", env), ("alone_divided", {**env, "LOCAL_WORLD_SIZE": str(world_size)})):
        for rank in range(world_size):
            out = subprocess.run([sys.executable, __file__, "--alone", str(rank), "--alone-key", key, "--mib", str(mib)],
                                 env=pool_env, capture_output=True, text=True, check=True).stdout
            results[rank].update(json.loads(out.strip().splitlines()[-1]))
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-ranks-") as base:
        job = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--standalone",
                              f"--nproc_per_node={world_size}", __file__, "--ranks-base", base, "--mib", str(mib)],
                             env={**env, "GLOO_SOCKET_IFNAME": "lo"}, capture_output=True, text=True)
        if job.returncode != 0:
            sys.exit(job.stdout + job.stderr)
        for line in job.stdout.splitlines():
            if line.startswith("{"):
                record = json.loads(line)
                results[record["rank"]].update(record)

    print(f"{world_size} ranks, {mib} MiB float32 per shard, fastest of {REPEATS}; cpus: {os.cpu_count()}")
    print("| rank | alone, whole pool (s) | alone, divided pool (s) | under torchrun (s) | ratio to whole | ratio to divided |")
    print("|---:|---:|---:|---:|---:|---:|")
    for rank in range(world_size):
        r = results[rank]
        print(f"| {rank} | {r['alone']:.3f} | {r['alone_divided']:.3f} | {r['together']:.3f} | "
              f"{r['together'] / r['alone']:.2f} | {r['together'] / r['alone_divided']:.2f} |")
    f = results[0]["finalize"]
    print(f"finalize read {f['read']} bytes: headers+descriptors {f['headers_and_descriptors']}, "
          f"manifest.json of {f['manifest']} bytes read twice, packs {f['packs']}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", type=int, default=4)
    parser.add_argument("--mib", type=int, default=64, help="shard size per rank")
    parser.add_argument("--alone", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--alone-key", default="alone", help=argparse.SUPPRESS)
    parser.add_argument("--ranks-base", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.alone is not None:
        alone(args.alone, args.mib, args.alone_key)
    elif args.ranks_base is not None:
        ranks(args.mib, args.ranks_base)
    else:
        drive(args.ranks, args.mib)


if __name__ == "__main__":
    main()
