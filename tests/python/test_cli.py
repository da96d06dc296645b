"""The `tarnwick` command, run as the installed console script (and as `python -m tarnwick.cli`)
in real processes, on stores written by real managers from real torch tensors."""

import fcntl
import io
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import threading
from collections import defaultdict
from pathlib import Path

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import save_file
from torch.distributed.checkpoint.format_utils import dcp_to_torch_save

import tarnwick
from dcp_child import check_equal, full_tensors
from helpers import flip_byte_of, read_manifest, tensor_bytes
from tarnwick._interchange import export_snapshot, plan_export
from tarnwick._store import Gone, open_store
from tarnwick._verify import verify_snapshot
from tarnwick.cli import human
from tarnwick.dcp import METADATA_NAME, TarnwickStorageReader, consolidate, consolidated_tensors
from tarnwick.torch import STATE_KEY, save_state
from test_dcp import torchrun
from test_large_tensors import COUNT, PARTIAL_PACK_BYTES, kill_during_the_delta_save, weights_at

SCRIPT = shutil.which("tarnwick", path=str(Path(sys.executable).parent))
assert SCRIPT, f"the tarnwick console script is not installed beside {sys.executable}"
MODULE = [sys.executable, "-m", "tarnwick.cli"]


def tarnwick_cli(*args, command=(SCRIPT,), **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, timeout=300, **kwargs)


def ok(*args) -> subprocess.CompletedProcess:
    result = tarnwick_cli(*args)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def listing(*args):
    return json.loads(ok(*args, "--json").stdout)


def tree_of(root: Path) -> dict[str, bytes | None]:
    """Every directory (None) and every file with its bytes, by path relative to the root."""
    tree: dict[str, bytes | None] = {}
    for path in sorted(root.rglob("*")):
        tree[path.relative_to(root).as_posix()] = None if path.is_dir() else path.read_bytes()
    return tree


def write_manifest(root: Path, manifest: dict) -> None:
    (root / "manifest.json").write_text(json.dumps(manifest, indent=2))


def state(step: int) -> dict[str, torch.Tensor]:
    """A small model and optimizer state at `step`: a delta of the state of any earlier step."""
    generator = torch.Generator().manual_seed(7)
    weight = torch.randn(128, 64, generator=generator) * (1 + step / 1000)
    return {
        "model/w": weight,
        "model/b": torch.zeros(64),
        "model/tied": weight,  # stored as an alias of model/w
        "optim/m": torch.randn(128, 64, generator=torch.Generator().manual_seed(step)),  # narrowed to bfloat16
        "optim/step": torch.tensor(float(step)),
        "count": torch.tensor(step, dtype=torch.int64),
    }


@pytest.fixture
def saved(store: Path) -> Path:
    """A full snapshot at step 1 (pinned) and a delta at step 2."""
    manager = tarnwick.TarnwickManager(str(store), async_save=False,
                                       save_dtype={"optim/step": "none", "optim/*": "bf16"})
    for step in (1, 2):
        manager.save_tensors(step, state(step), {"loss": str(1 / step)})
    manager.pin(1)
    return store


def snapshot_ids(store: Path) -> dict[int, str]:
    return {snapshot["step"]: snapshot["id"] for snapshot in read_manifest(store)["snapshots"]}


def save_round(store: Path, step: int, shards: list[dict], metadata: dict | None = None, **options) -> str:
    """A finalized snapshot of one shard per rank, saved by a job's managers opened for it."""
    ranks = [tarnwick.TarnwickManager(str(store), world_size=len(shards), rank=rank, **options)
             for rank in range(len(shards))]
    snap_id = ranks[0].create_snapshot(step, metadata)
    for manager, shard in zip(ranks, shards):
        manager.save_rank(snap_id, shard)
    ranks[0].finalize_snapshot(snap_id)
    for manager in reversed(ranks):
        manager.close()
    return snap_id


def multi_rank_store(store: Path, names_per_rank: bool) -> str:
    """A finalized two-rank snapshot at step 5: the ranks' tensors share names, or are prefixed
    with their rank."""
    prefixes = [f"rank{rank}/" if names_per_rank else "" for rank in range(2)]
    return save_round(store, 5, [{f"{prefix}w": torch.full((4, 4), float(rank)), f"{prefix}n": torch.arange(3) + rank}
                                 for rank, prefix in enumerate(prefixes)], {"epoch": "1"})


# ---- ls / describe ------------------------------------------------------------------------


def test_ls_lists_each_snapshot_with_kind_sizes_pins_and_the_latest(saved):
    ids = snapshot_ids(saved)
    infos = {info["step"]: info for info in tarnwick.TarnwickManager(str(saved)).list_snapshots()}
    rows = listing("ls", saved)
    assert [(row["step"], row["id"], row["kind"], row["base_snapshot_id"], row["pinned"], row["latest"],
             row["kept_for"]) for row in rows] == [(1, ids[1], "full", None, True, False, ["pinned", "base"]),
                                                   (2, ids[2], "delta", ids[1], False, True, ["newest"])]
    for row in rows:
        info = infos[row["step"]]
        assert (row["raw_bytes"], row["stored_bytes"]) == (info["total_raw"], info["total_compressed"])
        assert row["ratio"] == pytest.approx(info["total_raw"] / info["total_compressed"], rel=1e-3)
        assert row["metadata"] == {"loss": str(1 / row["step"])}
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", row["created_at"])

    lines = ok("ls", saved).stdout.splitlines()
    assert lines[0].split() == ["STEP", "ID", "KIND", "BASE", "RAW", "STORED", "RATIO", "PINNED", "KEPT", "CREATED"]
    assert ids[1] in lines[1] and "full" in lines[1] and re.search(r"yes +pinned,base", lines[1]) and not lines[1].startswith("*")
    assert lines[2].startswith("*") and ids[2] in lines[2] and f"delta  {ids[1][:8]}" in lines[2]
    assert lines[3] == "* latest"


def test_ls_of_an_empty_store_and_one_with_a_snapshot_not_yet_finalized(store):
    tarnwick.TarnwickManager(str(store), async_save=False).save_tensors(1, {"w": torch.ones(2)})
    creator = tarnwick.TarnwickManager(str(store), world_size=1)
    creator.create_snapshot(2)
    assert [row["step"] for row in listing("ls", store)] == [1]
    assert "1 snapshot(s) created but not finalized are not listed" in ok("ls", store).stdout

    empty = store.parent / "empty"
    tarnwick.TarnwickManager(str(empty)).create_snapshot(1)  # a manifest, and nothing listed
    assert listing("ls", empty) == []
    assert ok("ls", empty).stdout.splitlines()[0] == f"{empty}: no snapshots"


@pytest.mark.parametrize("select", [[], ["latest"], ["--step", "2"], ["ID"], ["PREFIX"]],
                         ids=["default", "latest", "step", "id", "id-prefix"])
def test_describe_lists_every_tensor_of_the_chosen_snapshot(saved, select):
    ids = snapshot_ids(saved)
    select = [ids[2] if word == "ID" else ids[2][:8] if word == "PREFIX" else word for word in select]
    described = listing("describe", saved, *select)
    expected = tarnwick.TarnwickManager(str(saved)).describe(ids[2])
    assert (described["id"], described["step"], described["base_snapshot_id"]) == (ids[2], 2, ids[1])
    assert described["metadata"] == {"loss": "0.5"} and described["latest"] is True
    assert described["tensors"] == [{"rank": 0, **tensor} for tensor in expected["tensors"]]

    text = ok("describe", saved, *select).stdout
    assert f"snapshot {ids[2]}  step 2  delta of {ids[1]}" in text and "metadata: loss=0.5" in text
    rows = {line.split()[0]: line for line in text.splitlines()[3:]}
    assert rows["optim/m"].split()[1:5] == ["[128,", "64]", "float32", "bfloat16"]
    assert "alias of model/w" in rows["model/tied"]
    assert rows["count"].split()[1:4] == ["[]", "int64", "int64"]


def test_describe_of_a_multi_rank_snapshot_shows_every_rank_or_the_one_asked_for(store):
    snap_id = multi_rank_store(store, names_per_rank=True)
    every = listing("describe", store, snap_id)
    assert [(t["rank"], t["name"]) for t in every["tensors"]] == [(0, "rank0/w"), (0, "rank0/n"), (1, "rank1/w"), (1, "rank1/n")]
    assert [(t["rank"], t["name"]) for t in listing("describe", store, "--rank", "1")["tensors"]] == [(1, "rank1/w"), (1, "rank1/n")]
    assert ok("describe", store).stdout.splitlines()[2].split()[0] == "RANK"
    missing = tarnwick_cli("describe", store, "--rank", "2")
    assert missing.returncode == 1 and "has no rank 2" in missing.stderr


@pytest.mark.parametrize("select, message", [
    (["--step", "99"], "no snapshot at step 99"),
    (["0000dead"], "no snapshot 0000dead"),
])
def test_describe_of_what_is_not_there_fails(saved, select, message):
    result = tarnwick_cli("describe", saved, *select)
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_describe_refuses_a_snapshot_that_is_not_finalized(store):
    tarnwick.TarnwickManager(str(store), async_save=False).save_tensors(1, {"w": torch.ones(2)})
    pending = tarnwick.TarnwickManager(str(store)).create_snapshot(2)
    result = tarnwick_cli("describe", store, pending)
    assert result.returncode == 1 and "is not finalized yet" in result.stderr


def test_listings_summarise_the_torch_state_unless_asked_for_all(store):
    model = torch.nn.Linear(4, 2)
    save_state(tarnwick.TarnwickManager(str(store), async_save=False), 1, model=model, rng=True,
               metadata={"loss": "0.5"})
    whole = read_manifest(store)["snapshots"][0]["metadata"][STATE_KEY]
    assert len(whole) > 5000  # Python's random state alone is 625 numbers
    summary = f"<{human(len(whole.encode()))} of tarnwick.torch state; --all shows it>"
    for command in ("ls", "describe"):
        shown = listing(command, store)
        assert (shown[0] if command == "ls" else shown)["metadata"] == {"loss": "0.5", STATE_KEY: summary}
        shown = listing(command, store, "--all")
        assert (shown[0] if command == "ls" else shown)["metadata"] == {"loss": "0.5", STATE_KEY: whole}
    text = ok("describe", store).stdout
    assert f"metadata: loss=0.5  {STATE_KEY}={summary}" in text.splitlines()
    assert f"{STATE_KEY}={whole}" in ok("describe", store, "--all").stdout


# ---- verify -------------------------------------------------------------------------------


def test_verify_of_a_whole_store_passes(saved):
    result = ok("verify", saved)
    assert result.stdout.splitlines()[-1] == "2 snapshot(s) checked: 2 ok, 0 broken"
    report = listing("verify", saved)
    assert report == {"checked": 2, "ok": list(snapshot_ids(saved).values()), "broken": [], "gone": [], "warnings": []}
    assert listing("verify", saved, "--step", "1")["ok"] == [snapshot_ids(saved)[1]]


@pytest.mark.parametrize("step, name, broken", [
    # A delta's own stored bytes: only the delta is broken.
    (2, "model/w", {2: ["model/w", "model/tied"]}),
    # A base tensor: the base, and the delta's tensor skipped because it equals it, are broken.
    (1, "model/b", {1: ["model/b"], 2: ["model/b"]}),
    # A narrowed full tensor of the delta.
    (2, "optim/m", {2: ["optim/m"]}),
], ids=["delta-tensor", "base-tensor", "narrowed-tensor"])
def test_verify_names_each_broken_snapshot_and_tensor(saved, step, name, broken):
    flip_byte_of(saved, step, name)
    damaged = tree_of(saved)
    ids = snapshot_ids(saved)

    result = tarnwick_cli("verify", saved)
    assert result.returncode == 1, result.stdout + result.stderr
    for broken_step, names in broken.items():
        assert f"BROKEN  step {broken_step}  {ids[broken_step]}" in result.stdout
        for tensor in names:
            assert f"rank 0  tensor '{tensor}': " in result.stdout, result.stdout
        assert f"step {broken_step} ({ids[broken_step]})" in result.stderr
    for fine_step in set(ids) - set(broken):
        assert f"ok      step {fine_step}  {ids[fine_step]}" in result.stdout

    report = json.loads(tarnwick_cli("verify", saved, "--json").stdout)
    assert {entry["step"]: sorted(t["name"] for t in entry["tensors"]) for entry in report["broken"]} == \
        {s: sorted(n) for s, n in broken.items()}
    assert all(t["error"] for entry in report["broken"] for t in entry["tensors"])
    assert tree_of(saved) == damaged, "verify changed the store"


def test_verify_names_every_tensor_of_a_snapshot_whose_pack_is_gone(saved):
    snapshot = read_manifest(saved)["snapshots"][1]
    (saved / snapshot["ranks"]["0"]["pack_file"]).unlink()
    report = json.loads(tarnwick_cli("verify", saved, "--json").stdout)
    assert [entry["id"] for entry in report["broken"]] == [snapshot["id"]]
    # Every tensor but those skipped, which are read from the base.
    tensors = snapshot["ranks"]["0"]["tensors"]
    assert sorted(t["name"] for t in report["broken"][0]["tensors"]) == sorted(
        t["name"] for t in tensors if t["storage"] != "Skipped")
    assert any(t["storage"] == "Skipped" for t in tensors)
    only_the_base = tarnwick_cli("verify", saved, "--step", "1")
    assert only_the_base.returncode == 0, only_the_base.stdout


def test_verify_checks_every_rank_of_a_multi_rank_snapshot(store):
    snap_id = multi_rank_store(store, names_per_rank=True)
    assert listing("verify", store)["ok"] == [snap_id]
    entry = read_manifest(store)["snapshots"][0]["ranks"]["1"]
    tensor = entry["tensors"][0]
    pack = store / entry["pack_file"]
    data = bytearray(pack.read_bytes())
    data[tensor["offset"]] ^= 0xFF
    pack.write_bytes(bytes(data))
    report = json.loads(tarnwick_cli("verify", store, "--json").stdout)
    assert [(t["rank"], t["name"]) for t in report["broken"][0]["tensors"]] == [(1, "rank1/w")]


def test_verify_passes_over_a_snapshot_the_writer_removes_meanwhile(store):
    # Retention keeps one snapshot: each save removes the one before.
    writer = tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                      max_rollback_snapshots=0)
    writer.save_tensors(1, state(1))
    opened = open_store(store)  # as verify opened it, before the writer's next save
    writer.save_tensors(2, state(2))
    [first] = opened.snapshots
    verdict = verify_snapshot(opened, first, lambda _: None)
    assert verdict.gone and not verdict.broken and not verdict.tensors

    [second] = open_store(store).snapshots
    (store / second.ranks[0]["pack_file"]).unlink()
    verdict = verify_snapshot(open_store(store), second, lambda _: None)
    assert verdict.broken and not verdict.gone


def test_verify_on_a_pipe_prints_each_snapshot_as_soon_as_it_is_checked(saved):
    with tarnwick.TarnwickManager(str(saved), async_save=False) as manager:
        manager.save_tensors(3, state(3))
    ids = snapshot_ids(saved)
    # The second snapshot's pack becomes a named pipe: the command's opening of it waits until this
    # test opens the pipe's other end, so the command is held there, after the first snapshot.
    pack = saved / read_manifest(saved)["snapshots"][1]["ranks"]["0"]["pack_file"]
    kept = pack.with_name("kept")
    pack.rename(kept)
    os.mkfifo(pack)
    command = subprocess.Popen([SCRIPT, "verify", saved], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, command.kill)  # a command that holds its lines back never gets past the pipe
    watchdog.start()
    try:
        first = command.stdout.readline()
        assert command.poll() is None, f"the first snapshot's line came only when the command ended: {first!r}"
        assert first.startswith(f"ok      step 1  {ids[1]}  "), first
        waiting = os.open(pack, os.O_WRONLY)  # returns once the command has opened the pipe
        kept.replace(pack)  # what it opens afterwards is the pack again
        os.close(waiting)
        rest, _ = command.communicate(timeout=300)
    finally:
        watchdog.cancel()
        command.kill()
    # The second snapshot was read from the pipe, which gives no bytes.
    states = [line.split()[:3] for line in rest.splitlines() if line.split()[1:2] == ["step"]]
    assert states == [["BROKEN", "step", "2"], ["ok", "step", "3"]], rest
    assert rest.splitlines()[-1] == "3 snapshot(s) checked: 2 ok, 1 broken"
    assert command.returncode == 1


# ---- du -----------------------------------------------------------------------------------


def test_du_counts_every_pack_by_storage_kind(saved):
    usage = listing("du", saved)
    manifest = read_manifest(saved)
    assert [entry["step"] for entry in usage["snapshots"]] == [1, 2]
    for entry, snapshot in zip(usage["snapshots"], manifest["snapshots"]):
        rank = snapshot["ranks"]["0"]
        assert entry["file_bytes"] == (saved / rank["pack_file"]).stat().st_size
        stored = {kind: sum(t["compressed_size"] for t in rank["tensors"] if t["storage"] == name)
                  for kind, name in (("full", "Full"), ("delta", "DeltaXor"))}
        assert {kind: entry["kinds"][kind]["bytes"] for kind in stored} == stored
        assert entry["overhead_bytes"] == entry["file_bytes"] - rank["total_compressed"]
    assert usage["snapshots"][1]["kinds"]["alias"]["tensors"] == 1
    assert usage["snapshots"][1]["kinds"]["skipped"]["tensors"] >= 1  # model/b did not change
    assert set(usage["store_files"]) == {"manifest.json", "pins.json", "manifest.lock"}
    assert usage["unnamed"] == [] and usage["missing"] == []
    on_disk = sum(path.stat().st_size for path in saved.rglob("*") if path.is_file())
    assert usage["total_bytes"] == on_disk


def test_du_counts_the_records_for_the_remote_as_store_files(saved):
    # What a store with a bucket keeps of a dropped snapshot until a sync deletes its copy.
    (saved / "remote_deletes").mkdir()
    (saved / "remote_deletes" / "0f8fad5b-d9cb-469f-a165-70867728950e").touch()
    usage = listing("du", saved)
    assert "remote_deletes/" in usage["store_files"]
    assert usage["unnamed"] == []


def make_leftovers(store: Path) -> dict[str, str]:
    """What a killed run and a stray user leave in a store of two snapshots: the record of step
    2 gone (its directory an orphan), a temporary file of an interrupted write, a foreign file.
    Returns the paths and what du should call them."""
    manifest = read_manifest(store)
    orphan = manifest["snapshots"].pop()
    write_manifest(store, manifest)
    (store / ".tmpAbC123").write_bytes(b"half a manifest")
    (store / "snapshots" / "notes.txt").write_text("mine")
    return {f"snapshots/{orphan['id']}/": "orphan", ".tmpAbC123": "temporary file", "snapshots/notes.txt": "not a snapshot"}


def test_du_reports_what_no_snapshot_names(saved):
    expected = make_leftovers(saved)
    usage = listing("du", saved)
    unnamed = {entry["path"]: entry for entry in usage["unnamed"]}
    assert set(unnamed) == set(expected)
    for path, what in expected.items():
        assert what in unnamed[path]["what"]
        on_disk = saved / path
        size = sum(p.stat().st_size for p in on_disk.rglob("*") if p.is_file()) if on_disk.is_dir() else on_disk.stat().st_size
        assert unnamed[path]["bytes"] == size
    text = ok("du", saved).stdout
    assert "not named by any listed snapshot:" in text and all(path in text for path in expected)


def test_du_names_an_unfinalized_snapshot_and_a_missing_pack(saved):
    creator = tarnwick.TarnwickManager(str(saved), async_save=False)
    pending = creator.create_snapshot(9)
    creator.save_rank(pending, {"w": torch.ones(3)})
    del creator
    gone = read_manifest(saved)["snapshots"][0]["ranks"]["0"]["pack_file"]
    (saved / gone).unlink()
    usage = listing("du", saved)
    assert [e["what"] for e in usage["unnamed"] if e["path"] == f"snapshots/{pending}/"] == \
        ["snapshot of step 9 created but not finalized: not listed, not loadable"]
    assert usage["missing"] == [gone]


# ---- Nothing changes ----------------------------------------------------------------------


READ_ONLY_COMMANDS = {
    "ls": lambda store, tmp: ["ls", store],
    "ls-json": lambda store, tmp: ["ls", store, "--json"],
    "describe": lambda store, tmp: ["describe", store],
    "verify": lambda store, tmp: ["verify", store],
    "verify-step": lambda store, tmp: ["verify", store, "--step", "1"],
    "du": lambda store, tmp: ["du", store, "--json"],
    "export": lambda store, tmp: ["export", store, "--step", "1", tmp / "out.safetensors"],
}


@pytest.mark.parametrize("command", READ_ONLY_COMMANDS)
def test_read_only_commands_leave_every_byte_of_a_store_with_leftovers(saved, tmp_path, command):
    make_leftovers(saved)
    before = tree_of(saved)
    result = tarnwick_cli(*READ_ONLY_COMMANDS[command](saved, tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    assert tree_of(saved) == before
    # The store does hold what a writer's opening tidies: the same opening by a manager changes it.
    tarnwick.TarnwickManager(str(saved))
    assert tree_of(saved) != before


# ---- export -------------------------------------------------------------------------------


def every_kind_of_tensor() -> dict[str, torch.Tensor]:
    generator = torch.Generator().manual_seed(3)
    floats = torch.randn(33, 7, generator=generator)
    return {
        "f32": floats,
        "f64": floats.double(),
        "bf16": floats.bfloat16(),
        "fp16": floats.half(),
        "fp8_e4m3": floats.to(torch.float8_e4m3fn),
        "fp8_e5m2": floats.to(torch.float8_e5m2),
        "bool": floats > 0,
        "i8": torch.randint(-128, 127, (5, 3), dtype=torch.int8, generator=generator),
        "u8": torch.randint(0, 255, (17,), dtype=torch.uint8, generator=generator),
        "i16": torch.randint(-1000, 1000, (9,), dtype=torch.int16, generator=generator),
        "i32": torch.randint(-10**6, 10**6, (9,), dtype=torch.int32, generator=generator),
        "i64": torch.randint(-10**12, 10**12, (2, 2, 2), dtype=torch.int64, generator=generator),
        "scalar": torch.tensor(2.5),
        "empty": torch.empty(0, 3),
        "nan_and_inf": torch.tensor([float("nan"), float("inf"), -float("inf"), -0.0]),
        "complex": torch.randn(4, dtype=torch.complex64, generator=generator),
    }


def read_safetensors(path: Path) -> tuple[dict[str, torch.Tensor], dict[str, str]]:
    with safe_open(str(path), framework="pt") as opened:
        return {name: opened.get_tensor(name) for name in opened.keys()}, opened.metadata()


def assert_bit_exact(found: dict[str, torch.Tensor], expected: dict[str, torch.Tensor]) -> None:
    assert sorted(found) == sorted(expected)
    for name, tensor in expected.items():
        assert (found[name].dtype, tuple(found[name].shape)) == (tensor.dtype, tuple(tensor.shape)), name
        assert tensor_bytes(found[name]) == tensor_bytes(tensor.contiguous()), name


@pytest.mark.parametrize("command", [(SCRIPT,), tuple(MODULE)], ids=["console-script", "python-m"])
def test_export_writes_every_dtype_bit_exact_with_the_metadata(store, tmp_path, command):
    tensors = every_kind_of_tensor()
    manager = tarnwick.TarnwickManager(str(store), async_save=False)
    manager.save_tensors(10, tensors, {"loss": "0.25", "note": "ü"})
    # A delta of it, read back through its base.
    changed = {**tensors, "f32": tensors["f32"] * 1.001, "i64": tensors["i64"] + 1}
    manager.save_tensors(11, changed, {"loss": "0.2"})

    for step, expected, metadata in ((10, tensors, {"loss": "0.25", "note": "ü"}), (11, changed, {"loss": "0.2"})):
        out = tmp_path / f"step{step}.safetensors"
        result = tarnwick_cli("export", store, "--step", step, out, command=command)
        assert result.returncode == 0, result.stderr
        assert f"exported step {step}" in result.stdout
        found, found_metadata = read_safetensors(out)
        assert_bit_exact(found, expected)
        assert found_metadata == metadata
    assert not [path.name for path in tmp_path.iterdir() if path.name.startswith(".")], "a partial file was left"


def test_export_of_narrowed_tensors_writes_them_as_handed_over(store, tmp_path):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, save_dtype={"*": "fp8"})
    weights = torch.randn(64, 64)
    snap_id = manager.save_tensors(1, {"w": weights})
    ok("export", store, snap_id, tmp_path / "w.safetensors")
    found, _ = read_safetensors(tmp_path / "w.safetensors")
    loaded = torch.frombuffer(manager.load(snap_id)["w"], dtype=torch.float32).reshape(64, 64)
    assert found["w"].dtype == torch.float32 and torch.equal(found["w"], loaded)
    assert not torch.equal(found["w"], weights)  # it was stored as fp8


def test_export_refuses_what_it_cannot_write(saved, tmp_path):
    out = tmp_path / "out.safetensors"
    out.write_bytes(b"keep me")
    refused = tarnwick_cli("export", saved, "latest", out)
    assert refused.returncode == 1 and "exists; pass --force" in refused.stderr
    assert out.read_bytes() == b"keep me"
    ok("export", saved, "latest", out, "--force")
    assert read_safetensors(out)[1] == {"loss": "0.5"}

    nowhere = tarnwick_cli("export", saved, "latest", tmp_path / "no" / "such" / "dir.safetensors")
    assert nowhere.returncode == 1 and "no such directory" in nowhere.stderr

    inside = tarnwick_cli("export", saved, "latest", saved / "snapshots" / "out.safetensors")
    assert inside.returncode == 1 and "lies inside the store" in inside.stderr
    assert not (saved / "snapshots" / "out.safetensors").exists()

    store = tmp_path / "complex128"
    tarnwick.TarnwickManager(str(store), async_save=False).save_tensors(1, {"z": torch.zeros(2, dtype=torch.complex128)})
    wide = tarnwick_cli("export", store, "latest", tmp_path / "z.safetensors")
    assert wide.returncode == 1 and "tensor 'z' has dtype complex128, which safetensors cannot store" in wide.stderr
    assert not (tmp_path / "z.safetensors").exists()


def test_export_of_a_broken_snapshot_fails_and_leaves_no_file(saved, tmp_path):
    flip_byte_of(saved, 2, "optim/m")
    result = tarnwick_cli("export", saved, "latest", tmp_path / "out.safetensors")
    assert result.returncode == 1 and "Integrity check failed" in result.stderr and "optim/m" in result.stderr
    assert list(tmp_path.iterdir()) == [saved]


def test_export_of_a_snapshot_the_writer_removes_meanwhile_says_so(store, tmp_path):
    # Retention keeps one snapshot: each save removes the one before.
    writer = tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                                      max_rollback_snapshots=0)
    writer.save_tensors(1, state(1))
    opened = open_store(store)  # as export opened it, before the writer's next save
    writer.save_tensors(2, state(2))
    [first] = opened.snapshots
    planned = plan_export(opened, first, [0])
    with pytest.raises(Gone) as raised:
        export_snapshot(opened, first, planned, tmp_path / "out.safetensors", lambda _: None)
    # Worded as verify words it; the command prints it and exits 1, as for any snapshot not found.
    assert str(raised.value) == f"step 1 ({first.id}) was removed by the store's writer meanwhile"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["store"]


def test_a_tensor_whose_bytes_do_not_fill_its_shape_is_a_warning_to_verify_and_refused_by_export(store, tmp_path):
    # A (shape, dtype, bytes) tuple is stored whatever its byte count.
    manager = tarnwick.TarnwickManager(str(store), async_save=False)
    snap_id = manager.save_tensors(1, {"odd": ((3,), "float32", bytes(8)), "w": torch.ones(4)})
    disagreement = "tensor 'odd' has shape [3] of float32, which is 3 x 4 = 12 bytes, but 8 bytes are stored"

    verified = ok("verify", store)
    assert f"ok      step 1  {snap_id}" in verified.stdout
    assert f"        rank 0  warning: {disagreement}" in verified.stdout.splitlines()
    assert verified.stdout.splitlines()[-1] == "1 snapshot(s) checked: 1 ok, 0 broken; 1 warning(s)"
    report = listing("verify", store)
    assert report["ok"] == [snap_id] and report["broken"] == []
    assert report["warnings"] == [{"id": snap_id, "step": 1, "rank": 0, "name": "odd", "warning": disagreement}]

    exported = tarnwick_cli("export", store, "latest", tmp_path / "out.safetensors")
    assert exported.returncode == 1
    assert exported.stderr == f"tarnwick export: {disagreement}; a safetensors file lays the bytes out by shape\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["store"]


def test_export_of_a_multi_rank_snapshot_joins_the_ranks_unless_names_clash(tmp_path):
    joined = tmp_path / "joined"
    multi_rank_store(joined, names_per_rank=True)
    ok("export", joined, "latest", tmp_path / "joined.safetensors")
    found, metadata = read_safetensors(tmp_path / "joined.safetensors")
    assert sorted(found) == ["rank0/n", "rank0/w", "rank1/n", "rank1/w"] and metadata == {"epoch": "1"}
    assert torch.equal(found["rank1/w"], torch.full((4, 4), 1.0))

    clashing = tmp_path / "clashing"
    multi_rank_store(clashing, names_per_rank=False)
    refused = tarnwick_cli("export", clashing, "latest", tmp_path / "clash.safetensors")
    assert refused.returncode == 1 and "tensor 'w' is in rank 0 and rank 1" in refused.stderr and "--rank" in refused.stderr
    ok("export", clashing, "latest", tmp_path / "rank1.safetensors", "--rank", "1")
    found, _ = read_safetensors(tmp_path / "rank1.safetensors")
    assert torch.equal(found["n"], torch.arange(3) + 1)


# ---- import -------------------------------------------------------------------------------


def loaded_as_torch(store: Path, step: int) -> tuple[dict[str, torch.Tensor], dict]:
    manager = tarnwick.TarnwickManager(str(store))
    snap_id = snapshot_ids(store)[step]
    description = manager.describe(snap_id)
    loaded = manager.load(snap_id)
    tensors = {}
    for tensor in description["tensors"]:
        data = loaded[tensor["name"]]
        dtype = getattr(torch, tensor["dtype"])
        tensors[tensor["name"]] = (torch.frombuffer(data, dtype=dtype) if data else torch.empty(0, dtype=dtype)).reshape(tensor["shape"])
    return tensors, description


def test_import_of_a_safetensors_file_keeps_every_tensor_and_the_metadata(tmp_path, store):
    tensors = {name: t for name, t in every_kind_of_tensor().items()}
    source = tmp_path / "model.safetensors"
    save_file(tensors, str(source), metadata={"origin": "hub"})
    result = ok("import", source, store, "--step", 100, "--metadata", "run=7")
    assert f"imported {len(tensors)} tensors" in result.stdout and "(safetensors) as step 100" in result.stdout
    found, description = loaded_as_torch(store, 100)
    assert_bit_exact(found, tensors)
    assert description["metadata"] == {"origin": "hub", "run": "7"}

    # Back out again: the same tensors and metadata.
    ok("export", store, "--step", 100, tmp_path / "again.safetensors")
    again, metadata = read_safetensors(tmp_path / "again.safetensors")
    assert_bit_exact(again, tensors)
    assert metadata == {"origin": "hub", "run": "7"}


def trained_state() -> dict:
    model = torch.nn.Sequential(torch.nn.Linear(8, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    model(torch.randn(3, 8)).sum().backward()
    optimizer.step()
    return {"model": model.state_dict(), "optimizer": optimizer.state_dict(), "epoch": 3}


@pytest.mark.parametrize("zip_format", [True, False], ids=["zip", "legacy"])
def test_import_of_a_nested_torch_save_state_dict_flattens_it_with_slashes(tmp_path, store, zip_format):
    saved_state = trained_state()
    source = tmp_path / "checkpoint.pt"
    torch.save(saved_state, source, _use_new_zipfile_serialization=zip_format)
    result = ok("import", source, store, "--step", 3)
    found, _ = loaded_as_torch(store, 3)
    expected = {f"model/{name}": tensor for name, tensor in saved_state["model"].items()}
    for index, moments in saved_state["optimizer"]["state"].items():
        expected.update({f"optimizer/state/{index}/{key}": value for key, value in moments.items()})
    assert_bit_exact(found, expected)
    # The hyper-parameters and the epoch are not tensors: named as left out.
    assert "left out" in result.stdout and "optimizer/param_groups/0/lr" in result.stdout and "epoch" in result.stdout


def test_import_of_a_flat_torch_save_state_dict(tmp_path, store):
    flat = {"layers.0.weight": torch.randn(3, 3), "layers.0.bias": torch.randn(3), "scale": torch.tensor(2, dtype=torch.int32)}
    torch.save(flat, tmp_path / "flat.pt")
    ok("import", tmp_path / "flat.pt", store, "--step", 1)
    assert_bit_exact(loaded_as_torch(store, 1)[0], flat)
    # A later step of the same names is stored as a delta of the first.
    torch.save({**flat, "layers.0.weight": flat["layers.0.weight"] * 1.01}, tmp_path / "flat2.pt")
    assert "delta" in ok("import", tmp_path / "flat2.pt", store, "--step", 2).stdout
    # An earlier step imported last becomes the latest: the command says so.
    earlier = ok("import", tmp_path / "flat.pt", store, "--step", 0).stdout
    assert "note: step 0 is now the latest snapshot, though the store holds step 2" in earlier
    assert [row["step"] for row in listing("ls", store) if row["latest"]] == [0]


def test_import_says_which_snapshots_the_stores_retention_removed(tmp_path, store):
    # A store that keeps one snapshot: every save removes the one before.
    tarnwick.TarnwickManager(str(store), async_save=False, max_full_snapshots=1, max_deltas_per_full=0,
                             max_rollback_snapshots=0).save_tensors(1, {"w": torch.ones(4)})
    torch.save({"w": torch.zeros(4)}, tmp_path / "w.pt")
    result = ok("import", tmp_path / "w.pt", store, "--step", 2)
    assert "the store's retention removed the snapshot(s) of step(s) 1" in result.stdout
    assert [row["step"] for row in listing("ls", store)] == [2]


def test_import_refuses_what_does_not_fit(tmp_path, saved):
    torch.save({"w": torch.ones(2)}, tmp_path / "w.pt")
    before = tree_of(saved)
    again = tarnwick_cli("import", tmp_path / "w.pt", saved, "--step", 2)
    assert again.returncode == 1 and "already holds a snapshot at step 2" in again.stderr
    assert tree_of(saved) == before

    cases = {
        "garbage.bin": (os.urandom(4096), "neither a safetensors file nor a torch.save file"),
        "tensor.pt": (None, "holds a Tensor, not a state dict"),
    }
    torch.save(torch.ones(3), tmp_path / "tensor.pt")
    (tmp_path / "garbage.bin").write_bytes(cases["garbage.bin"][0])
    for name, (_, message) in cases.items():
        result = tarnwick_cli("import", tmp_path / name, tmp_path / "new", "--step", 1)
        assert result.returncode == 1 and message in result.stderr, result.stderr
        assert not (tmp_path / "new").exists(), "a failed import created a store"

    missing = tarnwick_cli("import", tmp_path / "nothing.pt", saved, "--step", 5)
    assert missing.returncode == 1 and "no such file" in missing.stderr

    foreign = tmp_path / "home"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("mine")
    refused = tarnwick_cli("import", tmp_path / "w.pt", foreign, "--step", 1)
    assert refused.returncode == 2 and "holds files but no manifest.json" in refused.stderr
    assert sorted(path.name for path in foreign.iterdir()) == ["notes.txt"]

    ranks = tmp_path / "ranks"
    multi_rank_store(ranks, names_per_rank=True)
    refused = tarnwick_cli("import", tmp_path / "w.pt", ranks, "--step", 6)
    assert refused.returncode == 1 and "store of 2 ranks" in refused.stderr


# ---- pin / unpin --------------------------------------------------------------------------


def test_pin_and_unpin_change_the_pins(saved):
    assert ok("pin", saved, 2).stdout.strip() == "pinned step 2"
    assert ok("unpin", saved, 1).stdout.strip() == "unpinned step 1"
    assert [row["pinned"] for row in listing("ls", saved)] == [False, True]
    assert tarnwick.TarnwickManager(str(saved)).pinned_steps() == [2]
    missing = tarnwick_cli("pin", saved, 7)
    assert missing.returncode == 1 and "no snapshot at step 7" in missing.stderr


def test_writing_commands_beside_a_running_writer_are_refused(saved, tmp_path):
    writer = tarnwick.TarnwickManager(str(saved))
    writer.pin(2)  # holds the writer lock from here on
    torch.save({"w": torch.ones(2)}, tmp_path / "w.pt")
    before = tree_of(saved)
    for args in (["pin", saved, 1], ["unpin", saved, 2], ["import", tmp_path / "w.pt", saved, "--step", 3],
                 ["recover", saved], ["gc", saved]):
        refused = tarnwick_cli(*args)
        assert refused.returncode == 1, refused.stdout + refused.stderr
        assert f"is being written by another manager (process {os.getpid()}" in refused.stderr
    assert tree_of(saved) == before
    del writer


# ---- A store whose world size changed -----------------------------------------------------


@pytest.fixture(scope="module", params=[2, 3], ids=["format-2", "format-3"])
def shrunk(request, tmp_path_factory) -> Path:
    """A store that a torch.distributed.checkpoint job of 4 ranks saved at step 1 and a job of 2
    ranks at step 2, a delta of it: the store's world size is 2, its first snapshot has 4 ranks."""
    store = tmp_path_factory.mktemp("shrunk") / "store"
    torchrun(4, "save", "--store", store, "--step", 1, "--format-version", request.param,
             "--filesystem-copy", store.with_name("filesystem-1"))
    torchrun(2, "save", "--store", store, "--step", 2, "--filesystem-copy", store.with_name("filesystem-2"))
    return store


def dcp_items_by_rank(store: Path, step: int) -> dict[int, set[str]]:
    """The tensor names each rank of the DCP save of `step` holds, as DCP's own metadata says."""
    ranks: dict[int, set[str]] = defaultdict(set)
    for item in TarnwickStorageReader(store, step).read_metadata().storage_data.values():
        ranks[item.rank].add(item.name)
    ranks[0].add(METADATA_NAME)
    return ranks


def assert_dcp_state_of(exported: dict[str, torch.Tensor], step: int) -> None:
    """The exported chunks are pieces of dcp_child's tensors of `step`, bit for bit, and cover each
    tensor once; the step item holds the step."""
    whole = full_tensors(step)
    covered = dict.fromkeys(whole, 0)
    for name, chunk in exported.items():
        fqn, at, offsets = name.partition("@")
        if not at:
            continue
        key = fqn.removeprefix("model.")
        corner = [int(offset) for offset in offsets.split(",")]
        piece = whole[key][tuple(slice(start, start + size) for start, size in zip(corner, chunk.shape))]
        assert chunk.dtype == piece.dtype and tensor_bytes(chunk) == tensor_bytes(piece.contiguous()), name
        covered[key] += chunk.numel()
    assert covered == {key: tensor.numel() for key, tensor in whole.items()}
    assert torch.load(io.BytesIO(tensor_bytes(exported["progress.step"])), weights_only=True) == step


def test_every_tool_reads_each_snapshot_with_its_own_ranks_after_the_world_size_shrank(shrunk, tmp_path):
    rows = listing("ls", shrunk)
    assert [(row["step"], row["ranks"], row["kind"]) for row in rows] == [(1, 4, "full"), (2, 2, "delta")]
    assert read_manifest(shrunk)["world_size"] == 2
    ids = [row["id"] for row in rows]
    assert listing("verify", shrunk) == {"checked": 2, "ok": ids, "broken": [], "gone": [], "warnings": []}
    for step, snap_id, ranks in zip((1, 2), ids, (4, 2)):
        assert listing("verify", shrunk, "--step", step)["ok"] == [snap_id]
        held = dcp_items_by_rank(shrunk, step)
        assert sorted(held) == list(range(ranks))
        for rank in range(ranks):
            described = listing("describe", shrunk, "--step", step, "--rank", rank)
            assert (described["id"], described["ranks"]) == (snap_id, ranks)
            assert [tensor["rank"] for tensor in described["tensors"]] == [rank] * len(held[rank])
            assert {tensor["name"] for tensor in described["tensors"]} == held[rank]
        out = tmp_path / f"step{step}.safetensors"
        ok("export", shrunk, "--step", step, out, "--chunks")
        assert_dcp_state_of(read_safetensors(out)[0], step)


def test_a_resharded_store_consolidates_and_exports_as_dcp_would(shrunk, tmp_path):
    """Each step (saved on 4 ranks, then on 2) comes out as one state dict: consolidate, export to
    safetensors and --torch-save (on one core, without a process group) equal, tensor for tensor,
    what dcp_to_torch_save makes of the same state saved with DCP's FileSystemWriter."""
    for step in (1, 2):
        reference = tmp_path / f"dcp-{step}.pt"
        dcp_to_torch_save(shrunk.with_name(f"filesystem-{step}"), reference)
        expected = torch.load(reference, weights_only=True)
        check_equal("consolidate", consolidate(shrunk, step), expected)
        one_core = ("taskset", "-c", "0", SCRIPT)
        result = tarnwick_cli("export", shrunk, "--step", step, "--torch-save", tmp_path / f"{step}.pt", command=one_core)
        assert result.returncode == 0, result.stdout + result.stderr
        check_equal("--torch-save", torch.load(tmp_path / f"{step}.pt", weights_only=True), expected)
        said = ok("export", shrunk, "--step", step, tmp_path / f"{step}.safetensors").stdout
        assert "consolidated from" in said and "left out 2 item(s) that are no tensor (progress.note, progress.step)" in said
        check_equal("safetensors", read_safetensors(tmp_path / f"{step}.safetensors")[0],
                    consolidated_tensors(expected)[0])
    check_equal("names", consolidate(shrunk, 2, names=["model.rows", "progress"]),
                {"model": {"rows": expected["model"]["rows"]}, "progress": expected["progress"]})


# ---- recover ------------------------------------------------------------------------------


def ranked_state(step: int, ranks: int) -> list[dict[str, torch.Tensor]]:
    return [{**state(step), "rank": torch.tensor(rank)} for rank in range(ranks)]


def several_snapshots(store: Path, format_version: int) -> None:
    """A full snapshot of two ranks at step 1 (pinned), a delta of it at step 2, and a delta of
    one rank at step 3, saved by a job that went on with one rank."""
    for step in (1, 2):
        save_round(store, step, ranked_state(step, 2), {"loss": str(1 / step)}, format_version=format_version)
    with tarnwick.TarnwickManager(str(store), async_save=False, allow_world_size_change=True) as manager:
        manager.save_tensors(3, state(3), {"loss": "0.25"})
        manager.pin(1)


def every_rank_loaded(store: Path) -> dict[tuple[int, int], dict[str, bytearray]]:
    """Every rank of every snapshot, loaded: (step, rank) -> tensors."""
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        listed = reader.list_snapshots()
    loaded = {}
    for info in listed:
        for rank in range(info["ranks"]):
            with tarnwick.TarnwickManager(str(store), read_only=True, rank=rank) as reader:
                loaded[(info["step"], rank)] = reader.load(info["id"])
    return loaded


def without_lock(tree: dict[str, bytes | None]) -> dict[str, bytes | None]:
    """A store's files but the writer lock, which every writer's opening rewrites with its process id."""
    return {path: data for path, data in tree.items() if path != "manifest.lock"}


DAMAGES = {
    "truncated": lambda text: text[:len(text.rstrip(b"\0")) // 2],
    "garbage": lambda text: b"\x89 not a manifest \xff" * 40,
}


@pytest.mark.parametrize("format_version", [2, 3], ids=["format-2", "format-3"])
@pytest.mark.parametrize("damage", DAMAGES)
def test_recover_rebuilds_a_damaged_manifest_and_every_snapshot_loads_bit_for_bit(store, damage, format_version):
    several_snapshots(store, format_version)
    rows = listing("ls", store)
    loaded = every_rank_loaded(store)
    damaged = DAMAGES[damage]((store / "manifest.json").read_bytes())
    (store / "manifest.json").write_bytes(damaged)
    assert_refused_store(tarnwick_cli("ls", store), store, "unreadable-manifest")

    recovered = ok("recover", store)
    assert "[Tarnwick] manifest.json cannot be read (" in recovered.stderr
    assert "[Tarnwick] Recovered 3 complete checkpoint(s)" in recovered.stderr
    assert recovered.stdout.startswith(f"{store} holds, after recovery:\n")
    assert all(row["id"] in recovered.stdout for row in rows)
    assert (store / "manifest.json.damaged").read_bytes().rstrip(b"\0") == damaged.rstrip(b"\0")
    [kept] = listing("du", store)["unnamed"]
    assert kept["path"] == "manifest.json.damaged" and "the damaged manifest.json" in kept["what"]
    manifest = read_manifest(store)
    assert (manifest["format_version"], manifest["world_size"]) == (format_version, 1)
    assert [(row["step"], row["kind"], row["ranks"]) for row in rows] == [(1, "full", 2), (2, "delta", 2), (3, "delta", 1)]
    # Steps, ids, bases, times, metadata, sizes, ranks and pins.
    assert listing("ls", store) == rows
    assert listing("verify", store)["ok"] == [row["id"] for row in rows]
    assert every_rank_loaded(store) == loaded


# A rank its base did not have names no base in its pack: the rebuilt record keeps the base the
# other ranks name, and their deltas load.
@pytest.mark.parametrize("format_version", [2, 3], ids=["format-2", "format-3"])
def test_recover_keeps_the_base_of_a_delta_of_more_ranks_than_its_base(store, format_version):
    with tarnwick.TarnwickManager(str(store), async_save=False, format_version=format_version) as manager:
        manager.save_tensors(1, state(1))
    # A job that went on with two ranks: rank 1 stores its tensors in full.
    save_round(store, 2, ranked_state(2, 2), allow_world_size_change=True)
    rows = listing("ls", store)
    loaded = every_rank_loaded(store)
    (store / "manifest.json").write_bytes(b"{")
    ok("recover", store)
    assert listing("ls", store) == rows
    assert every_rank_loaded(store) == loaded


def test_recover_refuses_a_manifest_of_a_newer_format_and_leaves_the_store_as_it_is(saved):
    manifest = read_manifest(saved)
    manifest["format_version"] = 4
    write_manifest(saved, manifest)
    before = tree_of(saved)
    for command in ("recover", "ls"):
        refused = tarnwick_cli(command, saved)
        assert refused.returncode == 2, refused.stdout + refused.stderr
        assert "store format 4 is newer than this reader knows" in refused.stderr
        assert "tarnwick recover" not in refused.stderr  # which would not rebuild it
    assert tree_of(saved) == before


def test_recover_settles_the_rounds_a_job_left_open_and_then_has_nothing_to_do(store):
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=rank) for rank in range(2)]
    shards = [{"w": torch.full((4, 4), float(rank)), "n": torch.arange(3) + rank} for rank in range(2)]
    done = ranks[0].create_snapshot(1)
    for manager, shard in zip(ranks, shards):
        manager.save_rank(done, shard)
    ranks[0].finalize_snapshot(done)
    whole = ranks[0].create_snapshot(2)  # every rank saved; the job ended before finalizing
    for manager, shard in zip(ranks, shards):
        manager.save_rank(whole, shard)
    partial = ranks[0].create_snapshot(3)  # rank 0 never saved
    ranks[1].save_rank(partial, shards[1])
    for manager in reversed(ranks):
        manager.close()

    result = ok("recover", store)
    assert f"[Tarnwick] Completed snapshot {whole} (step 2), a round an earlier writer left open" in result.stderr
    assert f"[Tarnwick] Discarded snapshot {partial} (step 3), a round an earlier writer left open" in result.stderr
    assert [(row["step"], row["id"], row["ranks"]) for row in listing("ls", store)] == [(1, done, 2), (2, whole, 2)]
    assert read_manifest(store)["world_size"] == 2
    assert not (store / "snapshots" / partial).exists()
    for rank, shard in enumerate(shards):
        with tarnwick.TarnwickManager(str(store), read_only=True, rank=rank) as reader:
            assert reader.load(whole) == {name: bytearray(tensor_bytes(tensor)) for name, tensor in shard.items()}

    before = without_lock(tree_of(store))
    again = ok("recover", store)
    assert again.stderr == "" and without_lock(tree_of(store)) == before


# ---- gc -----------------------------------------------------------------------------------


def gc_rows(stdout: str) -> dict[str, str]:
    """The action gc printed for each path ("removed", "would leave"...), from its table."""
    rows = {}
    for line in stdout.splitlines()[1:-1]:
        words = line.split()
        action = 2 if words[0] == "would" else 1
        rows[words[action]] = " ".join(words[:action])
    return rows


def test_gc_frees_what_a_writer_killed_mid_save_left_and_keeps_the_store_whole(store):
    kill_during_the_delta_save(store, 2)
    [orphan] = listing("du", store)["unnamed"]
    assert orphan["bytes"] >= PARTIAL_PACK_BYTES and orphan["what"].startswith("orphan"), orphan

    result = ok("gc", store)
    assert gc_rows(result.stdout) == {orphan["path"]: "removed"}
    assert result.stdout.splitlines()[-1] == \
        f"freed {human(orphan['bytes'])}: 1 removed, 0 recorded as snapshots, 0 left in place"
    assert listing("du", store)["unnamed"] == []
    with tarnwick.TarnwickManager(str(store), async_save=False) as manager:
        [listed] = manager.list_snapshots()
        loaded = torch.empty(COUNT)
        manager.load_into(listed["id"], {"w": loaded})
        assert torch.equal(loaded.view(torch.int32), weights_at(1).view(torch.int32))
        later = manager.save_tensors(2, {"b": torch.arange(5)})
        assert bytes(manager.load(later)["b"]) == tensor_bytes(torch.arange(5))


def plant_leftovers(store: Path) -> dict[str, str]:
    """Beside the listed snapshots: a complete snapshot whose record was lost, a copy of a snapshot's
    directory under another id (its packs describe the original: incomplete), temporary files and a
    pack of a rank no record has, and files of other programs. Returns what gc must do with each."""
    manifest = read_manifest(store)
    records = manifest["snapshots" if manifest["format_version"] == 2 else "records"]
    unrecorded = records.pop()
    write_manifest(store, manifest)
    first = f"snapshots/{records[0]['id']}"
    copy = "snapshots/0f8fad5b-d9cb-469f-a165-70867728950e"
    shutil.copytree(store / first, store / copy)
    planted = {
        ".tmpXyZ789": "removed",  # a manifest write cut short
        f"{first}/.tmpAbC123": "removed",  # a pack write cut short
        f"{first}/rank_3.pack": "removed",
        "notes.txt": "left",
        "snapshots/notes.txt": "left",
        f"{first}/notes.txt": "left",
        "manifest.json.damaged": "left",  # kept for a look by the opening that rebuilt a manifest
    }
    for path in planted:
        (store / path).write_bytes(b"\1" * 100)
    return {**planted, f"snapshots/{unrecorded['id']}/": "recorded", f"{copy}/": "removed"}


@pytest.mark.parametrize("format_version", [2, 3], ids=["format-2", "format-3"])
def test_gc_removes_only_the_stores_own_leftovers_and_a_dry_run_nothing(store, format_version):
    several_snapshots(store, format_version)
    loaded = every_rank_loaded(store)
    expected = plant_leftovers(store)
    before = tree_of(store)

    dry_run = ok("gc", store, "--dry-run")
    assert gc_rows(dry_run.stdout) == {path: "would leave" if action == "left" else "would remove"
                                       for path, action in expected.items()}
    assert tree_of(store) == before

    result = ok("gc", store)
    assert gc_rows(result.stdout) == expected
    assert "complete: recorded as the snapshot of step 3" in result.stdout
    assert [entry["path"] for entry in listing("du", store)["unnamed"]] == \
        sorted(path for path, action in expected.items() if action == "left")
    assert every_rank_loaded(store) == loaded
    assert ok("gc", store).stdout.splitlines()[-1] == "freed 0 B: 0 removed, 0 recorded as snapshots, 4 left in place"


# ---- Bad stores, bad arguments, help ------------------------------------------------------


def bad_store(kind: str, tmp_path: Path) -> Path:
    root = tmp_path / "store"
    if kind == "file":
        root.write_text("not a directory")
    elif kind in ("no-manifest", "unreadable-manifest", "truncated-manifest"):
        root.mkdir()
        (root / "snapshots").mkdir()
        if kind == "unreadable-manifest":
            (root / "manifest.json").write_text("{ not json")
        elif kind == "truncated-manifest":
            (root / "manifest.json").write_text('{"format_version": 2, "world_size": 1, "snapshots": [')
    return root


DAMAGED_MANIFEST = ["{root}: manifest.json cannot be read (", "`tarnwick recover {root}` rebuilds it from the"]
# What the error says of each store, {root} standing for its path.
BAD_STORES = {
    "missing": ["no store at {root}: no such directory"],
    "file": ["{root}: not a directory"],
    "no-manifest": ["no store at {root}: no manifest.json there"],
    "unreadable-manifest": DAMAGED_MANIFEST,
    "truncated-manifest": DAMAGED_MANIFEST,
}


def assert_refused_store(result: subprocess.CompletedProcess, root: Path, kind: str) -> None:
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stderr.startswith("tarnwick: error: "), result.stderr
    assert all(said.format(root=root) in result.stderr for said in BAD_STORES[kind]), result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("command", ["ls", "describe", "verify", "du", "export", "pin", "unpin", "gc"])
@pytest.mark.parametrize("kind", BAD_STORES)
def test_a_store_that_cannot_be_opened_is_named_with_exit_code_2(tmp_path, kind, command):
    root = bad_store(kind, tmp_path)
    before = tree_of(tmp_path)
    extra = {"export": ["latest", tmp_path / "out.safetensors"], "pin": ["1"], "unpin": ["1"]}.get(command, [])
    assert_refused_store(tarnwick_cli(command, root, *extra), root, kind)
    assert tree_of(tmp_path) == before


@pytest.mark.parametrize("kind", ["missing", "file", "no-manifest"])
def test_recover_of_what_is_no_store_creates_nothing(tmp_path, kind):
    root = bad_store(kind, tmp_path)
    before = tree_of(tmp_path)
    assert_refused_store(tarnwick_cli("recover", root), root, kind)
    assert tree_of(tmp_path) == before


@pytest.mark.parametrize("args, message", [
    ([], "required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["ls"], "required: STORE"),
    (["describe", "S", "--step", "-1"], "must be 0 or more"),
    (["describe", "S", "--step", "ten"], "not a whole number"),
    (["verify", "S", "--step"], "expected one argument"),
    (["export", "S", "--step", "1", "a", "b"], "with --step give only OUT"),
    (["export", "S", "out.safetensors"], "give the snapshot"),
    (["import", "f.pt", "S"], "required: --step"),
    (["import", "f.pt", "S", "--step", "1", "--metadata", "novalue"], "--metadata takes KEY=VALUE"),
    (["pin", "S", "two"], "not a whole number"),
    (["unpin", "S"], "required: STEP"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_bad_arguments_print_the_usage_and_exit_2(tmp_path, args, message):
    result = tarnwick_cli(*args, cwd=tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "usage: tarnwick" in result.stderr and message in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command", [[], ["ls"], ["describe"], ["verify"], ["du"], ["export"], ["import"], ["pin"], ["unpin"],
                                     ["recover"], ["gc"]])
def test_help_of_every_command(command):
    result = ok(*command, "--help")
    assert result.stdout.startswith(f"usage: tarnwick {' '.join(command)}".rstrip())
    if command in (["ls"], ["describe"], ["verify"], ["du"]):
        assert "--json" in result.stdout


def test_version():
    assert ok("--version").stdout.strip() == f"tarnwick {tarnwick.__version__}"


# ---- Optional packages, progress, pipes ---------------------------------------------------


def test_importing_the_package_and_the_command_pulls_in_no_optional_package():
    code = "import sys, tarnwick, tarnwick.cli; print(sorted({'torch', 'safetensors', 'tqdm'} & set(sys.modules)))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


@pytest.fixture
def without(tmp_path):
    """An environment in which the named packages cannot be imported."""
    def environment(*packages: str) -> dict:
        blocked = tmp_path / "blocked"
        blocked.mkdir(exist_ok=True)
        for package in packages:
            (blocked / f"{package}.py").write_text(f"raise ImportError('{package} is blocked for this test')")
        return {**os.environ, "PYTHONPATH": str(blocked)}
    return environment


def test_commands_without_the_optional_packages(saved, tmp_path, without):
    env = without("torch", "safetensors", "tqdm")
    for args in (["ls", saved], ["describe", saved], ["verify", saved], ["du", saved], ["pin", saved, 2]):
        result = tarnwick_cli(*args, env=env)
        assert result.returncode == 0, result.stderr
    export = tarnwick_cli("export", saved, "latest", tmp_path / "out.safetensors", env=env)
    assert export.returncode == 1
    assert "needs the safetensors package" in export.stderr and "pip install 'tarnwick[safetensors]'" in export.stderr
    (tmp_path / "w.pt").write_bytes(b"unused")
    imported = tarnwick_cli("import", tmp_path / "w.pt", saved, "--step", 9, env=env)
    assert imported.returncode == 1
    assert "needs the torch package" in imported.stderr and "pip install 'tarnwick[torch]'" in imported.stderr


def run_on_terminal(args: list, env: dict | None = None) -> tuple[int, str]:
    """Runs the command with standard error on a pseudo-terminal; its exit code and what it drew there."""
    leader, follower = pty.openpty()
    # A terminal of 100 columns: one that reports 0 columns, as a bare pseudo-terminal does, gets no bar.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    try:
        process = subprocess.Popen([SCRIPT, *map(str, args)], stdout=subprocess.PIPE, stderr=follower, env=env)
        os.close(follower)
        drawn = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            drawn += chunk
        process.communicate(timeout=300)
    finally:
        os.close(leader)
    return process.returncode, drawn.decode(errors="replace")


@pytest.mark.parametrize("command", ["verify", "export", "import"])
def test_progress_bar_only_on_a_terminal(saved, tmp_path, command):
    torch.save({"w": torch.ones(1000)}, tmp_path / "w.pt")
    args = {
        "verify": ["verify", saved],
        "export": ["export", saved, "latest", tmp_path / "out.safetensors", "--force"],
        "import": ["import", tmp_path / "w.pt", saved, "--step", 9],
    }[command]
    status, drawn = run_on_terminal(args)
    assert status == 0, drawn
    assert re.search(rf"{command}: +\d+%\|", drawn), drawn
    if command == "import":
        args = ["import", tmp_path / "w.pt", saved, "--step", 10]
    piped = tarnwick_cli(*args)
    assert piped.returncode == 0 and "%|" not in piped.stderr, piped.stderr


def test_a_reader_that_stops_early_ends_the_command_quietly(store):
    tarnwick.TarnwickManager(str(store), async_save=False).save_tensors(
        1, {f"layer{i}/weight": ((1,), "uint8", b"x") for i in range(4000)})
    # Far more than a pipe holds, so the command is still writing when head has gone.
    result = subprocess.run(["bash", "-o", "pipefail", "-c", f"'{SCRIPT}' describe '{store}' | head -1"],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.startswith("snapshot ") and result.stdout.count("\n") == 1


CLOSED_PIPE_COMMANDS = {
    "ls": lambda store, tmp: ["ls", store],
    "ls-json": lambda store, tmp: ["ls", store, "--json"],
    "describe": lambda store, tmp: ["describe", store],
    "verify": lambda store, tmp: ["verify", store],
    "du": lambda store, tmp: ["du", store],
    "export": lambda store, tmp: ["export", store, "latest", tmp / "out.safetensors"],
    "import": lambda store, tmp: ["import", tmp / "w.pt", store, "--step", "3"],
    "pin": lambda store, tmp: ["pin", store, "2"],
    "recover": lambda store, tmp: ["recover", store],
    "gc": lambda store, tmp: ["gc", store],
    "help": lambda store, tmp: ["--help"],
}


@pytest.mark.parametrize("command", CLOSED_PIPE_COMMANDS)
def test_a_closed_pipe_ends_every_command_quietly_with_status_0(saved, tmp_path, command):
    torch.save({"w": torch.ones(2)}, tmp_path / "w.pt")
    reading, writing = os.pipe()
    os.close(reading)  # the reader has gone before the command writes: its first write fails
    try:
        result = subprocess.run([SCRIPT, *map(str, CLOSED_PIPE_COMMANDS[command](saved, tmp_path))], stdout=writing,
                                stderr=subprocess.PIPE, text=True, timeout=300)
    finally:
        os.close(writing)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
