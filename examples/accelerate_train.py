"""Training under accelerate, checkpointed with Tarnwick, resuming exactly.

The model, optimizer, scheduler and data loader go through ``accelerator.prepare`` as usual; the
checkpoint goes through ``tarnwick.torch`` around what accelerate wraps: the unwrapped model
(``accelerator.unwrap_model``), the optimizer and scheduler inside accelerate's wrappers, the
global random states (dropout), and where the data stands: the step, and the shuffling
generator's state at the start of the current epoch. A resumed run draws that epoch's order again
and skips the batches already trained (``accelerator.skip_first_batches``), so it goes on bit for
bit as a run that never stopped.

    python examples/accelerate_train.py --store ./accelerate-store --steps 300 --every 50
    python examples/accelerate_train.py --store ./accelerate-store --steps 600 --every 50   # resumes

``--steps`` is the step to train up to; a checkpoint is saved every ``--every`` steps.

With several processes only the main process writes the store. It opens the store as its one
writer and restores first; every other process then restores the same snapshot through a
``TarnwickManager(store, read_only=True)`` and keeps no manager. The processes hold the same
state (the same seeds, and DDP keeps the replicas equal), so the main process's checkpoint is
every process's:

    accelerate launch --multi_gpu --num_processes 2 examples/accelerate_train.py --store ./accelerate-store
    torchrun --standalone --nproc-per-node 2 examples/accelerate_train.py --store ./accelerate-store

(``Accelerator(cpu=True)`` keeps both processes on the CPU; accelerate's ``--cpu`` flag starts
one process unless MPI starts the others.)
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Mapping

import torch
from accelerate import Accelerator
from accelerate.optimizer import AcceleratedOptimizer
from accelerate.utils import broadcast_object_list, set_seed
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import tarnwick
from tarnwick.torch import Stateful, TrainingState, restore_state, save_state

SAMPLES, BATCH = 40, 8


Parts = tuple[nn.Module, torch.optim.Optimizer, torch.optim.lr_scheduler.LRScheduler, DataLoader, torch.Generator]


def build() -> Parts:
    set_seed(0)  # Python's, numpy's and torch's generators: a resume restores all three
    model = nn.Sequential(nn.Linear(8, 32), nn.GELU(), nn.Dropout(0.2), nn.Linear(32, 1))
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=0.01)
    scheduler = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=1e-2, total_steps=10_000)
    data = torch.Generator().manual_seed(1)
    inputs = torch.randn(SAMPLES, 8, generator=data)
    targets = inputs.sum(dim=1, keepdim=True).sin()
    shuffle = torch.Generator().manual_seed(2)
    loader = DataLoader(TensorDataset(inputs, targets), batch_size=BATCH, shuffle=True, generator=shuffle)
    return model, optimizer, scheduler, loader, shuffle


def restore_everywhere(accelerator: Accelerator, writer: tarnwick.TarnwickManager | None, store: str,
                       model: nn.Module, optimizer: AcceleratedOptimizer,
                       stateful: Mapping[str, Stateful]) -> TrainingState | None:
    """The state every process restored: the main process (the one with the ``writer``) restores
    the newest snapshot that loads and tells the others which one, and they read that same one
    through read-only managers, which need the store the main process opened. With nothing to
    restore, the others open nothing."""
    def restore(manager: tarnwick.TarnwickManager, snap_id: str | None = None) -> TrainingState | None:
        return restore_state(manager, snap_id, model=accelerator.unwrap_model(model), optimizer=optimizer.optimizer,
                             stateful=stateful, rng=True)

    resumed = restore(writer) if writer is not None else None
    [snap_id] = broadcast_object_list([resumed.snap_id if resumed is not None else None])
    if writer is None and snap_id is not None:
        with tarnwick.TarnwickManager(store, read_only=True) as reader:
            resumed = restore(reader, snap_id)
    return resumed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", default="./accelerate-store", help="store directory")
    parser.add_argument("--steps", type=int, default=300, help="train up to this step")
    parser.add_argument("--every", type=int, default=50, help="checkpoint every this many steps")
    args = parser.parse_args()

    accelerator = Accelerator(cpu=True)
    model, optimizer, scheduler, loader, shuffle = build()
    model, optimizer, scheduler, loader = accelerator.prepare(model, optimizer, scheduler, loader)
    # The checkpoint holds the objects inside accelerate's wrappers, restored in place.
    stateful = {"scheduler": scheduler.scheduler}

    # The store has one writer, the main process's; it opens the store before any other reads it.
    writer = tarnwick.TarnwickManager(args.store) if accelerator.is_main_process else None
    with writer if writer is not None else contextlib.nullcontext():
        resumed = restore_everywhere(accelerator, writer, args.store, model, optimizer, stateful)
        step, epoch_start = 0, shuffle.get_state()
        if resumed is not None:
            step = resumed.step
            epoch_start = resumed.extra["epoch_start"]
            accelerator.print(f"resumed at step {step}")

        batches_per_epoch = len(loader)
        while step < args.steps:
            # An epoch's order comes from the generator's state at the epoch's start: a resumed
            # run draws the same order again and skips the batches it already trained.
            shuffle.set_state(epoch_start)
            done_in_epoch = step % batches_per_epoch
            for inputs, targets in accelerator.skip_first_batches(loader, done_in_epoch) if done_in_epoch else loader:
                loss = nn.functional.mse_loss(model(inputs), targets)
                accelerator.backward(loss)
                optimizer.step()
                scheduler.step()
                optimizer.zero_grad()
                step += 1
                if step % batches_per_epoch == 0:
                    epoch_start = shuffle.get_state()  # the next epoch draws its order from here
                if step % args.every == 0 and writer is not None:
                    save_state(writer, step, model=accelerator.unwrap_model(model), optimizer=optimizer.optimizer,
                               stateful=stateful, rng=True, extra={"epoch_start": epoch_start},
                               metadata={"loss": f"{loss.item():.6f}"})
                    print(f"step {step}: loss {loss.item():.6f}, checkpointed")
                if step == args.steps:
                    break
    accelerator.end_training()

if __name__ == "__main__":
    main()
    # The store is closed and the process group gone. Leaving without the interpreter's
    # finalization sidesteps a shutdown race in torch's gloo backend: one of its threads that
    # still needs the interpreter while it finalizes aborts the process ("terminate called without
    # an active exception"), about one exit in thirty under torchrun here.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
