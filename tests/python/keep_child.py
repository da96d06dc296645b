"""A training job that keeps its history: a small model trained with AdamW, a checkpoint after
every step through tarnwick.torch, every 10th step kept beside a small recent window. Announces
each step once its save returned; test_keep_history.py kills it part way."""

import sys

import torch
from torch import nn

EVERY_N_STEPS = 10
CAPS = {"max_full_snapshots": 2, "max_deltas_per_full": 3, "full_every_steps": 4}


def build() -> tuple[nn.Module, torch.optim.Optimizer]:
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(64, 64), nn.Tanh(), nn.Linear(64, 8))
    return model, torch.optim.AdamW(model.parameters(), lr=1e-2)


def train_step(model: nn.Module, optimizer: torch.optim.Optimizer, step: int) -> None:
    generator = torch.Generator().manual_seed(step)
    inputs, targets = torch.randn(16, 64, generator=generator), torch.randn(16, 8, generator=generator)
    optimizer.zero_grad()
    nn.functional.mse_loss(model(inputs), targets).backward()
    optimizer.step()


def states_at(steps: set[int]) -> dict[int, dict[str, torch.Tensor]]:
    """The model's state after each of ``steps``, by replaying the job in this process."""
    model, optimizer = build()
    states = {}
    for step in range(1, max(steps) + 1):
        train_step(model, optimizer, step)
        if step in steps:
            states[step] = {name: value.clone() for name, value in model.state_dict().items()}
    return states


def train_and_save(manager, steps: range, model: nn.Module, optimizer: torch.optim.Optimizer) -> None:
    from tarnwick.torch import save_state

    for step in steps:
        train_step(model, optimizer, step)
        save_state(manager, step, model=model, optimizer=optimizer)


def thin(root: str) -> None:
    """Opens the store asking for its history thinned to the model's weights and waits for it;
    killed part way by the test."""
    import tarnwick

    with tarnwick.TarnwickManager(root, history_keep=["model/*"], **CAPS) as manager:
        print("opened", flush=True)
        manager.merge_now()
    print("thinned", flush=True)


def main(root: str, steps: int) -> None:
    import tarnwick
    from tarnwick.torch import save_state

    torch.set_num_threads(1)
    model, optimizer = build()
    manager = tarnwick.TarnwickManager(root, keep_every_n_steps=EVERY_N_STEPS, **CAPS)
    for step in range(1, steps + 1):
        train_step(model, optimizer, step)
        save_state(manager, step, model=model, optimizer=optimizer)
        print(f"saved {step}", flush=True)
    manager.close()


if __name__ == "__main__":
    if sys.argv[1] == "thin":
        thin(sys.argv[2])
    else:
        main(sys.argv[1], int(sys.argv[2]))
