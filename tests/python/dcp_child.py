"""One rank of a job that saves and loads through tarnwick.dcp, run under torchrun (gloo, CPU).

    save   --store S --step N [--kill-rank R] [--max-deltas K] [--format-version F]
                                                                  DTensor state of step N
    load   --store S --step N [--snapshot-step M]                load (latest, or step M) and check
    async-save --store S --step N                                 dcp.async_save, then load and check
    fsdp-train --store S --expected FILE                          train a fully_shard model, save it
    fsdp-resume --store S --expected FILE                         load it on this world size, check

Every rank prints "CHECKED rank <r>" once what it loaded matched bit for bit.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch import nn
from torch.distributed.checkpoint.state_dict import StateDictOptions, get_state_dict, set_state_dict
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.fsdp import fully_shard
from torch.distributed.tensor import DTensor, Replicate, Shard, distribute_tensor

from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter


def full_tensors(step: int) -> dict[str, torch.Tensor]:
    """The whole tensors of step `step`: the same on every rank and in the test process."""
    generator = torch.Generator().manual_seed(1234)
    tensors = {
        "rows": torch.randn(10, 6, generator=generator),  # Shard(0): uneven chunks on 3 and 4 ranks
        "replicated": torch.randn(4096, generator=generator),
        "grid": torch.randint(-1000, 1000, (6, 4), generator=generator),  # 2-D mesh
        "half": torch.randn(8, 3, generator=generator).to(torch.bfloat16),
    }
    for tensor in tensors.values():
        tensor.view(-1)[0] += step
    return tensors


def meshes(world_size: int):
    flat = init_device_mesh("cpu", (world_size,))
    grid = init_device_mesh("cpu", (2, world_size // 2) if world_size % 2 == 0 else (world_size, 1))
    return flat, grid


def sharded_state(tensors: dict[str, torch.Tensor], step: int) -> dict[str, object]:
    flat, grid = meshes(dist.get_world_size())
    return {
        "model": {
            "rows": distribute_tensor(tensors["rows"], flat, [Shard(0)]),
            "replicated": distribute_tensor(tensors["replicated"], flat, [Replicate()]),
            "grid": distribute_tensor(tensors["grid"], grid, [Shard(0), Shard(1)]),
            "half": distribute_tensor(tensors["half"], flat, [Shard(1)]),
        },
        "progress": {"step": step, "note": f"step {step}"},
    }


def check_equal(name: str, got: object, expected: object) -> None:
    if isinstance(expected, torch.Tensor):
        assert isinstance(got, torch.Tensor), (name, type(got))
        assert got.dtype == expected.dtype and got.shape == expected.shape, (name, got.dtype, got.shape)
        assert torch.equal(got.view(-1).view(torch.uint8), expected.view(-1).view(torch.uint8)), name
    elif isinstance(expected, dict):
        assert isinstance(got, dict) and set(got) == set(expected), (name, sorted(got), sorted(expected))
        for key in expected:
            check_equal(f"{name}.{key}", got[key], expected[key])
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected), name
        for position, (a, b) in enumerate(zip(got, expected)):
            check_equal(f"{name}[{position}]", a, b)
    else:
        assert got == expected, (name, got, expected)


class KillingWriter(TarnwickStorageWriter):
    """Kills its own rank with SIGKILL once that rank's pack is written, before the coordinator
    finalizes: a job lost in the middle of a save."""

    def __init__(self, *args, kill_rank: int, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.kill_rank = kill_rank

    def write_data(self, plan, planner):
        written = super().write_data(plan, planner)
        if dist.get_rank() == self.kill_rank:
            os.kill(os.getpid(), signal.SIGKILL)
        return written


def save(args: argparse.Namespace) -> None:
    state = sharded_state(full_tensors(args.step), args.step)
    options = {} if args.max_deltas is None else {"max_deltas_per_full": args.max_deltas}
    if args.format_version is not None:
        options["format_version"] = args.format_version
    if args.kill_rank is None:
        writer = TarnwickStorageWriter(args.store, args.step, **options)
    else:
        writer = KillingWriter(args.store, args.step, kill_rank=args.kill_rank, **options)
    dcp.save(state, storage_writer=writer)
    dist.barrier()
    print(f"SAVED rank {dist.get_rank()} step {args.step}", flush=True)


def load_and_check(store: str, step: int, snapshot_step: int | None) -> None:
    expected = full_tensors(step)
    state = sharded_state({name: torch.zeros_like(t) for name, t in expected.items()}, -1)
    dcp.load(state, storage_reader=TarnwickStorageReader(store, snapshot_step))
    for name, tensor in state["model"].items():
        assert isinstance(tensor, DTensor)
        check_equal(name, tensor.full_tensor(), expected[name])
    check_equal("progress", state["progress"], {"step": step, "note": f"step {step}"})
    print(f"CHECKED rank {dist.get_rank()}", flush=True)


def async_save(args: argparse.Namespace) -> None:
    state = sharded_state(full_tensors(args.step), args.step)
    future = dcp.async_save(state, storage_writer=TarnwickStorageWriter(args.store, args.step))
    future.result()
    dist.barrier()
    load_and_check(args.store, args.step, None)


def model_and_optimizer(seed: int):
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    for layer in model:
        if isinstance(layer, nn.Linear):
            fully_shard(layer)
    fully_shard(model)
    return model, torch.optim.AdamW(model.parameters(), lr=1e-2)


def full_state(model, optimizer) -> dict[str, object]:
    model_state, optim_state = get_state_dict(model, optimizer,
                                              options=StateDictOptions(full_state_dict=True, cpu_offload=True))
    return {"model": model_state, "optim": optim_state}


def fsdp_train(args: argparse.Namespace) -> None:
    model, optimizer = model_and_optimizer(0)
    rank = dist.get_rank()
    for step in range(3):
        batch = torch.randn(4, 8, generator=torch.Generator().manual_seed(100 * step + rank))
        model(batch).pow(2).sum().backward()
        optimizer.step()
        optimizer.zero_grad()
    model_state, optim_state = get_state_dict(model, optimizer)
    dcp.save({"model": model_state, "optim": optim_state}, storage_writer=TarnwickStorageWriter(args.store, 3))
    saved = full_state(model, optimizer)
    if rank == 0:
        torch.save(saved, args.expected)
    dist.barrier()
    print(f"SAVED rank {rank} step 3", flush=True)


def fsdp_resume(args: argparse.Namespace) -> None:
    model, optimizer = model_and_optimizer(1)  # another initialisation: only the load can match
    model_state, optim_state = get_state_dict(model, optimizer)
    state = {"model": model_state, "optim": optim_state}
    dcp.load(state, storage_reader=TarnwickStorageReader(args.store))
    set_state_dict(model, optimizer, model_state_dict=state["model"], optim_state_dict=state["optim"])
    loaded = full_state(model, optimizer)
    if dist.get_rank() == 0:
        check_equal("state", loaded, torch.load(args.expected))
    dist.barrier()
    print(f"CHECKED rank {dist.get_rank()}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["save", "load", "async-save", "fsdp-train", "fsdp-resume"])
    parser.add_argument("--store", required=True)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--snapshot-step", type=int)
    parser.add_argument("--kill-rank", type=int)
    parser.add_argument("--max-deltas", type=int)
    parser.add_argument("--format-version", type=int)
    parser.add_argument("--expected")
    args = parser.parse_args()
    dist.init_process_group("gloo")
    try:
        if args.command == "save":
            save(args)
        elif args.command == "load":
            load_and_check(args.store, args.step, args.snapshot_step)
        elif args.command == "async-save":
            async_save(args)
        elif args.command == "fsdp-train":
            fsdp_train(args)
        else:
            fsdp_resume(args)
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
    # Every rank's work is done and its stores are closed. Leaving without the interpreter's
    # finalization avoids a shutdown race inside torch: a gloo worker thread that drops its last
    # all-gather's tensors while the interpreter finalizes needs the GIL, cannot have it and aborts
    # the process ("terminate called without an active exception"), about one exit in eight here.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
