"""Store format 3: chosen at creation, kept by an existing store, converted to by the command,
carried across a restore from a bucket of either format, and read by every tool."""

import contextlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

import tarnwick
import tarnwick.cli
from helpers import read_manifest
from tarnwick.torch import STATE_KEY, restore_state, save_rank_state, save_state


def raw(seed: int, count: int = 3, size: int = 4096) -> dict:
    generator = torch.Generator().manual_seed(seed)
    return {f"layer{i}.weight": torch.randn(size, generator=generator) for i in range(count)}


def same(loaded: dict, tensors: dict) -> bool:
    return loaded.keys() == tensors.keys() and all(
        bytes(loaded[name]) == tensors[name].numpy().tobytes() for name in tensors)


def command(*argv: str) -> tuple[int, str]:
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = tarnwick.cli.main(list(argv))
    return status, out.getvalue()


def test_a_new_store_takes_the_format_asked_for_and_an_existing_one_keeps_its_own(store):
    with tarnwick.TarnwickManager(str(store), format_version=3, async_save=False) as manager:
        first = manager.save_tensors(1, raw(1))
        second = manager.save_tensors(2, raw(2))
        assert manager.format_version() == 3
    manifest = read_manifest(store)
    assert manifest["format_version"] == 3
    assert isinstance(manifest["snapshots"], str), "a reader of format 2 finds no list to misread"
    assert [record["id"] for record in manifest["records"]] == [first, second]
    assert "ranks" not in manifest["records"][0] and manifest["records"][1]["world_size"] == 1
    with tarnwick.TarnwickManager(str(store), format_version=2, async_save=False) as reopened:
        assert reopened.format_version() == 3
        assert same(reopened.load(first), raw(1)) and same(reopened.load(second), raw(2))
        assert reopened.describe(second)["base_snapshot_id"] == first


@pytest.mark.parametrize("value, error", [(4, RuntimeError), (1, RuntimeError), (-1, (OverflowError, ValueError))])
def test_only_formats_2_and_3_are_written(store, value, error):
    with pytest.raises(error, match="format_version"):
        tarnwick.TarnwickManager(str(store), format_version=value)
    assert not (store / "manifest.json").exists()


def test_the_manifest_does_not_grow_with_the_tensors(tmp_path):
    sizes = {}
    for format_version in (2, 3):
        root = tmp_path / f"format{format_version}"
        with tarnwick.TarnwickManager(str(root), format_version=format_version, async_save=False) as manager:
            for step in range(1, 4):
                manager.save_tensors(step, {f"t{i}": torch.full((4,), float(step + i)) for i in range(2000)})
        sizes[format_version] = (root / "manifest.json").stat().st_size
    assert sizes[3] < 8192 < sizes[2] // 100, sizes



def test_a_format2_manifest_past_32_mib_says_once_how_to_convert_the_store(tmp_path, capfd):
    root = tmp_path / "store"
    # At about 600 bytes an entry, one snapshot of 60,000 tensors takes the manifest past 32 MiB.
    tensors = {f"layer{i}.weight": ((1,), "uint8", b"x") for i in range(60_000)}
    with tarnwick.TarnwickManager(str(root), async_save=False) as manager:
        manager.save_tensors(1, tensors)
        assert (root / "manifest.json").stat().st_size > 32 << 20
        [line] = capfd.readouterr().err.splitlines()
        manager.save_tensors(2, tensors)
    with tarnwick.TarnwickManager(str(root), async_save=False) as manager:
        manager.pin(1)  # another manager of this process writes it again
    assert capfd.readouterr().err == "", "said once"
    assert line.startswith(f"[Tarnwick] manifest.json of {root} is 3"), line
    assert re.search(r" is \d+\.\d MiB, and writing it took \d+ ms, which every save pays again", line), line
    [advice] = re.findall(r"`([^`]*)`", line)
    assert advice == f"tarnwick convert {root} --to 3"
    assert command(*shlex.split(advice)[1:])[0] == 0
    assert read_manifest(root)["format_version"] == 3


def test_the_command_converts_a_store_and_every_tool_reads_it(tmp_path):
    root = tmp_path / "store"
    with tarnwick.TarnwickManager(str(root), async_save=False) as manager:
        ids = [manager.save_tensors(step, raw(step)) for step in (1, 2, 3)]
        manager.pin(2)
    before = command("ls", str(root), "--json")[1]
    assert command("convert", str(root), "--to", "3") == (0, f"converted {root} from store format 2 to 3 "
                                                              "(3 snapshot(s); packs unchanged)\n")
    assert read_manifest(root)["format_version"] == 3
    assert command("ls", str(root), "--json")[1] == before
    assert command("convert", str(root), "--to", "3")[1] == f"{root} is already store format 3\n"
    status, out = command("verify", str(root))
    assert status == 0 and "3 snapshot(s) checked: 3 ok, 0 broken" in out
    assert "store format 3" in command("du", str(root))[1]
    exported = tmp_path / "step2.safetensors"
    assert command("export", str(root), "--step", "2", str(exported))[0] == 0
    with tarnwick.TarnwickManager(str(root), async_save=False, max_full_snapshots=1, max_deltas_per_full=1) as manager:
        assert manager.pinned_steps() == [2]
        assert all(same(manager.load(snap_id), raw(step)) for snap_id, step in zip(ids, (1, 2, 3)))
        manager.save_tensors(4, raw(4))  # retention runs on the converted records
        steps = [info["step"] for info in manager.list_snapshots()]
        assert 2 in steps and steps[-1] == 4
        manager.merge_now()
        assert same(manager.load_latest()[1], raw(4))


def test_a_round_left_open_is_settled_before_a_conversion_and_refuses_it_while_its_job_holds_it(tmp_path):
    root = tmp_path / "store"
    ranks = [tarnwick.TarnwickManager(str(root), world_size=2, rank=rank) for rank in range(2)]
    done = ranks[0].create_snapshot(1)
    for rank, manager in enumerate(ranks):
        manager.save_rank(done, raw(10 + rank))
    ranks[0].finalize_snapshot(done)
    open_round = ranks[0].create_snapshot(2)
    ranks[1].save_rank(open_round, raw(20))
    # Its own job still holds the round: converting under it is refused, naming it.
    with pytest.raises(RuntimeError, match=f"snapshot {open_round} \\(step 2\\): it is not finalized"):
        ranks[0].convert_format(3)
    for manager in reversed(ranks):
        manager.close()
    assert read_manifest(root)["format_version"] == 2

    # Once that job is gone, the command's writer settles the round (rank 0 never saved) and converts.
    status = subprocess.run([sys.executable, "-m", "tarnwick.cli", "convert", str(root), "--to", "3"],
                            capture_output=True, text=True)
    assert status.returncode == 0, status.stderr
    assert f"Discarded snapshot {open_round} (step 2), a round an earlier writer left open" in status.stderr
    assert read_manifest(root)["format_version"] == 3
    assert not (root / "snapshots" / open_round).exists()
    with tarnwick.TarnwickManager(str(root), read_only=True, rank=1) as reader:
        assert [info["id"] for info in reader.list_snapshots()] == [done]
        assert same(reader.load(done), raw(11))


def test_ranks_of_a_format3_store_save_finalize_and_restore_their_torch_state(tmp_path):
    """Two ranks in their own processes would hand each other the id; here one process plays both."""
    root = tmp_path / "store"
    ranks = [tarnwick.TarnwickManager(str(root), world_size=2, rank=rank, format_version=3) for rank in range(2)]
    models = [torch.nn.Linear(8, 4) for _ in range(2)]
    for step in (1, 2):
        snap_id = ranks[0].create_snapshot(step, {"epoch": str(step)})
        for manager, model in zip(ranks, models):
            save_rank_state(manager, snap_id, model=model, extra={"step": step})
        ranks[0].finalize_snapshot(snap_id)
        saved = [model.weight.detach().clone() for model in models]
        with torch.no_grad():
            for model in models:
                model.weight.add_(1.0)
    for manager in reversed(ranks):
        manager.close()
    assert sorted(os.listdir(root / "snapshots" / snap_id)) == ["rank_0.pack", "rank_1.pack", "snapshot.json"]
    reopened = [tarnwick.TarnwickManager(str(root), world_size=2, rank=rank) for rank in range(2)]
    for rank, manager in enumerate(reopened):
        fresh = torch.nn.Linear(8, 4)
        state = restore_state(manager, model=fresh)
        assert state.step == 2 and state.extra == {"step": 2} and state.metadata == {"epoch": "2"}
        assert torch.equal(fresh.weight.detach(), saved[rank])


def test_torch_state_text_stays_out_of_a_format3_manifest(tmp_path):
    root = tmp_path / "store"
    model = torch.nn.Linear(16, 16)
    optimizer = torch.optim.AdamW(model.parameters())
    model(torch.randn(2, 16)).sum().backward()
    optimizer.step()
    with tarnwick.TarnwickManager(str(root), format_version=3, async_save=False) as manager:
        save_state(manager, 7, model=model, optimizer=optimizer, rng=True, metadata={"note": "x"})
        assert manager.describe_latest()["metadata"] == {"note": "x"}
        assert STATE_KEY in manager.load_latest()[1]
        fresh = torch.nn.Linear(16, 16)
        fresh_optimizer = torch.optim.AdamW(fresh.parameters())
        state = restore_state(manager, model=fresh, optimizer=fresh_optimizer, rng=True)
    assert state.step == 7 and state.metadata == {"note": "x"}
    assert all(torch.equal(a, b) for a, b in zip(fresh.state_dict().values(), model.state_dict().values()))
    assert torch.equal(fresh_optimizer.state_dict()["state"][0]["exp_avg"], optimizer.state_dict()["state"][0]["exp_avg"])
    assert STATE_KEY not in (root / "manifest.json").read_text()


@pytest.mark.parametrize("bucket_format, local_format", [(2, 3), (3, 2)])
def test_a_restore_across_formats_keeps_every_snapshot_and_ends_in_format3(tmp_path, remote, bucket_format,
                                                                          local_format):
    """A machine whose local store is ahead of the bucket (and of another format) takes what the
    bucket has and loses nothing of its own."""
    synced_root, local_root = tmp_path / "synced", tmp_path / "local"
    with tarnwick.TarnwickManager(str(synced_root), format_version=bucket_format, async_save=False,
                                  sync_every_n_saves=0, **remote) as manager:
        from_bucket = [manager.save_tensors(step, raw(step)) for step in (1, 2)]
        manager.sync_now()
    with tarnwick.TarnwickManager(str(local_root), format_version=local_format, async_save=False,
                                  sync_every_n_saves=0, **remote) as manager:
        only_local = manager.save_tensors(5, raw(5))
        assert manager.restore_from_remote() is True
        assert manager.format_version() == 3
        listed = [info["id"] for info in manager.list_snapshots()]
        assert listed == from_bucket + [only_local]
        assert manager.load_latest()[0] == only_local
    # A new process (and the command) read the result as one format-3 store.
    with tarnwick.TarnwickManager(str(local_root), async_save=False) as reopened:
        assert all(same(reopened.load(snap_id), raw(step)) for snap_id, step in zip(from_bucket, (1, 2)))
        assert same(reopened.load(only_local), raw(5))
    assert command("verify", str(local_root))[0] == 0


# One rank of a job, in a process of its own, opened as tarnwick.dcp opens the store.
SAVE_RANK = """
import sys, torch, tarnwick
root, world_size, rank, snap_id, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
with tarnwick.TarnwickManager(root, world_size=world_size, rank=rank, allow_world_size_change=True,
                              format_version=3) as manager:
    creating = snap_id == "create"
    if creating:  # rank 0: creates the round, saves its own shard once the others saved, finalizes
        snap_id = manager.create_snapshot(step)
        print(snap_id, flush=True)
        sys.stdin.readline()
    generator = torch.Generator().manual_seed(100 * step + rank)
    manager.save_rank(snap_id, {"w": torch.randn(4096, generator=generator)})
    if creating:
        manager.finalize_snapshot(snap_id)
"""


def run_rank(root, world_size, rank, snap_id, step):
    return subprocess.run([sys.executable, "-c", SAVE_RANK, str(root), str(world_size), str(rank), snap_id, str(step)],
                          capture_output=True, text=True)


def test_a_rank_outside_a_round_is_refused_and_a_pack_at_its_name_is_never_a_base(tmp_path):
    root = tmp_path / "store"
    creator = subprocess.Popen([sys.executable, "-c", SAVE_RANK, str(root), "2", "0", "create", "1"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    snap_id = creator.stdout.readline().strip()
    # A process of a job of three ranks saves into the two-rank round: refused, its state not lost silently.
    stray = run_rank(root, 3, 2, snap_id, 1)
    assert stray.returncode == 1 and f"rank 2 is outside snapshot {snap_id}" in stray.stderr, stray.stderr
    assert run_rank(root, 2, 1, snap_id, 1).returncode == 0
    creator.communicate("\n", timeout=60)
    assert creator.returncode == 0

    # A pack that lies at rank 2's name all the same (left by an earlier version, copied by hand)
    # is no base for the three-rank job that follows: its rank 2 stores in full and loads.
    shutil.copyfile(root / "snapshots" / snap_id / "rank_1.pack", root / "snapshots" / snap_id / "rank_2.pack")
    creator = subprocess.Popen([sys.executable, "-c", SAVE_RANK, str(root), "3", "0", "create", "2"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    grown = creator.stdout.readline().strip()
    for rank in (1, 2):
        assert run_rank(root, 3, rank, grown, 2).returncode == 0
    creator.communicate("\n", timeout=60)
    assert creator.returncode == 0
    with tarnwick.TarnwickManager(str(root), read_only=True, rank=2) as reader:
        assert {tensor["storage"] for tensor in reader.describe(grown)["tensors"]} == {"full"}
        expected = torch.randn(4096, generator=torch.Generator().manual_seed(200 + 2))
        assert same(reader.load(grown), {"w": expected})
