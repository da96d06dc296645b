"""What a store keeps for history (keep_every_n_steps, keep_every_seconds), and the operators'
commands around retention, on stores real jobs wrote: a training job killed part way, a Lightning
run, a store mirrored to a bucket and restored on a wiped machine."""

import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import torch

import tarnwick
from keep_child import CAPS, EVERY_N_STEPS, build, states_at, train_step
from tarnwick.torch import restore_state, save_state
from test_cli import ok, tarnwick_cli

CHILD = Path(__file__).with_name("keep_child.py")


def kept(store: Path) -> dict[int, list[str]]:
    return {row["step"]: row["kept_for"] for row in json.loads(ok("ls", store, "--json").stdout)}


def assert_model_at(store: Path, step: int, expected: dict[str, torch.Tensor]) -> None:
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        [snapshot] = [info for info in reader.list_snapshots() if info["step"] == step]
        model, optimizer = build()
        restore_state(reader, snapshot["id"], model=model, optimizer=optimizer)
    for name, value in model.state_dict().items():
        assert torch.equal(value, expected[name]), f"step {step}: {name}"


def test_a_killed_jobs_history_stays_and_the_commands_keep_it(tmp_path):
    store = tmp_path / "store"
    job = subprocess.Popen([sys.executable, str(CHILD), str(store), "1000"], stdout=subprocess.PIPE, text=True)
    for line in job.stdout:
        if line.strip() == "saved 35":
            break
    job.send_signal(signal.SIGKILL)
    job.wait()

    # Every 10th step stays beside the caps' recent window; nothing is due for dropping.
    listed = kept(store)
    assert all("every_n_steps" in listed[step] for step in (10, 20, 30)), listed
    recent = [step for step, reasons in listed.items() if "recent" in reasons or "newest" in reasons]
    # Step 35 was handed to the background saver when the job died; 34 had landed.
    assert max(recent) >= 34 and len(recent) <= CAPS["max_full_snapshots"] * (CAPS["max_deltas_per_full"] + 1)
    assert "nothing to drop" in ok("prune", store, "--dry-run").stdout

    # A step kept only for history can be removed by hand; a base the store still needs cannot.
    ok("rm", store, "--step", 20)
    assert 20 not in kept(store)
    bases = [step for step, reasons in kept(store).items() if reasons == ["base"]]
    if bases:
        refused = tarnwick_cli("rm", store, "--step", bases[0])
        assert refused.returncode == 1 and "is a delta on it and needs it" in refused.stderr

    # The store stays writable, and the next job follows the recorded policy without naming it.
    model, optimizer = build()
    with tarnwick.TarnwickManager(str(store), async_save=False) as manager:
        restored = restore_state(manager, model=model, optimizer=optimizer)
        for step in range(restored.step + 1, 46):
            train_step(model, optimizer, step)
            save_state(manager, step, model=model, optimizer=optimizer)
    listed = kept(store)
    assert {10, 30, 40} <= set(listed) and 20 not in listed
    expected = states_at({10, 30, 40, 45})
    for step in (10, 30, 40, 45):
        assert_model_at(store, step, expected[step])


def test_prune_drops_what_is_no_longer_kept_and_says_why_the_rest_stays(tmp_path):
    store = tmp_path / "store"
    with tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                  keep_every_n_steps=3) as manager:
        for step in range(1, 8):
            manager.save_tensors(step, {"w": torch.full((1024,), float(step))})
    assert kept(store) == {3: ["every_n_steps"], 6: ["every_n_steps"], 7: ["newest"]}
    # Turned off, the history is the next retention's to drop: shown first, then dropped.
    tarnwick.TarnwickManager(str(store), async_save=False, keep_every_n_steps=0).close()
    assert kept(store) == {3: [], 6: [], 7: ["newest"]}
    dry = ok("prune", store, "--dry-run").stdout.splitlines()
    assert [line.split(" (")[0] for line in dry] == ["would drop step 3", "would drop step 6", "keeps step 7"]
    assert ok("prune", store).stdout.startswith("dropped step 3")
    assert kept(store) == {7: ["newest"]}
    assert sorted(p.name for p in (store / "snapshots").iterdir()) == [kept_id(store, 7)]


@pytest.mark.parametrize("merge", ["stride", "full"])
def test_merges_leave_what_is_kept_for_history_in_place(tmp_path, merge):
    store = tmp_path / "store"
    # The stride merge drops every other delta; the full merge folds each chain of 3 into a full.
    options = {"merge_stride": 2, "merge_max_chain": 1000} if merge == "stride" else \
        {"merge_stride": 1000, "merge_max_chain": 3}
    start = torch.randn(4096, generator=torch.Generator().manual_seed(0))
    values = {step: torch.cat([start[:-step], torch.full((step,), float(step))]) for step in range(1, 11)}
    with tarnwick.TarnwickManager(str(store), async_save=False, keep_every_n_steps=3, **options) as manager:
        for step, value in values.items():
            manager.save_tensors(step, {"w": value})
        manager.merge_now()
        listed = {info["step"]: info for info in manager.list_snapshots()}
        assert {3, 6, 9} <= set(listed), sorted(listed)
        for step in (3, 6, 9, 10):
            assert manager.load_tensors(listed[step]["id"], ["w"])["w"] == bytearray(values[step].numpy().tobytes())
    # The merge did fold or drop what was not held.
    assert len(listed) < len(values)


def kept_id(store: Path, step: int) -> str:
    return next(row["id"] for row in json.loads(ok("ls", store, "--json").stdout) if row["step"] == step)


def test_a_lightning_run_keeps_its_history_through_the_plugin(tmp_path):
    pytest.importorskip("lightning")
    from test_lightning import fit_regressor
    from tarnwick.lightning import TarnwickCheckpointIO

    plugin = TarnwickCheckpointIO(tmp_path / "store", keep_every_n_steps=8, max_full_snapshots=1,
                                  max_deltas_per_full=0)
    fit_regressor(plugin, tmp_path / "ckpts", 16)
    listed = kept(tmp_path / "store")
    assert set(listed) == {8, 16}, listed
    assert "every_n_steps" in listed[8] and "pinned" not in listed[8]


def test_the_policy_travels_with_the_mirror_and_a_restored_store_follows_it(store, remote, bucket, tmp_path):
    with tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                  keep_every_n_steps=2, **remote) as manager:
        for step in range(1, 6):
            manager.save_tensors(step, {"w": torch.full((64,), float(step))})
        manager.sync_now()
    assert json.loads(bucket.get("keep.json").rstrip(b"\0")) == {"keep_every_n_steps": 2, "keep_every_seconds": 0}

    elsewhere = tmp_path / "elsewhere"
    with tarnwick.TarnwickManager(str(elsewhere), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                  **remote) as restored:
        assert restored.restore_from_remote() is True
        for step in range(6, 9):
            restored.save_tensors(step, {"w": torch.full((64,), float(step))})
        # The even steps are kept for history and count against no cap, so the cap's one
        # snapshot is step 7.
        assert [info["step"] for info in restored.list_snapshots()] == [2, 4, 6, 7, 8]
        assert restored.load_tensors(restored.list_snapshots()[0]["id"], ["w"])["w"] == \
            bytearray(torch.full((64,), 2.0).numpy().tobytes())
