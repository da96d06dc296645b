"""A small training run for the resume tests: stops after a checkpoint, resumes from one, or runs
through, then writes its final state to ``--out`` for the test to compare bit for bit.

Everything that steers the run is random and saved by ``tarnwick.torch``: dropout draws from
torch's global generator, the batches from a ``torch.Generator`` of their own, a noise scale from
Python's ``random`` and an input jitter from numpy's global generator; an AdamW optimizer and a
warm-up-then-cosine learning-rate schedule; the data position is an extra value. Under torchrun
(``WORLD_SIZE`` > 1) the model is wrapped in DistributedDataParallel over gloo, every rank draws
its own batches and dropout masks, and each rank saves its shard with ``save_rank_state``.

Phases:

- ``first``: train ``--save-at`` steps, save the state, exit;
- ``resume``: build everything afresh from other seeds, restore the latest snapshot that loads,
  train to ``--steps``;
- ``whole``: train ``--steps`` without stopping; with ``--round-at`` the state goes through the
  narrowing of ``--save-dtype`` after that step, as a save and a restore there would put it.

``--every K`` also saves the state after every K-th step, in any phase.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
import os
import random

import numpy as np
import torch
import torch.distributed as dist
from torch import nn

import tarnwick
from tarnwick.torch import restore_state, save_rank_state, save_state

NARROWED = {"bf16": torch.bfloat16, "fp16": torch.float16}


def build(seed: int, rank: int) -> tuple[nn.Module, torch.optim.Optimizer, torch.optim.lr_scheduler.LRScheduler, torch.Generator]:
    # Every rank draws its own dropout masks, noise and batches; DDP copies rank 0's weights.
    torch.manual_seed(seed * 10 + rank)
    random.seed(seed * 10 + rank)
    np.random.seed(seed * 10 + rank)
    model: nn.Module = nn.Sequential(
        nn.Linear(16, 32), nn.ReLU(), nn.Dropout(0.3),
        nn.Linear(32, 32), nn.LayerNorm(32), nn.Dropout(0.2),
        nn.Linear(32, 4),
    )
    if dist.is_initialized():
        model = nn.parallel.DistributedDataParallel(model)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-2, weight_decay=0.1)
    scheduler = torch.optim.lr_scheduler.SequentialLR(optimizer, [
        torch.optim.lr_scheduler.LinearLR(optimizer, start_factor=0.1, total_iters=3),
        torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=20),
    ], milestones=[3])
    data = torch.Generator().manual_seed(seed * 100 + rank)
    return model, optimizer, scheduler, data


def train_step(model: nn.Module, optimizer: torch.optim.Optimizer, scheduler: torch.optim.lr_scheduler.LRScheduler,
               data: torch.Generator) -> None:
    inputs = torch.randn(8, 16, generator=data)
    targets = torch.randint(0, 4, (8,), generator=data)
    noise = random.uniform(0.0, 0.1)
    inputs = inputs + torch.from_numpy(np.random.normal(0.0, noise, inputs.shape).astype(np.float32))
    loss = nn.functional.cross_entropy(model(inputs), targets)
    optimizer.zero_grad()
    loss.backward()
    optimizer.step()
    scheduler.step()


def narrow_in_place(model: nn.Module, optimizer: torch.optim.Optimizer, policy: dict[str, str]) -> None:
    """What saving under ``policy`` and restoring does to the state, applied to the live tensors
    under the names ``tarnwick.torch`` saves them by (first matching pattern wins); the step
    counters, which it keeps exact whatever the policy, are left alone."""
    named = {f"model/{key}": value for key, value in model.state_dict().items()}
    for index, state in optimizer.state_dict()["state"].items():
        named.update({f"optim/state/{index}/{key}": value for key, value in state.items() if key != "step"})
    for name, tensor in named.items():
        rule = next((dtype for pattern, dtype in policy.items() if fnmatch.fnmatchcase(name, pattern)), "none")
        if rule != "none" and tensor.dtype == torch.float32:
            tensor.copy_(tensor.to(NARROWED[rule]))


def checkpoint(manager: tarnwick.TarnwickManager, rank: int, step: int, phase: str, **state: object) -> None:
    if not dist.is_initialized():
        save_state(manager, step, metadata={"phase": phase}, **state)
        manager.flush()
        return
    snap_ids = [manager.create_snapshot(step, {"phase": phase}) if rank == 0 else None]
    dist.broadcast_object_list(snap_ids, src=0)
    save_rank_state(manager, snap_ids[0], **state)
    dist.barrier()
    if rank == 0:
        manager.finalize_snapshot(snap_ids[0])
    dist.barrier()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--phase", choices=["first", "resume", "whole"], required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--steps", type=int, default=12)
    parser.add_argument("--save-at", type=int, default=6)
    parser.add_argument("--save-dtype", default="null", help="JSON of the manager's save_dtype")
    parser.add_argument("--round-at", type=int, default=None)
    parser.add_argument("--no-rng", action="store_true", help="resume without restoring the global random states")
    parser.add_argument("--every", type=int, default=0, help="also save after every this many steps")
    args = parser.parse_args()

    torch.set_num_threads(1)
    world_size = int(os.environ.get("WORLD_SIZE", "1"))
    rank = int(os.environ.get("RANK", "0"))
    if world_size > 1:
        dist.init_process_group("gloo")
    policy = json.loads(args.save_dtype)
    manager = tarnwick.TarnwickManager(args.store, save_dtype=policy, world_size=world_size, rank=rank)
    if world_size > 1:
        dist.barrier()  # rank 0 has opened (and tidied) the store before anyone writes to it

    model, optimizer, scheduler, data = build(seed=7 if args.phase != "resume" else 99, rank=rank)
    model.train()
    first = 1
    if args.phase == "resume":
        resumed = restore_state(manager, model=model, optimizer=optimizer,
                                stateful={"scheduler": scheduler, "data": data}, rng=not args.no_rng)
        assert resumed is not None and resumed.metadata == {"phase": "first"}, resumed
        first = resumed.extra["position"]["step"] + 1
    last = args.save_at if args.phase == "first" else args.steps
    for step in range(first, last + 1):
        train_step(model, optimizer, scheduler, data)
        if step == args.round_at:
            narrow_in_place(model, optimizer, policy)
        if (args.phase == "first" and step == last) or (args.every and step % args.every == 0):
            checkpoint(manager, rank, step, args.phase, model=model, optimizer=optimizer,
                       stateful={"scheduler": scheduler, "data": data}, extra={"position": {"step": step}}, rng=True)

    torch.save({"model": model.state_dict(), "optimizer": optimizer.state_dict(), "scheduler": scheduler.state_dict(),
                "data": data.get_state(), "torch_rng": torch.get_rng_state()}, f"{args.out}.rank{rank}")
    if world_size > 1:
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
