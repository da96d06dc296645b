"""How long ``tarnwick.torch.save_state`` blocks training, against ``save_tensors`` on the same tensors.

A stack of ``--layers`` square linear layers of width ``--width`` (24 x 2048: 100.7 M parameters)
takes one AdamW step, so that the optimizer holds its moments and step counters. Then, in pairs
whose order alternates, the same state is saved both ways on one manager (``async_save=True``):

- direct: ``manager.save_tensors(step, tensors, metadata)``, the tensors already gathered under
  the names the helper gives them (``model/<key>``, ``optim/state/<index>/<key>``), so that the
  gathering is not charged to this side;
- helper: ``save_state(manager, step, model=model, optimizer=optimizer, metadata=...)``, which
  calls ``state_dict()`` on both, names the tensors and writes the optimizer's other values as JSON.

A call's blocking time is the call itself: every save is flushed, untimed, before the next call,
so no call waits for the previous one (``last_queue_wait()`` is reported to show it). The state
does not change between saves, so after the first save every background save is a delta that
skips every tensor; the calls copy every tensor all the same. On a shared machine the copies
swing widely from call to call, so the helper's own work (everything it does before it calls
``save_tensors``: ``tarnwick.torch._capture``) is also timed alone, without saving. Run by hand:

    TARNWICK_FSYNC=0 .venv/bin/python bench/torch_state_bench.py
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
import time

import torch
from torch import nn

import tarnwick
from tarnwick.torch import _capture, save_state


def gathered(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, torch.Tensor]:
    """The tensors save_state hands over, gathered the way a script calling save_tensors would."""
    tensors = {f"model/{key}": value for key, value in model.state_dict().items()}
    for index, state in optimizer.state_dict()["state"].items():
        tensors.update({f"optim/state/{index}/{key}": value for key, value in state.items()})
    return tensors


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--layers", type=int, default=24)
    parser.add_argument("--pairs", type=int, default=7, help="repetitions of each way, in alternating order")
    parser.add_argument("--threads", type=int, default=2, help="torch.set_num_threads")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    model = nn.Sequential(*(nn.Linear(args.width, args.width) for _ in range(args.layers)))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    model(torch.randn(4, args.width)).square().mean().backward()
    optimizer.step()
    parameters = sum(p.numel() for p in model.parameters())
    tensors = gathered(model, optimizer)
    state_bytes = sum(t.numel() * t.element_size() for t in tensors.values())

    store = tempfile.mkdtemp(prefix="tarnwick-torch-state-bench-")
    manager = tarnwick.TarnwickManager(store, async_save=True)
    times: dict[str, list[float]] = {"direct": [], "helper": []}
    waits: list[float] = []
    step = 0

    def timed(way: str) -> None:
        nonlocal step
        step += 1
        started = time.perf_counter()
        if way == "direct":
            manager.save_tensors(step, tensors, {"loss": "0.5"})
        else:
            save_state(manager, step, model=model, optimizer=optimizer, metadata={"loss": "0.5"})
        times[way].append(time.perf_counter() - started)
        waits.append(manager.last_queue_wait())
        manager.flush()

    try:
        print(f"{parameters:,} parameters, {len(tensors)} tensors, {state_bytes / 2**20:,.0f} MiB of state; "
              f"store {store}", flush=True)
        timed("helper")  # the first save writes a full snapshot; not counted
        times["helper"].clear()
        for pair in range(args.pairs):
            order = ("direct", "helper") if pair % 2 == 0 else ("helper", "direct")
            for way in order:
                timed(way)
            ratio = times["helper"][-1] / times["direct"][-1]
            print(f"pair {pair + 1}: direct {times['direct'][-1] * 1e3:8.1f} ms  helper {times['helper'][-1] * 1e3:8.1f} ms"
                  f"  ratio {ratio:.3f}", flush=True)
    finally:
        shutil.rmtree(store, ignore_errors=True)

    preparing = []
    for _ in range(args.pairs):
        started = time.perf_counter()
        _capture(model, optimizer, None, None, False)
        preparing.append(time.perf_counter() - started)
    direct, helper = statistics.median(times["direct"]), statistics.median(times["helper"])
    pair_ratios = [h / d for h, d in zip(times["helper"], times["direct"])]
    print(f"median direct {direct * 1e3:.1f} ms, median helper {helper * 1e3:.1f} ms, "
          f"ratio of medians {helper / direct:.3f}; fastest direct {min(times['direct']) * 1e3:.1f} ms, fastest helper "
          f"{min(times['helper']) * 1e3:.1f} ms, ratio {min(times['helper']) / min(times['direct']):.3f}; per-pair ratios median {statistics.median(pair_ratios):.3f}, "
          f"max {max(pair_ratios):.3f}; largest last_queue_wait() {max(waits) * 1e3:.1f} ms (target: ratio <= 1.1)")
    print(f"the helper's own work: median {statistics.median(preparing) * 1e3:.2f} ms, "
          f"{statistics.median(preparing) / direct:.4f} of the median direct call")


if __name__ == "__main__":
    main()
