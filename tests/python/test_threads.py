import gc
import threading
from pathlib import Path

import numpy as np
import pytest

import tarnwick


def tensors_for(thread: int, step: int) -> dict:
    rng = np.random.default_rng(thread * 1000 + step)
    return {
        f"t{thread}/w": ((4096,), "float32", rng.bytes(4096 * 4)),
        "shared": ((16,), "uint8", bytes(16)),
    }


@pytest.mark.parametrize("async_save", [False, True], ids=["sync", "async"])
def test_threads_save_and_load_on_one_manager(store, async_save):
    manager = tarnwick.TarnwickManager(str(store), async_save=async_save, max_deltas_per_full=1000)
    threads, saves_per_thread = 4, 6
    saved: dict[str, dict] = {}
    errors: list[BaseException] = []
    start = threading.Barrier(threads)

    def work(thread: int) -> None:
        try:
            start.wait()
            for i in range(saves_per_thread):
                step = thread * 100 + i
                tensors = tensors_for(thread, step)
                snap_id = manager.save_tensors(step, tensors)
                saved[snap_id] = tensors
                loaded = manager.load(snap_id)
                assert loaded == {name: bytearray(value[2]) for name, value in tensors.items()}
                assert manager.describe(snap_id)["step"] == step
                manager.list_snapshots()
                manager.pinned_steps()
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    listed = {info["id"] for info in manager.list_snapshots()}
    assert listed == set(saved)
    for snap_id, tensors in saved.items():
        assert manager.load(snap_id) == {name: bytearray(value[2]) for name, value in tensors.items()}


def engine_threads() -> list[str]:
    """Names of this process's threads that the engine started (saver, merger, syncer, pool)."""
    names = []
    for task in Path("/proc/self/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:  # the thread ended while we listed
            continue
        if name.startswith("tarnwick-"):
            names.append(name)
    return names


def test_closing_the_last_manager_leaves_no_engine_thread(store):
    manager = tarnwick.TarnwickManager(str(store), async_save=True, merge_stride=2, merge_max_chain=2,
                                       max_deltas_per_full=10)
    for step in range(6):
        manager.save_tensors(step, tensors_for(0, step))
    manager.flush()
    manager.merge_now()
    assert manager.load_latest()[0]
    assert engine_threads(), "the saver, merger and pool run while the manager is open"
    del manager
    gc.collect()
    assert engine_threads() == []
