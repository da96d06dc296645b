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

A restore decodes the model's tensors, and the optimizer's state tensors that exist already,
straight into their memory (``TarnwickManager.load_into``) where it can take them as they are:
CPU, contiguous, the saved shape and dtype (a narrowed tensor is widened into it); their
``load_state_dict`` then finds every such tensor holding its value already and copies nothing. The
rest (the state of an optimizer that has none yet, the step counters, the stateful objects',
extra and random states, a tensor whose memory does not fit, and everything when a
``load_state_dict`` is going to refuse the state, so that it refuses it as before) is loaded as
new tensors, first, each built over the bytearray the load returned (``torch.frombuffer``); an
optimizer keeps those as its state. Every check runs before a live tensor is written: what was
asked for against what was saved, every tensor's dtype, shape and bytes, the saved state's layout,
and the hashes of the tensors loaded as new ones. A damaged tensor found while decoding into the
live tensors leaves them holding part of that snapshot: the restore then goes on only with an
older snapshot decoded into all of them, and otherwise raises ``RuntimeError`` saying so.
"""

from __future__ import annotations

import collections
import json
import math
import random
import re
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, Union, overload

import torch

try:
    import numpy
except ImportError:  # torch runs without numpy, and so does this module, without numpy's values
    numpy = None  # type: ignore[assignment]

from tarnwick._entry import (
    HostCopies,
    copy_to_devices,
    counter_bits,
    counter_from_bits,
    host_buffer_like,
    is_step_counter,
    on_device,
    return_host_buffers,
)
from tarnwick._shared import RESERVED_PREFIX, byte_count_problem, loaded_byte_count

if TYPE_CHECKING:
    from tarnwick import SnapshotDescription, TarnwickManager, TensorLike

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
    """What ``restore_state`` read; the state dicts are those it loaded in place, if any. A tensor
    decoded straight into the model or optimizer is that live tensor itself (the model's as
    ``state_dict()`` gives it), so it changes as training goes on."""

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
    """An optimizer's step counter (``is_step_counter``), kept as the integers of its bits."""

    tensor: torch.Tensor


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
            self._add(name, counter_bits(value.tensor))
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
            return counter_from_bits(_saved_tensor(name, tensors), original)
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


def _with_counters(state_dict: Mapping[str, Any]) -> dict[str, Any]:
    """An optimizer's state dict whose per-parameter step counters are marked as _Counter."""
    per_parameter = state_dict.get("state")
    if not isinstance(per_parameter, Mapping):
        return dict(state_dict)
    marked = {
        index: {key: _Counter(value) if is_step_counter(key, value) else value for key, value in values.items()}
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
    with HostCopies(tensors) as on_host:
        return _save_with_text(manager, step, on_host, STATE_KEY, state_json, user_metadata)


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
    with HostCopies(tensors) as on_host:
        manager.save_rank(snap_id, on_host)


# ---- Restoring ------------------------------------------------------------------------------------


def _saved_json(snap_id: str, text: str | None) -> dict[str, Json]:
    """The state's JSON text (from this rank's shard or the snapshot's metadata), parsed."""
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


@dataclass
class _Targets:
    """What a restore loads into, as ``restore_state`` was called."""

    model: torch.nn.Module | None
    optimizer: torch.optim.Optimizer | None
    objects: dict[str, Stateful | torch.Generator]
    rng: bool
    strict: bool

    def beyond_the_model(self) -> list[str]:
        """What is asked for besides the model's weights: what a thinned snapshot does not hold."""
        return [what for what, asked in (("an optimizer", self.optimizer is not None),
                                         ("stateful objects", bool(self.objects)), ("random states", self.rng)) if asked]


# ---- Where each tensor goes: straight into a live tensor, or into a new one -----------------------
#
# A tensor of the model's state dict, or an optimizer state tensor that exists already, is decoded
# straight into its memory when that memory can take the stored tensor as it is (CPU, contiguous,
# the saved shape and dtype); load_state_dict then finds the tensor it holds already and copies
# nothing. Only when every load_state_dict below is going to accept the state: a state it would
# refuse (other keys under strict, another shape, other param groups) is loaded as new tensors, so
# that it is refused exactly as it always was and no live tensor has changed by then.


def _tensor_leaf(node: Json) -> str | None:
    """The tensor name of a JSON node that is one plain tensor (not a counter or an array)."""
    if isinstance(node, dict) and len(node) == 1 and isinstance(node.get("tensor"), str):
        return str(node["tensor"])
    return None


def _dict_body(node: Json) -> dict[str, Json] | None:
    if isinstance(node, dict) and isinstance(node.get("dict"), dict):
        return node["dict"]  # type: ignore[return-value]
    return None


def _pairs(node: Json) -> list[tuple[Any, Json]] | None:
    """The (decoded key, value node) pairs of a saved dict, whatever its keys."""
    body = _dict_body(node)
    if body is not None:
        return list(body.items())
    items = node.get("items") if isinstance(node, dict) else None
    if not isinstance(items, list) or not all(isinstance(pair, list) and len(pair) == 2 for pair in items):
        return None
    return [(_decode(pair[0], {}), pair[1]) for pair in items]  # type: ignore[index]


def _takes(tensor: object, described: Mapping[str, Any]) -> bool:
    """Whether a load can decode the described tensor straight into ``tensor``'s memory: a plain
    CPU tensor as it is, a tensor on a device through a host buffer copied into it afterwards (a
    sharded tensor, whose shape is not its memory's, is neither)."""
    if not isinstance(tensor, torch.Tensor):
        return False
    plain = type(tensor) is torch.Tensor or (on_device(tensor) and not _is_distributed(tensor))
    return (plain and tensor.layout == torch.strided
            and tensor.is_contiguous() and not tensor.is_conj() and not tensor.is_neg() and tensor.numel() > 0
            and str(tensor.dtype).removeprefix("torch.") == described["dtype"]
            and list(tensor.shape) == list(described["shape"])
            and byte_count_problem(described, loaded_byte_count(described), tensor.element_size()) is None)


def _is_distributed(tensor: torch.Tensor) -> bool:
    return hasattr(tensor, "device_mesh")  # a DTensor: its shape is the whole tensor's


def _model_destinations(saved: Mapping[str, Json], model: torch.nn.Module | None, strict: bool,
                        described: Mapping[str, Mapping[str, Any]]) -> dict[str, torch.Tensor] | None:
    """The model's tensors that take their saved tensors in place; ``None`` when its
    ``load_state_dict`` is going to refuse the state."""
    if model is None:
        return {}
    saved_keys = _dict_body(saved.get("model"))
    if saved_keys is None:
        return None
    live = model.state_dict()
    if strict and live.keys() != saved_keys.keys():
        return None
    into: dict[str, torch.Tensor] = {}
    for key, node in saved_keys.items():
        name, tensor = _tensor_leaf(node), live.get(key)
        if name is None or name not in described or not isinstance(tensor, torch.Tensor):
            continue
        if list(tensor.shape) != list(described[name]["shape"]):
            return None
        if _takes(tensor, described[name]):
            into[name] = tensor
    return into


def _group_params(node: Json) -> list[list[Json]] | None:
    """The parameter indices of each saved param group."""
    if not isinstance(node, list):
        return None
    bodies = [_dict_body(group) for group in node]
    if not all(body is not None and isinstance(body.get("params"), list) for body in bodies):
        return None
    return [body["params"] for body in bodies]  # type: ignore[index,misc]


def _optimizer_destinations(saved: Mapping[str, Json], optimizer: torch.optim.Optimizer | None,
                            described: Mapping[str, Mapping[str, Any]]) -> dict[str, torch.Tensor] | None:
    """The optimizer's existing state tensors that take their saved tensors in place; ``None``
    when its ``load_state_dict`` is going to refuse the state (other param groups)."""
    if optimizer is None:
        return {}
    body = _dict_body(saved.get("optimizer"))
    saved_groups = _group_params(body.get("param_groups")) if body is not None else None
    per_parameter = _pairs(body.get("state")) if body is not None else None
    live = optimizer.state_dict()
    live_groups = [group["params"] for group in live["param_groups"]]
    if saved_groups is None or per_parameter is None or [len(g) for g in saved_groups] != [len(g) for g in live_groups]:
        return None
    # load_state_dict pairs the saved indices with the live ones in this order.
    live_index = dict(zip((index for group in saved_groups for index in group),
                          (index for group in live_groups for index in group)))
    into: dict[str, torch.Tensor] = {}
    for index, values in per_parameter:
        live_values = live["state"].get(live_index.get(index)) if isinstance(index, int) else None
        saved_values = _dict_body(values)
        if not isinstance(live_values, Mapping) or saved_values is None:
            continue
        for key, node in saved_values.items():
            name, tensor = _tensor_leaf(node), live_values.get(key)
            if name is not None and name in described and _takes(tensor, described[name]):
                into[name] = tensor  # type: ignore[assignment]
    return into


def _span(tensor: torch.Tensor) -> tuple[int, int]:
    return tensor.data_ptr(), tensor.numel() * tensor.element_size()


def _apart(into: Mapping[str, torch.Tensor]) -> dict[str, torch.Tensor]:
    """The destinations whose memory no other destination shares: a model with tied weights has
    one tensor under two names, which load_state_dict fills in its own order, as it always did."""
    shared: set[str] = set()
    active: list[tuple[int, str]] = []  # (end, name) of the spans begun before this one
    for start, end, name in sorted((start, start + size, name) for name, (start, size) in
                                   ((name, _span(tensor)) for name, tensor in into.items())):
        active = [(stop, other) for stop, other in active if stop > start]
        if active:
            shared.add(name)
            shared.update(other for _, other in active)
        active.append((end, name))
    return {name: tensor for name, tensor in into.items() if name not in shared}


@dataclass(frozen=True)
class _Destinations:
    """The live tensors a snapshot is decoded into, by the name of their saved tensor."""

    model: dict[str, torch.Tensor]
    optimizer: dict[str, torch.Tensor]

    @property
    def all(self) -> dict[str, torch.Tensor]:
        return {**self.model, **self.optimizer}

    def holders(self) -> str:
        parts = [part for part, into in (("the model's", self.model), ("the optimizer's", self.optimizer)) if into]
        return f"{' and '.join(parts)} tensors"


def _destinations(saved: Mapping[str, Json], description: SnapshotDescription, targets: _Targets) -> _Destinations:
    described = {tensor["name"]: tensor for tensor in description["tensors"]}
    model = _model_destinations(saved, targets.model, targets.strict, described)
    optimizer = _optimizer_destinations(saved, targets.optimizer, described)
    if model is None or optimizer is None:
        return _Destinations({}, {})
    apart = _apart({**model, **optimizer})
    return _Destinations({n: t for n, t in model.items() if n in apart}, {n: t for n, t in optimizer.items() if n in apart})


# ---- Loads that fail, and what they leave behind --------------------------------------------------


@dataclass(frozen=True)
class _Written:
    """Live tensors that a failed load had begun to decode a snapshot into."""

    snap_id: str
    step: int
    holders: str
    tensor: str | None
    error: RuntimeError
    spans: frozenset[tuple[int, int]]


class _LoadFailed(Exception):
    """The engine refused to load a snapshot (a damaged or missing pack), maybe after it had
    written part of it into live tensors."""

    def __init__(self, error: RuntimeError, written: _Written | None = None) -> None:
        super().__init__(str(error))
        self.error = error
        self.written = written


class _CannotRewrite(Exception):
    """A snapshot that cannot be decoded into every live tensor a failed load left half written."""


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split())


def _partially_overwritten(written: _Written, outcome: str) -> RuntimeError:
    tensor = f"its tensor {written.tensor!r}" if written.tensor else "one of its tensors"
    return RuntimeError(
        f"{written.holders[0].upper()}{written.holders[1:]} were partially overwritten from snapshot "
        f"{written.snap_id} (step {written.step}) before {tensor} failed to load, and {outcome}: they hold a mix "
        f"of that snapshot and their earlier values; build them anew before training or restoring again. "
        f"The load failed with: {_one_line(written.error)}")


def _failed_tensor(error: RuntimeError) -> str | None:
    """The tensor a load's error names, if it names one."""
    found = re.search(r"tensor '([^']*)'", str(error))
    return found.group(1) if found else None


_Loaded = TypeVar("_Loaded")


def _engine(load: Callable[[], _Loaded]) -> _Loaded:
    """A load that writes into nothing live: the engine's refusal becomes a _LoadFailed."""
    try:
        return load()
    except RuntimeError as error:
        raise _LoadFailed(error) from error


# ---- One snapshot --------------------------------------------------------------------------------


def _read_saved(manager: TarnwickManager, snap_id: str) -> tuple[SnapshotDescription, dict[str, Json]]:
    """The snapshot's description and its state's JSON: from this rank's shard (a multi-rank or
    format-3 snapshot keeps it as a tensor), else from the snapshot's metadata."""
    description = _engine(lambda: manager.describe(snap_id))
    text: str | None
    if any(tensor["name"] == STATE_KEY for tensor in description["tensors"]):
        text = _engine(lambda: manager.load_tensors(snap_id, [STATE_KEY]))[STATE_KEY].decode()
    else:
        text = description["metadata"].get(STATE_KEY)
    return description, _saved_json(snap_id, text)


def _restore_snapshot(manager: TarnwickManager, snap_id: str, targets: _Targets,
                      overwritten: _Written | None) -> TrainingState:
    """Restores one snapshot into ``targets``. Every check runs before a live tensor is written:
    what was asked for against what was saved, every tensor's dtype, shape and bytes, the saved
    state's layout; then the tensors without a live destination are loaded, and only then the
    others are decoded into their destinations. ``overwritten`` names live tensors that a failed
    restore left holding part of another snapshot: this one must rewrite all of them."""
    try:
        state, destinations = _prepared(manager, snap_id, targets, overwritten)
    except ValueError:
        # Only a snapshot that loads is judged by what it holds; one that does not is passed over.
        _engine(lambda: manager.load(snap_id))
        raise
    into = destinations.all
    if into:
        # A destination on a device is decoded into a host buffer and copied over once every
        # tensor has decoded, so a failed load never leaves it half written.
        staged = {name: host_buffer_like(tensor) for name, tensor in into.items() if on_device(tensor)}
        try:
            writable: dict[str, TensorLike] = {**into, **staged}
            manager.load_into(snap_id, writable)
        except RuntimeError as error:
            return_host_buffers(staged.values())
            spans = frozenset(_span(tensor) for name, tensor in into.items() if name not in staged)
            written = _Written(snap_id, state.step, destinations.holders(), _failed_tensor(error), error,
                               spans) if spans else None
            raise _LoadFailed(error, written) from error
        copy_to_devices([(into[name], buffer) for name, buffer in staged.items()])
    _load_in_place(state, targets)
    return state


def _prepared(manager: TarnwickManager, snap_id: str, targets: _Targets,
              overwritten: _Written | None) -> tuple[TrainingState, _Destinations]:
    """Everything of a restore up to the first byte written into a live tensor: the checks, the
    tensors loaded as new ones, and the state decoded over them and over the live destinations."""
    description, saved = _read_saved(manager, snap_id)
    step = description["step"]
    problems = _problems(saved, targets.model is not None, targets.optimizer is not None, targets.objects, targets.rng)
    if problems:
        raise ValueError(f"cannot restore snapshot {snap_id} (step {step}): {'; '.join(problems)}")
    if description["thinned"] and targets.beyond_the_model():
        raise ValueError(f"cannot restore {' and '.join(targets.beyond_the_model())} from snapshot {snap_id} "
                         f"(step {step}): {_thinned_text(description)}")
    destinations = _destinations(saved, description, targets)
    into = destinations.all
    if overwritten is not None and not overwritten.spans <= {_span(tensor) for tensor in into.values()}:
        raise _CannotRewrite()
    names = [tensor["name"] for tensor in description["tensors"] if tensor["name"] != STATE_KEY and tensor["name"] not in into]
    loaded = _engine(lambda: manager.load_tensors(snap_id, names)) if names else {}
    tensors = {**to_torch(loaded, description), **into}
    return _decoded(snap_id, description, saved, tensors), destinations


def _decoded(snap_id: str, description: SnapshotDescription, saved: Mapping[str, Json],
             tensors: Mapping[str, torch.Tensor]) -> TrainingState:
    saved_objects = saved["stateful"]
    saved_extra = saved["extra"]
    saved_rng = saved.get("rng", {})
    assert isinstance(saved_objects, dict) and isinstance(saved_extra, dict) and isinstance(saved_rng, dict)
    if description["thinned"]:  # the weights alone: the rest of the state went with the original
        return TrainingState(snap_id=snap_id, step=description["step"],
                             metadata={key: value for key, value in description["metadata"].items() if key != STATE_KEY},
                             model=_model_state(saved, tensors), optimizer=None, stateful={}, extra={}, rng={})
    return TrainingState(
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


def _load_in_place(state: TrainingState, targets: _Targets) -> None:
    if targets.model is not None:
        assert state.model is not None
        targets.model.load_state_dict(state.model, strict=targets.strict)
    if targets.optimizer is not None:
        assert state.optimizer is not None
        targets.optimizer.load_state_dict(state.optimizer)
    for name, obj in targets.objects.items():
        if isinstance(obj, torch.Generator):
            obj.set_state(state.stateful[name])
        else:
            obj.load_state_dict(state.stateful[name])
    if targets.rng:
        _set_global_rng_states(state.rng)


def _thinned_text(info: Mapping[str, object]) -> str:
    metadata = info["metadata"]
    assert isinstance(metadata, dict)
    return (f"it is thinned to the tensors matching {metadata.get('thinned_kept')} (kept for history; the whole "
            f"state was in snapshot {metadata.get('thinned_from')})")


def _restore_named(manager: TarnwickManager, snap_id: str, targets: _Targets) -> TrainingState:
    try:
        return _restore_snapshot(manager, snap_id, targets, None)
    except _LoadFailed as failed:
        if failed.written is not None:
            raise _partially_overwritten(failed.written, "no other snapshot is read for one asked for by id") from failed.error
        raise failed.error from None


def _restore_newest(manager: TarnwickManager, targets: _Targets, fallback: bool) -> TrainingState | None:
    """The newest snapshot that loads, restored; ``None`` when the store lists none.

    The load checks every hash, so a snapshot it refuses (a damaged or missing pack: the engine's
    ``RuntimeError``) is named on standard error and passed over for the one before it. Not with
    ``fallback=False``, and not over a multi-rank snapshot: another rank may load its own shard of
    it, and ranks that resumed from different snapshots would train apart; there the error stands.
    A load that failed after it had begun to write into the live tensors is set right only by an
    older snapshot decoded into all of the same tensors; when none is, the restore says so.
    """
    manager.flush()  # a failed background save raises here, not as a load that seems to fail
    listed = manager.list_snapshots()
    newest_failure: RuntimeError | None = None
    overwritten: _Written | None = None
    for info in reversed(listed):
        if info["thinned"] and targets.beyond_the_model():
            print(f"[Tarnwick restore] Skipped snapshot {info['id']} (step {info['step']}): {_thinned_text(info)}",
                  file=sys.stderr)
            continue
        try:
            return _restore_snapshot(manager, info["id"], targets, overwritten)
        except _LoadFailed as failed:
            error = failed.error
            overwritten = failed.written or overwritten
            if not fallback or info["ranks"] > 1:
                if overwritten is not None:
                    outcome = "fallback is off" if not fallback else (
                        f"a snapshot of {info['ranks']} ranks is not passed over (give every rank an older snap_id)")
                    raise _partially_overwritten(overwritten, outcome) from error
                if not fallback:
                    raise error from None
                raise RuntimeError(
                    f"{error} (snapshot {info['id']}, step {info['step']}, has {info['ranks']} ranks: restore_state "
                    "does not pass over it alone; give every rank an older snap_id)") from error
            print(f"[Tarnwick restore] Skipped snapshot {info['id']} (step {info['step']}): {_one_line(error)}",
                  file=sys.stderr)
            newest_failure = newest_failure or error
        except _CannotRewrite:
            assert overwritten is not None
            raise _partially_overwritten(overwritten, f"snapshot {info['id']} (step {info['step']}), the one before "
                                                      "it, cannot be decoded into all of the same tensors") from None
        except Exception as error:
            if overwritten is None:
                raise
            raise _partially_overwritten(overwritten, f"restoring snapshot {info['id']} (step {info['step']}) in "
                                                      f"its place failed: {_one_line(error)}") from error
    if not listed:
        return None
    newest = listed[-1]
    if overwritten is not None:
        raise _partially_overwritten(overwritten, f"none of the store's {len(listed)} snapshot(s) loads") \
            from newest_failure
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
    saved run first. The model's tensors, and the optimizer's state tensors that exist already,
    are decoded straight into their memory where it fits (CPU, contiguous, the saved shape and
    dtype); the rest is loaded as new tensors. Everything read comes back in the returned
    ``TrainingState``, so a caller may pass no object at all and take the state dicts. In a
    multi-rank store each rank reads its own shard.

    Without ``snap_id`` and with ``fallback`` (the default), a newest snapshot that does not load
    (a damaged or missing pack) is named on standard error, one line each, and the one before it
    is read instead; when none loads, ``RuntimeError`` says so. A multi-rank snapshot is never
    passed over, since the other ranks might not do the same. A named ``snap_id``, or
    ``fallback=False``, raises the load's ``RuntimeError``. A load that fails after it began to
    decode into the model's or optimizer's tensors leaves them holding part of that snapshot:
    unless an older snapshot is then restored into all of them, ``RuntimeError`` says they were
    partially overwritten, naming the snapshot and the tensor, and nothing returns.

    Raises ``ValueError``, before changing anything, when something asked for was not saved in the
    snapshot read. That is a question of what the job asks, not a damaged snapshot, so it never
    makes the restore read an older one.
    """
    targets = _Targets(model, optimizer, dict(stateful or {}), rng, strict)
    if snap_id is not None:
        return _restore_named(manager, snap_id, targets)
    return _restore_newest(manager, targets, fallback)
