"""Snapshots to and from the checkpoint files other tools write: safetensors out, safetensors or
``torch.save`` state dicts in.

torch and safetensors are optional: each is imported by the function that needs it, so that
``import tarnwick`` never pulls them in.
"""

from __future__ import annotations

import ctypes
import importlib
import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

from tarnwick._shared import DCP_METADATA_NAME, byte_count_problem, loaded_byte_count
from tarnwick._store import Snapshot, Store

# Nested state dicts become flat tensor names joined with "/": names inside a model's state dict
# already use "." ("layers.0.weight"), so "/" keeps the nesting apart from them, and it is the
# separator the store's dtype-policy globs are written for ("optim/*").
SEPARATOR = "/"


class InterchangeError(Exception):
    """A file could not be written or read as asked; the message says why."""


def require(module: str, command: str, extra: str) -> ModuleType:
    """The optional package ``module``, or an error telling how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise InterchangeError(
            f"tarnwick {command} needs the {module.split('.')[0]} package, which cannot be imported here "
            f"({error}); install it with: pip install 'tarnwick[{extra}]'"
        ) from error


# ---- Export -------------------------------------------------------------------------------


@dataclass
class _Planned:
    rank: int
    dtype: str
    shape: list[int]


def plan_export(store: Store, snapshot: Snapshot, ranks: list[int]) -> dict[str, _Planned]:
    """Every tensor the export writes, checked before any is loaded: one name per tensor across
    the ranks, a dtype safetensors can hold, and as many bytes as its shape and dtype need."""
    safetensors = require("safetensors", "export", "safetensors")
    if not hasattr(safetensors, "TensorSpec"):
        raise InterchangeError(
            f"tarnwick export needs safetensors 0.8 or newer (found {safetensors.__version__}): "
            "pip install -U 'tarnwick[safetensors]'"
        )
    planned: dict[str, _Planned] = {}
    for rank in ranks:
        for tensor in store.reader(rank).describe(snapshot.id)["tensors"]:
            name = tensor["name"]
            if name in planned:
                raise InterchangeError(
                    f"tensor {name!r} is in rank {planned[name].rank} and rank {rank} of snapshot {snapshot.id}; "
                    "a safetensors file holds each name once: export one rank at a time with --rank"
                )
            try:
                safetensors.TensorSpec(dtype=tensor["dtype"], shape=[0], data_ptr=0, data_len=0)
            except safetensors.SafetensorError as error:
                raise InterchangeError(
                    f"tensor {name!r} has dtype {tensor['dtype']}, which safetensors cannot store: {error}"
                ) from error
            problem = byte_count_problem(tensor, loaded_byte_count(tensor))
            if problem is not None:
                raise InterchangeError(f"{problem}; a safetensors file lays the bytes out by shape")
            planned[name] = _Planned(rank, tensor["dtype"], list(tensor["shape"]))
    return planned


def export_snapshot(store: Store, snapshot: Snapshot, planned: dict[str, _Planned], out: Path,
                    advance: Callable[[int], None]) -> int:
    """Writes the planned tensors and the snapshot's metadata to ``out``; returns the tensor bytes.

    Each rank is loaded whole (the engine's parallel path) and handed to safetensors by address,
    so no tensor is copied after loading. The file appears under its name only once complete.
    Raises Gone when the store's writer removes the snapshot before it is loaded.
    """
    safetensors = require("safetensors", "export", "safetensors")
    loaded: dict[str, bytearray] = {}
    for rank in sorted({plan.rank for plan in planned.values()}):
        with store.reading(snapshot):
            tensors = store.reader(rank).load(snapshot.id)
        loaded.update(tensors)
        advance(sum(len(data) for data in tensors.values()))
    views = []  # pin each bytearray's buffer while safetensors reads it
    specs = {}
    for name, plan in planned.items():
        data = loaded[name]
        view = (ctypes.c_char * len(data)).from_buffer(data)
        views.append(view)
        specs[name] = safetensors.TensorSpec(dtype=plan.dtype, shape=plan.shape, data_ptr=ctypes.addressof(view),
                                             data_len=len(data))
    total = sum(len(data) for data in loaded.values())
    _write_whole(out, lambda path: safetensors.serialize_file(specs, str(path), metadata=dict(snapshot.metadata)))
    advance(total)
    return total


def _write_whole(out: Path, write: Callable[[Path], object]) -> None:
    """Runs ``write`` on a temporary name beside ``out``, then gives the file its name, so that
    ``out`` appears only once complete."""
    temporary = out.with_name(f".{out.name}.{os.getpid()}.partial")
    try:
        write(temporary)
        os.replace(temporary, out)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def written_by_dcp(store: Store, snapshot: Snapshot) -> bool:
    """Whether ``snapshot`` is a save of ``tarnwick.dcp``: rank 0 holds its global metadata."""
    if 0 not in snapshot.rank_ids:
        return False
    return any(tensor["name"] == DCP_METADATA_NAME for tensor in store.reader(0).describe(snapshot.id)["tensors"])


@dataclass
class Consolidated:
    tensors: int
    tensor_bytes: int
    left_out: list[str]  # items a safetensors file cannot hold (no tensor)


def export_consolidated(store: Store, snapshot: Snapshot, out: Path, torch_save: bool) -> Consolidated:
    """Writes the state a ``tarnwick.dcp`` save stored, every tensor whole as one process would
    have saved it: the nested state dict with ``torch.save`` (as DCP's ``dcp_to_torch_save``
    writes it), or its tensors by fully qualified name to a safetensors file with the snapshot's
    metadata. The file appears under its name only once complete."""
    torch = require("torch", "export", "torch")
    safetensors_torch = None if torch_save else require("safetensors.torch", "export", "safetensors")
    from tarnwick.dcp import consolidate, consolidated_tensors

    with store.reading(snapshot):
        state = consolidate(store.root, snapshot_id=snapshot.id)
    tensors, others = consolidated_tensors(state)
    tensor_bytes = sum(tensor.numel() * tensor.element_size() for tensor in tensors.values())
    if torch_save:
        _write_whole(out, lambda path: torch.save(state, path))
        return Consolidated(len(tensors), tensor_bytes, [])
    assert safetensors_torch is not None
    _write_whole(out, lambda path: safetensors_torch.save_file(tensors, str(path), metadata=dict(snapshot.metadata)))
    return Consolidated(len(tensors), tensor_bytes, others)


# ---- Import -------------------------------------------------------------------------------


@dataclass
class Checkpoint:
    tensors: dict[str, Any]  # name -> torch.Tensor, contiguous, on the CPU
    metadata: dict[str, str]
    skipped: list[str]  # names of values that are not tensors
    format: str


def read_checkpoint(path: Path) -> Checkpoint:
    """The tensors of a safetensors file, or of a ``torch.save`` file holding a (nested) state dict."""
    torch = require("torch", "import", "torch")
    with open(path, "rb") as file:
        head = file.read(9)
    if _looks_like_safetensors(head, path.stat().st_size):
        require("safetensors", "import", "torch")
        from safetensors import safe_open

        try:
            with safe_open(str(path), framework="pt") as opened:
                metadata = dict(opened.metadata() or {})
                tensors = {name: opened.get_tensor(name) for name in opened.keys()}
        except Exception as error:
            raise InterchangeError(f"{path}: not a readable safetensors file: {error}") from error
        return Checkpoint(tensors, metadata, [], "safetensors")
    try:
        # Only plain containers and tensors are unpickled; a zip archive is mapped, not read.
        state = torch.load(path, map_location="cpu", weights_only=True, mmap=head.startswith(b"PK"))
    except Exception as error:
        raise InterchangeError(
            f"{path}: neither a safetensors file nor a torch.save file of a state dict that loads with "
            f"weights_only=True: {error}"
        ) from error
    tensors, skipped = flatten_state(state, torch)
    return Checkpoint(tensors, {}, skipped, "torch.save")


def _looks_like_safetensors(head: bytes, size: int) -> bool:
    """A safetensors file starts with the little-endian length of a JSON header that follows."""
    if len(head) < 9 or head[8:9] != b"{":
        return False
    return 8 + int.from_bytes(head[:8], "little") <= size


def flatten_state(state: Any, torch: ModuleType) -> tuple[dict[str, Any], list[str]]:
    """Tensors of a nested state dict under names joined with SEPARATOR; lists and tuples count
    their items ("param_groups/0"). Values that are not tensors are left out and named."""
    if not isinstance(state, Mapping):
        raise InterchangeError(f"the file holds a {type(state).__name__}, not a state dict")
    tensors: dict[str, Any] = {}
    skipped: list[str] = []

    def visit(name: str, value: Any) -> None:
        if isinstance(value, torch.Tensor):
            if name in tensors:
                raise InterchangeError(f"two tensors flatten to the name {name!r}")
            tensors[name] = value.detach().contiguous()
        elif isinstance(value, Mapping):
            for key, item in value.items():
                visit(f"{name}{SEPARATOR}{key}" if name else str(key), item)
        elif isinstance(value, (list, tuple)):
            for index, item in enumerate(value):
                visit(f"{name}{SEPARATOR}{index}" if name else str(index), item)
        else:
            skipped.append(name)

    visit("", state)
    return tensors, skipped
