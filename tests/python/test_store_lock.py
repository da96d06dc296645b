"""One writer per store: rank 0's manager is the store's writer from its opening until it is
closed, and a second writer is refused at its opening with the holder's process id; readers
(read_only=True) and the other ranks are never refused."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import tarnwick

WEIGHTS = {"w": ((4,), "uint8", b"\x01\x02\x03\x04")}

# Writes one snapshot, says so, and holds the store until its standard input closes.
HOLDER = textwrap.dedent(
    """
    import sys
    import tarnwick

    manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False)
    manager.save_tensors(1, {"w": ((4,), "uint8", b"\\x01\\x02\\x03\\x04")})
    print("holding", flush=True)
    sys.stdin.readline()
    """
)


def refusal(root, pid, this_process=False):
    suffix = ", this process" if this_process else r"\b"
    return (rf"^Storage backend error: the store {re.escape(str(root))} is being written by another manager "
            rf"\(process {pid}{suffix}.*close that manager first, or open this one read-only")


def expect_reads(manager, steps, pinned=()):
    listed = manager.list_snapshots()
    assert [info["step"] for info in listed] == steps
    assert manager.load(listed[0]["id"]) == {"w": bytearray(WEIGHTS["w"][2])}
    assert manager.describe(listed[0]["id"])["step"] == steps[0]
    assert manager.pinned_steps() == list(pinned)


def test_writer_in_another_process_refuses_a_second_writer_at_opening(tmp_path):
    root = tmp_path / "store"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        with pytest.raises(RuntimeError, match=refusal(root, holder.pid)):
            tarnwick.TarnwickManager(str(root), async_save=False)
        with tarnwick.TarnwickManager(str(root), read_only=True) as reader:
            expect_reads(reader, [1])
    finally:
        holder.stdin.close()
        holder.wait(timeout=120)
    assert holder.returncode == 0

    # The holder has exited, so this manager becomes the writer and keeps what the holder wrote.
    manager = tarnwick.TarnwickManager(str(root))
    manager.save_tensors(2, WEIGHTS)
    manager.flush()
    expect_reads(manager, [1, 2])


def test_the_store_is_held_from_the_opening_until_close(tmp_path):
    root = tmp_path / "store"
    first = tarnwick.TarnwickManager(str(root), async_save=False)  # nothing saved yet: held all the same
    with pytest.raises(RuntimeError, match=refusal(root, os.getpid(), this_process=True)):
        tarnwick.TarnwickManager(str(root), async_save=False)
    first.save_tensors(1, WEIGHTS)
    first.close()

    with tarnwick.TarnwickManager(str(root), async_save=False) as second:
        second.save_tensors(2, WEIGHTS)
        assert second.pin(2) is True
    with tarnwick.TarnwickManager(str(root), async_save=False) as third:
        expect_reads(third, [1, 2], pinned=[2])


def test_other_ranks_open_beside_the_writer(tmp_path):
    root = tmp_path / "store"
    writer = tarnwick.TarnwickManager(str(root), world_size=2, rank=0)
    other = tarnwick.TarnwickManager(str(root), world_size=2, rank=1)
    snap_id = writer.create_snapshot(1)
    for manager in (writer, other):
        manager.save_rank(snap_id, WEIGHTS)
    writer.finalize_snapshot(snap_id)
    assert other.load(snap_id) == {"w": bytearray(WEIGHTS["w"][2])}


# A training script that iterates a DataLoader with forked workers while its writer is open: the
# workers never hold the store, neither after the script closes its manager (which it reopens, as
# Lightning's plugin and tarnwick.dcp do) nor for another job; and a worker cannot use its copy of
# the parent's manager.
FORKING_JOB = textwrap.dedent(
    """
    import sys
    import torch
    import tarnwick
    from torch.utils.data import DataLoader, Dataset

    root = sys.argv[1]
    manager = tarnwick.TarnwickManager(root, async_save=False)

    class UsesTheParentsManager(Dataset):
        def __len__(self):
            return 4

        def __getitem__(self, index):
            try:
                manager.list_snapshots()
                return torch.tensor(0)
            except RuntimeError as error:
                return torch.tensor(1 if "a fork of it" in str(error) else 2)

    loader = DataLoader(UsesTheParentsManager(), batch_size=4, num_workers=2, persistent_workers=True,
                        multiprocessing_context="fork")
    refused = next(iter(loader))
    manager.save_tensors(1, {"w": torch.arange(4, dtype=torch.uint8)})
    manager.close()
    with tarnwick.TarnwickManager(root, async_save=False) as again:  # the workers are still alive
        again.save_tensors(2, {"w": torch.arange(4, dtype=torch.uint8) + 1})
    print("workers refused:", refused.tolist(), flush=True)
    sys.stdin.readline()  # another job opens the store now, the workers still alive
    next(iter(loader))
    print("done", flush=True)
    """
)


def test_a_data_loaders_forked_workers_never_hold_the_store(tmp_path):
    root = tmp_path / "store"
    job = subprocess.Popen([sys.executable, "-c", FORKING_JOB, str(root)], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = job.stdout.readline()
        assert line.strip() == "workers refused: [1, 1, 1, 1]", job.stderr.read() if not line else line
        with tarnwick.TarnwickManager(str(root), async_save=False) as other_job:
            assert [info["step"] for info in other_job.list_snapshots()] == [1, 2]
            other_job.save_tensors(3, {"w": ((4,), "uint8", bytes(4))})
        job.stdin.write("\n")
        job.stdin.flush()
        assert job.stdout.readline().strip() == "done"
    finally:
        job.stdin.close()
        job.wait(timeout=120)
    assert job.returncode == 0, job.stderr.read()
