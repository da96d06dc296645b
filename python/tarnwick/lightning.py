"""Lightning's checkpoints kept in a Tarnwick store.

    from lightning.pytorch import Trainer
    from lightning.pytorch.callbacks import ModelCheckpoint
    from tarnwick.lightning import TarnwickCheckpointIO

    trainer = Trainer(plugins=[TarnwickCheckpointIO("./store")],
                      callbacks=[ModelCheckpoint(dirpath="./checkpoints", save_last=True, every_n_train_steps=100)])
    trainer.fit(model, ckpt_path="last")   # resumes from the newest last*.ckpt, or starts afresh

Each checkpoint Lightning saves becomes one snapshot of the store, at the checkpoint's
``global_step``, so deltas, narrowing and retention apply to it like to any save. At the path
Lightning names, the plugin writes a small pointer file (a line of JSON naming the store, by its
absolute path and by its path from the file, and the snapshot; see ``tarnwick._pointer``), so that
what Lightning does with checkpoint files (``ModelCheckpoint``'s existence checks, ``last.ckpt``,
its ``save_top_k`` removals, ``ckpt_path="last"``) works on them unchanged, and a run directory
moved or copied whole reads its own store.

The files decide what is kept. A snapshot stays while a pointer file in one of the directories the
plugin has written checkpoint files into names it (a file the user copied or renamed there counts):
the plugin pins its step, and unpins it when no such file names a snapshot of that step any more.
After every save and removal, the snapshots the plugin saved that no file names are removed,
unless their step is pinned or a kept delta needs them as its base, so that ``save_top_k`` bounds
the store as it bounds Lightning's own files.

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
import contextlib
import io
import json
import os
import pickle
import shutil
import sys
import threading
import weakref
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import torch

try:
    import numpy
except ImportError:  # as in tarnwick.torch: numpy's arrays are kept only when numpy is there
    numpy = None  # type: ignore[assignment]
try:
    from lightning.fabric.utilities.cloud_io import _load as torch_file_load
    from lightning.pytorch.callbacks import Callback
    from lightning.pytorch.plugins.io import CheckpointIO
    from lightning.pytorch.plugins.io.wrapper import _WrappingCheckpointIO
except ImportError as missing:  # `import tarnwick` needs none of this; only this module does
    raise ImportError(f"tarnwick.lightning needs the lightning package ({missing}): "
                      "pip install 'tarnwick[lightning]'") from missing

import tarnwick
from tarnwick._entry import HostCopies, close_after_failure, opened_by_entry_point, released_by_entry_point
from tarnwick._pointer import Pointer, locate_store, pointer_or_none, pointers_in, read_pointer, write_pointer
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

if TYPE_CHECKING:
    from tarnwick import SnapshotInfo

__all__ = ["CHECKPOINT_KEY", "PATH_KEY", "RELATIVE_PATH_KEY", "TarnwickCheckpointIO"]

# The metadata key (or, in a format-3 store, the tensor name) of the checkpoint's JSON text.
CHECKPOINT_KEY = RESERVED_PREFIX + "lightning"
# The metadata keys naming the file a snapshot was saved for (absolute, and from the store): the
# directories of these files are where the plugin looks for the files that name its snapshots, and
# only snapshots with them are ever removed by the plugin.
PATH_KEY = "lightning_path"
RELATIVE_PATH_KEY = "lightning_path_from_store"
# Written into the JSON text, so that a later layout can tell them apart.
FORMAT_VERSION = 1
# Manager settings the plugin decides itself: one writer, on the rank that saves.
_REFUSED_OPTIONS = ("read_only", "world_size", "rank")
# Built-in types the JSON encoding keeps exactly; a subclass of one of them is another object.
_PLAIN_TYPES = (type(None), bool, int, float, str, dict, list, tuple)


# ---- Checkpoint files ----------------------------------------------------------------------------


def _local_path(path: str | os.PathLike[str]) -> str:
    text = os.fspath(path)
    if "://" in text:
        raise ValueError(f"TarnwickCheckpointIO keeps its checkpoint files on the local filesystem, not at {text!r}; "
                         "mirror the store to a bucket with the manager's s3_* options instead")
    return os.path.abspath(text)


def _checkpoint_directories(metadata: Mapping[str, str], root: str) -> list[str]:
    """Where the file a snapshot was saved for lies: as written, and (for a run directory moved or
    copied whole) by its path from the store."""
    path = metadata.get(PATH_KEY)
    if path is None:
        return []
    directories = [os.path.dirname(path)]
    relative = metadata.get(RELATIVE_PATH_KEY)
    if relative is not None:
        directories.append(os.path.dirname(os.path.normpath(os.path.join(root, relative))))
    return directories


def _named_snapshots(listed: list[SnapshotInfo], root: str) -> set[str]:
    """The snapshots that a pointer file names, among the files in the directories the plugin has
    written checkpoint files into: a file the user copied or renamed there counts as Lightning's own."""
    directories = {directory for info in listed for directory in _checkpoint_directories(info["metadata"], root)}
    named = {pointer.snap_id for directory in directories for pointer in pointers_in(directory)}
    return named & {info["id"] for info in listed}


_HISTORY_REASONS = {"every_n_steps", "every_seconds"}


def _drop_unnamed(manager: tarnwick.TarnwickManager, listed: list[SnapshotInfo], named: set[str]) -> None:
    """Remove the snapshots the plugin saved that no file names, newest first so that a delta goes
    before its base. A snapshot whose step is pinned (another file names a snapshot of that step,
    or the user pinned it), that a kept delta needs, or that the store keeps for history
    (``keep_every_n_steps``, ``keep_every_seconds``) stays, for a later sweep or for good."""
    pinned = set(manager.pinned_steps())
    bases = {info["id"]: _base_unless_gone(manager, info["id"]) for info in listed if info["is_delta"]}
    needed = collections.Counter(bases.values())
    for info in reversed(listed):
        snap_id = info["id"]
        if (PATH_KEY not in info["metadata"] or snap_id in named or info["step"] in pinned or needed[snap_id]
                or _HISTORY_REASONS & set(info["kept_for"])):
            continue
        try:
            manager.remove_snapshot(snap_id)
        except RuntimeError as error:
            if not _gone(error):
                raise
        if snap_id in bases:
            needed[bases[snap_id]] -= 1


def _gone(error: RuntimeError) -> bool:
    """Whether the store's error says the snapshot is no longer listed: the merger, which thins the
    history in the background, may have replaced it since the listing."""
    return str(error).startswith("Checkpoint not found: Snapshot ")


def _base_unless_gone(manager: tarnwick.TarnwickManager, snap_id: str) -> str | None:
    try:
        return manager.describe(snap_id)["base_snapshot_id"]
    except RuntimeError as error:
        if not _gone(error):
            raise
        return None


# ---- The checkpoint dictionary to tensors and JSON, and back ---------------------------------------


class _CheckpointEncoder(_Encoder):
    """tarnwick.torch's encoding, plus what a Lightning checkpoint holds beyond it: ordered dicts
    (``{"ordered": [items, module versions]}``) and any other object (``{"pickled": name}``, its
    ``torch.save`` bytes stored as a ``uint8`` tensor)."""

    def encode(self, value: object, name: str) -> Json:
        if isinstance(value, torch.Tensor):
            return super().encode(value.detach(), name)  # one on a device reaches host memory at the save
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


def _load_checkpoint(manager: tarnwick.TarnwickManager, store: str, pointer: Pointer,
                     map_location: str | torch.device | None, weights_only: bool | None) -> dict[str, Any]:
    loaded = manager.load(pointer.snap_id)
    description = manager.describe(pointer.snap_id)
    text = _stored_text(loaded, description["metadata"], CHECKPOINT_KEY)
    if text is None:
        raise ValueError(f"snapshot {pointer.snap_id} of {store} holds no Lightning checkpoint")
    saved = json.loads(text)
    if not isinstance(saved, dict) or saved.get("format") != FORMAT_VERSION:
        raise ValueError(f"snapshot {pointer.snap_id} of {store} holds a Lightning checkpoint of format "
                         f"{saved.get('format') if isinstance(saved, dict) else None!r}; this module reads format "
                         f"{FORMAT_VERSION}")
    tensors = to_torch(loaded, description)
    if map_location is not None:
        tensors = {name: tensor.to(map_location) for name, tensor in tensors.items()}
    checkpoint = _CheckpointDecoder(tensors, loaded, map_location, weights_only).decode(saved["checkpoint"])
    assert isinstance(checkpoint, dict)
    return checkpoint


# ---- The plugin -------------------------------------------------------------------------------------


class _ThreadMarker:
    """Held in a thread's local storage, so that a finalizer runs when that thread ends."""


class TarnwickCheckpointIO(CheckpointIO):
    """Lightning's ``CheckpointIO`` over the Tarnwick store at ``root``.

    ``manager_options`` are ``TarnwickManager``'s (retention, ``save_dtype``, compression, a
    bucket), except ``read_only``, ``world_size`` and ``rank`` (the plugin opens the store as its
    writer on the rank that saves, global rank 0, when it first saves or removes a checkpoint)
    and a ``merge_stride`` (the merger folds deltas away whatever their pins). ``async_save``
    defaults to False: a checkpoint file is written once its snapshot is on disk, so a save
    returns when both are; wrap the plugin in Lightning's ``AsyncCheckpointIO`` to save in the
    background.

    The store is released when the trainer tears the plugin down at the end of ``fit``, and when
    a thread that saved through it ends (``AsyncCheckpointIO``'s teardown, which does not reach
    the plugin, ends the thread its saves ran on), so that another job, or another ``fit`` in this
    process, may write it; ``close()`` releases it at once.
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
        self._set_unopened()

    def _set_unopened(self) -> None:
        self._manager: tarnwick.TarnwickManager | None = None
        self._lock = threading.Lock()  # AsyncCheckpointIO saves on its own thread
        self._threads = threading.local()  # the marker of each thread that wrote through the plugin

    def __getstate__(self) -> dict[str, Any]:
        # Spawned processes get the settings; each opens the store itself when it needs it.
        return {"root": self.root, "options": self._options}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.root, self._options = state["root"], state["options"]
        self._set_unopened()

    def save_checkpoint(self, checkpoint: dict[str, Any], path: str | os.PathLike[str],
                        storage_options: Any | None = None) -> None:
        """Save ``checkpoint`` as a snapshot at its ``global_step`` and write the file at ``path``
        naming it. A file already at ``path`` is replaced; the snapshots no file names any more
        are then removed."""
        if storage_options is not None:
            raise TypeError("TarnwickCheckpointIO takes no storage_options; pass the store's options to its "
                            "constructor")
        target = _local_path(path)
        step = checkpoint.get("global_step", 0)
        if not isinstance(step, int) or isinstance(step, bool) or step < 0:
            raise ValueError(f"the checkpoint's global_step must be a non-negative int, not {step!r}")
        tensors, text = _encode_checkpoint(checkpoint)
        saved_for = {PATH_KEY: target, RELATIVE_PATH_KEY: os.path.relpath(target, self.root)}
        with self._writer() as manager:
            replaced = pointer_or_none(target)
            with HostCopies(tensors) as on_host:
                snap_id = _save_with_text(manager, step, on_host, CHECKPOINT_KEY, text, saved_for)
            manager.flush()  # the file may name the snapshot only once it exists
            # Pinned before the file names it: a crash in between leaves a pin too many, never a
            # file naming a snapshot that retention may drop.
            manager.pin(step)
            write_pointer(target, self.root, snap_id, step)
            self._forget_unnamed(manager, replaced)

    def load_checkpoint(self, path: str | os.PathLike[str], map_location: Any | None = None,
                        weights_only: bool | None = None) -> dict[str, Any]:
        """The checkpoint dictionary the file at ``path`` names, read from its store: the store
        beside it as it was when the file was written (so a run directory moved or copied whole
        reads its own), else this plugin's, else the one it was written for.

        ``map_location`` (a device) moves the tensors there; ``weights_only`` applies to the values
        kept as ``torch.save`` bytes. A file that is not a Tarnwick checkpoint file is read as
        Lightning reads its own, so a job can resume from a checkpoint saved without the plugin.
        """
        target = _local_path(path)
        pointer = read_pointer(target)
        if pointer is None:
            if not os.path.exists(target):
                raise FileNotFoundError(f"Checkpoint file not found: {path}")
            loaded: dict[str, Any] = torch_file_load(target, map_location=map_location, weights_only=weights_only)
            return loaded
        if map_location is not None and not isinstance(map_location, (str, torch.device)):
            raise TypeError(f"TarnwickCheckpointIO maps tensors to one device (a str or torch.device), "
                            f"not {map_location!r}")
        store = locate_store(target, pointer, self.root)
        with self._lock:
            if self._manager is not None and store == self.root:
                return _load_checkpoint(self._manager, store, pointer, map_location, weights_only)
        # Read-only: every rank may load, and only the saving rank writes.
        with tarnwick.TarnwickManager(store, read_only=True) as reader:
            return _load_checkpoint(reader, store, pointer, map_location, weights_only)

    def remove_checkpoint(self, path: str | os.PathLike[str]) -> None:
        """Remove the file at ``path``; the snapshots no file names any more are then removed
        (a base stays while a kept delta needs it)."""
        target = _local_path(path)
        with self._writer() as manager:
            removed = pointer_or_none(target)
            if os.path.isdir(target) and not os.path.islink(target):  # another plugin's checkpoint directory
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.remove(target)
            self._forget_unnamed(manager, removed)

    def teardown(self) -> None:
        self.close()

    def close(self) -> None:
        """Close the store's writer, if open; the next save or removal opens it again."""
        with self._lock:
            manager, self._manager = self._manager, None
        if manager is not None:
            released_by_entry_point(manager)

    def open(self) -> None:
        """Open the store as its writer now (Lightning's ``fit`` does, as it sets up): refused,
        naming the holder, while another job writes the store."""
        with self._lock:
            self.manager  # noqa: B018  (opens it)

    @property
    def manager(self) -> tarnwick.TarnwickManager:
        """The store's manager, opened as its writer on first use (on the rank that saves)."""
        if self._manager is None:
            self._manager = opened_by_entry_point(tarnwick.TarnwickManager(self.root, **self._options))
        return self._manager

    @contextlib.contextmanager
    def _writer(self) -> Iterator[tarnwick.TarnwickManager]:
        """The store's writer for one save or removal. Closed when the work fails, so that a
        failed job never holds the store; released when the thread doing the work ends."""
        with self._lock:
            manager = self.manager
            self._release_when_this_thread_ends()
            try:
                yield manager
            except BaseException:
                self._manager = None
                close_after_failure(manager)
                raise

    def _release_when_this_thread_ends(self) -> None:
        if threading.current_thread() is threading.main_thread() or hasattr(self._threads, "marker"):
            return
        marker = _ThreadMarker()
        self._threads.marker = marker
        weakref.finalize(marker, self._close_after_thread).atexit = False  # at exit, _entry closes it

    def _close_after_thread(self) -> None:
        try:
            self.close()
        except Exception as error:  # a finalizer has no caller to raise into
            print(f"[Tarnwick] Closing the store when its saving thread ended: {error}", file=sys.stderr)

    def _forget_unnamed(self, manager: tarnwick.TarnwickManager, left: Pointer | None) -> None:
        """After a file was written or removed: the step of the snapshot the old file named
        (``left``) is unpinned unless a file names a snapshot of that step, and the snapshots no
        file names are removed."""
        listed = manager.list_snapshots()
        named = _named_snapshots(listed, self.root)
        if left is not None and any(info["id"] == left.snap_id for info in listed) and not any(
                info["step"] == left.step and info["id"] in named for info in listed):
            manager.unpin(left.step)
        _drop_unnamed(manager, listed, named)


# ---- The store held for a training run ------------------------------------------------------------


def _plugin_of(trainer: Any) -> TarnwickCheckpointIO | None:
    """The trainer's TarnwickCheckpointIO, as given or inside a wrapper such as AsyncCheckpointIO."""
    checkpoint_io = getattr(trainer.strategy, "_checkpoint_io", None)
    while isinstance(checkpoint_io, _WrappingCheckpointIO):
        checkpoint_io = checkpoint_io.checkpoint_io
    return checkpoint_io if isinstance(checkpoint_io, TarnwickCheckpointIO) else None


class _StoreHeldForTheRun(Callback):
    """Opens the plugin's store as its writer when ``fit`` sets up, on the rank that saves, so that
    a job started on a store another job holds is told before it trains; releases it when ``fit``
    ends, so that the next ``fit`` of the process (a notebook) or another job can take it."""

    def setup(self, trainer: Any, pl_module: Any, stage: str) -> None:
        plugin = _plugin_of(trainer)
        if plugin is not None and stage == "fit" and trainer.is_global_zero:
            plugin.open()

    def teardown(self, trainer: Any, pl_module: Any, stage: str) -> None:
        plugin = _plugin_of(trainer)
        if plugin is not None and stage == "fit":
            plugin.close()


def callbacks() -> list[Callback]:
    """What Lightning's ``lightning.pytorch.callbacks_factory`` entry point adds to every Trainer;
    it does nothing for a trainer without a TarnwickCheckpointIO."""
    return [_StoreHeldForTheRun()]
