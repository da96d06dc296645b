"""A job that trains on a device saves and resumes through the helpers as one on the CPU does: its
tensors reach the store through host copies and come back into the live device tensors in place.
The device is torch's PrivateUse1 backend set up from Python (device_standin.py), since this
machine has no accelerator; the engine refuses any tensor not in host memory, so a tensor that
reached it without its host copy fails the save."""

from __future__ import annotations

import pytest
import torch
from torch import nn

import tarnwick
from device_standin import DEVICE, OnStandin, move_module, values_on_host
from helpers import flip_byte_of
from tarnwick.torch import restore_state, save_rank_state, save_state


def build(seed: int) -> tuple[nn.Module, torch.optim.Optimizer]:
    torch.manual_seed(seed)
    model = move_module(nn.Sequential(nn.Linear(6, 16), nn.ReLU(), nn.Linear(16, 3)))
    return model, torch.optim.AdamW(model.parameters(), lr=1e-2, foreach=False)


def train(model: nn.Module, optimizer: torch.optim.Optimizer, steps: range) -> None:
    for step in steps:
        inputs = OnStandin(torch.randn(4, 6, generator=torch.Generator().manual_seed(step)))
        optimizer.zero_grad()
        model(inputs).pow(2).sum().backward()
        optimizer.step()


def host_state(model: nn.Module, optimizer: torch.optim.Optimizer) -> list[torch.Tensor]:
    state = list(model.state_dict().values())
    for values in optimizer.state_dict()["state"].values():
        state.extend(values.values())
    return [values_on_host(tensor).clone() for tensor in state]


def same(left: list[torch.Tensor], right: list[torch.Tensor]) -> bool:
    return len(left) == len(right) and all(torch.equal(a, b) for a, b in zip(left, right))


def optimizer_memory(optimizer: torch.optim.Optimizer) -> list[int]:
    return [values_on_host(tensor).data_ptr() for values in optimizer.state.values() for key, tensor in values.items()
            if key != "step"]


def test_a_job_on_a_device_resumes_as_if_never_stopped(tmp_path):
    uninterrupted, uninterrupted_optimizer = build(0)
    train(uninterrupted, uninterrupted_optimizer, range(6))

    model, optimizer = build(0)
    train(model, optimizer, range(3))
    assert model[0].weight.device == DEVICE
    with tarnwick.TarnwickManager(str(tmp_path / "store")) as manager:  # a background save: a host copy
        save_state(manager, 3, model=model, optimizer=optimizer)
        saved = host_state(model, optimizer)
        train(model, optimizer, range(3, 4))  # training goes on beside the save

    resumed, resumed_optimizer = build(7)
    train(resumed, resumed_optimizer, range(1))  # the optimizer's state exists: restored into in place
    memory = optimizer_memory(resumed_optimizer)
    with tarnwick.TarnwickManager(str(tmp_path / "store")) as manager:
        assert restore_state(manager, model=resumed, optimizer=resumed_optimizer).step == 3
    assert resumed[0].weight.device == DEVICE
    assert same(host_state(resumed, resumed_optimizer), saved)
    assert optimizer_memory(resumed_optimizer) == memory, "copied into the live device tensors"
    train(resumed, resumed_optimizer, range(3, 6))
    assert same(host_state(resumed, resumed_optimizer), host_state(uninterrupted, uninterrupted_optimizer))


def test_a_failed_restore_leaves_the_device_tensors_as_they_were(tmp_path):
    store = tmp_path / "store"
    model, optimizer = build(0)
    with tarnwick.TarnwickManager(str(store), async_save=False, full_every_steps=1) as manager:
        for step in (1, 2):
            train(model, optimizer, range(step - 1, step))
            save_state(manager, step, model=model, optimizer=optimizer)
    flip_byte_of(store, 2)

    target, target_optimizer = build(5)
    train(target, target_optimizer, range(1))
    before = host_state(target, target_optimizer)
    with tarnwick.TarnwickManager(str(store), async_save=False) as manager:
        try:
            restore_state(manager, list(manager.list_snapshots())[-1]["id"], model=target, optimizer=target_optimizer)
        except RuntimeError as error:
            assert "Integrity check failed" in str(error)
        else:
            raise AssertionError("a damaged snapshot restored")
        assert same(host_state(target, target_optimizer), before), "nothing reached the device"
        # The newest does not load, so the one before it is restored whole.
        assert restore_state(manager, model=target, optimizer=target_optimizer).step == 1


def test_ranks_on_devices_save_and_restore_their_shards(tmp_path):
    root = str(tmp_path / "store")
    ranks = [tarnwick.TarnwickManager(root, world_size=2, rank=rank) for rank in range(2)]
    jobs = [build(rank) for rank in range(2)]
    for model, optimizer in jobs:
        train(model, optimizer, range(2))
    snap_id = ranks[0].create_snapshot(2)
    for manager, (model, optimizer) in zip(ranks, jobs):
        save_rank_state(manager, snap_id, model=model, optimizer=optimizer)
    ranks[0].finalize_snapshot(snap_id)
    for manager, (model, optimizer) in zip(ranks, jobs):
        target, target_optimizer = build(9)
        restore_state(manager, snap_id, model=target, optimizer=target_optimizer)
        assert same(host_state(target, target_optimizer), host_state(model, optimizer))
    for manager in ranks:
        manager.close()


def test_lightning_saves_a_checkpoint_of_device_tensors(tmp_path):
    lightning = pytest.importorskip("tarnwick.lightning")
    model, optimizer = build(0)
    train(model, optimizer, range(3))
    checkpoint = {"global_step": 3, "state_dict": model.state_dict(), "optimizer_states": [optimizer.state_dict()]}
    plugin = lightning.TarnwickCheckpointIO(tmp_path / "store")
    plugin.save_checkpoint(checkpoint, tmp_path / "checkpoints" / "last.ckpt")
    loaded = plugin.load_checkpoint(tmp_path / "checkpoints" / "last.ckpt")
    plugin.close()
    for key, tensor in model.state_dict().items():
        assert torch.equal(loaded["state_dict"][key], values_on_host(tensor)), key
    for index, values in optimizer.state_dict()["state"].items():
        for key, tensor in values.items():
            assert torch.equal(loaded["optimizer_states"][0]["state"][index][key], values_on_host(tensor)), (index, key)


def test_dcp_saves_a_state_of_device_tensors(tmp_path):
    import torch.distributed.checkpoint as dcp

    from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter

    model, optimizer = build(0)
    train(model, optimizer, range(2))
    state = {"model": model.state_dict()}
    dcp.save(state, storage_writer=TarnwickStorageWriter(tmp_path / "store", 2, async_save=False), no_dist=True)
    loaded = {"model": {key: torch.zeros_like(values_on_host(tensor)) for key, tensor in state["model"].items()}}
    dcp.load(loaded, storage_reader=TarnwickStorageReader(tmp_path / "store"), no_dist=True)
    for key, tensor in state["model"].items():
        assert torch.equal(loaded["model"][key], values_on_host(tensor)), key
