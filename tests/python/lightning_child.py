"""A small Lightning run for the resume test: checkpoints through TarnwickCheckpointIO with
ModelCheckpoint(save_last=True), optionally kills itself (SIGKILL) after a step, optionally
resumes with ckpt_path="last", and writes its final state to ``--out`` for the test to compare
bit for bit.

What steers the run is kept by the checkpoint: the weights, the AdamW state (moments and step
counters), a StepLR schedule and the loops' progress. The batches come in a fixed order and the
model draws no random numbers, since Lightning keeps no random generator's state in a checkpoint.
Checkpoints fall on epoch ends: resuming inside an epoch needs a resumable data loader.
"""

from __future__ import annotations

import argparse
import json
import os
import signal

import lightning.pytorch as pl
import torch
from lightning.pytorch.callbacks import ModelCheckpoint
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from tarnwick.lightning import TarnwickCheckpointIO

BATCHES_PER_EPOCH = 4


class Regressor(pl.LightningModule):
    def __init__(self, width: int = 16) -> None:
        super().__init__()
        self.save_hyperparameters()
        self.net = nn.Sequential(nn.Linear(6, width), nn.Tanh(), nn.Linear(width, 2))

    def training_step(self, batch: tuple[torch.Tensor, torch.Tensor], index: int) -> torch.Tensor:
        inputs, targets = batch
        return nn.functional.mse_loss(self.net(inputs), targets)

    def configure_optimizers(self) -> object:
        optimizer = torch.optim.AdamW(self.parameters(), lr=0.02, weight_decay=0.05)
        scheduler = torch.optim.lr_scheduler.StepLR(optimizer, 3, gamma=0.7)
        return [optimizer], [{"scheduler": scheduler, "interval": "step"}]


class KillAfter(pl.Callback):
    """Dies as a crash would, right after the given step and before its checkpoint (if any)."""

    def __init__(self, step: int) -> None:
        self.step = step

    def on_train_batch_end(self, trainer: pl.Trainer, *args: object) -> None:
        if trainer.global_step == self.step:
            os.kill(os.getpid(), signal.SIGKILL)


class RecordStart(pl.Callback):
    def __init__(self) -> None:
        self.step: int | None = None

    def on_train_start(self, trainer: pl.Trainer, module: pl.LightningModule) -> None:
        self.step = trainer.global_step


def data() -> DataLoader[tuple[torch.Tensor, ...]]:
    generator = torch.Generator().manual_seed(7)
    inputs = torch.randn(8 * BATCHES_PER_EPOCH, 6, generator=generator)
    targets = torch.randn(8 * BATCHES_PER_EPOCH, 2, generator=generator)
    return DataLoader(TensorDataset(inputs, targets), batch_size=8, shuffle=False)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--checkpoints", required=True)
    parser.add_argument("--steps", type=int, required=True)
    parser.add_argument("--every", type=int, default=BATCHES_PER_EPOCH)
    parser.add_argument("--kill-after", type=int)
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--out")
    args = parser.parse_args()

    torch.set_num_threads(1)
    torch.manual_seed(0)
    model = Regressor()
    start = RecordStart()
    callbacks: list[pl.Callback] = [start, ModelCheckpoint(dirpath=args.checkpoints, save_last=True,
                                                           every_n_train_steps=args.every)]
    if args.kill_after is not None:
        callbacks.append(KillAfter(args.kill_after))
    trainer = pl.Trainer(max_steps=args.steps, plugins=[TarnwickCheckpointIO(args.store)], callbacks=callbacks,
                         logger=False, enable_progress_bar=False, enable_model_summary=False, accelerator="cpu",
                         devices=1, deterministic=True)
    trainer.fit(model, data(), ckpt_path="last" if args.resume else None)
    if args.out:
        scheduler = trainer.lr_scheduler_configs[0].scheduler
        torch.save({"model": model.state_dict(), "optimizer": trainer.optimizers[0].state_dict(),
                    "scheduler": scheduler.state_dict()}, args.out)
        with open(args.out + ".json", "w") as file:
            json.dump({"started_at": start.step, "global_step": trainer.global_step}, file)


if __name__ == "__main__":
    main()
