"""tarnwick.dcp, the storage backend for torch.distributed.checkpoint: sharded state saved on 4
ranks and loaded on 1 to 4, a fully_shard model and its optimizer resumed on another world size
(narrowed, its step counters exact), dcp.async_save and overlapping async saves, a load that
begins while a newer snapshot lands, saves that fail (a full disk, a rank that cannot write) and
the saves after them, a save killed in the middle, and a store whose jobs changed their world size
living through deltas, a crash, a merge and a load. Every job is real processes under torchrun
(gloo, CPU)."""

from __future__ import annotations

import dataclasses
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import torch
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint.api import CheckpointException

import tarnwick
from dcp_child import check_equal, full_tensors, overlapping_async_saves, wait_for
from helpers import read_manifest
from tarnwick.dcp import METADATA_NAME, TarnwickStorageReader, TarnwickStorageWriter, stored_name

CHILD = Path(__file__).with_name("dcp_child.py")
JOB_TIMEOUT = 240


def start_torchrun(nproc: int, *args: object) -> subprocess.Popen:
    # --standalone picks a free rendezvous port, so that jobs may run side by side.
    command = [sys.executable, "-m", "torch.distributed.run", "--standalone", f"--nproc-per-node={nproc}",
               str(CHILD), *map(str, args)]
    env = {**os.environ, "GLOO_SOCKET_IFNAME": "lo", "OMP_NUM_THREADS": "1"}
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finished(job: subprocess.Popen, expect_success: bool = True) -> str:
    """The job's output (standard output, then standard error) once it ended as expected."""
    try:
        stdout, stderr = job.communicate(timeout=JOB_TIMEOUT)
    except subprocess.TimeoutExpired:
        job.terminate()  # torchrun stops its ranks on SIGTERM
        stdout, stderr = job.communicate(timeout=60)
        raise AssertionError(f"the job did not end within {JOB_TIMEOUT} s:\n{stdout}{stderr}") from None
    assert (job.returncode == 0) == expect_success, stdout + stderr
    return stdout + stderr


def torchrun(nproc: int, *args: object, expect_success: bool = True) -> str:
    return finished(start_torchrun(nproc, *args), expect_success)


def checked_ranks(output: str) -> int:
    return output.count("CHECKED rank ")


def snapshots(store: Path) -> list[dict]:
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        return reader.list_snapshots()


@pytest.fixture(scope="module")
def saved_on_four(tmp_path_factory) -> Path:
    store = tmp_path_factory.mktemp("dcp") / "store"
    torchrun(4, "save", "--store", store, "--step", 1)
    return store


@pytest.mark.parametrize("nproc", [1, 2, 3, 4])
def test_state_saved_on_four_ranks_loads_bit_exact_on(saved_on_four, nproc):
    """Shard(0) with uneven chunks, Replicate(), a 2-D mesh and a column split with an empty
    chunk, plus a byte item, read back on another layout of another world size."""
    output = torchrun(nproc, "load", "--store", saved_on_four, "--step", 1)
    assert checked_ranks(output) == nproc


def test_saved_snapshot_holds_chunks_under_stable_names_and_json_metadata(saved_on_four):
    (info,) = snapshots(saved_on_four)
    assert (info["step"], info["ranks"], info["is_delta"]) == (1, 4, False)
    metadata = TarnwickStorageReader(saved_on_four).read_metadata()
    assert metadata.state_dict_metadata["model.rows"].size == torch.Size([10, 6])
    where = {item.name: item.rank for item in metadata.storage_data.values()}
    assert all(item.name == stored_name(index) for index, item in metadata.storage_data.items())
    assert {"model.rows@0,0", "model.rows@3,0", "model.replicated@0", "model.grid@3,2", "progress.step"} <= set(where)
    assert where["model.rows@3,0"] == 1 and set(where.values()) == {0, 1, 2, 3}
    with tarnwick.TarnwickManager(str(saved_on_four), read_only=True) as reader:
        rank_0 = {tensor["name"] for tensor in reader.describe(info["id"])["tensors"]}
        every_item = {name: reader.load_tensors(info["id"], [name], rank=rank)[name] for name, rank in where.items()}
    assert METADATA_NAME in rank_0 and "model.rows@0,0" in rank_0
    rows_on_rank_1 = torch.frombuffer(every_item["model.rows@3,0"], dtype=torch.float32).reshape(3, 6)
    assert rows_on_rank_1.equal(full_tensors(1)["rows"][3:6])


def test_async_saves_through_the_stores_stager_hold_the_state_of_their_call(tmp_path):
    """Each of three async saves (the last two running at once) through TarnwickStager loads as the
    state was when it was issued, and the stager reuses its buffers once a save is over."""
    assert checked_ranks(torchrun(2, "staged-async-saves", "--store", tmp_path / "store")) == 6


def test_a_jobs_next_save_compares_against_the_base_in_memory(tmp_path):
    """The second dcp.save of a 2-rank job is a delta that reads nothing back from the store, and
    writer.close() frees the store for another writer."""
    assert checked_ranks(torchrun(2, "repeated-saves", "--store", tmp_path / "store")) == 2


@pytest.mark.parametrize("trained_on, resumed_on, save_dtype", [(4, 2, None), (2, 3, "bf16")])
def test_fully_shard_model_and_optimizer_resume_on_another_world_size(tmp_path, trained_on, resumed_on, save_dtype):
    """AdamW's step counters stand at 1001: under "bf16" every other float comes back narrowed,
    the counters exact."""
    store, expected = tmp_path / "store", tmp_path / "expected.pt"
    options = [] if save_dtype is None else ["--save-dtype", save_dtype]
    torchrun(trained_on, "fsdp-train", "--store", store, "--expected", expected, *options)
    assert checked_ranks(torchrun(resumed_on, "fsdp-resume", "--store", store, "--expected", expected)) == resumed_on
    saved = torch.load(expected)
    assert {state["step"].item() for state in saved["optim"]["state"].values()} == {1001.0}
    if save_dtype is not None:
        assert all(tensor.equal(tensor.bfloat16().float()) for tensor in saved["model"].values())


@pytest.mark.parametrize("destination_dtype", [torch.float32, torch.float64])
def test_step_counters_come_back_exact_into(tmp_path, destination_dtype):
    """Decoded straight into a float32 destination, or read and copied into a float64 one."""
    store = tmp_path / "store"
    state = {"optim": {"state": {"w": {"step": torch.tensor(1001.0), "exp_avg": torch.tensor([1001.0, 0.1])}}}}
    dcp.save(state, storage_writer=TarnwickStorageWriter(store, 1, save_dtype="bf16"))
    into = {"optim": {"state": {"w": {"step": torch.tensor(0.0, dtype=destination_dtype), "exp_avg": torch.zeros(2)}}}}
    dcp.load(into, storage_reader=TarnwickStorageReader(store))
    check_equal("loaded", into["optim"]["state"]["w"], {
        "step": torch.tensor(1001.0, dtype=destination_dtype),
        "exp_avg": torch.tensor([1001.0, 0.1]).to(torch.bfloat16).float(),
    })


def test_async_save_through_the_writer(tmp_path):
    store = tmp_path / "store"
    assert checked_ranks(torchrun(2, "async-save", "--store", store, "--step", 5)) == 2
    assert [(info["step"], info["ranks"]) for info in snapshots(store)] == [(5, 2)]


def test_overlapping_async_saves_land_one_after_the_other(tmp_path):
    """The first save writes only once the second has begun; each rank's second save waits for its
    first, DCP's collectives included, and both snapshots load bit for bit."""
    store = tmp_path / "store"
    assert checked_ranks(torchrun(2, "overlapping-async-saves", "--store", store)) == 4
    assert [(info["step"], info["ranks"]) for info in snapshots(store)] == [(1, 2), (2, 2)]


def test_overlapping_async_saves_without_a_process_group(tmp_path):
    store = tmp_path / "store"
    overlapping_async_saves(store, lambda step: {"w": full_tensors(step)["rows"], "step": step})
    for step in (1, 2):
        into = {"w": torch.zeros(10, 6), "step": 0}
        dcp.load(into, storage_reader=TarnwickStorageReader(store, step))
        check_equal(f"step {step}", into, {"w": full_tensors(step)["rows"], "step": step})


@pytest.mark.parametrize("meanwhile", ["a save on 2 ranks", "a save on 1 rank"])
def test_one_load_reads_one_snapshot_while_a_newer_one_lands(tmp_path, meanwhile):
    """Rank 0 reads the metadata of step 1, then step 2 is finalized, then rank 1 reads the metadata:
    of step 2. Saved with the same sharding, step 2 holds the same items stored the same way, so
    rank 1 reads step 1 as planned; saved on 1 rank, it does not, and the load names both."""
    store, pause = tmp_path / "store", tmp_path / "pause"
    pause.mkdir()
    torchrun(2, "save", "--store", store, "--step", 1)
    load = start_torchrun(2, "load", "--store", store, "--step", 1, "--pause-dir", pause)
    wait_for(pause / "rank-0-read")
    if meanwhile == "a save on 2 ranks":
        torchrun(2, "save", "--store", store, "--step", 2)
    else:
        whole = {"model": full_tensors(2), "progress": {"step": 2, "note": "step 2"}}
        dcp.save(whole, storage_writer=TarnwickStorageWriter(store, 2))
    (pause / "go").touch()
    planned, newer = (info["id"] for info in snapshots(store))
    if meanwhile == "a save on 2 ranks":
        assert checked_ranks(finished(load)) == 2
    else:
        output = finished(load, expect_success=False)
        assert f"planned the load against snapshot {newer}" in output and f"reads snapshot {planned}" in output


@pytest.fixture
def small_disk(tmp_path) -> Path:
    """A tmpfs of 4 MiB, mounted for the test: a disk that fills up for real."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("fault, fault_rank", [("full-disk", 0), ("full-disk", 1), ("planner", 1)])
def test_the_save_after_a_failed_save_succeeds_and_the_failed_round_is_gone(small_disk, fault, fault_rank):
    """Step 2 fails on one rank: the coordinator's own write (its finish), or another rank's, after
    which DCP calls no callback of the coordinator. The same processes then save step 3 and load
    steps 1 and 3 bit for bit. The manifest, read as the job left it (no writer opened since), has
    no open round, and no snapshot directory is left beside the listed ones."""
    store = small_disk / "store"
    assert checked_ranks(torchrun(2, "failed-save", "--store", store, "--fault", fault, "--fault-rank", fault_rank)) == 4
    records = read_manifest(store)["snapshots"]
    assert [(record["step"], record["finalized"]) for record in records] == [(1, True), (3, True)]
    assert sorted(os.listdir(store / "snapshots")) == sorted(record["id"] for record in records)
    with tarnwick.TarnwickManager(str(store), world_size=2) as writer:
        assert [info["step"] for info in writer.list_snapshots()] == [1, 3]


def test_save_killed_mid_write_leaves_the_previous_snapshot_latest(tmp_path):
    store = tmp_path / "store"
    torchrun(2, "save", "--store", store, "--step", 1)
    torchrun(2, "save", "--store", store, "--step", 2, "--kill-rank", 1, expect_success=False)
    # The store opens clean as its writer (recovery runs), and step 1 is still the latest.
    with tarnwick.TarnwickManager(str(store), world_size=2) as writer:
        assert [info["step"] for info in writer.list_snapshots()] == [1]
    assert checked_ranks(torchrun(2, "load", "--store", store, "--step", 1)) == 2
    torchrun(2, "save", "--store", store, "--step", 3)
    assert [info["step"] for info in snapshots(store)] == [1, 3]


def test_world_size_changes_through_deltas_a_crash_and_a_merge(tmp_path):
    """Saved on 4, resumed and saved on 2 as deltas of the 4-rank snapshot, a save killed, the store
    reopened, its chain merged, and everything loaded bit for bit on 2 and 3 ranks."""
    store = tmp_path / "store"
    # The store is created keeping at most two deltas per full snapshot.
    torchrun(4, "save", "--store", store, "--step", 1, "--max-deltas", 2)
    assert checked_ranks(torchrun(2, "load", "--store", store, "--step", 1)) == 2
    for step in (2, 3):
        torchrun(2, "save", "--store", store, "--step", step)
    listed = snapshots(store)
    assert [(s["step"], s["ranks"], s["is_delta"]) for s in listed] == [(1, 4, False), (2, 2, True), (3, 2, True)]
    # After two deltas the next save is a full one: it is killed once its rank 1 has written. (A
    # delta never finalized would hold every forced merge of its chain off.)
    torchrun(2, "save", "--store", store, "--step", 4, "--kill-rank", 1, expect_success=False)

    with pytest.raises(RuntimeError, match="world_size 2.*world_size 4"):
        tarnwick.TarnwickManager(str(store), world_size=4)
    with tarnwick.TarnwickManager(str(store), world_size=2, merge_stride=1000, merge_max_chain=1000) as writer:
        assert [s["step"] for s in writer.list_snapshots()] == [1, 2, 3]
        writer.merge_now()
        (merged,) = writer.list_snapshots()
    assert (merged["step"], merged["ranks"], merged["is_delta"]) == (3, 2, False)
    # The merged snapshot holds the newest delta's two ranks, so the store stays a 2-rank store.
    tarnwick.TarnwickManager(str(store), world_size=2, rank=1).close()
    for nproc in (2, 3):
        assert checked_ranks(torchrun(nproc, "load", "--store", store, "--step", 3)) == nproc
    torchrun(2, "save", "--store", store, "--step", 5)
    assert checked_ranks(torchrun(3, "load", "--store", store, "--step", 5)) == 3


def test_without_a_process_group_one_rank_saves_and_loads(tmp_path):
    store = tmp_path / "store"
    state = {"w": torch.arange(12.0).reshape(3, 4), "counts": torch.tensor([1, 2, 3]), "epoch": 7}
    for step in (10, 20):
        state["w"] += step
        dcp.save(state, storage_writer=TarnwickStorageWriter(store, step))
    listed = snapshots(store)
    assert [(s["step"], s["ranks"], s["is_delta"]) for s in listed] == [(10, 1, False), (20, 1, True)]
    for step, offset in ((None, 30), (10, 10)):
        into = {"w": torch.zeros(3, 4), "counts": torch.zeros(3, dtype=torch.int64), "epoch": 0}
        dcp.load(into, storage_reader=TarnwickStorageReader(store, step))
        check_equal("state", into, {"w": torch.arange(12.0).reshape(3, 4) + offset,
                                    "counts": torch.tensor([1, 2, 3]), "epoch": 7})


def test_a_slice_of_a_stored_chunk_goes_into_a_destination_of_another_layout(tmp_path):
    """A destination that is not contiguous (a transposed view) takes the chunk through a copy."""
    store = tmp_path / "store"
    dcp.save({"w": torch.arange(20.0).reshape(4, 5)}, storage_writer=TarnwickStorageWriter(store, 1))
    destination = torch.zeros(5, 4).t()
    dcp.load({"w": destination}, storage_reader=TarnwickStorageReader(store))
    assert destination.equal(torch.arange(20.0).reshape(4, 5))


def test_reader_names_what_it_cannot_read(tmp_path):
    store = tmp_path / "store"
    with pytest.raises(CheckpointException, match="Checkpoint not found: no store at .*store \\(no manifest.json there\\)"):
        dcp.load({"w": torch.zeros(2)}, storage_reader=TarnwickStorageReader(store))
    with tarnwick.TarnwickManager(str(store)) as manager:
        manager.save_tensors(1, {"w": torch.zeros(2)})
    with pytest.raises(CheckpointException, match="not written by tarnwick.dcp"):
        dcp.load({"w": torch.zeros(2)}, storage_reader=TarnwickStorageReader(store))
    dcp.save({"w": torch.ones(2)}, storage_writer=TarnwickStorageWriter(store, 2))
    with pytest.raises(CheckpointException, match="no snapshot of step 9"):
        dcp.load({"w": torch.zeros(2)}, storage_reader=TarnwickStorageReader(store, 9))


def test_writer_refuses_the_options_it_sets_itself(tmp_path):
    with pytest.raises(ValueError, match="sets rank, world_size itself"):
        TarnwickStorageWriter(tmp_path, 1, world_size=2, rank=0)


def test_metadata_round_trips_as_json_without_pickle():
    from torch.distributed.checkpoint.metadata import (BytesStorageMetadata, ChunkStorageMetadata, Metadata,
                                                       MetadataIndex, StorageMeta, TensorProperties,
                                                       TensorStorageMetadata)

    from tarnwick.dcp import StoredItem, decode_metadata, encode_metadata

    chunks = [ChunkStorageMetadata(offsets=torch.Size([0, 0]), sizes=torch.Size([2, 2])),
              ChunkStorageMetadata(offsets=torch.Size([2, 0]), sizes=torch.Size([2, 2]))]
    metadata = Metadata(
        state_dict_metadata={
            "w": TensorStorageMetadata(TensorProperties(dtype=torch.bfloat16, requires_grad=True), torch.Size([4, 2]),
                                       chunks),
            "nested.k": BytesStorageMetadata(),
        },
        planner_data={"w": ("w",), "nested.k": ("nested", "k"), "listed": ("items", 0)},
        storage_data={MetadataIndex("w", [0, 0]): StoredItem(0, "w@0,0"), MetadataIndex("w", [2, 0]): StoredItem(1, "w@2,0"),
                      MetadataIndex("nested.k"): StoredItem(0, "nested.k"),
                      MetadataIndex("opt.step", []): StoredItem(1, "opt.step@", counter=True)},
        storage_meta=StorageMeta(checkpoint_id="x", save_id="s", modules=["m"]),
        version="1.0.0",
    )
    text = encode_metadata(metadata)
    assert text.startswith(b"{")
    assert decode_metadata(text) == metadata
    # A store written before counters were flagged: its rows have no flag, and none is a counter.
    document = json.loads(text)
    document["format"], document["storage_data"] = 1, [row[:4] for row in document["storage_data"]]
    assert decode_metadata(json.dumps(document).encode()) == dataclasses.replace(
        metadata, storage_data={index: StoredItem(item.rank, item.name) for index, item in metadata.storage_data.items()})
    assert stored_name(MetadataIndex("w", [0, 128])) == "w@0,128" and stored_name(MetadataIndex("b")) == "b"
    assert stored_name(MetadataIndex("scalar", [])) == "scalar@"
    metadata.planner_data = {"w": object()}
    with pytest.raises(TypeError, match="cannot store a object"):
        encode_metadata(metadata)


def test_elastic_opening_is_an_explicit_choice(tmp_path):
    store = str(tmp_path / "store")
    managers = [tarnwick.TarnwickManager(store, world_size=2, rank=r) for r in range(2)]
    snap_id = managers[0].create_snapshot(1)
    for rank, manager in enumerate(managers):
        manager.save_rank(snap_id, {"w": torch.full((2,), float(rank))})
    managers[0].finalize_snapshot(snap_id)
    for manager in managers:
        manager.close()
    with pytest.raises(RuntimeError, match="world_size 2, and this manager has world_size 3"):
        tarnwick.TarnwickManager(store, world_size=3)
    # Opting in opens it; the store keeps world size 2 until this job finalizes a snapshot.
    elastic = [tarnwick.TarnwickManager(store, world_size=3, rank=r, allow_world_size_change=True) for r in range(3)]
    assert elastic[2].load_tensors(snap_id, ["w"], rank=1) == {"w": bytearray(torch.full((2,), 1.0).numpy().tobytes())}
    into = torch.zeros(2)
    elastic[2].load_into(snap_id, {"w": into}, rank=1)
    assert into.equal(torch.full((2,), 1.0))
    with pytest.raises(RuntimeError, match="Rank 2 not found"):
        elastic[2].load_tensors(snap_id, ["w"])
    tarnwick.TarnwickManager(store, world_size=2, rank=1).close()
    new_id = elastic[0].create_snapshot(2)
    for rank, manager in enumerate(elastic):
        manager.save_rank(new_id, {"w": torch.full((2,), float(10 + rank))})
    elastic[0].finalize_snapshot(new_id)
    for manager in elastic:
        manager.close()
    with pytest.raises(RuntimeError, match="world_size 3, and this manager has world_size 2"):
        tarnwick.TarnwickManager(store, world_size=2)
    with tarnwick.TarnwickManager(store, world_size=3, rank=2) as rank_2:
        assert rank_2.load_tensors(new_id, ["w"]) == {"w": bytearray(torch.full((2,), 12.0).numpy().tobytes())}
        # The old snapshot's ranks stay readable by number.
        assert rank_2.load_tensors(snap_id, ["w"], rank=0) == {"w": bytearray(torch.zeros(2).numpy().tobytes())}
