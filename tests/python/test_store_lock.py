"""One writer per store: while one manager writes a store, another manager's saves and pin
changes are refused with the holder's process id; managers that only read are never refused."""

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
            rf"\(process {pid}{suffix}")


def expect_reads(manager, steps, pinned=()):
    listed = manager.list_snapshots()
    assert [info["step"] for info in listed] == steps
    assert manager.load(listed[0]["id"]) == {"w": bytearray(WEIGHTS["w"][2])}
    assert manager.describe(listed[0]["id"])["step"] == steps[0]
    assert manager.pinned_steps() == list(pinned)


@pytest.mark.parametrize("async_save", [False, True])
def test_writer_in_another_process_refuses_writes_but_not_reads(tmp_path, async_save):
    root = tmp_path / "store"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        manager = tarnwick.TarnwickManager(str(root), async_save=async_save)
        expect_reads(manager, [1])
        with pytest.raises(RuntimeError, match=refusal(root, holder.pid)):
            manager.save_tensors(2, WEIGHTS)
        with pytest.raises(RuntimeError, match=refusal(root, holder.pid)):
            manager.pin(1)
        manager.flush()  # the refused save was never queued
    finally:
        holder.stdin.close()
        holder.wait(timeout=120)
    assert holder.returncode == 0

    # The holder has exited, so this manager becomes the writer and keeps what the holder wrote.
    manager.save_tensors(2, WEIGHTS)
    manager.flush()
    expect_reads(manager, [1, 2])


def test_second_manager_in_one_process_writes_only_after_the_first_is_closed(tmp_path):
    root = tmp_path / "store"
    first = tarnwick.TarnwickManager(str(root), async_save=False)
    first.save_tensors(1, WEIGHTS)
    second = tarnwick.TarnwickManager(str(root), async_save=False)
    expect_reads(second, [1])
    with pytest.raises(RuntimeError, match=refusal(root, os.getpid(), this_process=True)):
        second.save_tensors(2, WEIGHTS)
    first.save_tensors(3, WEIGHTS)

    del first
    second.save_tensors(4, WEIGHTS)
    assert second.pin(4) is True
    expect_reads(tarnwick.TarnwickManager(str(root), async_save=False), [1, 3, 4], pinned=[4])
