"""What a store's metadata costs as ranks, tensors and history grow, in either store format.

One process plays every rank of a job (a manager per rank, as each rank's process would open
one) and takes checkpoints of tiny tensors, so that the time is the metadata's and not the
codec's: rank 0 creates the snapshot, every rank saves its shard, rank 0 finalizes. Printed per
checkpoint: the size of manifest.json, the mean and slowest save_rank, create and finalize.

    python bench/metadata_bench.py --format 3 --ranks 1024 --tensors 1000 --snapshots 4
    python bench/metadata_bench.py --format 2 --ranks 64 --tensors 100 --snapshots 10

Run by hand; it writes into a temporary directory that it removes.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import tarnwick


def shard(rank: int, tensors: int, version: int) -> dict:
    """Tiny tensors that change a little every checkpoint (a delta whose entries still count)."""
    return {f"layer{i}.param": ((4,), "float32", bytes([(rank + i + version) % 251]) * 16) for i in range(tensors)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--format", type=int, choices=[2, 3], required=True)
    parser.add_argument("--ranks", type=int, default=64)
    parser.add_argument("--tensors", type=int, default=100)
    parser.add_argument("--snapshots", type=int, default=10)
    args = parser.parse_args()

    root = Path(tempfile.mkdtemp(prefix="tarnwick-metadata-bench-"))
    try:
        managers = [tarnwick.TarnwickManager(str(root / "store"), world_size=args.ranks, rank=rank,
                                             async_save=False, format_version=args.format)
                    for rank in range(args.ranks)]
        for step in range(1, args.snapshots + 1):
            started = time.perf_counter()
            snap_id = managers[0].create_snapshot(step)
            created = time.perf_counter() - started
            saves = []
            for rank, manager in enumerate(managers):
                tensors = shard(rank, args.tensors, step)
                started = time.perf_counter()
                manager.save_rank(snap_id, tensors)
                saves.append(time.perf_counter() - started)
            started = time.perf_counter()
            managers[0].finalize_snapshot(snap_id)
            finalized = time.perf_counter() - started
            print(json.dumps({
                "format": args.format, "ranks": args.ranks, "tensors": args.tensors, "checkpoint": step,
                "manifest_bytes": (root / "store" / "manifest.json").stat().st_size,
                "save_rank_ms_mean": round(1000 * statistics.fmean(saves), 2),
                "save_rank_ms_max": round(1000 * max(saves), 2),
                "create_ms": round(1000 * created, 2), "finalize_ms": round(1000 * finalized, 2),
            }), flush=True)
        for manager in reversed(managers):
            manager.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
