import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from merge_crash_child import STEPS, open_store, payload

CHILD = Path(__file__).with_name("merge_crash_child.py")
MOMENTS = 8


def start_child(root: Path) -> subprocess.Popen:
    child = subprocess.Popen([sys.executable, str(CHILD), str(root)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "merging"
    return child


@pytest.fixture(scope="module")
def merge_seconds(tmp_path_factory) -> float:
    """How long the child's merge takes on this machine, measured by one run left to finish."""
    child = start_child(tmp_path_factory.mktemp("calibration") / "store")
    line = child.stdout.readline().strip()
    assert child.wait() == 0 and line.startswith("merged "), line
    return float(line.split()[1])


@pytest.mark.parametrize("moment", range(MOMENTS))
def test_kill_during_full_merge_loses_nothing_listed(tmp_path, merge_seconds, moment):
    # Moment i is killed at a random point of the i-th eighth of the merge (the last ones also
    # a little after it), so the loop covers the reads, the pack write and the manifest switch.
    delay = merge_seconds * (moment + random.Random(moment).random()) / (MOMENTS - 1)
    root = tmp_path / "store"
    child = start_child(root)
    try:
        time.sleep(delay)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()

    reopened = open_store(str(root))
    listed = reopened.list_snapshots()
    steps = [info["step"] for info in listed]
    # The manifest switches in one write: either the chain is all there, or the merged snapshot
    # has replaced it. Startup recovery may record again folded snapshots whose files the kill
    # left behind; each of them loads as it was saved.
    merged = [info for info in listed if info["metadata"].get("full_merge") == "true"]
    assert STEPS in steps and set(steps) <= set(range(1, STEPS + 1)), steps
    assert merged or steps == list(range(1, STEPS + 1)), steps
    for info in listed:
        assert reopened.load(info["id"]) == payload(info["step"]), info["step"]
    # The store goes on: a delta on whichever base is there, and a merge of it.
    tensors = payload(STEPS + 1)
    reopened.save_tensors(STEPS + 1, {name: ((len(d),), "uint8", bytes(d)) for name, d in tensors.items()})
    reopened.merge_now()
    assert reopened.load_latest()[1] == tensors
