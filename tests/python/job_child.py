"""A training job on a store, driven line by line from its standard input, for the tests that run
jobs one after another (or beside each other) in real processes. Each command gets one line back:

  open           open the manager; "opened <latest step or none> <ok|differs>" (the latest
                 snapshot loaded and compared with what that step saved), or "refused <message>"
  open-waiting   the same, trying again while another manager writes the store
  save N         save step N's state; "saved N"
  flush          "flushed", or "flush-failed <message>"
  break / mend   make the snapshots directory a file (every save fails), and undo it
  close          "closed", or "close-failed <message>"
  del            release the manager without closing it; "released"
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import tarnwick


def state_at(step: int, size: int) -> dict:
    """What the job saves at `step`: a few large float tensors that change a little each step."""
    tensors = {}
    for i in range(4):
        values = np.random.default_rng(i).standard_normal(size // 4, dtype=np.float32)
        values[step * 97 % values.size::4099] = step
        tensors[f"model/layer{i}"] = ((values.size,), "float32", values.tobytes())
    return tensors


def matches(loaded: dict, step: int, size: int) -> bool:
    return loaded == {name: bytearray(data) for name, (_, _, data) in state_at(step, size).items()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("store")
    parser.add_argument("--size", type=int, default=1 << 20, help="bytes of each of the four tensors")
    parser.add_argument("--world-size", type=int, default=1)
    parser.add_argument("--merge", type=int, nargs=2, metavar=("STRIDE", "CHAIN"), default=(0, 10))
    parser.add_argument("--async-save", action="store_true")
    args = parser.parse_args()
    store = Path(args.store)
    manager = None

    def reply(text: str) -> None:
        print(text, flush=True)

    def open_manager(waiting: bool) -> None:
        nonlocal manager
        while True:
            try:
                manager = tarnwick.TarnwickManager(
                    str(store), world_size=args.world_size, async_save=args.async_save,
                    merge_stride=args.merge[0], merge_max_chain=args.merge[1], max_deltas_per_full=100)
                break
            except RuntimeError as error:
                if not (waiting and "is being written by another manager" in str(error)):
                    reply(f"refused {error}")
                    return
                time.sleep(0.005)
        try:
            snap_id, loaded = manager.load_latest()
        except RuntimeError:
            reply("opened none ok")
            return
        step = manager.describe(snap_id)["step"]
        reply(f"opened {step} {'ok' if matches(loaded, step, args.size) else 'differs'}")

    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command in ("open", "open-waiting"):
            open_manager(command == "open-waiting")
        elif command == "save":
            manager.save_tensors(int(argument), state_at(int(argument), args.size))
            reply(f"saved {argument}")
        elif command == "flush":
            try:
                manager.flush()
                reply("flushed")
            except RuntimeError as error:
                reply(f"flush-failed {error}")
        elif command == "break":
            (store / "snapshots").rename(store / "snapshots.kept")
            (store / "snapshots").write_bytes(b"")
            reply("broken")
        elif command == "mend":
            (store / "snapshots").unlink()
            (store / "snapshots.kept").rename(store / "snapshots")
            reply("mended")
        elif command == "close":
            try:
                manager.close()
                reply("closed")
            except RuntimeError as error:
                reply(f"close-failed {error}")
        elif command == "del":
            manager = None
            reply("released")


if __name__ == "__main__":
    main()
