"""The process that test_recovery.py kills with SIGKILL at a random moment: it checkpoints
without pause and announces every completed checkpoint.

    single: synchronous single-rank saves under a small retention, so that saves, manifest
            writes and the unlinking of dropped snapshots all happen all the time;
    multi:  two-rank snapshots written by a rank-0 and a rank-1 manager on one store: create,
            both ranks' packs, finalize.
"""

import sys

import numpy as np

SIZE = 2 << 20
WORLD_SIZE = 2


def payload(step: int, rank: int = 0) -> dict[str, bytearray]:
    """The tensors of `rank` at `step`: a buffer that changes a little from step to step (so that
    most saves are deltas) and one of fresh random bytes."""
    weights = bytearray(np.random.default_rng(100 + rank).bytes(SIZE))
    rng = np.random.default_rng(step * 10 + rank)
    start = (step * 7919 * 64) % (SIZE - 4096)
    weights[start:start + 4096] = rng.bytes(4096)
    return {"w": weights, "b": bytearray(rng.bytes(SIZE // 2))}


def as_tuples(tensors: dict[str, bytearray]) -> dict:
    return {name: ((len(data),), "uint8", data) for name, data in tensors.items()}


def single(root: str) -> None:
    import tarnwick

    manager = tarnwick.TarnwickManager(root, async_save=False, max_full_snapshots=2, max_deltas_per_full=3,
                                       full_every_steps=4)
    for step in range(1, 100_000):
        manager.save_tensors(step, as_tuples(payload(step)))
        print(f"saved {step}", flush=True)


def multi(root: str) -> None:
    import tarnwick

    ranks = [tarnwick.TarnwickManager(root, world_size=WORLD_SIZE, rank=r, max_full_snapshots=2,
                                      max_deltas_per_full=3, full_every_steps=4) for r in range(WORLD_SIZE)]
    for step in range(1, 100_000):
        snap_id = ranks[0].create_snapshot(step)
        for rank, manager in enumerate(ranks):
            manager.save_rank(snap_id, as_tuples(payload(step, rank)))
        ranks[0].finalize_snapshot(snap_id)
        print(f"saved {step}", flush=True)


if __name__ == "__main__":
    {"single": single, "multi": multi}[sys.argv[1]](sys.argv[2])
