"""One rank of a two-rank job in a process of its own, for test_multi_rank.py. It opens its
manager at once, as a job's rank does when it starts, then answers one JSON line on standard
output for every command line on standard input:

    save SNAP_ID STEP   saves this rank's shard of STEP into the snapshot
    view                what this rank takes for the store: its latest snapshot (loaded and
                        described), the listed steps and the pinned steps
"""

import json
import sys

import numpy as np


def shard(rank: int, step: int) -> dict:
    rng = np.random.default_rng(rank * 1000 + step)
    return {f"layer{rank}/w": ((8192,), "float32", rng.bytes(8192 * 4)), "step": ((1,), "int64", step.to_bytes(8, "little"))}


def as_loaded(tensors: dict) -> dict:
    return {name: bytearray(value[2]) for name, value in tensors.items()}


def view(manager, rank: int) -> dict:
    snap_id, loaded = manager.load_latest()
    step = manager.describe(snap_id)["step"]
    return {
        "load_latest": [snap_id, step, loaded == as_loaded(shard(rank, step))],
        "describe_latest": manager.describe_latest()["step"],
        "list_snapshots": [info["step"] for info in manager.list_snapshots()],
        "pinned_steps": manager.pinned_steps(),
    }


def main(store: str, world_size: int, rank: int) -> None:
    import tarnwick

    manager = tarnwick.TarnwickManager(store, world_size=world_size, rank=rank)
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        command, *args = line.split()
        try:
            if command == "save":
                manager.save_rank(args[0], shard(rank, int(args[1])))
                reply = "saved"
            else:
                reply = view(manager, rank)
        except RuntimeError as error:
            reply = {"error": str(error)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
