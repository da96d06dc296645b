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

``--steps`` is the step to train up to; a checkpoint is saved every ``--every`` steps. This
example runs one process: under ``accelerate launch`` with several, the main process saves
(``accelerator.is_main_process``) and every process restores, the others through a
``TarnwickManager(store, read_only=True)``.
"""

from __future__ import annotations

import argparse

import torch
from accelerate import Accelerator
from accelerate.utils import set_seed
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import tarnwick
from tarnwick.torch import restore_state, save_state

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

    with tarnwick.TarnwickManager(args.store) as manager:
        step, epoch_start = 0, shuffle.get_state()
        resumed = restore_state(manager, model=accelerator.unwrap_model(model), optimizer=optimizer.optimizer,
                                stateful=stateful, rng=True)
        if resumed is not None:
            step = resumed.step
            epoch_start = resumed.extra["epoch_start"]
            print(f"resumed at step {step}")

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
                if step % args.every == 0 and accelerator.is_main_process:
                    save_state(manager, step, model=accelerator.unwrap_model(model), optimizer=optimizer.optimizer,
                               stateful=stateful, rng=True, extra={"epoch_start": epoch_start},
                               metadata={"loss": f"{loss.item():.6f}"})
                    print(f"step {step}: loss {loss.item():.6f}, checkpointed")
                if step == args.steps:
                    break

if __name__ == "__main__":
    main()
