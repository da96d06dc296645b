"""A training job for the crash-and-resume test in test_torch_resume.py.

The model is an MLP of about a million parameters trained with AdamW and a step schedule; the
batch of step ``n`` comes from a generator seeded with ``n``, so a run is the same wherever it
stops and starts.

Phases:

- ``train``: trains from scratch and saves the state after every step with an asynchronous
  store, until it is killed. Before each save it writes the state it hands over to
  ``--expected/step_<n>.pt`` and, after the call, prints ``queued <n>``; the first save is flushed
  (``flushed``), so that the store holds at least one snapshot when the kill comes;
- ``resume``: opens the store (which recovers from the kill), builds everything afresh from another
  seed (with ``--warm`` it first takes a training step, so that the optimizer holds state tensors
  the restore decodes into), restores the latest snapshot, writes the restored state to
  ``<out>.restored`` and prints ``restored <step>``, the step it saved as extra, and whether every
  model tensor and existing optimizer moment kept its memory; then trains ``--more`` steps;
- ``whole``: trains ``--steps`` steps without stopping.

``resume`` and ``whole`` write their final state to ``<out>``.
"""

from __future__ import annotations

import argparse

import torch
from torch import nn

import tarnwick
from tarnwick.torch import restore_state, save_state


def build(seed: int) -> tuple[nn.Module, torch.optim.Optimizer, torch.optim.lr_scheduler.LRScheduler]:
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Linear(64, 512), nn.GELU(), nn.Linear(512, 512), nn.LayerNorm(512), nn.GELU(),
                          nn.Linear(512, 512), nn.GELU(), nn.Linear(512, 512), nn.GELU(), nn.Linear(512, 10))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=3, gamma=0.7)
    return model, optimizer, scheduler


def train_step(step: int, model: nn.Module, optimizer: torch.optim.Optimizer,
               scheduler: torch.optim.lr_scheduler.LRScheduler) -> None:
    data = torch.Generator().manual_seed(step)
    inputs = torch.randn(32, 64, generator=data)
    targets = torch.randint(0, 10, (32,), generator=data)
    optimizer.zero_grad()
    nn.functional.cross_entropy(model(inputs), targets).backward()
    optimizer.step()
    scheduler.step()


def state_of(model: nn.Module, optimizer: torch.optim.Optimizer,
             scheduler: torch.optim.lr_scheduler.LRScheduler) -> dict[str, object]:
    return {"model": model.state_dict(), "optimizer": optimizer.state_dict(), "scheduler": scheduler.state_dict()}


def addresses(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, int]:
    """Where the model's tensors and the optimizer's moments live (the step counters come back new)."""
    found = {f"model/{key}": value.data_ptr() for key, value in model.state_dict().items()}
    for index, values in optimizer.state_dict()["state"].items():
        found.update({f"optim/{index}/{key}": value.data_ptr() for key, value in values.items() if key != "step"})
    return found


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--phase", choices=["train", "resume", "whole"], required=True)
    parser.add_argument("--store")
    parser.add_argument("--expected")
    parser.add_argument("--out")
    parser.add_argument("--steps", type=int, default=0)
    parser.add_argument("--more", type=int, default=0)
    parser.add_argument("--warm", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(1)

    if args.phase == "train":
        model, optimizer, scheduler = build(seed=7)
        manager = tarnwick.TarnwickManager(args.store, async_save=True)
        for step in range(1, 10_000):
            train_step(step, model, optimizer, scheduler)
            torch.save(state_of(model, optimizer, scheduler), f"{args.expected}/step_{step}.pt")
            save_state(manager, step, model=model, optimizer=optimizer, stateful={"scheduler": scheduler},
                       extra={"step": step})
            print(f"queued {step}", flush=True)
            if step == 1:
                manager.flush()
                print("flushed", flush=True)
        return

    if args.phase == "whole":
        model, optimizer, scheduler = build(seed=7)
        for step in range(1, args.steps + 1):
            train_step(step, model, optimizer, scheduler)
    else:
        model, optimizer, scheduler = build(seed=99)
        if args.warm:
            train_step(10_000, model, optimizer, scheduler)
        before = addresses(model, optimizer)
        with tarnwick.TarnwickManager(args.store, async_save=True) as manager:
            resumed = restore_state(manager, model=model, optimizer=optimizer, stateful={"scheduler": scheduler})
        assert resumed is not None
        torch.save(state_of(model, optimizer, scheduler), f"{args.out}.restored")
        after = addresses(model, optimizer)
        kept = all(after[name] == address for name, address in before.items())
        print(f"restored {resumed.step} {resumed.extra['step']} kept-memory {kept}", flush=True)
        for step in range(resumed.step + 1, resumed.step + args.more + 1):
            train_step(step, model, optimizer, scheduler)
    torch.save(state_of(model, optimizer, scheduler), args.out)


if __name__ == "__main__":
    main()
