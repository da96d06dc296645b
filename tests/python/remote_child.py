"""One process of a training job with a remote, for test_remote.py: it opens a manager on the store
with the keywords given as JSON and carries out the steps given as JSON, printing one JSON line
for each step that answers something. The step "kill" ends the process with SIGKILL, the way a
preempted machine's job ends: no close, no last sync.

    remote_child.py STORE KEYWORDS STEPS
    steps: ["save", step] | ["sync"] | ["restore"] | ["kill"]
"""

import json
import os
import signal
import sys

import numpy as np


def weights(step: int, size: int = 4096) -> dict:
    """A float32 layer that drifts a little each step (so later saves are deltas) and a counter."""
    values = np.random.default_rng(0).standard_normal(size, dtype=np.float32)
    values[: step * 7] += np.float32(step)
    return {"layer/w": ((size,), "float32", values.tobytes()), "step": ((), "int64", step.to_bytes(8, "little"))}


def main(store: str, keywords: str, steps: str) -> None:
    import tarnwick

    manager = tarnwick.TarnwickManager(store, **json.loads(keywords))
    for action, *arguments in json.loads(steps):
        if action == "save":
            snap_id = manager.save_tensors(arguments[0], weights(arguments[0]))
            manager.flush()
            print(json.dumps({"saved": arguments[0], "id": snap_id}), flush=True)
        elif action == "sync":
            manager.sync_now()
        elif action == "restore":
            restored = manager.restore_from_remote()
            latest = manager.describe_latest()["step"] if restored else None
            print(json.dumps({"restored": restored, "latest_step": latest}), flush=True)
        elif action == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        else:
            raise ValueError(f"unknown step {action!r}")


if __name__ == "__main__":
    main(*sys.argv[1:])
