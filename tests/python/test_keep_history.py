"""What a store keeps for history (keep_every_n_steps, keep_every_seconds), and the operators'
commands around retention, on stores real jobs wrote: a training job killed part way, a Lightning
run, a store mirrored to a bucket and restored on a wiped machine."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import torch

import tarnwick
from helpers import flip_byte_of
from keep_child import CAPS, EVERY_N_STEPS, build, states_at, train_and_save, train_step
from tarnwick.torch import restore_state, save_state
from test_cli import ok, tarnwick_cli

CHILD = Path(__file__).with_name("keep_child.py")


def kept(store: Path) -> dict[int, list[str]]:
    return {row["step"]: row["kept_for"] for row in json.loads(ok("ls", store, "--json").stdout)}


def assert_model_at(store: Path, step: int, expected: dict[str, torch.Tensor]) -> None:
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        [snapshot] = [info for info in reader.list_snapshots() if info["step"] == step]
        model = build()[0]
        restore_state(reader, snapshot["id"], model=model)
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


def test_a_dcp_job_thins_its_history_through_the_writer(tmp_path):
    import torch.distributed.checkpoint as dcp
    from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter

    store = tmp_path / "store"
    states = {step: {"model": {"w": torch.full((256,), float(step))}, "optim": {"m": torch.full((256,), -float(step))}}
              for step in range(1, 8)}
    for step, state in states.items():
        writer = TarnwickStorageWriter(store, step, keep_every_n_steps=3, history_keep=["model.*"],
                                       max_full_snapshots=1, max_deltas_per_full=0)
        dcp.save(state, storage_writer=writer)
        writer.close()
    with tarnwick.TarnwickManager(str(store), async_save=False) as manager:
        manager.merge_now()
        listed = {info["step"]: info for info in manager.list_snapshots()}
    assert {3, 6} <= set(listed) and listed[3]["thinned"] and listed[6]["thinned"], listed
    loaded = {"model": {"w": torch.zeros(256)}}
    dcp.load(loaded, storage_reader=TarnwickStorageReader(store, step=3))
    assert torch.equal(loaded["model"]["w"], states[3]["model"]["w"])


def test_the_policy_travels_with_the_mirror_and_a_restored_store_follows_it(store, remote, bucket, tmp_path):
    with tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                  keep_every_n_steps=2, **remote) as manager:
        for step in range(1, 6):
            manager.save_tensors(step, {"w": torch.full((64,), float(step))})
        manager.sync_now()
    assert json.loads(bucket.get("keep.json").rstrip(b"\0")) == {"keep_every_n_steps": 2, "keep_every_seconds": 0, "history_keep": []}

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


# ---- History thinned to the weights -----------------------------------------------------------


def history_store(root: Path, steps: int, **options) -> dict[int, str]:
    """A job's store with a checkpoint after every step, every 10th kept for history; the ids by step."""
    model, optimizer = build()
    with tarnwick.TarnwickManager(str(root), async_save=False, keep_every_n_steps=EVERY_N_STEPS, **CAPS,
                                  **options) as manager:
        train_and_save(manager, range(1, steps + 1), model, optimizer)
        manager.merge_now()
        return {info["step"]: info["id"] for info in manager.list_snapshots()}


def thinned_steps(root: Path) -> dict[int, dict]:
    with tarnwick.TarnwickManager(str(root), read_only=True) as reader:
        return {info["step"]: info for info in reader.list_snapshots() if info["thinned"]}


@pytest.mark.parametrize("format_version", [2, 3])
def test_history_thinned_to_the_weights_restores_a_model_and_never_an_optimizer(tmp_path, capfd, format_version):
    store = tmp_path / "store"
    history_store(store, 45, history_keep=["model/*"], format_version=format_version)
    thinned = thinned_steps(store)
    assert {10, 20, 30} <= set(thinned), sorted(thinned)
    assert "nothing to drop" in ok("prune", store, "--dry-run").stdout  # the originals' bases went too
    rows = {row["step"]: row for row in json.loads(ok("ls", store, "--json").stdout)}
    assert {step for step, row in rows.items() if row["thinned"]} == set(thinned)
    assert all(f" {step}  " in line and " thinned " in line for step in thinned
               for line in ok("ls", store).stdout.splitlines() if line.split()[:1] == [str(step)])
    expected = states_at(set(thinned) | {45})
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        listed = {info["id"] for info in reader.list_snapshots()}
        for step, info in thinned.items():
            described = reader.describe(info["id"])
            assert described["thinned"] and described["metadata"]["thinned_kept"] == '["model/*"]'
            assert described["metadata"]["thinned_from"] not in listed
            # The weights, and in format 3 tarnwick.torch's record of the state, which it keeps in the pack.
            assert {tensor["name"].split("/")[0] for tensor in described["tensors"]
                    if not tensor["name"].startswith("tarnwick.")} == {"model"}
            assert_model_at(store, step, expected[step])
            with pytest.raises(ValueError, match="thinned"):
                restore_state(reader, info["id"], model=build()[0], optimizer=build()[1])
            with pytest.raises(RuntimeError, match="thinned: it keeps only the tensors matching"):
                reader.load_tensors(info["id"], ["optimizer/state/0/exp_avg"])

    if format_version == 3:
        return  # the damage below is laid out by format 2's manifest
    # With every whole snapshot damaged, a resume with an optimizer finds nothing to resume from and
    # says why it passed over the thinned ones; a model alone restores from the newest thinned one.
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        whole = [info["step"] for info in reader.list_snapshots() if not info["thinned"]]
    for step in whole:
        flip_byte_of(store, step)
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        with pytest.raises(RuntimeError, match="none of the store"):
            restore_state(reader, model=build()[0], optimizer=build()[1])
        assert f"(step {max(thinned)}): it is thinned" in capfd.readouterr().err
        model = build()[0]
        assert restore_state(reader, model=model).step == max(thinned)
    for name, value in model.state_dict().items():
        assert torch.equal(value, expected[max(thinned)][name]), name


# The thinning of this history takes about 25 ms here: killed before, during and after it.
@pytest.mark.parametrize("delay", [0.0, 0.004, 0.008, 0.015, 0.03])
def test_a_thinning_killed_part_way_loses_nothing_and_finishes_later(tmp_path, delay):
    store = tmp_path / "store"
    history_store(store, 45)
    uninterrupted = history_store(tmp_path / "twin", 45, history_keep=["model/*"])
    child = subprocess.Popen([sys.executable, str(CHILD), "thin", str(store)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "opened"
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait()

    # Reopened (recovery runs), thinned to the end and pruned as the next save would (a kill
    # between a thinning and its retention leaves that retention to do): the steps of a thinning
    # never killed, each once, and each one's weights load bit for bit, thinned or not.
    with tarnwick.TarnwickManager(str(store), async_save=False, history_keep=["model/*"], **CAPS) as manager:
        manager.merge_now()
        manager.prune()
        listed = manager.list_snapshots()
    steps = [info["step"] for info in listed]
    assert sorted(steps) == sorted(uninterrupted) and len(set(steps)) == len(steps), steps
    assert {info["step"] for info in listed if info["thinned"]} >= {10, 20, 30}
    expected = states_at(set(steps))
    for step in steps:
        assert_model_at(store, step, expected[step])
    assert "nothing to drop" in ok("prune", store, "--dry-run").stdout
    assert not [line for line in ok("du", store).stdout.splitlines() if line.startswith("not named") and "nothing" not in line]


def test_a_thinned_history_travels_with_the_mirror(tmp_path, remote, bucket):
    store = tmp_path / "store"
    history_store(store, 25, history_keep=["model/*"], **remote)
    with tarnwick.TarnwickManager(str(store), async_save=False, **remote) as manager:
        manager.sync_now()
        thinned = [info for info in manager.list_snapshots() if info["thinned"]]
    assert thinned
    # The originals' copies are deleted from the bucket; the thinned ones are there.
    directories = {key.split("/")[1] for key in bucket.keys() if key.startswith("snapshots/")}
    assert {info["id"] for info in thinned} <= directories
    assert not {info["metadata"]["thinned_from"] for info in thinned} & directories

    elsewhere = tmp_path / "elsewhere"
    with tarnwick.TarnwickManager(str(elsewhere), async_save=False, **remote) as restored:
        assert restored.restore_from_remote() is True
        assert {info["id"] for info in restored.list_snapshots() if info["thinned"]} == {info["id"] for info in thinned}
    expected = states_at({info["step"] for info in thinned})
    for info in thinned:
        assert_model_at(elsewhere, info["step"], expected[info["step"]])


def test_a_multi_rank_snapshot_is_thinned_on_every_rank(tmp_path):
    store = tmp_path / "store"
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=rank, keep_every_n_steps=2,
                                      history_keep=["w*"], max_full_snapshots=1, max_deltas_per_full=0)
             for rank in range(2)]
    def shard(step: int, rank: int) -> dict[str, torch.Tensor]:
        return {"w": torch.full((64,), float(step * 10 + rank)), "opt": torch.full((64,), -float(step))}
    for step in range(1, 8):
        snap_id = ranks[0].create_snapshot(step)
        for rank, manager in enumerate(ranks):
            manager.save_rank(snap_id, shard(step, rank))
        ranks[0].finalize_snapshot(snap_id)
    ranks[0].merge_now()
    thinned = {info["step"]: info for info in ranks[0].list_snapshots() if info["thinned"]}
    assert set(thinned) == {2, 4, 6}, thinned  # 7 is the one full snapshot the cap keeps whole
    for step, info in thinned.items():
        assert info["ranks"] == 2
        for rank, manager in enumerate(ranks):
            assert manager.load(info["id"]) == {"w": bytearray(shard(step, rank)["w"].numpy().tobytes())}
    for manager in reversed(ranks):
        manager.close()
