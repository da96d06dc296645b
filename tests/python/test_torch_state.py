"""tarnwick.torch: one call saves a training state, one call restores it; and the load results as
torch tensors without a copy."""

import ctypes
import json
import math
import random
import re
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch import nn

import tarnwick
from helpers import flip_byte_of, read_manifest, tensor_bytes
from tarnwick.torch import (
    RESERVED_PREFIX,
    STATE_KEY,
    _capture,
    load_as_torch,
    restore_state,
    save_rank_state,
    save_state,
    to_torch,
)


def small_model(seed: int) -> nn.Module:
    torch.manual_seed(seed)
    return nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.ReLU(), nn.Linear(8, 2))


def trained(seed: int, steps: int = 3) -> tuple[nn.Module, torch.optim.Optimizer, torch.optim.lr_scheduler.LRScheduler]:
    model = small_model(seed)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-2)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=2, gamma=0.5)
    for _ in range(steps):
        model(torch.randn(5, 4)).sum().backward()
        optimizer.step()
        scheduler.step()
    return model, optimizer, scheduler


def fresh(seed: int = 99) -> tuple[nn.Module, torch.optim.Optimizer, torch.optim.lr_scheduler.LRScheduler]:
    return trained(seed, steps=0)


def same_bytes(left: torch.Tensor, right: torch.Tensor) -> bool:
    return (left.dtype, left.shape) == (right.dtype, right.shape) and tensor_bytes(left) == tensor_bytes(right.contiguous())


def address(buffer: bytearray) -> int:
    return ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer))


# ---- Tensors from a load ----------------------------------------------------------------------------


def test_load_result_becomes_torch_tensors_again(manager):
    tensors = {
        "embedding": torch.randn(10, 4),
        "head": torch.randn(4, 3).to(torch.bfloat16),
        "mask": torch.rand(2, 2, 2) > 0.5,
        "step": torch.tensor(41),
        "spectrum": torch.randn(5, dtype=torch.complex64),
        "fp8": torch.randn(6).to(torch.float8_e4m3fn),
        "empty": torch.zeros(0, 3, dtype=torch.float16),
    }
    snap_id = manager.save_tensors(1, tensors)
    restored = load_as_torch(manager, snap_id)
    assert set(restored) == set(tensors)
    for name, original in tensors.items():
        assert same_bytes(restored[name], original), name


def test_torch_tensors_share_memory_with_the_loaded_bytearrays(manager):
    snap_id = manager.save_tensors(1, {"w": torch.arange(12, dtype=torch.float32).reshape(3, 4)})
    loaded = manager.load(snap_id)
    restored = to_torch(loaded, manager.describe(snap_id))["w"]
    assert restored.data_ptr() == address(loaded["w"])
    loaded["w"][0:4] = torch.tensor([7.0]).numpy().tobytes()
    assert restored[0, 0].item() == 7.0


def test_narrowed_tensor_comes_back_in_its_original_dtype(store):
    manager = tarnwick.TarnwickManager(str(store), save_dtype="bf16", async_save=False)
    weights = torch.randn(3, 7)
    snap_id = manager.save_tensors(1, {"w": weights})
    back = load_as_torch(manager, snap_id)["w"]
    assert back.dtype == torch.float32 and back.shape == (3, 7)
    assert torch.equal(back, weights.to(torch.bfloat16).float())


def test_selective_load_restores_only_what_was_named(manager):
    snap_id = manager.save_tensors(1, {"a": torch.ones(2), "b": torch.zeros(3)})
    restored = load_as_torch(manager, snap_id, ["b"])
    assert list(restored) == ["b"] and torch.equal(restored["b"], torch.zeros(3))


def test_dtype_torch_does_not_know_is_refused(manager):
    snap_id = manager.save_tensors(1, {"raw": ((2,), "my_dtype", b"ab")})
    with pytest.raises(ValueError, match="my_dtype"):
        load_as_torch(manager, snap_id)


@pytest.mark.parametrize("shape, dtype, data, message", [
    ((3,), "float32", bytes(8), "shape [3] of float32, which is 3 x 4 = 12 bytes, but 8 bytes are stored"),
    ((2, 2), "int16", bytes(10), "shape [2, 2] of int16, which is 4 x 2 = 8 bytes, but 10 bytes are stored"),
    ((), "float64", b"", "shape [] of float64, which is 1 x 8 = 8 bytes, but 0 bytes are stored"),
], ids=["too-few", "too-many", "scalar-without-bytes"])
def test_tensor_whose_bytes_do_not_fill_its_shape_is_refused_by_name(manager, shape, dtype, data, message):
    # A (shape, dtype, bytes) tuple is stored whatever its byte count.
    snap_id = manager.save_tensors(1, {"odd": (shape, dtype, data), "fine": torch.ones(2)})
    expected = "^tensor 'odd' has " + re.escape(message) + "$"
    with pytest.raises(ValueError, match=expected):
        load_as_torch(manager, snap_id)
    with pytest.raises(ValueError, match=expected):
        to_torch(manager.load(snap_id), manager.describe(snap_id))
    assert torch.equal(load_as_torch(manager, snap_id, ["fine"])["fine"], torch.ones(2))


# ---- One call to save, one to restore -------------------------------------------------------------

DTYPES = [torch.float32, torch.float64, torch.bfloat16, torch.float16, torch.float8_e4m3fn, torch.float8_e5m2,
          torch.int8, torch.uint8, torch.int16, torch.int32, torch.int64, torch.uint16, torch.uint32, torch.uint64,
          torch.bool, torch.complex64]
SHAPES = [(), (0,), (3, 0, 2), (2, 3)]


def example(dtype: torch.dtype, shape: tuple[int, ...]) -> torch.Tensor:
    """Bytes that differ element by element, seen as ``dtype`` (a valid bool is 0 or 1)."""
    count = math.prod(shape) * torch.empty((), dtype=dtype).element_size()
    data = torch.randint(0, 2 if dtype == torch.bool else 256, (count,), dtype=torch.uint8)
    return data.view(dtype).reshape(shape)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_torch_tensor_comes_back_with_its_dtype_shape_and_bytes(manager, dtype, shape):
    tensor = example(dtype, shape)
    save_state(manager, 1, extra={"t": tensor})
    back = restore_state(manager).extra["t"]
    assert same_bytes(back, tensor)


def test_torch_state_dicts_come_back_when_no_object_is_given(manager):
    model, optimizer, scheduler = trained(seed=1)
    snap_id = save_state(manager, 3, model=model, optimizer=optimizer, stateful={"scheduler": scheduler})
    state = restore_state(manager, snap_id)
    assert (state.snap_id, state.step) == (snap_id, 3)
    assert list(state.model) == list(model.state_dict())
    # The module versions that load_state_dict hands to each module come back too.
    assert state.model._metadata == model.state_dict()._metadata
    assert all(same_bytes(state.model[name], value) for name, value in model.state_dict().items())
    expected = optimizer.state_dict()
    assert state.optimizer["param_groups"] == expected["param_groups"]
    assert state.optimizer["state"].keys() == expected["state"].keys()
    for index, values in expected["state"].items():
        assert all(same_bytes(state.optimizer["state"][index][key], value) for key, value in values.items())
    assert state.stateful == {"scheduler": scheduler.state_dict()}


def test_torch_model_optimizer_and_scheduler_are_loaded_in_place(manager):
    model, optimizer, scheduler = trained(seed=1)
    save_state(manager, 3, model=model, optimizer=optimizer, stateful={"scheduler": scheduler})
    model2, optimizer2, scheduler2 = fresh()
    restore_state(manager, model=model2, optimizer=optimizer2, stateful={"scheduler": scheduler2})
    assert all(same_bytes(a, b) for a, b in zip(model2.state_dict().values(), model.state_dict().values()))
    assert optimizer2.param_groups[0]["lr"] == optimizer.param_groups[0]["lr"] == 5e-3
    assert scheduler2.state_dict() == scheduler.state_dict()
    # One more step on the same batch lands both at the same place.
    batch = torch.randn(5, 4)
    for m, o in ((model, optimizer), (model2, optimizer2)):
        o.zero_grad()
        m(batch).sum().backward()
        o.step()
    assert all(same_bytes(a, b) for a, b in zip(model2.parameters(), model.parameters()))


def test_a_model_of_thousands_of_experts_resumes_bit_for_bit(manager):
    """A mixture-of-experts shape: 2,000 small experts trained a step with AdamW (12,000 tensors
    with the optimizer's state), restored into new objects, and the next step lands both alike."""
    def experts(seed: int) -> tuple[nn.Module, torch.optim.Optimizer]:
        torch.manual_seed(seed)
        model = nn.ModuleList(nn.Linear(4, 2) for _ in range(2000))
        return model, torch.optim.AdamW(model.parameters(), lr=1e-2)

    def step(model: nn.Module, optimizer: torch.optim.Optimizer) -> None:
        optimizer.zero_grad()
        sum(expert(torch.ones(1, 4)).sum() for expert in model).backward()
        optimizer.step()

    model, optimizer = experts(0)
    step(model, optimizer)
    save_state(manager, 1, model=model, optimizer=optimizer)
    model2, optimizer2 = experts(1)
    restore_state(manager, model=model2, optimizer=optimizer2)
    for pair in ((model, optimizer), (model2, optimizer2)):
        step(*pair)
    assert all(same_bytes(a, b) for a, b in zip(model2.state_dict().values(), model.state_dict().values()))
    resumed, uninterrupted = optimizer2.state_dict()["state"], optimizer.state_dict()["state"]
    assert resumed.keys() == uninterrupted.keys()
    assert all(same_bytes(resumed[index][key], value)
               for index, values in uninterrupted.items() for key, value in values.items())


def test_torch_strict_false_loads_into_a_model_that_grew(manager):
    model, _, _ = trained(seed=1)
    save_state(manager, 3, model=model)
    grown = nn.Sequential(*small_model(seed=2), nn.Linear(2, 2))
    with pytest.raises(RuntimeError, match=r"Missing key\(s\) in state_dict: \"4.weight\""):
        restore_state(manager, model=grown)
    restore_state(manager, model=grown, strict=False)
    assert same_bytes(grown[3].weight, model[3].weight)


def test_torch_aliased_tensors_come_back_as_separate_tensors(manager):
    # Two parameters with the same values and gradients have byte-identical Adam moments, which the
    # store keeps once (an alias). Each parameter must still get moments of its own, or the next
    # steps would update one shared moment twice.
    def build() -> tuple[list[nn.Parameter], torch.optim.Optimizer]:
        parameters = [nn.Parameter(torch.zeros(1024)), nn.Parameter(torch.zeros(1024))]
        return parameters, torch.optim.AdamW(parameters, lr=1e-2)

    def step(parameters: list[nn.Parameter], optimizer: torch.optim.Optimizer, inputs: list[torch.Tensor]) -> None:
        optimizer.zero_grad()
        sum((p * x).sum() for p, x in zip(parameters, inputs)).backward()
        optimizer.step()

    parameters, optimizer = build()
    shared = torch.randn(1024)
    step(parameters, optimizer, [shared, shared])
    snap_id = save_state(manager, 1, optimizer=optimizer)
    assert {t["name"] for t in manager.describe(snap_id)["tensors"] if t["storage"] == "alias"} == {
        "optim/state/1/exp_avg", "optim/state/1/exp_avg_sq"}

    parameters2, optimizer2 = build()
    with torch.no_grad():
        for p, q in zip(parameters2, parameters):
            p.copy_(q)
    restore_state(manager, optimizer=optimizer2)
    for _ in range(2):
        inputs = [torch.randn(1024), torch.randn(1024)]
        step(parameters, optimizer, inputs)
        step(parameters2, optimizer2, inputs)
    assert all(same_bytes(p, q) for p, q in zip(parameters2, parameters))


def test_torch_generator_and_global_random_states_are_restored(manager):
    data = torch.Generator().manual_seed(5)
    torch.randn(3, generator=data)
    torch.manual_seed(11), random.seed(11), np.random.seed(11)
    save_state(manager, 1, stateful={"data": data}, rng=True)
    expected = (torch.randn(4, generator=data), torch.rand(4), random.random(), np.random.rand(4))

    other = torch.Generator().manual_seed(6)
    torch.manual_seed(12), random.seed(12), np.random.seed(12)
    state = restore_state(manager, stateful={"data": other}, rng=True)
    assert set(state.rng) == {"torch", "python", "numpy"}
    got = (torch.randn(4, generator=other), torch.rand(4), random.random(), np.random.rand(4))
    assert torch.equal(got[0], expected[0]) and torch.equal(got[1], expected[1])
    assert got[2] == expected[2] and np.array_equal(got[3], expected[3])


def test_torch_random_states_stay_untouched_unless_asked(manager):
    save_state(manager, 1, rng=True)
    torch.manual_seed(3)
    expected = torch.rand(3)
    torch.manual_seed(3)
    restore_state(manager)
    assert torch.equal(torch.rand(3), expected)


def test_torch_extra_values_come_back_as_saved(manager):
    transposed = torch.arange(6.0).reshape(2, 3).t()
    extra = {
        "position": {"epoch": 3, "batch": 120, "files": ["a.bin", "b.bin"], "done": False, "note": None},
        "keyed": {1: "one", (2, "b"): 2.5, None: True, 1.5: "x"},
        "floats": [float("nan"), float("inf"), -float("inf"), 0.1, -0.0],
        "big": 2**130,
        "text": "Grüße \u2603",
        "nested": ([torch.ones(2)], {"t": torch.zeros(1, dtype=torch.int64)}),
        "transposed": transposed,
        "array": np.arange(5, dtype=np.uint32),
    }
    save_state(manager, 1, extra=extra)
    back = restore_state(manager).extra
    assert back["position"] == extra["position"]
    assert back["keyed"] == extra["keyed"] and list(back["keyed"]) == list(extra["keyed"])
    assert math.isnan(back["floats"][0]) and back["floats"][1:] == extra["floats"][1:]
    assert math.copysign(1.0, back["floats"][4]) == -1.0
    assert (back["big"], back["text"]) == (extra["big"], extra["text"])
    assert isinstance(back["nested"], tuple) and torch.equal(back["nested"][0][0], torch.ones(2))
    assert same_bytes(back["nested"][1]["t"], extra["nested"][1]["t"])
    assert torch.equal(back["transposed"], transposed)
    assert isinstance(back["array"], np.ndarray) and back["array"].dtype == np.uint32
    assert np.array_equal(back["array"], extra["array"])


@pytest.mark.parametrize("extra, error, message", [
    ({"when": {1, 2}}, TypeError, "cannot save the set at 'extra/when'"),
    ({"d": {frozenset(): 1}}, TypeError, "cannot save a dict key of type frozenset at 'extra/d'"),
    ({"d": {1: torch.ones(1), "1": torch.zeros(1)}}, ValueError, "'extra/d/1'"),
    ({"a/b": 1}, ValueError, "without '/'"),
])
def test_torch_values_that_cannot_be_saved_are_refused_before_saving(manager, extra, error, message):
    with pytest.raises(error, match=message):
        save_state(manager, 1, extra=extra)
    assert manager.list_snapshots() == []


def test_torch_user_metadata_passes_through_and_the_reserved_prefix_is_refused(manager):
    model, _, _ = trained(seed=1, steps=0)
    save_state(manager, 1, model=model, metadata={"loss": "0.31", "tarnwick": "mine"})
    listed = manager.list_snapshots()[0]["metadata"]
    assert listed["loss"] == "0.31" and STATE_KEY in listed and STATE_KEY.startswith(RESERVED_PREFIX)
    assert restore_state(manager).metadata == {"loss": "0.31", "tarnwick": "mine"}
    with pytest.raises(ValueError, match=r"metadata keys starting with 'tarnwick\.torch\.' belong to tarnwick\.torch"):
        save_state(manager, 2, model=model, metadata={"tarnwick.torch.state": "{}"})
    assert [info["step"] for info in manager.list_snapshots()] == [1]


def test_torch_narrowing_policy_sees_the_saved_names(store):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, save_dtype={"optim/*": "none", "*": "bf16"})
    model, optimizer, _ = trained(seed=1)
    snap_id = save_state(manager, 3, model=model, optimizer=optimizer)
    stored = {t["name"]: t["stored_dtype"] for t in manager.describe(snap_id)["tensors"]}
    assert stored["model/0.weight"] == "bfloat16" and stored["model/1.num_batches_tracked"] == "int64"
    assert {stored[f"optim/state/0/{key}"] for key in ("exp_avg", "exp_avg_sq")} == {"float32"}
    assert stored["optim/state/0/step"] == "int32"  # the counter's bits
    state = restore_state(manager)
    assert torch.equal(state.model["0.weight"], model.state_dict()["0.weight"].bfloat16().float())
    assert same_bytes(state.optimizer["state"][0]["exp_avg_sq"], optimizer.state_dict()["state"][0]["exp_avg_sq"])


OPTIMIZERS = {
    "AdamW": torch.optim.AdamW,
    "Adam": torch.optim.Adam,
    "NAdam": torch.optim.NAdam,
}


@pytest.mark.parametrize("policy", ["bf16", {"*": "fp8"}], ids=["bf16", "fp8"])
@pytest.mark.parametrize("kind", OPTIMIZERS)
def test_torch_step_counters_stay_exact_whatever_the_narrowing_policy(store, kind, policy):
    model = small_model(seed=1)
    optimizer = OPTIMIZERS[kind](model.parameters(), lr=1e-2)
    model(torch.randn(5, 4)).sum().backward()
    optimizer.step()
    for state in optimizer.state.values():
        state["step"].fill_(1001.0)  # bfloat16 rounds it to 1000
    manager = tarnwick.TarnwickManager(str(store), async_save=False, save_dtype=policy)
    snap_id = save_state(manager, 1001, model=model, optimizer=optimizer)
    stored = {t["name"]: t["stored_dtype"] for t in manager.describe(snap_id)["tensors"]}
    assert stored["optim/state/0/exp_avg"] != "float32"  # the policy still narrows everything else

    optimizer2 = OPTIMIZERS[kind](small_model(seed=2).parameters(), lr=1e-2)
    restore_state(manager, optimizer=optimizer2)
    expected = optimizer.state_dict()["state"]
    restored = optimizer2.state_dict()["state"]
    assert restored.keys() == expected.keys()
    for index, values in expected.items():
        assert same_bytes(restored[index]["step"], values["step"]), index
        assert restored[index]["step"].item() == 1001.0


def test_torch_state_saved_before_counters_were_marked_still_restores(manager):
    # A format 1 text, as written before step counters went as their bits: a plain tensor.
    text = {"format": 1, "stateful": {}, "extra": {},
            "optimizer": {"dict": {"state": {"items": [[0, {"dict": {"step": {"tensor": "optim/state/0/step"}}}]]},
                                   "param_groups": []}}}
    manager.save_tensors(7, {"optim/state/0/step": torch.tensor(7.0)}, {STATE_KEY: json.dumps(text)})
    state = restore_state(manager)
    step = state.optimizer["state"][0]["step"]
    assert (step.dtype, step.item(), state.optimizer["param_groups"]) == (torch.float32, 7.0, [])


def test_torch_async_save_keeps_the_state_of_the_call(async_manager):
    model, optimizer, _ = trained(seed=1)
    expected = {name: value.clone() for name, value in model.state_dict().items()}
    save_state(async_manager, 3, model=model, optimizer=optimizer)
    with torch.no_grad():
        for parameter in model.parameters():
            parameter.add_(1.0)
    state = restore_state(async_manager)
    assert all(same_bytes(state.model[name], value) for name, value in expected.items())


def test_torch_restore_of_an_empty_store_returns_none(manager):
    assert restore_state(manager) is None


def test_torch_restore_picks_the_newest_or_the_named_snapshot(manager):
    first = save_state(manager, 1, extra={"n": 1})
    save_state(manager, 2, extra={"n": 2})
    assert restore_state(manager).extra == {"n": 2}
    assert restore_state(manager, first).extra == {"n": 1}


def saved_steps(manager, steps=(1, 2, 3)) -> list[str]:
    """Snapshots whose packs hold stored bytes of their own, one per step."""
    return [save_state(manager, step, extra={"n": step, "w": torch.randn(4096)}) for step in steps]


def damage_pack(store, step: int, kind: str) -> None:
    if kind == "flipped-byte":
        flip_byte_of(store, step)
    else:
        snapshot = next(s for s in read_manifest(store)["snapshots"] if s["step"] == step)
        (store / snapshot["ranks"]["0"]["pack_file"]).unlink()


def skipped_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("[Tarnwick restore]")]


@pytest.mark.parametrize("kind", ["flipped-byte", "pack-deleted"])
def test_torch_restore_falls_back_past_a_newest_snapshot_that_does_not_load(manager, store, capfd, kind):
    ids = saved_steps(manager)
    damage_pack(store, 3, kind)
    state = restore_state(manager)
    assert (state.snap_id, state.step, state.extra["n"]) == (ids[1], 2, 2)
    [line] = skipped_lines(capfd.readouterr().err)
    assert line.startswith(f"[Tarnwick restore] Skipped snapshot {ids[2]} (step 3): "), line
    if kind == "flipped-byte":
        assert re.search(rf"Integrity check failed: .*of snapshot {ids[2]}\)$", line), line

    # Without the fallback, and for a snapshot asked for by id, the load's error stands.
    with pytest.raises(RuntimeError) as refused:
        restore_state(manager, fallback=False)
    with pytest.raises(RuntimeError) as named:
        restore_state(manager, ids[2])
    assert str(refused.value) == str(named.value) and str(named.value) in line
    assert skipped_lines(capfd.readouterr().err) == []


def test_torch_restore_raises_when_no_snapshot_loads(manager, store, capfd):
    ids = saved_steps(manager)
    for step in (1, 2, 3):
        flip_byte_of(store, step)
    with pytest.raises(RuntimeError, match=rf"^none of the store's 3 snapshot\(s\) loads; the newest, {ids[2]} "
                                           r"\(step 3\), failed with: Integrity check failed"):
        restore_state(manager)
    lines = skipped_lines(capfd.readouterr().err)
    assert [line.split(":")[0] for line in lines] == [
        f"[Tarnwick restore] Skipped snapshot {ids[step - 1]} (step {step})" for step in (3, 2, 1)]


def test_torch_restore_raises_a_failed_background_save_rather_than_pass_over_a_snapshot(store, capfd):
    manager = tarnwick.TarnwickManager(str(store), save_dtype="bf16", async_save=True)
    save_state(manager, 1, extra={"n": 1})
    manager.flush()
    # Six bytes cannot be narrowed from float32: the background save fails, and says so once.
    manager.save_tensors(2, {"odd": ((3,), "float32", bytes(6))})
    with pytest.raises(RuntimeError, match="step 2"):
        restore_state(manager)
    assert skipped_lines(capfd.readouterr().err) == []
    assert restore_state(manager).step == 1


@pytest.mark.parametrize("newest, message", [
    (lambda manager: save_state(manager, 3, extra={"n": 3}), r"\(step 3\): no optimizer; no rng$"),
    (lambda manager: manager.save_tensors(3, {"w": torch.ones(2)}), "holds no state saved by tarnwick.torch$"),
], ids=["lacks-what-was-asked", "not-saved-by-the-helpers"])
def test_torch_restore_does_not_fall_back_past_a_snapshot_that_loads(manager, capfd, newest, message):
    # An older snapshot holds everything asked for; reading it instead would quietly rewind the run.
    _, optimizer, _ = trained(seed=1)
    save_state(manager, 2, optimizer=optimizer, rng=True)
    newest(manager)
    with pytest.raises(ValueError, match=message):
        restore_state(manager, optimizer=fresh()[1], rng=True)
    assert skipped_lines(capfd.readouterr().err) == []


@pytest.mark.parametrize("newest", [
    lambda manager: save_state(manager, 3, extra={"n": 3, "w": torch.randn(4096)}),
    lambda manager: manager.save_tensors(3, {"w": torch.randn(4096)}),
], ids=["lacks-what-was-asked", "not-saved-by-the-helpers"])
def test_torch_restore_passes_over_a_damaged_snapshot_whatever_it_holds(manager, store, capfd, newest):
    # Only a snapshot that loads is judged by what it holds, as the load came first.
    _, optimizer, _ = trained(seed=1)
    older = save_state(manager, 2, optimizer=optimizer, rng=True)
    newest(manager)
    flip_byte_of(store, 3)
    assert restore_state(manager, optimizer=fresh()[1], rng=True).snap_id == older
    [line] = skipped_lines(capfd.readouterr().err)
    assert "(step 3): Integrity check failed" in line, line


def test_torch_restore_does_not_pass_over_a_multi_rank_snapshot(store, capfd):
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]
    ids = []
    for step in (1, 2):
        snap_id = ranks[0].create_snapshot(step)
        for manager in ranks:
            save_rank_state(manager, snap_id, extra={"n": step, "w": torch.randn(4096)})
        ranks[0].finalize_snapshot(snap_id)
        ids.append(snap_id)
    for manager in ranks:
        manager.close()
    flip_byte_of(store, 2, rank=1)
    # A new job: rank 0 reads its shard of step 2; rank 1 must not resume from step 1 on its own.
    reopened = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]
    assert restore_state(reopened[0]).step == 2
    with pytest.raises(RuntimeError, match=rf"snapshot {ids[1]}, step 2, has 2 ranks: restore_state does not pass "
                                           "over it alone; give every rank an older snap_id"):
        restore_state(reopened[1])
    assert skipped_lines(capfd.readouterr().err) == []
    assert restore_state(reopened[1], ids[0]).extra["n"] == 1


# ---- Decoding straight into the live model and optimizer ------------------------------------------


def live_tensors(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, torch.Tensor]:
    """The model's state dict and the optimizer's state tensors, under the names they are saved by."""
    live = {f"model/{key}": value for key, value in model.state_dict().items()}
    for index, values in optimizer.state_dict()["state"].items():
        live.update({f"optim/state/{index}/{key}": value for key, value in values.items()})
    return live


def snapshot_of(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, tuple]:
    """What the live tensors hold and where: (address, dtype, shape, bytes) by name."""
    return {name: (value.data_ptr(), value.dtype, tuple(value.shape), tensor_bytes(value.contiguous()))
            for name, value in live_tensors(model, optimizer).items()}


def decoded_into(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, int]:
    """The address of every live tensor a restore decodes into: all but the step counters, which
    are saved as their bits and come back as new tensors."""
    return {name: value.data_ptr() for name, value in live_tensors(model, optimizer).items()
            if not name.endswith("/step")}


def same_state(model: nn.Module, optimizer: torch.optim.Optimizer, expected: dict[str, torch.Tensor]) -> bool:
    live = live_tensors(model, optimizer)
    return live.keys() == expected.keys() and all(same_bytes(live[name], value) for name, value in expected.items())


def saved_copy(model: nn.Module, optimizer: torch.optim.Optimizer) -> dict[str, torch.Tensor]:
    return {name: value.clone() for name, value in live_tensors(model, optimizer).items()}


@pytest.mark.parametrize("format_version, policy", [(2, None), (3, None), (2, {"optim/*": "none", "*": "bf16"})],
                         ids=["format-2", "format-3", "model-narrowed"])
def test_torch_restore_decodes_into_the_live_model_and_optimizer_state(store, format_version, policy):
    manager = tarnwick.TarnwickManager(str(store), async_save=False, format_version=format_version, save_dtype=policy)
    model, optimizer, scheduler = trained(seed=1)
    expected = saved_copy(model, optimizer)
    if policy is not None:  # the model's floats come back widened from bfloat16, into the float32 tensors
        expected.update({name: value.bfloat16().float() for name, value in expected.items()
                         if name.startswith("model/") and value.dtype == torch.float32})
    save_state(manager, 3, model=model, optimizer=optimizer, stateful={"scheduler": scheduler})
    model2, optimizer2, scheduler2 = trained(seed=2, steps=1)  # its optimizer holds state already
    addresses = decoded_into(model2, optimizer2)

    state = restore_state(manager, model=model2, optimizer=optimizer2, stateful={"scheduler": scheduler2})
    assert same_state(model2, optimizer2, expected)
    assert decoded_into(model2, optimizer2) == addresses
    # What the restore hands back are the live tensors themselves: nothing was loaded beside them.
    live = model2.state_dict()
    assert all(state.model[key].data_ptr() == live[key].data_ptr() for key in live)
    assert optimizer2.state_dict()["param_groups"] == optimizer.state_dict()["param_groups"]
    assert scheduler2.state_dict() == scheduler.state_dict()
    # The step counters, saved as their bits, come back as new float tensors of the same value.
    counters = [values["step"] for values in optimizer2.state_dict()["state"].values()]
    assert [(c.dtype, c.item()) for c in counters] == [(torch.float32, 3.0)] * len(counters)


class Tied(nn.Module):
    """Two linear layers, which share their weight when ``tie`` is true."""

    def __init__(self, tie: bool) -> None:
        super().__init__()
        self.a, self.b = nn.Linear(4, 4), nn.Linear(4, 4)
        if tie:
            self.b.weight = self.a.weight


class Transposed(nn.Module):
    """A buffer whose memory is laid out transposed, as a non-contiguous tensor."""

    def __init__(self, transposed: bool) -> None:
        super().__init__()
        self.register_buffer("table", torch.randn(4, 3).t() if transposed else torch.randn(3, 4))


LAYOUTS = {
    # (the saved model, the live model)
    "tied-weights": (lambda: Tied(tie=False), lambda: Tied(tie=True)),
    "non-contiguous-buffer": (lambda: Transposed(False), lambda: Transposed(True)),
    "float64-model": (lambda: small_model(1), lambda: small_model(2).double()),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_torch_model_that_cannot_take_its_tensors_in_place_loads_as_load_state_dict_does(manager, layout):
    build_saved, build_live = LAYOUTS[layout]
    saved = build_saved()
    save_state(manager, 1, model=saved)
    reference, live = build_live(), build_live()
    reference.load_state_dict({key: value.clone() for key, value in saved.state_dict().items()})
    restore_state(manager, model=live)
    expected = reference.state_dict()
    assert all(same_bytes(value.contiguous(), expected[key]) for key, value in live.state_dict().items())


def with_state_text(manager, step: int, model: nn.Module, optimizer: torch.optim.Optimizer, change) -> None:
    """Saves the state as save_state would, after ``change(tensors, saved)`` altered it."""
    tensors, text = _capture(model, optimizer, None, None, False)
    saved = json.loads(text)
    change(tensors, saved)
    manager.save_tensors(step, tensors, {STATE_KEY: json.dumps(saved)})


def odd_extra(tensors, saved) -> None:
    tensors["extra/odd"] = ((3,), "float32", bytes(8))
    saved["extra"] = {"odd": {"tensor": "extra/odd"}}


def lost_moment(tensors, saved) -> None:
    del tensors["optim/state/3/exp_avg"]


@pytest.mark.parametrize("change, message", [
    (odd_extra, r"^tensor 'extra/odd' has shape \[3\] of float32, which is 3 x 4 = 12 bytes, but 8 bytes are stored$"),
    (lost_moment, r"^the snapshot lacks the tensor 'optim/state/3/exp_avg' that its saved state names$"),
], ids=["bytes-that-do-not-fill-a-shape", "tensor-the-state-names-missing"])
def test_torch_restore_refuses_a_faulty_state_before_writing_a_live_tensor(manager, change, message):
    model, optimizer, _ = trained(seed=1)
    with_state_text(manager, 3, model, optimizer, change)
    model2, optimizer2, _ = trained(seed=2, steps=1)
    before = snapshot_of(model2, optimizer2)
    with pytest.raises(ValueError, match=message):
        restore_state(manager, model=model2, optimizer=optimizer2)
    assert snapshot_of(model2, optimizer2) == before


def test_torch_strict_refusal_leaves_the_optimizer_state_untouched(manager):
    model, optimizer, _ = trained(seed=1)
    save_state(manager, 3, model=model, optimizer=optimizer)
    grown = nn.Sequential(*small_model(seed=2), nn.Linear(2, 2))
    optimizer2 = torch.optim.AdamW(grown.parameters(), lr=1e-2)
    grown(torch.randn(5, 4)).sum().backward()
    optimizer2.step()
    before = {name: entry for name, entry in snapshot_of(grown, optimizer2).items() if name.startswith("optim/")}
    with pytest.raises(RuntimeError, match=r"Missing key\(s\) in state_dict: \"4.weight\""):
        restore_state(manager, model=grown, optimizer=optimizer2)
    assert {name: entry for name, entry in snapshot_of(grown, optimizer2).items() if name.startswith("optim/")} == before


DAMAGED = "model/3.weight"


def two_steps(manager) -> tuple[list[str], list[dict[str, torch.Tensor]]]:
    """Snapshots of steps 1 and 2 of one run, and the states they hold."""
    model, optimizer, _ = trained(seed=1, steps=1)
    ids, states = [], []
    for step in (1, 2):
        if step == 2:
            model(torch.randn(5, 4)).sum().backward()
            optimizer.step()
        ids.append(save_state(manager, step, model=model, optimizer=optimizer))
        states.append(saved_copy(model, optimizer))
    return ids, states


def test_torch_restore_into_live_tensors_falls_back_to_the_older_snapshot_whole(manager, store, capfd):
    ids, states = two_steps(manager)
    flip_byte_of(store, 2, DAMAGED)
    model2, optimizer2, _ = trained(seed=2, steps=1)
    addresses = decoded_into(model2, optimizer2)
    state = restore_state(manager, model=model2, optimizer=optimizer2)
    assert (state.snap_id, state.step) == (ids[0], 1)
    assert same_state(model2, optimizer2, states[0])
    assert decoded_into(model2, optimizer2) == addresses
    [line] = skipped_lines(capfd.readouterr().err)
    assert line.startswith(f"[Tarnwick restore] Skipped snapshot {ids[1]} (step 2): Integrity check failed"), line
    assert f"tensor '{DAMAGED}'" in line


def save_only_model(manager, step: int) -> None:
    save_state(manager, step, model=trained(seed=3, steps=0)[0])


def save_other_shapes(manager, step: int) -> None:
    model = nn.Sequential(nn.Linear(4, 6), nn.BatchNorm1d(6), nn.ReLU(), nn.Linear(6, 2))
    save_state(manager, step, model=model, optimizer=torch.optim.AdamW(model.parameters()))


@pytest.mark.parametrize("older, call, outcome", [
    (None, {}, r"none of the store's 1 snapshot\(s\) loads"),
    (save_other_shapes, {}, r"snapshot \S+ \(step 1\), the one before it, cannot be decoded into all of the same tensors"),
    (save_only_model, {}, r"restoring snapshot \S+ \(step 1\) in its place failed: cannot restore snapshot \S+ "
                          r"\(step 1\): no optimizer"),
    (save_only_model, {"fallback": False}, "fallback is off"),
    (save_only_model, {"snap_id": "newest"}, "no other snapshot is read for one asked for by id"),
], ids=["the-only-snapshot", "older-of-other-shapes", "older-without-the-optimizer", "fallback-off", "by-id"])
def test_torch_restore_never_returns_over_a_partially_overwritten_model(manager, store, capfd, older, call, outcome):
    if older is not None:
        older(manager, 1)
    model, optimizer, _ = trained(seed=1)
    newest = save_state(manager, 2, model=model, optimizer=optimizer)
    flip_byte_of(store, 2, DAMAGED)
    model2, optimizer2, _ = trained(seed=2, steps=1)
    arguments = {**call, "snap_id": newest} if "snap_id" in call else call
    with pytest.raises(RuntimeError) as refused:
        restore_state(manager, model=model2, optimizer=optimizer2, **arguments)
    message = str(refused.value)
    assert re.match(rf"The model's and the optimizer's tensors were partially overwritten from snapshot {newest} "
                    rf"\(step 2\) before its tensor '{re.escape(DAMAGED)}' failed to load, and {outcome}: they hold a "
                    r"mix of that snapshot and their earlier values; build them anew before training or restoring "
                    r"again\. The load failed with: Integrity check failed: ", message), message
    skipped = skipped_lines(capfd.readouterr().err)
    assert [line.split(":")[0] for line in skipped] == (
        [] if call else [f"[Tarnwick restore] Skipped snapshot {newest} (step 2)"])


def test_torch_damage_found_before_any_live_tensor_is_written_leaves_the_model_as_it_was(manager, store):
    # A fresh optimizer has no state to decode into: its moments are loaded as new tensors, and
    # before anything is decoded into the model.
    model, optimizer, _ = trained(seed=1)
    snap_id = save_state(manager, 1, model=model, optimizer=optimizer)
    flip_byte_of(store, 1, "optim/state/0/exp_avg")
    model2, optimizer2, _ = fresh()
    before = snapshot_of(model2, optimizer2)
    with pytest.raises(RuntimeError, match=rf"^none of the store's 1 snapshot\(s\) loads; the newest, {snap_id} "
                                           r"\(step 1\), failed with: Integrity check failed"):
        restore_state(manager, model=model2, optimizer=optimizer2)
    with pytest.raises(RuntimeError, match=r"^Integrity check failed: .*tensor 'optim/state/0/exp_avg'"):
        restore_state(manager, snap_id, model=model2, optimizer=optimizer2)
    assert snapshot_of(model2, optimizer2) == before


def test_torch_asking_for_what_was_not_saved_changes_nothing(manager):
    model, optimizer, scheduler = trained(seed=1)
    save_state(manager, 3, model=model, extra={"n": 1})
    model2, optimizer2, scheduler2 = fresh()
    before = {name: value.clone() for name, value in model2.state_dict().items()}
    with pytest.raises(ValueError, match=r"\(step 3\): no optimizer; no rng; no stateful 'scheduler'$"):
        restore_state(manager, model=model2, optimizer=optimizer2, stateful={"scheduler": scheduler2}, rng=True)
    assert all(torch.equal(model2.state_dict()[name], value) for name, value in before.items())


def test_torch_generator_and_state_dict_are_not_confused(manager):
    _, _, scheduler = trained(seed=1)
    save_state(manager, 1, stateful={"a": torch.Generator(), "b": scheduler})
    with pytest.raises(ValueError, match=r"stateful 'a' saved from a torch.Generator, restored into a StepLR"):
        restore_state(manager, stateful={"a": scheduler})
    with pytest.raises(ValueError, match=r"stateful 'b' saved from a state_dict\(\), restored into a Generator"):
        restore_state(manager, stateful={"b": torch.Generator()})


@pytest.mark.parametrize("metadata, message", [
    ({}, "holds no state saved by tarnwick.torch"),
    ({STATE_KEY: '{"format": 3}'}, "tarnwick.torch state of format 3; this module reads formats 1, 2"),
])
def test_torch_snapshot_not_saved_by_the_helpers_is_refused(manager, metadata, message):
    snap_id = manager.save_tensors(1, {"w": torch.ones(2)}, metadata)
    with pytest.raises(ValueError, match=message):
        restore_state(manager, snap_id)


def test_torch_ranks_save_and_restore_their_own_shards(store):
    ranks = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]
    models = [trained(seed=rank) for rank in range(2)]
    snap_id = ranks[0].create_snapshot(3, {"loss": "0.5"})
    for rank, (manager, (model, optimizer, scheduler)) in enumerate(zip(ranks, models)):
        save_rank_state(manager, snap_id, model=model, optimizer=optimizer, stateful={"scheduler": scheduler},
                        extra={"rank": rank})
    ranks[0].finalize_snapshot(snap_id)
    assert ranks[0].list_snapshots()[0]["metadata"] == {"loss": "0.5"}

    # A new job on the same store: every rank opens its manager and restores its own shard.
    for manager in ranks:
        manager.close()
    reopened = [tarnwick.TarnwickManager(str(store), world_size=2, rank=r) for r in range(2)]
    for rank, manager in enumerate(reopened):
        model, optimizer, scheduler = models[rank]
        model2, optimizer2, scheduler2 = fresh()
        state = restore_state(manager, model=model2, optimizer=optimizer2, stateful={"scheduler": scheduler2})
        assert (state.snap_id, state.step, state.metadata, state.extra) == (snap_id, 3, {"loss": "0.5"}, {"rank": rank})
        assert all(same_bytes(a, b) for a, b in zip(model2.state_dict().values(), model.state_dict().values()))
        assert optimizer2.state_dict()["param_groups"] == optimizer.state_dict()["param_groups"]
        assert scheduler2.state_dict() == scheduler.state_dict()
    # Each rank's state text is its own tensor in its own shard.
    assert STATE_KEY in reopened[1].load_tensors(snap_id, [STATE_KEY])


IMPORT_WITHOUT = """
import sys
sys.modules[{blocked!r}] = None  # an import of it now fails as if it were not installed
{body}
"""


def run_without(blocked: str, body: str, store) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", IMPORT_WITHOUT.format(blocked=blocked, body=body), str(store)],
                          capture_output=True, text=True, timeout=120)


def test_import_tarnwick_needs_no_torch_but_tarnwick_torch_does(store):
    result = run_without("torch", """
import tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False)
manager.save_tensors(1, {"w": ((2,), "uint8", b"ab")})
print(tarnwick.__version__, manager.load_latest()[1])
try:
    import tarnwick.torch
except ImportError as error:
    print("refused:", error)
""", store)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{tarnwick.__version__} {{'w': bytearray(b'ab')}}",
                                          "refused: import of torch halted; None in sys.modules"]


def test_torch_helpers_work_without_numpy(tmp_path):
    with_numpy = tmp_path / "with-numpy"
    save_state(tarnwick.TarnwickManager(str(with_numpy), async_save=False), 1, rng=True)
    result = run_without("numpy", f"""
import warnings
warnings.simplefilter("ignore")  # torch says once that it runs without numpy
import random, torch, tarnwick
from tarnwick.torch import restore_state, save_state
manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False)
save_state(manager, 1, extra={{"w": torch.ones(2)}}, rng=True)
expected = (torch.rand(2), random.random())
state = restore_state(manager, rng=True)
print(sorted(state.rng), torch.equal(torch.rand(2), expected[0]) and random.random() == expected[1])
try:
    restore_state(tarnwick.TarnwickManager({str(with_numpy)!r}), rng=True)
except ValueError as error:
    print(error)
""", tmp_path / "without-numpy")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['python', 'torch'] True"
    assert lines[1].endswith("(step 1): numpy's random state needs numpy, which is not installed")
