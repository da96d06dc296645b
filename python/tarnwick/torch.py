"""A torch training state, saved and restored in one call each.

    import tarnwick
    from tarnwick.torch import restore_state, save_state

    with tarnwick.TarnwickManager("./checkpoints") as manager:
        resumed = restore_state(manager, model=model, optimizer=optimizer, stateful={"scheduler": scheduler},
                                rng=True)
        start = resumed.step if resumed is not None else 0
        ...
        save_state(manager, step, model=model, optimizer=optimizer, stateful={"scheduler": scheduler}, rng=True)

The end of the ``with`` block (or ``manager.close()``) waits for the last background save and
raises its failure, so that a job never ends with a checkpoint silently missing.

What a save holds:

- ``model``: the module's ``state_dict()``, tensors named ``model/<key>``;
- ``optimizer``: the optimizer's ``state_dict()``: its state tensors (``optim/state/<index>/<key>``),
  its other per-parameter values and its param groups' hyperparameters;
- ``stateful``: named objects restored in place: anything with ``state_dict()`` and
  ``load_state_dict()`` (a learning-rate scheduler, a gradient scaler, a resumable data loader),
  or a ``torch.Generator`` (through ``get_state()`` / ``set_state()``); tensors ``state/<name>/...``;
- ``extra``: named plain values handed back by the restore: tensors, numpy arrays, numbers,
  strings, ``None``, and lists, tuples and dicts of them (a data loader's position, an epoch);
  tensors ``extra/<name>/...``;
- ``rng=True``: the global random states: torch's CPU generator, Python's ``random`` and, when
  numpy is installed, numpy's global generator; tensors ``rng/...``.

Tensors are handed to the store as they are (a non-contiguous one as a contiguous copy), so a
narrowing policy (``save_dtype``) sees the names above; only the optimizer's step counters (a
float scalar ``step`` in a parameter's state, as Adam and AdamW keep) go as the integers of their
bits, which no policy narrows, and come back as the floats they were. Everything else goes into
one JSON text stored in the snapshot's metadata under the key ``tarnwick.torch.state``: every
metadata key that starts with ``tarnwick.torch.`` belongs to this module, and ``save_state``
refuses a user key with that prefix. In a multi-rank snapshot the metadata is the snapshot's, written by rank 0 before any
rank saves, so ``save_rank_state`` puts each rank's JSON text into its own shard instead, as a
``uint8`` tensor of the same name.

A restore hands every tensor back with the dtype and shape it was saved with, built over the
bytearray the load returned (``torch.frombuffer``), so no bytes are copied on the way; loading
into a model copies them into its parameters, while an optimizer keeps the restored tensors as
its state.
"""

from __future__ import annotations

import collections
import json
import math
import random
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, Union, overload

import torch

try:
    import numpy
except ImportError:  # torch runs without numpy, and so does this module, without numpy's values
    numpy = None  # type: ignore[assignment]

from tarnwick._shared import RESERVED_PREFIX, byte_count_problem

if TYPE_CHECKING:
    from tarnwick import SnapshotDescription, TarnwickManager

__all__ = [
    "RESERVED_PREFIX",
    "STATE_KEY",
    "Stateful",
    "TrainingState",
    "load_as_torch",
    "restore_state",
    "save_rank_state",
    "save_state",
    "to_torch",
]

# The metadata key (single rank) or tensor name (a rank's shard) of the JSON text.
STATE_KEY = RESERVED_PREFIX + "state"
# Written into the JSON text, so that a later layout can tell this one apart. Format 2 added the
# "counter" tag; format 1 texts read the same without it.
FORMAT_VERSION = 2
READABLE_FORMATS = (1, 2)

# What json.loads gives back and json.dumps takes.
Json = Union[None, bool, int, float, str, list["Json"], dict[str, "Json"]]
# Reads a one-key tag that _decode does not know: (tag, body) -> value.
_TagReader = Callable[[str, Json], Any]


class Stateful(Protocol):
    """An object whose state is saved through ``state_dict()`` and restored in place."""

    def state_dict(self) -> Mapping[str, Any]: ...
    def load_state_dict(self, state_dict: dict[str, Any], /) -> object: ...


@dataclass
class TrainingState:
    """What ``restore_state`` read; the state dicts are those it loaded in place, if any."""

    snap_id: str
    step: int
    metadata: dict[str, str]
    model: dict[str, Any] | None = None
    optimizer: dict[str, Any] | None = None
    stateful: dict[str, Any] = field(default_factory=dict)
    extra: dict[str, Any] = field(default_factory=dict)
    rng: dict[str, Any] = field(default_factory=dict)


# ---- Tensors from a load ------------------------------------------------------------------------


def to_torch(loaded: Mapping[str, bytearray], description: SnapshotDescription) -> dict[str, torch.Tensor]:
    """Tensors with the shapes and dtypes that ``description`` records for ``loaded``'s names.

    Each tensor shares memory with its bytearray, so no bytes are copied. Raises ``ValueError``
    naming the tensor when its dtype is not torch's or its bytes do not fill its shape (a
    ``(shape, dtype, bytes)`` tuple is stored whatever its byte count).
    """
    described = {tensor["name"]: tensor for tensor in description["tensors"]}
    restored: dict[str, torch.Tensor] = {}
    for name, data in loaded.items():
        dtype = getattr(torch, described[name]["dtype"], None)
        if not isinstance(dtype, torch.dtype):
            raise ValueError(f"tensor {name!r} has dtype {described[name]['dtype']!r}, which torch does not know")
        problem = byte_count_problem(described[name], len(data), dtype.itemsize)
        if problem is not None:
            raise ValueError(problem)
        shape = described[name]["shape"]
        if len(data) == 0:  # torch.frombuffer refuses an empty buffer
            restored[name] = torch.empty(shape, dtype=dtype)
        else:
            restored[name] = torch.frombuffer(data, dtype=dtype).reshape(shape)
    return restored


def load_as_torch(manager: TarnwickManager, snap_id: str, names: Sequence[str] | None = None) -> dict[str, torch.Tensor]:
    """A snapshot's tensors (or only ``names``) as torch tensors, without copying."""
    loaded = manager.load(snap_id) if names is None else manager.load_tensors(snap_id, names)
    return to_torch(loaded, manager.describe(snap_id))


# ---- Values to JSON and tensors ------------------------------------------------------------------
#
# A value becomes JSON in which every object is a one-key tag, so that nothing a user saves can be
# mistaken for a tag: {"tensor": name}, {"ndarray": name}, {"tuple": [...]}, {"dict": {str: ...}},
# {"items": [[key, value], ...]} for a dict with keys other than strings, {"float": "nan"} for a
# float JSON cannot hold, {"counter": [name, dtype]} for an optimizer's step counter (stored as the
# integers of its bits, see _Counter). Lists, strings, finite numbers, booleans and None stay as
# they are.


@dataclass(frozen=True)
class _Counter:
    """An optimizer's step counter. It must come back exact whatever the narrowing policy says
    (bfloat16 holds whole numbers only up to 256, and Adam's bias correction reads the counter),
    so the store gets its bits as an integer tensor of the same width, which no policy casts."""

    tensor: torch.Tensor


# The integer dtype that carries a float's bits, by element size.
_BITS = {1: torch.int8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


class _Encoder:
    """Turns values into tagged JSON, collecting their tensors under path-like names."""

    def __init__(self) -> None:
        self.tensors: dict[str, torch.Tensor] = {}

    def encode(self, value: object, name: str) -> Json:
        if value is None or isinstance(value, (bool, int, str)):
            return value
        if isinstance(value, float):
            return value if math.isfinite(value) else {"float": repr(value)}
        if isinstance(value, torch.Tensor):
            self._add(name, value)
            return {"tensor": name}
        if isinstance(value, _Counter):
            self._add(name, value.tensor.view(_BITS[value.tensor.element_size()]))
            return {"counter": [name, str(value.tensor.dtype).removeprefix("torch.")]}
        if numpy is not None and isinstance(value, numpy.ndarray):
            self._add(name, torch.from_numpy(numpy.ascontiguousarray(value)))
            return {"ndarray": name}
        if isinstance(value, Mapping):
            if all(isinstance(key, str) for key in value):
                return {"dict": {key: self.encode(item, f"{name}/{key}") for key, item in value.items()}}
            return {"items": [[_encode_key(key, name), self.encode(item, f"{name}/{key}")] for key, item in value.items()]}
        if isinstance(value, list):
            return [self.encode(item, f"{name}/{index}") for index, item in enumerate(value)]
        if isinstance(value, tuple):
            return {"tuple": [self.encode(item, f"{name}/{index}") for index, item in enumerate(value)]}
        raise TypeError(
            f"cannot save the {type(value).__name__} at {name!r}: tensors, numpy arrays, numbers, strings, None, "
            "and lists, tuples and dicts of them can be saved")

    def _add(self, name: str, tensor: torch.Tensor) -> None:
        if name in self.tensors:
            raise ValueError(f"two tensors would be saved under the name {name!r}; keys that read alike "
                             "(such as 1 and '1', or 'a/b' beside 'a' holding 'b') must not meet in one dict")
        self.tensors[name] = tensor if tensor.is_contiguous() else tensor.contiguous()


def _encode_key(key: object, name: str) -> Json:
    if key is None or isinstance(key, (bool, int, str)):
        return key
    if isinstance(key, float):
        return key if math.isfinite(key) else {"float": repr(key)}
    if isinstance(key, tuple):
        return {"tuple": [_encode_key(item, name) for item in key]}
    raise TypeError(f"cannot save a dict key of type {type(key).__name__} at {name!r}")


def _decode(node: Json, tensors: Mapping[str, torch.Tensor], other_tag: _TagReader | None = None) -> Any:
    """The value ``node`` encodes; ``other_tag`` reads the tags of an encoder that adds its own."""
    if node is None or isinstance(node, (bool, int, float, str)):
        return node
    if isinstance(node, list):
        return [_decode(item, tensors, other_tag) for item in node]
    ((tag, body),) = node.items()
    if tag == "dict" and isinstance(body, dict):
        return {key: _decode(item, tensors, other_tag) for key, item in body.items()}
    if tag == "items" and isinstance(body, list):
        return {_decode(pair[0], tensors, other_tag): _decode(pair[1], tensors, other_tag)
                for pair in body if isinstance(pair, list)}
    if tag == "tuple" and isinstance(body, list):
        return tuple(_decode(item, tensors, other_tag) for item in body)
    if tag == "float" and isinstance(body, str):
        return float(body)
    if tag in ("tensor", "ndarray") and isinstance(body, str):
        return _saved_tensor(body, tensors) if tag == "tensor" else _saved_tensor(body, tensors).numpy()
    if tag == "counter" and isinstance(body, list) and len(body) == 2:
        name, dtype = body
        original = getattr(torch, str(dtype), None)
        if isinstance(name, str) and isinstance(original, torch.dtype):
            return _saved_tensor(name, tensors).view(original)
    if other_tag is not None:
        return other_tag(tag, body)
    raise ValueError(f"unreadable saved state: {json.dumps(node)[:80]}")


def _saved_tensor(name: str, tensors: Mapping[str, torch.Tensor]) -> torch.Tensor:
    if name not in tensors:
        raise ValueError(f"the snapshot lacks the tensor {name!r} that its saved state names")
    return tensors[name]


# ---- What one rank saves --------------------------------------------------------------------------


def _global_rng_states() -> dict[str, object]:
    states: dict[str, object] = {"torch": torch.get_rng_state(), "python": random.getstate()}
    if numpy is not None:
        states["numpy"] = numpy.random.get_state()
    return states


def _set_global_rng_states(states: Mapping[str, Any]) -> None:
    torch.set_rng_state(states["torch"])
    random.setstate(states["python"])
    if numpy is not None and "numpy" in states:
        numpy.random.set_state(states["numpy"])


def _check_name(kind: str, name: object) -> None:
    if not isinstance(name, str) or not name or "/" in name:
        raise ValueError(f"{kind} names must be non-empty strings without '/', not {name!r}")


def _is_counter(key: object, value: object) -> bool:
    """A step counter as Adam, AdamW and their kin keep one per parameter: a float scalar "step"."""
    return key == "step" and isinstance(value, torch.Tensor) and value.dim() == 0 and value.is_floating_point()


def _with_counters(state_dict: Mapping[str, Any]) -> dict[str, Any]:
    """An optimizer's state dict whose per-parameter step counters are marked as _Counter."""
    per_parameter = state_dict.get("state")
    if not isinstance(per_parameter, Mapping):
        return dict(state_dict)
    marked = {
        index: {key: _Counter(value) if _is_counter(key, value) else value for key, value in values.items()}
        if isinstance(values, Mapping) else values
        for index, values in per_parameter.items()
    }
    return {**state_dict, "state": marked}


def _capture(
    model: torch.nn.Module | None,
    optimizer: torch.optim.Optimizer | None,
    stateful: Mapping[str, Stateful | torch.Generator] | None,
    extra: Mapping[str, object] | None,
    rng: bool,
) -> tuple[dict[str, torch.Tensor], str]:
    """The tensors to hand to the store and the JSON text of everything else."""
    encoder = _Encoder()
    saved: dict[str, Json] = {"format": FORMAT_VERSION}
    if model is not None:
        model_state = model.state_dict()
        saved["model"] = encoder.encode(model_state, "model")
        # Module versions, which load_state_dict hands to each module to read older layouts.
        saved["model_versions"] = encoder.encode(getattr(model_state, "_metadata", None), "model_versions")
    if optimizer is not None:
        saved["optimizer"] = encoder.encode(_with_counters(optimizer.state_dict()), "optim")
    objects: dict[str, Json] = {}
    for name, obj in (stateful or {}).items():
        _check_name("stateful", name)
        if isinstance(obj, torch.Generator):
            objects[name] = {"generator": encoder.encode(obj.get_state(), f"state/{name}")}
        else:
            objects[name] = {"state_dict": encoder.encode(obj.state_dict(), f"state/{name}")}
    saved["stateful"] = objects
    values: dict[str, Json] = {}
    for name, value in (extra or {}).items():
        _check_name("extra", name)
        values[name] = encoder.encode(value, f"extra/{name}")
    saved["extra"] = values
    if rng:
        saved["rng"] = {part: encoder.encode(value, f"rng/{part}") for part, value in _global_rng_states().items()}
    return encoder.tensors, json.dumps(saved, allow_nan=False, separators=(",", ":"))


def save_state(
    manager: TarnwickManager,
    step: int,
    *,
    model: torch.nn.Module | None = None,
    optimizer: torch.optim.Optimizer | None = None,
    stateful: Mapping[str, Stateful | torch.Generator] | None = None,
    extra: Mapping[str, object] | None = None,
    rng: bool = False,
    metadata: Mapping[str, str] | None = None,
) -> str:
    """Save a training state as the snapshot of ``step`` (single rank) and return its id.

    ``metadata`` is stored beside the state's own entries; a key starting with
    ``RESERVED_PREFIX`` raises ``ValueError`` before anything is saved. The manager's
    ``save_tensors`` contract holds: once this returns, training may change the state freely.
    """
    user_metadata = dict(metadata or {})
    reserved = sorted(key for key in user_metadata if key.startswith(RESERVED_PREFIX))
    if reserved:
        raise ValueError(f"metadata keys starting with {RESERVED_PREFIX!r} belong to tarnwick.torch: {reserved}")
    tensors, state_json = _capture(model, optimizer, stateful, extra, rng)
    return _save_with_text(manager, step, tensors, STATE_KEY, state_json, user_metadata)


def _save_with_text(manager: TarnwickManager, step: int, tensors: dict[str, torch.Tensor], key: str, text: str,
                    metadata: Mapping[str, str]) -> str:
    """Save ``tensors`` as the snapshot of ``step`` with ``text`` kept under ``key``: in the metadata, or
    in a format-3 store, whose manifest keeps no per-snapshot text of this size, in the snapshot's own
    pack as a ``uint8`` tensor, as a rank's shard keeps it."""
    if manager.format_version() >= 3:
        return manager.save_tensors(step, {**tensors, key: _state_tensor(text)}, dict(metadata))
    return manager.save_tensors(step, tensors, {**metadata, key: text})


def _stored_text(loaded: dict[str, bytearray], metadata: Mapping[str, str], key: str) -> str | None:
    """The text ``_save_with_text`` kept under ``key``, taken out of ``loaded`` when it is a tensor."""
    return loaded.pop(key).decode() if key in loaded else metadata.get(key)


def _state_tensor(state_json: str) -> torch.Tensor:
    return torch.frombuffer(bytearray(state_json.encode()), dtype=torch.uint8)


def save_rank_state(
    manager: TarnwickManager,
    snap_id: str,
    *,
    model: torch.nn.Module | None = None,
    optimizer: torch.optim.Optimizer | None = None,
    stateful: Mapping[str, Stateful | torch.Generator] | None = None,
    extra: Mapping[str, object] | None = None,
    rng: bool = False,
) -> None:
    """Save this rank's training state into the snapshot ``snap_id`` (multi-rank).

    Rank 0 creates the snapshot with ``manager.create_snapshot(step, metadata)`` and finalizes it
    once every rank has returned from this call; ``restore_state`` reads each rank's shard back.
    """
    tensors, state_json = _capture(model, optimizer, stateful, extra, rng)
    tensors[STATE_KEY] = _state_tensor(state_json)
    manager.save_rank(snap_id, tensors)


# ---- Restoring ------------------------------------------------------------------------------------


def _saved_json(snap_id: str, loaded: dict[str, bytearray], metadata: Mapping[str, str]) -> dict[str, Json]:
    """The JSON text of the state: from this rank's shard, else from the snapshot's metadata."""
    text = _stored_text(loaded, metadata, STATE_KEY)
    if text is None:
        raise ValueError(f"snapshot {snap_id} holds no state saved by tarnwick.torch")
    saved = json.loads(text)
    found = saved.get("format") if isinstance(saved, dict) else None
    if found not in READABLE_FORMATS:
        raise ValueError(f"snapshot {snap_id} holds a tarnwick.torch state of format {found!r}; "
                         f"this module reads formats {', '.join(map(str, READABLE_FORMATS))}")
    assert isinstance(saved, dict)
    return saved


def _problems(saved: Mapping[str, Json], model: bool, optimizer: bool,
              stateful: Mapping[str, Stateful | torch.Generator], rng: bool) -> list[str]:
    """What was asked for and cannot be restored from ``saved``."""
    problems = [f"no {part}" for part, asked in (("model", model), ("optimizer", optimizer), ("rng", rng))
                if asked and part not in saved]
    objects = saved["stateful"]
    assert isinstance(objects, dict)
    for name, obj in stateful.items():
        node = objects.get(name)
        if not isinstance(node, dict):
            problems.append(f"no stateful {name!r}")
        elif isinstance(obj, torch.Generator) != ("generator" in node):
            saved_as = "a torch.Generator" if "generator" in node else "a state_dict()"
            problems.append(f"stateful {name!r} saved from {saved_as}, restored into a {type(obj).__name__}")
    states = saved.get("rng")
    if rng and numpy is None and isinstance(states, dict) and "numpy" in states:
        problems.append("numpy's random state needs numpy, which is not installed")
    return problems


def _model_state(saved: Mapping[str, Json], tensors: Mapping[str, torch.Tensor]) -> dict[str, Any] | None:
    """The model's state dict, with the per-module versions that ``load_state_dict`` consults."""
    if "model" not in saved:
        return None
    state: dict[str, Any] = collections.OrderedDict(_decode(saved["model"], tensors))
    versions = _decode(saved.get("model_versions"), tensors)
    if versions is not None:
        setattr(state, "_metadata", versions)
    return state


def _newest_loadable(manager: TarnwickManager, fallback: bool) -> tuple[str, dict[str, bytearray]] | None:
    """The newest snapshot that loads, with its tensors; ``None`` when the store lists none.

    The load checks every hash, so a snapshot it refuses (a damaged or missing pack: the engine's
    ``RuntimeError``) is named on standard error and passed over for the one before it. Not with
    ``fallback=False``, and not over a multi-rank snapshot: another rank may load its own shard of
    it, and ranks that resumed from different snapshots would train apart; there the error stands.
    """
    manager.flush()  # a failed background save raises here, not as a load that seems to fail
    listed = manager.list_snapshots()
    newest_failure: RuntimeError | None = None
    for info in reversed(listed):
        try:
            return info["id"], manager.load(info["id"])
        except RuntimeError as error:
            if not fallback:
                raise
            if info["ranks"] > 1:
                raise RuntimeError(
                    f"{error} (snapshot {info['id']}, step {info['step']}, has {info['ranks']} ranks: restore_state "
                    "does not pass over it alone; give every rank an older snap_id)") from error
            reason = " ".join(str(error).split())  # one line, whatever the error holds
            print(f"[Tarnwick restore] Skipped snapshot {info['id']} (step {info['step']}): {reason}", file=sys.stderr)
            newest_failure = newest_failure or error
    if not listed:
        return None
    newest = listed[-1]
    raise RuntimeError(f"none of the store's {len(listed)} snapshot(s) loads; the newest, {newest['id']} "
                       f"(step {newest['step']}), failed with: {newest_failure}") from newest_failure


@overload
def restore_state(
    manager: TarnwickManager,
    snap_id: str,
    *,
    model: torch.nn.Module | None = None,
    optimizer: torch.optim.Optimizer | None = None,
    stateful: Mapping[str, Stateful | torch.Generator] | None = None,
    rng: bool = False,
    strict: bool = True,
    fallback: bool = True,
) -> TrainingState: ...


@overload
def restore_state(
    manager: TarnwickManager,
    snap_id: None = None,
    *,
    model: torch.nn.Module | None = None,
    optimizer: torch.optim.Optimizer | None = None,
    stateful: Mapping[str, Stateful | torch.Generator] | None = None,
    rng: bool = False,
    strict: bool = True,
    fallback: bool = True,
) -> TrainingState | None: ...


def restore_state(
    manager: TarnwickManager,
    snap_id: str | None = None,
    *,
    model: torch.nn.Module | None = None,
    optimizer: torch.optim.Optimizer | None = None,
    stateful: Mapping[str, Stateful | torch.Generator] | None = None,
    rng: bool = False,
    strict: bool = True,
    fallback: bool = True,
) -> TrainingState | None:
    """Restore a state saved by ``save_state`` or ``save_rank_state``.

    Reads the snapshot ``snap_id``, or the newest one (``None`` when the store holds none), and
    loads it in place into the given ``model`` (with ``strict``), ``optimizer`` and ``stateful``
    objects, and into the global random generators when ``rng`` is true; build them as for the
    saved run first. Everything read comes back in the returned ``TrainingState``, so a caller may
    pass no object at all and take the state dicts. In a multi-rank store each rank reads its own
    shard.

    Without ``snap_id`` and with ``fallback`` (the default), a newest snapshot that does not load
    (a damaged or missing pack) is named on standard error, one line each, and the one before it
    is read instead; when none loads, ``RuntimeError`` says so. A multi-rank snapshot is never
    passed over, since the other ranks might not do the same. A named ``snap_id``, or
    ``fallback=False``, raises the load's ``RuntimeError``.

    Raises ``ValueError``, before changing anything, when something asked for was not saved in the
    snapshot read. That is a question of what the job asks, not a damaged snapshot, so it never
    makes the restore read an older one.
    """
    if snap_id is None:
        newest = _newest_loadable(manager, fallback)
        if newest is None:
            return None
        snap_id, loaded = newest
    else:
        loaded = manager.load(snap_id)
    description = manager.describe(snap_id)
    saved = _saved_json(snap_id, loaded, description["metadata"])
    objects = dict(stateful or {})
    problems = _problems(saved, model is not None, optimizer is not None, objects, rng)
    if problems:
        raise ValueError(f"cannot restore snapshot {snap_id} (step {description['step']}): {'; '.join(problems)}")

    tensors = to_torch(loaded, description)
    saved_objects = saved["stateful"]
    saved_extra = saved["extra"]
    saved_rng = saved.get("rng", {})
    assert isinstance(saved_objects, dict) and isinstance(saved_extra, dict) and isinstance(saved_rng, dict)
    state = TrainingState(
        snap_id=snap_id,
        step=description["step"],
        metadata={key: value for key, value in description["metadata"].items() if key != STATE_KEY},
        model=_model_state(saved, tensors),
        optimizer=_decode(saved["optimizer"], tensors) if "optimizer" in saved else None,
        stateful={name: _decode(next(iter(node.values())), tensors)
                  for name, node in saved_objects.items() if isinstance(node, dict)},
        extra={name: _decode(node, tensors) for name, node in saved_extra.items()},
        rng={part: _decode(node, tensors) for part, node in saved_rng.items()},
    )

    if model is not None:
        assert state.model is not None
        model.load_state_dict(state.model, strict=strict)
    if optimizer is not None:
        assert state.optimizer is not None
        optimizer.load_state_dict(state.optimizer)
    for name, obj in objects.items():
        if isinstance(obj, torch.Generator):
            obj.set_state(state.stateful[name])
        else:
            obj.load_state_dict(state.stateful[name])
    if rng:
        _set_global_rng_states(state.rng)
    return state
