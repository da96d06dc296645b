"""Saving and restoring a training state against torch.save + fsync and torch.load, one process.

A GPT-like model (token embedding, ``--layers`` transformer encoder layers of width ``--width``,
feed-forward 4x, tied output) takes one AdamW step so that the optimizer holds both moments; its
model and optimizer tensors (about 292 MiB at the defaults: 25.5 M parameters x 3 float32) are
then, in alternating order, fastest of ``--repeats`` each:

- saved synchronously to a Tarnwick store at default settings (``async_save=False``; the store
  fsyncs unless TARNWICK_FSYNC=0 is set), as a full snapshot and as a delta after one more step;
- written with ``torch.save`` to a file that is then fsynced (the peer);
- restored: ``load_latest()`` + ``to_torch`` and ``load_into`` of the newest snapshot (a delta)
  and of the full one, against ``torch.load`` of the peer's file.

``--levels 1 2 3`` also saves the same full and delta state at each zstd level and prints the
bytes and times, so that a default can be chosen. Run by hand, warm page cache:

    .venv/bin/python bench/save_load_bench.py --repeats 3
    .venv/bin/python bench/save_load_bench.py --repeats 3 --levels 1 2 3
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

import torch
from torch import nn

import tarnwick
from bench_common import fastest  # bench/, the script's own directory
from tarnwick.torch import to_torch


def make_model(vocab: int, width: int, layers: int) -> nn.Module:
    torch.manual_seed(0)
    layer = nn.TransformerEncoderLayer(width, 8, 4 * width, dropout=0.0, batch_first=True)
    model = nn.Sequential(nn.Embedding(vocab, width), nn.TransformerEncoder(layer, layers, enable_nested_tensor=False),
                          nn.LayerNorm(width), nn.Linear(width, vocab, bias=False))
    model[3].weight = model[0].weight  # tied output
    return model


def train_step(model: nn.Module, optimizer: torch.optim.Optimizer, vocab: int) -> None:
    tokens = torch.randint(0, vocab, (4, 32))
    loss = nn.functional.cross_entropy(model(tokens).flatten(0, 1), tokens.flatten())
    optimizer.zero_grad()
    loss.backward()
    optimizer.step()


def gathered(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, torch.Tensor]:
    tensors = {f"model/{key}": value.detach() for key, value in model.state_dict().items()}
    for index, state in optimizer.state_dict()["state"].items():
        for key, value in state.items():
            tensors[f"optim/{index}/{key}"] = value.reshape(-1) if value.dim() == 0 else value
    return {name: tensor.contiguous() for name, tensor in tensors.items()}

def torch_save_fsync(state: dict[str, torch.Tensor], path: Path) -> None:
    with open(path, "wb") as file:
        torch.save(state, file)
        file.flush()
        os.fsync(file.fileno())


def stored_bytes(store: Path) -> int:
    return sum(path.stat().st_size for path in store.rglob("*.pack"))


def save_pair(workdir: Path, full_state, delta_state, repeats: int, level: int | None) -> dict[str, float]:
    """Fastest full and delta saves into fresh stores, and the bytes each adds."""
    times = {"full": float("inf"), "delta": float("inf")}
    sizes = {}
    for attempt in range(repeats):
        store = workdir / f"store-{level}-{attempt}"
        options = {} if level is None else {"compression_level": level}
        manager = tarnwick.TarnwickManager(str(store), async_save=False, **options)
        started = time.perf_counter()
        manager.save_tensors(1, full_state)
        times["full"] = min(times["full"], time.perf_counter() - started)
        sizes["full"] = stored_bytes(store)
        started = time.perf_counter()
        manager.save_tensors(2, delta_state)
        times["delta"] = min(times["delta"], time.perf_counter() - started)
        sizes["delta"] = stored_bytes(store) - sizes["full"]
        manager.close()
        shutil.rmtree(store)
    return {"full_s": times["full"], "delta_s": times["delta"], "full_bytes": sizes["full"],
            "delta_bytes": sizes["delta"]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vocab", type=int, default=8192)
    parser.add_argument("--width", type=int, default=512)
    parser.add_argument("--layers", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--levels", type=int, nargs="*", default=[])
    parser.add_argument("--dir", default=None, help="directory for the stores and files (default: a temp dir)")
    args = parser.parse_args()
    torch.set_num_threads(2)
    workdir = Path(tempfile.mkdtemp(prefix="tarnwick-restore-bench-", dir=args.dir))
    try:
        model = make_model(args.vocab, args.width, args.layers)
        optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
        train_step(model, optimizer, args.vocab)
        full_state = {name: tensor.clone() for name, tensor in gathered(model, optimizer).items()}
        train_step(model, optimizer, args.vocab)
        delta_state = {name: tensor.clone() for name, tensor in gathered(model, optimizer).items()}
        raw = sum(tensor.numel() * tensor.element_size() for tensor in full_state.values())
        parameters = sum(parameter.numel() for parameter in model.parameters())
        print(f"{parameters / 1e6:.1f} M parameters; state {raw / 2**20:.0f} MiB in {len(full_state)} tensors")

        peer = workdir / "state.pt"
        torch_save_fsync(delta_state, peer)
        saves = {"full_s": float("inf"), "delta_s": float("inf")}
        torch_save = float("inf")
        for _ in range(args.repeats):  # alternating: one store save pair, one torch.save
            pair = save_pair(workdir, full_state, delta_state, 1, None)
            saves = {key: min(saves.get(key, float("inf")), value) for key, value in pair.items()}
            torch_save = min(torch_save, fastest(1, lambda: torch_save_fsync(delta_state, peer)))
        print(f"| save | seconds | x torch.save + fsync ({torch_save:.3f} s) |")
        print("|---|---:|---:|")
        print(f"| full, synchronous | {saves['full_s']:.3f} | {saves['full_s'] / torch_save:.2f} |")
        print(f"| delta, synchronous | {saves['delta_s']:.3f} | {saves['delta_s'] / torch_save:.2f} |")

        store = workdir / "store"
        manager = tarnwick.TarnwickManager(str(store), async_save=False)
        full = manager.save_tensors(1, full_state)
        delta = manager.save_tensors(2, delta_state)
        destinations = {name: torch.empty_like(tensor) for name, tensor in delta_state.items()}
        description = manager.describe(delta)
        rows = {}
        reference = float("inf")
        for _ in range(args.repeats):
            for label, snap_id in (("full", full), ("delta", delta)):
                into = fastest(1, lambda: manager.load_into(snap_id, destinations))
                rows[f"load_into({label})"] = min(rows.get(f"load_into({label})", float("inf")), into)
            latest = fastest(1, lambda: to_torch(manager.load_latest()[1], description))
            rows["load_latest() + to_torch"] = min(rows.get("load_latest() + to_torch", float("inf")), latest)
            reference = min(reference, fastest(1, lambda: torch.load(peer)))
        manager.load_into(delta, destinations)
        assert all(torch.equal(destinations[name], tensor) for name, tensor in delta_state.items())
        manager.close()
        print(f"| restore | seconds | x torch.load ({reference:.3f} s) |")
        print("|---|---:|---:|")
        for label, seconds in rows.items():
            print(f"| {label} | {seconds:.3f} | {seconds / reference:.2f} |")

        if args.levels:
            print("| level | full MiB | full s | delta MiB | delta s |")
            print("|---:|---:|---:|---:|---:|")
            for level in args.levels:
                got = save_pair(workdir, full_state, delta_state, args.repeats, level)
                print(f"| {level} | {got['full_bytes'] / 2**20:.2f} | {got['full_s']:.3f} | "
                      f"{got['delta_bytes'] / 2**20:.2f} | {got['delta_s']:.3f} |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
