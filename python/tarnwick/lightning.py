"""Lightning's checkpoints kept in a Tarnwick store.

    from lightning.pytorch import Trainer
    from lightning.pytorch.callbacks import ModelCheckpoint
    from tarnwick.lightning import TarnwickCheckpointIO

    trainer = Trainer(plugins=[TarnwickCheckpointIO("./store")],
                      callbacks=[ModelCheckpoint(dirpath="./checkpoints", save_last=True, every_n_train_steps=100)])
    trainer.fit(model, ckpt_path="last")   # resumes from the newest last*.ckpt, or starts afresh

Each checkpoint Lightning saves becomes one snapshot of the store, at the checkpoint's
``global_step``, so deltas, narrowing and retention apply to it like to any save. At the path
Lightning names, the plugin writes a small pointer file (a line of JSON naming the store and the
snapshot), so that what Lightning does with checkpoint files (``ModelCheckpoint``'s existence
checks, ``last.ckpt``, its ``save_top_k`` removals, ``ckpt_path="last"``) works on them unchanged.

A snapshot is kept while a pointer file names it: the plugin pins its step, and unpins it when
the last file naming a snapshot of that step is removed or overwritten; retention then drops the
snapshot in its own time, never while a kept delta needs it as its base.

What a snapshot holds: every tensor of the checkpoint dictionary as a tensor of the store, named
by its path in the dictionary (``state_dict/<key>``, ``optimizer_states/0/state/0/exp_avg``; the
optimizers' step counters as the integers of their bits, as ``tarnwick.torch`` keeps them); the
rest as tagged JSON under the metadata key ``tarnwick.torch.lightning``, as ``tarnwick.torch``
keeps a training state: numbers, strings, booleans, ``None``, lists, tuples, dicts (with keys of
any of those types) and ordered dicts (with a state dict's module versions) come back as they
were. Any other object (a hyperparameter's ``Namespace``, an enum, a class) is kept as its
``torch.save`` bytes and read back with ``torch.load``, which honours ``weights_only`` as
Lightning's own checkpoint files do: by default only the types torch allows (add your own with
``torch.serialization.add_safe_globals``), all of them with ``weights_only=False`` for a store you
trust.
"""

from __future__ import annotations

import collections
import io
import json
import os
import pickle
import shutil
import tempfile
import threading
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import torch

try:
    import numpy
except ImportError:  # as in tarnwick.torch: numpy's arrays are kept only when numpy is there
    numpy = None  # type: ignore[assignment]
try:
    from lightning.fabric.utilities.cloud_io import _load as torch_file_load
    from lightning.pytorch.plugins.io import CheckpointIO
except ImportError as missing:  # `import tarnwick` needs none of this; only this module does
    raise ImportError(f"tarnwick.lightning needs the lightning package ({missing}): "
                      "pip install 'tarnwick[lightning]'") from missing

import tarnwick
from tarnwick.torch import (
    RESERVED_PREFIX,
    Json,
    _Counter,
    _decode,
    _Encoder,
    _save_with_text,
    _saved_tensor,
    _stored_text,
    _with_counters,
    to_torch,
)

__all__ = ["CHECKPOINT_KEY", "PATH_KEY", "TarnwickCheckpointIO"]

# The metadata key (or, in a format-3 store, the tensor name) of the checkpoint's JSON text.
CHECKPOINT_KEY = RESERVED_PREFIX + "lightning"
# The metadata key naming the file a snapshot was saved for, which decides whether it is still named.
PATH_KEY = "lightning_path"
# Written into the JSON text and into every pointer file, so that a later layout can tell them apart.
FORMAT_VERSION = 1
_POINTER_TAG = "tarnwick_lightning_checkpoint"
# A pointer file is a few hundred bytes; a longer file is some other checkpoint.
_POINTER_LIMIT = 64 * 1024
# Manager settings the plugin decides itself: one writer, on the rank that saves.
_REFUSED_OPTIONS = ("read_only", "world_size", "rank")
# Built-in types the JSON encoding keeps exactly; a subclass of one of them is another object.
_PLAIN_TYPES = (type(None), bool, int, float, str, dict, list, tuple)


# ---- Pointer files ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Pointer:
    """What a checkpoint file holds: the store and the snapshot of the checkpoint."""

    store: str
    snap_id: str
    step: int


def _local_path(path: str | os.PathLike[str]) -> str:
    text = os.fspath(path)
    if "://" in text:
        raise ValueError(f"TarnwickCheckpointIO keeps its checkpoint files on the local filesystem, not at {text!r}; "
                         "mirror the store to a bucket with the manager's s3_* options instead")
    return os.path.abspath(text)


def _read_pointer(path: str) -> _Pointer | None:
    """The pointer in the file at ``path``; None when there is no file or it holds something else
    (another kind of checkpoint); ``ValueError`` when it is a damaged or newer pointer file."""
    try:
        with open(path, "rb") as file:
            head = file.read(_POINTER_LIMIT + 1)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None
    if len(head) > _POINTER_LIMIT:
        return None
    try:
        document = json.loads(head)
    except ValueError:  # not UTF-8, or not JSON: a checkpoint file of another kind
        return None
    if not isinstance(document, dict) or _POINTER_TAG not in document:
        return None
    if document[_POINTER_TAG] != FORMAT_VERSION:
        raise ValueError(f"{path} is a Tarnwick checkpoint file of format {document[_POINTER_TAG]!r}; this module "
                         f"reads format {FORMAT_VERSION}")
    store, snap_id, step = document.get("store"), document.get("snapshot"), document.get("step")
    if not isinstance(store, str) or not isinstance(snap_id, str) or not isinstance(step, int):
        raise ValueError(f"{path} is a damaged Tarnwick checkpoint file: {head[:200]!r}")
    return _Pointer(store, snap_id, step)


def _pointer_or_none(path: str) -> _Pointer | None:
    """As _read_pointer, a damaged file counting as none: saving over or removing a file goes on."""
    try:
        return _read_pointer(path)
    except ValueError:
        return None


def _write_pointer(path: str, pointer: _Pointer) -> None:
    """Write the pointer file atomically: a crash leaves the old file or the new one, never half of one."""
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    text = json.dumps({_POINTER_TAG: FORMAT_VERSION, "store": pointer.store, "snapshot": pointer.snap_id,
                       "step": pointer.step}) + "\n"
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-", suffix=".pointer")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# ---- The checkpoint dictionary to tensors and JSON, and back ---------------------------------------


class _CheckpointEncoder(_Encoder):
    """tarnwick.torch's encoding, plus what a Lightning checkpoint holds beyond it: ordered dicts
    (``{"ordered": [items, module versions]}``) and any other object (``{"pickled": name}``, its
    ``torch.save`` bytes stored as a ``uint8`` tensor)."""

    def encode(self, value: object, name: str) -> Json:
        if isinstance(value, torch.Tensor):
            return super().encode(value.detach().cpu(), name)
        if type(value) is collections.OrderedDict:
            versions = getattr(value, "_metadata", None)
            return {"ordered": [super().encode(dict(value), name), self.encode(versions, f"{name}/_metadata")]}
        if type(value) in _PLAIN_TYPES or isinstance(value, _Counter) or (
                numpy is not None and type(value) is numpy.ndarray):
            return super().encode(value, name)
        buffer = io.BytesIO()
        try:
            torch.save(value, buffer)
        except (pickle.PicklingError, AttributeError, TypeError) as error:
            raise TypeError(f"cannot save the {type(value).__name__} at {name!r}: {error}") from error
        super().encode(torch.frombuffer(bytearray(buffer.getbuffer()), dtype=torch.uint8), name)
        return {"pickled": name}


def _encode_checkpoint(checkpoint: Mapping[str, Any]) -> tuple[dict[str, torch.Tensor], str]:
    """The tensors to hand to the store and the JSON text of everything else."""
    states = checkpoint.get("optimizer_states")
    if isinstance(states, list):
        checkpoint = {**checkpoint, "optimizer_states": [_with_counters(state) if isinstance(state, Mapping) else state
                                                         for state in states]}
    keys = [key for key in checkpoint if not isinstance(key, str)]
    if keys:
        raise TypeError(f"a checkpoint's keys are strings, not {keys[0]!r}")
    encoder = _CheckpointEncoder()
    # The top-level keys name the tensors directly: "state_dict/<key>", "optimizer_states/0/...".
    node: Json = {"dict": {key: encoder.encode(value, key) for key, value in checkpoint.items()}}
    saved = {"format": FORMAT_VERSION, "checkpoint": node}
    return encoder.tensors, json.dumps(saved, allow_nan=False, separators=(",", ":"))


@dataclass
class _CheckpointDecoder:
    tensors: Mapping[str, torch.Tensor]
    raw: Mapping[str, bytearray]  # the bytes under the tensors, which ``torch.load`` reads for "pickled"
    map_location: str | torch.device | None
    weights_only: bool | None

    def decode(self, node: Json) -> Any:
        return _decode(node, self.tensors, self._other_tag)

    def _other_tag(self, tag: str, body: Json) -> Any:
        if tag == "ordered" and isinstance(body, list) and len(body) == 2:
            items = collections.OrderedDict(self.decode(body[0]))
            versions = self.decode(body[1])
            if versions is not None:
                setattr(items, "_metadata", versions)
            return items
        if tag == "pickled" and isinstance(body, str):
            _saved_tensor(body, self.tensors)  # names the missing tensor
            return torch.load(io.BytesIO(self.raw[body]), map_location=self.map_location,
                              weights_only=self.weights_only)
        raise ValueError(f"unreadable Lightning checkpoint: {json.dumps({tag: body})[:80]}")


def _load_checkpoint(manager: tarnwick.TarnwickManager, pointer: _Pointer, map_location: str | torch.device | None,
                     weights_only: bool | None) -> dict[str, Any]:
    loaded = manager.load(pointer.snap_id)
    description = manager.describe(pointer.snap_id)
    text = _stored_text(loaded, description["metadata"], CHECKPOINT_KEY)
    if text is None:
        raise ValueError(f"snapshot {pointer.snap_id} of {pointer.store} holds no Lightning checkpoint")
    saved = json.loads(text)
    if not isinstance(saved, dict) or saved.get("format") != FORMAT_VERSION:
        raise ValueError(f"snapshot {pointer.snap_id} of {pointer.store} holds a Lightning checkpoint of format "
                         f"{saved.get('format') if isinstance(saved, dict) else None!r}; this module reads format "
                         f"{FORMAT_VERSION}")
    tensors = to_torch(loaded, description)
    if map_location is not None:
        tensors = {name: tensor.to(map_location) for name, tensor in tensors.items()}
    checkpoint = _CheckpointDecoder(tensors, loaded, map_location, weights_only).decode(saved["checkpoint"])
    assert isinstance(checkpoint, dict)
    return checkpoint


# ---- The plugin -------------------------------------------------------------------------------------


class TarnwickCheckpointIO(CheckpointIO):
    """Lightning's ``CheckpointIO`` over the Tarnwick store at ``root``.

    ``manager_options`` are ``TarnwickManager``'s (retention, ``save_dtype``, compression, a
    bucket), except ``read_only``, ``world_size`` and ``rank`` (the plugin opens the store as its
    writer on the rank that saves, global rank 0, when it first saves or removes a checkpoint)
    and a ``merge_stride`` (the merger folds deltas away whatever their pins). ``async_save``
    defaults to False: a checkpoint file is written once its snapshot is on disk, so a save
    returns when both are; wrap the plugin in Lightning's ``AsyncCheckpointIO`` to save in the
    background.

    ``close()`` (called by Lightning's teardown, which ``AsyncCheckpointIO`` does not pass on)
    lets another job write the store.
    """

    def __init__(self, root: str | os.PathLike[str], **manager_options: Any) -> None:
        super().__init__()
        refused = [option for option in _REFUSED_OPTIONS if option in manager_options]
        if refused:
            raise ValueError(f"TarnwickCheckpointIO sets {', '.join(refused)} itself: it writes the store from the "
                             "rank that saves")
        if manager_options.get("merge_stride", 0):
            raise ValueError("TarnwickCheckpointIO takes no merge_stride: the merger folds deltas away whatever their "
                             "pins, which would break checkpoint files that name them")
        self.root = os.path.abspath(os.fspath(root))
        self._options: dict[str, Any] = {"async_save": False, **manager_options}
        self._manager: tarnwick.TarnwickManager | None = None
        self._lock = threading.Lock()  # AsyncCheckpointIO saves on its own thread

    def __getstate__(self) -> dict[str, Any]:
        # Spawned processes get the settings; each opens the store itself when it needs it.
        return {"root": self.root, "options": self._options}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.root, self._options = state["root"], state["options"]
        self._manager, self._lock = None, threading.Lock()

    def save_checkpoint(self, checkpoint: dict[str, Any], path: str | os.PathLike[str],
                        storage_options: Any | None = None) -> None:
        """Save ``checkpoint`` as a snapshot at its ``global_step`` and write the file at ``path``
        naming it. A file already at ``path`` is replaced, and its snapshot forgotten unless
        another file names a snapshot of its step."""
        if storage_options is not None:
            raise TypeError("TarnwickCheckpointIO takes no storage_options; pass the store's options to its "
                            "constructor")
        target = _local_path(path)
        step = checkpoint.get("global_step", 0)
        if not isinstance(step, int) or isinstance(step, bool) or step < 0:
            raise ValueError(f"the checkpoint's global_step must be a non-negative int, not {step!r}")
        tensors, text = _encode_checkpoint(checkpoint)
        with self._lock:
            replaced = _pointer_or_none(target)
            manager = self.manager
            snap_id = _save_with_text(manager, step, tensors, CHECKPOINT_KEY, text, {PATH_KEY: target})
            manager.flush()  # the file may name the snapshot only once it exists
            # Pinned before the file names it: a crash in between leaves a pin too many, never a
            # file naming a snapshot that retention may drop.
            manager.pin(step)
            _write_pointer(target, _Pointer(self.root, snap_id, step))
            if replaced is not None and replaced.store == self.root:
                self._release(manager, replaced.step)

    def load_checkpoint(self, path: str | os.PathLike[str], map_location: Any | None = None,
                        weights_only: bool | None = None) -> dict[str, Any]:
        """The checkpoint dictionary the file at ``path`` names, read from its store.

        ``map_location`` (a device) moves the tensors there; ``weights_only`` applies to the values
        kept as ``torch.save`` bytes. A file that is not a Tarnwick checkpoint file is read as
        Lightning reads its own, so a job can resume from a checkpoint saved without the plugin.
        """
        target = _local_path(path)
        pointer = _read_pointer(target)
        if pointer is None:
            if not os.path.exists(target):
                raise FileNotFoundError(f"Checkpoint file not found: {path}")
            loaded: dict[str, Any] = torch_file_load(target, map_location=map_location, weights_only=weights_only)
            return loaded
        if map_location is not None and not isinstance(map_location, (str, torch.device)):
            raise TypeError(f"TarnwickCheckpointIO maps tensors to one device (a str or torch.device), "
                            f"not {map_location!r}")
        with self._lock:
            if self._manager is not None and pointer.store == self.root:
                return _load_checkpoint(self._manager, pointer, map_location, weights_only)
        # Read-only: every rank may load, and only the saving rank writes.
        with tarnwick.TarnwickManager(pointer.store, read_only=True) as reader:
            return _load_checkpoint(reader, pointer, map_location, weights_only)

    def remove_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Remove the file at ``path``; its snapshot is forgotten unless another file names a
        snapshot of its step (retention then drops it when its policy says, never while a kept
        delta needs it as its base)."""
        target = _local_path(path)
        with self._lock:
            pointer = _pointer_or_none(target)
            if os.path.isdir(target) and not os.path.islink(target):  # another plugin's checkpoint directory
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.remove(target)
            if pointer is not None and pointer.store == self.root:
                self._release(self.manager, pointer.step)

    def teardown(self) -> None:
        self.close()

    def close(self) -> None:
        """Close the store's writer, if open; the next save or removal opens it again."""
        with self._lock:
            manager, self._manager = self._manager, None
        if manager is not None:
            manager.close()

    @property
    def manager(self) -> tarnwick.TarnwickManager:
        """The store's manager, opened as its writer on first use (on the rank that saves)."""
        if self._manager is None:
            self._manager = tarnwick.TarnwickManager(self.root, **self._options)
        return self._manager

    def _release(self, manager: tarnwick.TarnwickManager, step: int) -> None:
        """Unpin ``step`` unless a checkpoint file still names one of its snapshots."""
        for info in manager.list_snapshots():
            if info["step"] == step and self._still_named(info["id"], info["metadata"].get(PATH_KEY)):
                return
        manager.unpin(step)

    def _still_named(self, snap_id: str, path: str | None) -> bool:
        """Whether the file a snapshot was saved for still names it (and was not overwritten or removed)."""
        pointer = _pointer_or_none(path) if path is not None else None
        return pointer is not None and pointer.store == self.root and pointer.snap_id == snap_id
