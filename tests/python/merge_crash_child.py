"""The process that test_merge_crash.py kills: it builds a store of a base and ten deltas, then
forces a full merge, announcing when the merge starts and how long it took."""

import sys
import time

import numpy as np

SIZE = 16 << 20
STEPS = 11
_base = np.random.default_rng(0).bytes(SIZE)


def payload(step: int) -> dict[str, bytearray]:
    """The tensors of `step`: a large buffer that differs a little from step to step (a delta), a
    frozen one (skipped) and one of fresh random bytes (stored whole)."""
    rng = np.random.default_rng(step)
    weights = bytearray(_base)
    start = (step * 7919 * 4096) % (SIZE - 65536)
    weights[start:start + 65536] = rng.bytes(65536)
    return {"w": weights, "frozen": bytearray(_base[: 1 << 20]), "b": bytearray(rng.bytes(4 << 20))}


def open_store(root: str):
    import tarnwick

    return tarnwick.TarnwickManager(root, async_save=False, merge_stride=1000, merge_max_chain=1000,
                                    max_deltas_per_full=100)


def main(root: str) -> None:
    manager = open_store(root)
    for step in range(1, STEPS + 1):
        tensors = payload(step)
        manager.save_tensors(step, {name: ((len(data),), "uint8", data) for name, data in tensors.items()})
    print("merging", flush=True)
    started = time.monotonic()
    manager.merge_now()
    print(f"merged {time.monotonic() - started:.3f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
