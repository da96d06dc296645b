"""One rank of a job that saves and loads through tarnwick.dcp, run under torchrun (gloo, CPU).

    save   --store S --step N [--kill-rank R] [--max-deltas K] [--format-version F] [--filesystem-copy D]
                                                                  DTensor state of step N
    load   --store S --step N [--snapshot-step M] [--pause-dir D]
                                      load (latest, or step M) and check; with D, rank 1 reads the
                                      metadata only after rank 0 (see PausingReader)
    async-save --store S --step N                                 dcp.async_save, then load and check
    overlapping-async-saves --store S                             two overlapping dcp.async_save calls
    staged-async-saves --store S                                  async saves through TarnwickStager
    failed-save --store S --fault F --fault-rank R                a save that fails on rank R, and the next
    repeated-saves --store S                                      a full save and a delta save, the second
                                                                  reading nothing back
    fsdp-train --store S --expected FILE [--save-dtype D]         train a fully_shard model, save it
    fsdp-resume --store S --expected FILE                         load it on this world size, check

Every rank prints "CHECKED rank <r>" once what it loaded matched bit for bit.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
from pathlib import Path

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch import nn
from torch.distributed.checkpoint.api import CheckpointException
from torch.distributed.checkpoint.default_planner import DefaultSavePlanner
from torch.distributed.checkpoint.state_dict import StateDictOptions, get_state_dict, set_state_dict
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.fsdp import fully_shard
from torch.distributed.tensor import DTensor, Replicate, Shard, distribute_tensor

import tarnwick
from helpers import read_manifest
from tarnwick.dcp import TarnwickStager, TarnwickStorageReader, TarnwickStorageWriter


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
        # Every chunk of every layout these jobs use holds one of the changed elements.
        tensor.view(-1)[::7] += step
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


class PausingReader(TarnwickStorageReader):
    """Rank 1 reads the metadata only once the test lets it (the file "go" in ``pause_dir``),
    after rank 0 has read it (which writes "rank-0-read"): a snapshot finalized in between is
    the newest for rank 1 alone."""

    def __init__(self, *args, pause_dir: str, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.pause_dir = Path(pause_dir)

    def read_metadata(self):
        if dist.get_rank() == 1:
            wait_for(self.pause_dir / "go")
        metadata = super().read_metadata()
        if dist.get_rank() == 0:
            (self.pause_dir / "rank-0-read").touch()
        return metadata


def wait_for(path: Path, timeout: float = 120.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)


class WaitsForTheNextSave(TarnwickStorageWriter):
    """Writes only once the next save has begun, so that the two saves overlap."""

    def __init__(self, *args, next_began: threading.Event, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.next_began = next_began

    def write_data(self, plan, planner):
        if not self.next_began.wait(timeout=60):
            raise RuntimeError("the next save never began")
        return super().write_data(plan, planner)


class SaysItBegan(TarnwickStorageWriter):
    def __init__(self, *args, began: threading.Event, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.began = began

    def set_up_storage_writer(self, *args, **kwargs):
        self.began.set()
        super().set_up_storage_writer(*args, **kwargs)


def overlapping_async_saves(store: str, state_of) -> None:
    """dcp.async_save of steps 1 and 2, the second issued while the first is still running; both
    must land. Both states are built first: building a DTensor runs collectives, which must not
    meet a running save's on the process group."""
    states = {step: state_of(step) for step in (1, 2)}
    second_began = threading.Event()
    first = dcp.async_save(states[1], storage_writer=WaitsForTheNextSave(store, 1, next_began=second_began))
    second = dcp.async_save(states[2], storage_writer=SaysItBegan(store, 2, began=second_began))
    first.result()
    second.result()


class FailingPlanner(DefaultSavePlanner):
    """Fails the write of one rank: its state cannot be resolved."""

    def __init__(self, failing_rank: int) -> None:
        super().__init__()
        self.failing_rank = failing_rank

    def resolve_data(self, write_item):
        if dist.get_rank() == self.failing_rank:
            raise RuntimeError("this rank's state cannot be resolved")
        return super().resolve_data(write_item)


# Free space left on the disk when step 2 is saved: enough for the store's usual writes, not for a
# mebibyte of random bytes.
DISK_HEADROOM = 512 * 1024
FAULT_MESSAGES = {"full-disk": "No space left on device", "planner": "this rank's state cannot be resolved"}


def fill_disk(path: Path, headroom: int) -> None:
    stat = os.statvfs(path.parent)
    with open(path, "wb") as filler:
        filler.write(bytes(stat.f_bavail * stat.f_frsize - headroom))


def failed_save(args: argparse.Namespace) -> None:
    """Step 1 saved, step 2 failing on rank ``--fault-rank`` (a full disk, or a planner that cannot
    resolve that rank's state), then the disk freed and step 3 saved by the same processes, and
    steps 1 and 3 loaded."""
    rank = dist.get_rank()
    dcp.save(sharded_state(full_tensors(1), 1), storage_writer=TarnwickStorageWriter(args.store, 1))
    filler = Path(args.store).parent / "filler"
    if args.fault == "full-disk" and rank == 0:
        fill_disk(filler, DISK_HEADROOM)
    dist.barrier()
    state = sharded_state(full_tensors(2), 2)
    planner = None
    if args.fault == "planner":
        planner = FailingPlanner(args.fault_rank)
    elif rank == args.fault_rank:
        state["blob"] = torch.randint(-2**31, 2**31 - 1, (256 * 1024,), dtype=torch.int32)  # random: no compression
    try:
        dcp.save(state, storage_writer=TarnwickStorageWriter(args.store, 2), planner=planner)
    except CheckpointException as error:
        assert FAULT_MESSAGES[args.fault] in str(error), error
    else:
        raise AssertionError("the save of step 2 did not fail")
    if rank == args.fault_rank == 0:
        # Its own failure left nothing behind: the round is settled and the store is free.
        assert all(record["finalized"] for record in read_manifest(Path(args.store))["snapshots"])
        tarnwick.TarnwickManager(args.store, world_size=2).close()
    dist.barrier()
    if rank == 0:
        filler.unlink(missing_ok=True)
    dist.barrier()
    dcp.save(sharded_state(full_tensors(3), 3), storage_writer=TarnwickStorageWriter(args.store, 3))
    dist.barrier()
    load_and_check(args.store, 1, 1)
    load_and_check(args.store, 3, 3)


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
    if args.filesystem_copy is not None:
        dcp.save(state, storage_writer=dcp.FileSystemWriter(args.filesystem_copy))
    dist.barrier()
    print(f"SAVED rank {dist.get_rank()} step {args.step}", flush=True)


def load_and_check(store: str, step: int, snapshot_step: int | None, pause_dir: str | None = None) -> None:
    expected = full_tensors(step)
    state = sharded_state({name: torch.zeros_like(t) for name, t in expected.items()}, -1)
    if pause_dir is None:
        reader = TarnwickStorageReader(store, snapshot_step)
    else:
        reader = PausingReader(store, snapshot_step, pause_dir=pause_dir)
    dcp.load(state, storage_reader=reader)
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


class RecordingStager(TarnwickStager):
    """The store's stager, noting the memory of each state it staged."""

    def __init__(self) -> None:
        super().__init__()
        self.buffers: list[set[int]] = []

    def stage(self, state_dict):
        staged = super().stage(state_dict)
        self.buffers.append({tensor.to_local().data_ptr() for tensor in staged["model"].values()})
        return staged


def staged_async_saves(args: argparse.Namespace) -> None:
    """Three dcp.async_save calls through the store's stager, the live state changed as soon as each
    returns and the third issued while the second still runs: each snapshot holds its state as it
    was at its call, a save after a finished one copies into the same buffers, and two saves
    running at once never share one."""
    stager = RecordingStager()
    running = []
    # Built before any save runs: distribute_tensor's collectives must not meet a save's.
    states = {step: sharded_state(full_tensors(step), step) for step in (1, 2, 3)}
    for step, state in states.items():
        running.append(dcp.async_save(state, storage_writer=TarnwickStorageWriter(args.store, step),
                                      async_stager=stager))
        for tensor in state["model"].values():
            tensor.to_local().add_(100)
        state["progress"]["step"] = -1
        if step == 1:
            running[0].result()
    for future in running:
        future.result()
    assert stager.buffers[1] == stager.buffers[0], "the second save did not reuse the first one's buffers"
    assert not stager.buffers[2] & stager.buffers[1], "two saves at once shared a buffer"
    dist.barrier()
    for step in (1, 2, 3):
        load_and_check(args.store, step, step)


def overlapping(args: argparse.Namespace) -> None:
    overlapping_async_saves(args.store, lambda step: sharded_state(full_tensors(step), step))
    dist.barrier()
    for step in (1, 2):
        load_and_check(args.store, step, step)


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


def narrowed(value: object, key: object = None) -> object:
    """What a "bf16" policy leaves of a state: floats rounded to bfloat16, step counters exact."""
    if isinstance(value, dict):
        return {k: narrowed(item, k) for k, item in value.items()}
    if isinstance(value, list):
        return [narrowed(item) for item in value]
    if isinstance(value, torch.Tensor) and value.is_floating_point() and key != "step":
        return value.to(torch.bfloat16).to(value.dtype)
    return value


def fsdp_train(args: argparse.Namespace) -> None:
    model, optimizer = model_and_optimizer(0)
    rank = dist.get_rank()
    for step in range(3):
        batch = torch.randn(4, 8, generator=torch.Generator().manual_seed(100 * step + rank))
        model(batch).pow(2).sum().backward()
        optimizer.step()
        optimizer.zero_grad()
    for state in optimizer.state.values():
        state["step"].fill_(1001.0)  # as after 1001 steps: bfloat16 holds whole numbers only up to 256
    model_state, optim_state = get_state_dict(model, optimizer)
    options = {} if args.save_dtype is None else {"save_dtype": args.save_dtype}
    dcp.save({"model": model_state, "optim": optim_state}, storage_writer=TarnwickStorageWriter(args.store, 3, **options))
    saved = full_state(model, optimizer)
    if rank == 0:
        torch.save(saved if args.save_dtype is None else narrowed(saved), args.expected)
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


def bytes_read_by_this_process() -> int:
    with open("/proc/self/io") as io_counters:
        return next(int(line.split()[1]) for line in io_counters if line.startswith("rchar:"))


def repeated_saves(args: argparse.Namespace) -> None:
    """Two saves of one job: the second is a delta against the first that reads (almost) nothing
    from the store, since every rank's manager kept the first one's tensors; then rank 0 lets the
    store go with ``close()`` and another writer may open it."""
    rank = dist.get_rank()
    flat, _ = meshes(dist.get_world_size())
    weights = torch.randn(1024, 1024, generator=torch.Generator().manual_seed(5))  # 4 MiB
    state = {"model": {"w": distribute_tensor(weights, flat, [Shard(0)])}, "progress": {"step": 1}}
    dcp.save(state, storage_writer=TarnwickStorageWriter(args.store, 1))
    shard_bytes = state["model"]["w"].to_local().numel() * 4
    state["model"]["w"].to_local()[::16] += 1e-3
    state["progress"]["step"] = 2
    writer = TarnwickStorageWriter(args.store, 2)
    before = bytes_read_by_this_process()
    dcp.save(state, storage_writer=writer)
    read = bytes_read_by_this_process() - before
    assert read < shard_bytes // 8, f"rank {rank}: the delta save read {read} bytes, its shard is {shard_bytes}"
    dist.barrier()
    if rank == 0:
        first, second = read_manifest(Path(args.store))["snapshots"]
        assert second["base_snapshot_id"] == first["id"], "the second save is no delta of the first"
        writer.close()
        tarnwick.TarnwickManager(args.store, world_size=2).close()  # the store is free for another writer
    dist.barrier()
    loaded = {"model": {"w": distribute_tensor(torch.zeros(1024, 1024), flat, [Shard(0)])}, "progress": {"step": 0}}
    dcp.load(loaded, storage_reader=TarnwickStorageReader(args.store))
    check_equal("w", loaded["model"]["w"].to_local(), state["model"]["w"].to_local())
    assert loaded["progress"]["step"] == 2
    dist.barrier()
    print(f"CHECKED rank {rank}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["save", "load", "async-save", "overlapping-async-saves", "failed-save",
                                            "repeated-saves", "staged-async-saves", "fsdp-train",
                                            "fsdp-resume"])
    parser.add_argument("--store", required=True)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--snapshot-step", type=int)
    parser.add_argument("--kill-rank", type=int)
    parser.add_argument("--max-deltas", type=int)
    parser.add_argument("--format-version", type=int)
    parser.add_argument("--expected")
    parser.add_argument("--save-dtype")
    parser.add_argument("--pause-dir")
    parser.add_argument("--filesystem-copy", help="save: the same state also with DCP's FileSystemWriter, here")
    parser.add_argument("--fault", choices=sorted(FAULT_MESSAGES))
    parser.add_argument("--fault-rank", type=int)
    args = parser.parse_args()
    dist.init_process_group("gloo")
    try:
        if args.command == "save":
            save(args)
        elif args.command == "load":
            load_and_check(args.store, args.step, args.snapshot_step, args.pause_dir)
        elif args.command == "async-save":
            async_save(args)
        elif args.command == "overlapping-async-saves":
            overlapping(args)
        elif args.command == "failed-save":
            failed_save(args)
        elif args.command == "repeated-saves":
            repeated_saves(args)
        elif args.command == "staged-async-saves":
            staged_async_saves(args)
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
