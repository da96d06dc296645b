import hashlib
import subprocess
import sys
import threading
import time

import pytest
import torch

import tarnwick
from helpers import tensor_bytes


def state_at(step: int) -> dict[str, torch.Tensor]:
    """A small model whose weights move a little every step, with a frozen embedding."""
    generator = torch.Generator().manual_seed(0)
    weight = torch.randn(256, 256, generator=generator)
    weight[step % 256] += step
    return {
        "model/weight": weight,
        "model/embedding": torch.randn(512, 64, generator=generator, dtype=torch.bfloat16),
        "optimizer/step": torch.tensor([step], dtype=torch.int64),
    }


def expected_at(step: int) -> dict[str, bytearray]:
    return {name: bytearray(tensor_bytes(tensor)) for name, tensor in state_at(step).items()}


def wait_for(condition, timeout: float = 60.0) -> bool:
    """Polls what the merger thread does in the background; False when it never happens."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def test_merge_now_without_a_stride_does_nothing(store):
    manager = tarnwick.TarnwickManager(str(store), async_save=False)
    for step in range(1, 4):
        manager.save_tensors(step, state_at(step))
    assert manager.merge_now() is None
    assert [info["is_delta"] for info in manager.list_snapshots()] == [False, True, True]


def test_merge_now_without_a_full_snapshot_raises(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=5)
    with pytest.raises(RuntimeError, match=r"^Checkpoint not found: No full snapshot$"):
        manager.merge_now()


def test_stride_merge_keeps_the_newest_delta(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=3, merge_max_chain=10)
    ids = [manager.save_tensors(step, state_at(step)) for step in range(1, 5)]
    # The manifest changes first, the dropped snapshots' files go after.
    assert wait_for(lambda: len(manager.list_snapshots()) == 2
                    and not any((store / "snapshots" / dropped).exists() for dropped in ids[1:3]))
    assert [info["id"] for info in manager.list_snapshots()] == [ids[0], ids[3]]
    assert manager.load(ids[3]) == expected_at(4)


def test_long_chain_is_merged_automatically(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=20, merge_max_chain=10)
    for step in range(1, 12):
        manager.save_tensors(step, state_at(step), {"epoch": "1"})
    assert wait_for(lambda: len(manager.list_snapshots()) == 1)
    [merged] = manager.list_snapshots()
    assert merged["step"] == 11 and not merged["is_delta"]
    assert merged["metadata"] == {"epoch": "1", "full_merge": "true", "merged_deltas": "10"}
    assert manager.load(merged["id"]) == expected_at(11)


@pytest.mark.parametrize("written, merged", [(0, 3), (3, 0), (1, 19)],
                         ids=["raw-then-zstd", "zstd-then-raw", "level1-then-level19"])
def test_store_written_at_one_level_merges_at_another(store, written, merged):
    writer = tarnwick.TarnwickManager(str(store), compression_level=written, merge_stride=100)
    for step in range(1, 6):
        writer.save_tensors(step, state_at(step))
    del writer
    merger = tarnwick.TarnwickManager(str(store), compression_level=merged, merge_stride=100)
    merger.merge_now()
    [only] = merger.list_snapshots()
    assert merger.load(only["id"]) == expected_at(5)
    del merger
    assert tarnwick.TarnwickManager(str(store)).load_latest()[1] == expected_at(5)


def test_pinned_delta_and_its_base_stay_beside_the_merged_snapshot(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=100)
    ids = {step: manager.save_tensors(step, state_at(step)) for step in range(1, 6)}
    assert manager.pin(3)
    manager.merge_now()
    listed = manager.list_snapshots()
    assert [info["id"] for info in listed[:2]] == [ids[1], ids[3]]
    assert listed[-1]["metadata"]["merged_deltas"] == "4" and not listed[-1]["is_delta"]
    assert manager.load(ids[3]) == expected_at(3)
    assert manager.load(listed[-1]["id"]) == expected_at(5)


def test_merge_now_waits_for_queued_saves(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=100, async_save=True)
    for step in range(1, 5):
        manager.save_tensors(step, state_at(step))
    manager.merge_now()
    [only] = manager.list_snapshots()
    assert only["step"] == 4 and only["metadata"]["merged_deltas"] == "3"


def test_merge_now_releases_the_interpreter_lock(store):
    manager = tarnwick.TarnwickManager(str(store), merge_stride=100, async_save=False, compression_level=19)
    big = torch.randn(4 << 20, generator=torch.Generator().manual_seed(1))
    for step in range(1, 4):
        big[step] += 1
        manager.save_tensors(step, {"big": big})
    ticks = 0
    merging = threading.Event()
    done = threading.Event()

    def count() -> None:
        nonlocal ticks
        merging.wait()
        while not done.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    merging.set()
    before = ticks
    manager.merge_now()
    during = ticks - before
    done.set()
    counter.join()
    # Once merge_now returns, a thread held off all along gets at most a tick or two in before
    # the count is read; a thread that ran beside a merge of seconds counts hundreds.
    assert during >= 10, f"other Python threads ran only {during} times while merge_now waited"


RESUME_CHILD = """
import hashlib, sys, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1])
snap_id, tensors = manager.load_latest()
digest = hashlib.sha256(b"".join(bytes(tensors[name]) for name in sorted(tensors))).hexdigest()
print(manager.describe(snap_id)["step"], manager.describe_latest()["id"] == snap_id, digest)
"""


def test_a_job_that_rolled_back_resumes_from_its_newest_write_after_a_merge(store):
    # 100 and 200 are full snapshots; the job rolls back to 100 and goes on with 110 and 120, deltas
    # of 200. The merge folds 200's chain; 150 of the abandoned run stays beside it.
    manager = tarnwick.TarnwickManager(str(store), full_every_steps=100, merge_stride=1000, merge_max_chain=1000)
    for step in (100, 150, 200, 110, 120):
        manager.save_tensors(step, state_at(step))
    manager.merge_now()
    assert [info["step"] for info in manager.list_snapshots()] == [100, 150, 120]
    del manager

    resumed = subprocess.run([sys.executable, "-c", RESUME_CHILD, str(store)], capture_output=True, text=True,
                             check=True)
    expected = expected_at(120)
    digest = hashlib.sha256(b"".join(bytes(expected[name]) for name in sorted(expected))).hexdigest()
    assert resumed.stdout.split() == ["120", "True", digest]
