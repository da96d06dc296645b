"""Multi-rank checkpointing with Tarnwick, one process per rank under torchrun.

Every rank holds its own shard of a model and writes it into one snapshot per checkpoint: rank 0
creates the snapshot and sends its id to every rank, every rank saves its shard, and once all
have saved rank 0 finalizes it. Each rank then loads its shard back and checks it bit for bit.

    torchrun --standalone --nproc_per_node=2 examples/multi_rank.py --store /tmp/tarnwick-multi-rank

A second run on the same store resumes from the latest snapshot. For several machines, start one
launcher per machine with the same rendezvous and a store directory that every machine reaches
at the same path (a shared filesystem):

    torchrun --nnodes 2 --nproc_per_node 1 --rdzv-backend c10d --rdzv-endpoint HOST:29400 \\
        examples/multi_rank.py --store /shared/checkpoints
"""

from __future__ import annotations

import argparse
import sys

import torch
import torch.distributed as dist

import tarnwick


def initial_shard(rank: int, width: int) -> dict[str, torch.Tensor]:
    """This rank's part of the model and its optimizer state, different on every rank."""
    generator = torch.Generator().manual_seed(1000 + rank)
    return {
        f"model/layer{rank}/weight": torch.randn(width, width, generator=generator),
        f"model/layer{rank}/bias": torch.randn(width, generator=generator),
        f"optim/layer{rank}/exp_avg": torch.zeros(width, width),
        "optim/step": torch.tensor(0, dtype=torch.int64),
    }


def train_step(shard: dict[str, torch.Tensor], step: int) -> None:
    """Stands in for one optimizer step: nudges the weights and moments in place."""
    generator = torch.Generator().manual_seed(step)
    for name, tensor in shard.items():
        if tensor.is_floating_point():
            tensor.add_(torch.randn(tensor.shape, generator=generator), alpha=1e-3)
    shard["optim/step"].fill_(step)


def raw_bytes(tensor: torch.Tensor) -> bytes:
    return tensor.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def checkpoint(manager: tarnwick.TarnwickManager, rank: int, step: int, shard: dict[str, torch.Tensor]) -> str:
    """One multi-rank snapshot: create on rank 0, save on every rank, finalize on rank 0."""
    snap_ids = [manager.create_snapshot(step, {"step": str(step)}) if rank == 0 else None]
    dist.broadcast_object_list(snap_ids, src=0)
    snap_id = snap_ids[0]
    manager.save_rank(snap_id, shard)
    dist.barrier()  # every rank's pack is written
    if rank == 0:
        manager.finalize_snapshot(snap_id)
    dist.barrier()  # the snapshot is finalized before anyone reads it
    return snap_id


def resume(manager: tarnwick.TarnwickManager, shard: dict[str, torch.Tensor]) -> int:
    """Restores this rank's shard from the latest snapshot; returns its step, or 0 for none."""
    if not manager.list_snapshots():
        return 0
    snap_id, loaded = manager.load_latest()
    for name, data in loaded.items():
        shard[name].reshape(-1).view(torch.uint8).numpy()[:] = memoryview(data)
    return manager.describe(snap_id)["step"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--store", required=True, help="store directory every rank can reach")
    parser.add_argument("--steps", type=int, default=3, help="checkpoints to write in this run")
    parser.add_argument("--width", type=int, default=64, help="width of each rank's layer")
    args = parser.parse_args()

    dist.init_process_group("gloo")
    rank, world_size = dist.get_rank(), dist.get_world_size()
    manager = tarnwick.TarnwickManager(args.store, world_size=world_size, rank=rank)
    shard = initial_shard(rank, args.width)
    start = resume(manager, shard)
    dist.barrier()  # nobody creates the next snapshot while another rank is still resuming

    for step in range(start + 1, start + args.steps + 1):
        train_step(shard, step)
        snap_id = checkpoint(manager, rank, step, shard)
        loaded = manager.load(snap_id)
        assert set(loaded) == set(shard), f"rank {rank}: tensor names differ"
        for name, tensor in shard.items():
            assert loaded[name] == raw_bytes(tensor), f"rank {rank}: {name} differs at step {step}"
        kind = "delta" if manager.describe(snap_id)["is_delta"] else "full"
        # One write per line, so that the lines of ranks sharing a terminal do not interleave.
        sys.stdout.write(f"rank {rank}/{world_size} step {step} {snap_id} {kind} verified\n")
        sys.stdout.flush()

    manager.close()
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
