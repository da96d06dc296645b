"""load_into: a snapshot's tensors decoded straight into the caller's own tensors."""

import subprocess
import sys
import textwrap

import pytest
import torch

import tarnwick


def state(seed: int) -> dict[str, torch.Tensor]:
    generator = torch.Generator().manual_seed(seed)
    weight = torch.randn(256, 64, generator=generator)
    return {"model/w": weight, "model/b": torch.randn(64, generator=generator),
            "model/tied": weight.clone(), "optim/step": torch.tensor(float(seed))}


def empty_like(tensors: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
    return {name: torch.full_like(tensor, float("nan")) for name, tensor in tensors.items()}


@pytest.mark.parametrize("format_version", [2, 3])
def test_full_delta_aliased_and_narrowed_tensors_arrive_in_place(tmp_path, format_version):
    with tarnwick.TarnwickManager(str(tmp_path / "store"), format_version=format_version, async_save=False,
                                  save_dtype={"model/b": "bf16"}) as manager:
        first = manager.save_tensors(1, state(1))
        changed = state(1)
        changed["model/w"][0] += 1.0
        second = manager.save_tensors(2, changed)
        assert manager.describe(second)["base_snapshot_id"] == first
        for snap_id, expected in ((first, state(1)), (None, changed)):
            destinations = empty_like(expected)
            pointers = {name: tensor.data_ptr() for name, tensor in destinations.items()}
            assert manager.load_into(snap_id, destinations) == (snap_id or second)
            assert {name: tensor.data_ptr() for name, tensor in destinations.items()} == pointers
            for name, tensor in expected.items():
                wanted = tensor.bfloat16().float() if name == "model/b" else tensor
                assert torch.equal(destinations[name], wanted), name
        only_one = {"model/w": torch.empty(256, 64)}
        manager.load_into(second, only_one)
        assert torch.equal(only_one["model/w"], changed["model/w"])


def test_many_tensors_of_mixed_dtypes_each_reach_their_own_destination(tmp_path):
    """Thousands of tensors handed over in another order than they were saved, three dtypes
    interleaved: each destination gets its own tensor's bytes."""
    dtypes = (torch.float32, torch.bfloat16, torch.int64)
    saved = {f"experts.{i}.w": torch.full((i % 7 + 1,), i, dtype=dtypes[i % 3]) for i in range(3000)}
    with tarnwick.TarnwickManager(str(tmp_path / "store"), async_save=False) as manager:
        snap_id = manager.save_tensors(1, saved)
        destinations = {name: torch.zeros_like(saved[name]) for name in reversed(list(saved))}
        manager.load_into(snap_id, destinations)
    assert all(torch.equal(destinations[name], tensor) for name, tensor in saved.items())


@pytest.mark.parametrize("destinations, error, message", [
    ({"model/w": torch.empty(256, 63)}, ValueError, r"tensor 'model/w': the snapshot holds float32 \[256, 64\], "
                                                    r"the destination is float32 \[256, 63\]"),
    ({"model/w": torch.empty(256, 64, dtype=torch.float64)}, ValueError, "the destination is float64"),
    ({"model/nothing": torch.empty(1)}, KeyError, "tensor 'model/nothing' is not in snapshot"),
    ({"model/w": torch.empty(64, 256).t()}, ValueError, "not contiguous"),
    ({"model/w": ((256, 64), "float32", bytes(65536))}, TypeError, "writes into torch tensors"),
    ([], TypeError, "must be a dict"),
])
def test_a_mismatched_destination_is_refused_before_anything_is_written(manager, destinations, error, message):
    manager.save_tensors(1, state(1))
    manager.flush()
    untouched = torch.full((64,), 7.0)
    if isinstance(destinations, dict):
        destinations = {"model/b": untouched, **destinations}
    with pytest.raises(error, match=message):
        manager.load_into(None, destinations)
    assert torch.equal(untouched, torch.full((64,), 7.0))


def test_a_damaged_tensor_fails_the_load_naming_it(tmp_path):
    root = tmp_path / "store"
    with tarnwick.TarnwickManager(str(root), async_save=False, compression_level=0) as manager:
        snap_id = manager.save_tensors(1, {"w": torch.arange(1024, dtype=torch.float32)})
    pack = root / "snapshots" / snap_id / "rank_0.pack"
    data = bytearray(pack.read_bytes())
    data[100] ^= 0x01
    pack.write_bytes(data)
    with tarnwick.TarnwickManager(str(root), read_only=True) as reader:
        with pytest.raises(RuntimeError, match=r"Integrity.*tensor 'w'"):
            reader.load_into(snap_id, {"w": torch.empty(1024)})


def test_a_new_process_loads_the_merged_latest_into_its_tensors(tmp_path):
    """Saves in the background, a merge, a close; another process opens the store and decodes the
    latest state into tensors it already has."""
    root = tmp_path / "store"
    with tarnwick.TarnwickManager(str(root), merge_stride=1000, merge_max_chain=2) as manager:
        for step in range(1, 5):
            tensors = state(1)
            tensors["model/w"] += step
            manager.save_tensors(step, tensors)
        manager.merge_now()
    child = textwrap.dedent(f"""
        import torch, tarnwick
        with tarnwick.TarnwickManager({str(root)!r}) as manager:
            info = manager.describe_latest()
            weight = torch.empty(256, 64)
            manager.load_into(None, {{"model/w": weight}})
            print(info["step"], info["metadata"].get("full_merge"), float(weight.sum()))
    """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True).stdout.split()
    expected = state(1)["model/w"] + 4
    assert out[0] == "4" and float(out[2]) == float(expected.sum())
