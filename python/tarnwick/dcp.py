"""A storage backend for ``torch.distributed.checkpoint``: sharded state saved into a Tarnwick
store, and read back on any number of ranks.

    import torch.distributed.checkpoint as dcp
    from tarnwick.dcp import TarnwickStorageReader, TarnwickStorageWriter

    dcp.save(state, storage_writer=TarnwickStorageWriter("./checkpoints", step))
    dcp.load(state, storage_reader=TarnwickStorageReader("./checkpoints"))   # the latest snapshot

Every ``dcp.save`` is one multi-rank snapshot: the coordinator (rank 0) creates it while it plans
the save, every rank stores its chunks as its own tensors, and the coordinator finalizes it once
every rank has written. A tensor chunk is stored as ``<fqn>@<offsets>`` (``model.w@0,128``: the
chunk of ``model.w`` that starts at row 0, column 128), a byte item as ``<fqn>``; with unchanged
sharding the next save meets the same names, so the store writes deltas, and a narrowing policy
(``save_dtype``) sees these names. An optimizer's step counter (a float scalar whose fqn ends in
``.step``, as ``get_state_dict`` names Adam's) goes as the integers of its bits, which no policy
narrows. DCP's global metadata (what every chunk is, which rank holds it, which items are
counters) is stored as JSON text, never pickled, in the coordinator's shard as the ``uint8``
tensor ``tarnwick.dcp.metadata``; the coordinator writes its shard in ``finish``, when that
metadata is known. Each process keeps its manager of the store open from one save to the next,
so a delta save compares against the base that manager kept in memory; ``writer.close()`` (or the
process's exit) lets the store go. A failed save closes the managers and leaves no round open (see
``TarnwickStorageWriter``); saves on one store in one process run one after another, overlapping
``dcp.async_save`` calls included.

A load reads one snapshot, the one its coordinator planned with, and only the chunks DCP's read
plan names, from whichever rank's entry holds them: a chunk read whole into a destination of its
shape and dtype is decoded straight into it, a part of a chunk is sliced from the decoded chunk.
So a store written by 4 ranks resumes on 1, 2 or 3; the writer opens the store with
``allow_world_size_change=True``, and the store takes the new world size with the first snapshot
the resumed job finalizes.

``TarnwickStager`` stages a ``dcp.async_save`` into host buffers reused from save to save, and
``consolidate`` reads a save back as one state dict, every tensor whole, without a process group.
"""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect
import io
import json
import os
import sys
import threading
import time
import weakref
from collections import defaultdict
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, TypeVar, cast

import torch
import torch.distributed as dist
from torch.distributed.checkpoint.metadata import (
    BytesStorageMetadata,
    ChunkStorageMetadata,
    Metadata,
    MetadataIndex,
    StorageMeta,
    TensorProperties,
    TensorStorageMetadata,
)
from torch.distributed.checkpoint.planner import (
    LoadItemType,
    LoadPlan,
    LoadPlanner,
    ReadItem,
    SavePlan,
    SavePlanner,
)
from torch.distributed.checkpoint import state_dict_saver
from torch.distributed.checkpoint._nested_dict import flatten_state_dict
from torch.distributed.checkpoint._traverse import set_element
from torch.distributed.checkpoint.default_planner import _EmptyStateDictLoadPlanner
from torch.distributed.checkpoint.state_dict_loader import _load_state_dict
from torch.distributed.checkpoint.staging import AsyncStager
from torch.distributed.checkpoint.storage import StorageReader, StorageWriter, WriteResult
from torch.distributed.tensor import DTensor
from torch.futures import Future

from tarnwick import TarnwickManager
from tarnwick._shared import DCP_METADATA_NAME
from tarnwick._entry import (HostCopies, close_after_failure, counter_bits, host_buffer_like, is_step_counter,
                             opened_by_entry_point, released_by_entry_point, return_host_buffers)

if TYPE_CHECKING:
    from tarnwick import TensorLike

__all__ = ["METADATA_NAME", "StoredItem", "TarnwickStager", "TarnwickStorageReader", "TarnwickStorageWriter",
           "consolidate", "consolidated_tensors", "stored_name"]

METADATA_NAME = DCP_METADATA_NAME
# Written into the metadata's JSON text. Format 2 added the counter flag of a stored item; a
# format 1 text reads the same without it.
METADATA_FORMAT = 2
READABLE_METADATA_FORMATS = (1, 2)
# Set by the writer itself: the job's ranks come from torch.distributed.
_WRITER_SETS = ("world_size", "rank", "allow_world_size_change", "read_only")


@dataclasses.dataclass(frozen=True)
class StoredItem:
    """Where one item of a save is: the rank whose entry holds it, and its tensor's name;
    ``counter`` when it is an optimizer's step counter, stored as the integers of its bits."""

    rank: int
    name: str
    counter: bool = False


@dataclasses.dataclass(frozen=True)
class _SnapshotRef:
    """What the coordinator's plan hands every rank: the snapshot they all save into, or load."""

    snapshot_id: str


def stored_name(index: MetadataIndex) -> str:
    """The tensor name of an item: ``<fqn>@<offsets>`` for a tensor chunk, ``<fqn>`` for bytes."""
    if index.offset is None:
        return index.fqn
    return index.fqn + "@" + ",".join(str(offset) for offset in index.offset)


def _is_step_counter(fqn: str, tensor: torch.Tensor) -> bool:
    """An optimizer's step counter: ``get_state_dict`` names one ``<prefix>.state.<param>.step``."""
    return is_step_counter(fqn.rsplit(".", 1)[-1], tensor)


def _byte_tensor(data: bytes) -> torch.Tensor:
    if not data:
        return torch.empty(0, dtype=torch.uint8)
    return torch.frombuffer(bytearray(data), dtype=torch.uint8)


def _job_ranks(rank: int | None) -> tuple[int, int]:
    """(rank, world size) of this process: torch.distributed's, or one rank without a group."""
    if dist.is_available() and dist.is_initialized():
        return (dist.get_rank() if rank is None else rank), dist.get_world_size()
    return 0, 1


# ---- DCP's metadata as JSON ----------------------------------------------------------------------
#
# Plain values (the planner's data: the default planner's paths of flattened keys) are JSON in which
# every object is a one-key tag, so that no value is mistaken for one: {"tuple": [...]},
# {"dict": {str: ...}}, {"items": [[key, value], ...]} for a dict with other keys. Lists, strings,
# numbers, booleans and None stay as they are; any other value is refused by name.


def _plain(value: Any) -> Any:
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return [_plain(item) for item in value]
    if isinstance(value, tuple):
        return {"tuple": [_plain(item) for item in value]}
    if isinstance(value, dict):
        if all(isinstance(key, str) for key in value):
            return {"dict": {key: _plain(item) for key, item in value.items()}}
        return {"items": [[_plain(key), _plain(item)] for key, item in value.items()]}
    raise TypeError(f"tarnwick.dcp stores the planner's data as JSON and cannot store a {type(value).__name__}")


def _from_plain(node: Any) -> Any:
    if isinstance(node, list):
        return [_from_plain(item) for item in node]
    if isinstance(node, dict):
        ((tag, inner),) = node.items()
        if tag == "tuple":
            return tuple(_from_plain(item) for item in inner)
        if tag == "dict":
            return {key: _from_plain(item) for key, item in inner.items()}
        if tag == "items":
            return {_freeze(_from_plain(key)): _from_plain(item) for key, item in inner}
        raise ValueError(f"unknown tag {tag!r} in the stored planner data")
    return node


def _freeze(key: Any) -> Any:
    return tuple(_freeze(item) for item in key) if isinstance(key, list) else key


def _torch_attribute(text: str, kind: type) -> Any:
    """torch.float32 from "torch.float32" (and the same for layouts and memory formats)."""
    value = getattr(torch, text.removeprefix("torch."), None)
    if not isinstance(value, kind):
        raise ValueError(f"{text!r} is not a torch {kind.__name__}")
    return value


def _tensor_json(stored: TensorStorageMetadata) -> dict[str, Any]:
    properties = stored.properties
    return {
        "dtype": str(properties.dtype),
        "layout": str(properties.layout),
        "requires_grad": properties.requires_grad,
        "memory_format": str(properties.memory_format),
        "pin_memory": properties.pin_memory,
        "size": list(stored.size),
        "chunks": [[list(chunk.offsets), list(chunk.sizes)] for chunk in stored.chunks],
    }


def _tensor_from_json(node: Mapping[str, Any]) -> TensorStorageMetadata:
    properties = TensorProperties(
        dtype=_torch_attribute(node["dtype"], torch.dtype),
        layout=_torch_attribute(node["layout"], torch.layout),
        requires_grad=node["requires_grad"],
        memory_format=_torch_attribute(node["memory_format"], torch.memory_format),
        pin_memory=node["pin_memory"],
    )
    chunks = [ChunkStorageMetadata(offsets=torch.Size(offsets), sizes=torch.Size(sizes)) for offsets, sizes in node["chunks"]]
    return TensorStorageMetadata(properties=properties, size=torch.Size(node["size"]), chunks=chunks)


def encode_metadata(metadata: Metadata) -> bytes:
    """DCP's global metadata as UTF-8 JSON text; its storage data must be StoredItems."""
    state: dict[str, Any] = {}
    for fqn, stored in metadata.state_dict_metadata.items():
        state[fqn] = _tensor_json(stored) if isinstance(stored, TensorStorageMetadata) else {"bytes": True}
    items = [
        [index.fqn, None if index.offset is None else list(index.offset), item.rank, item.name, item.counter]
        for index, item in metadata.storage_data.items()
    ]
    storage_meta = None
    if metadata.storage_meta is not None:
        meta = metadata.storage_meta
        storage_meta = {
            "checkpoint_id": None if meta.checkpoint_id is None else os.fspath(meta.checkpoint_id),
            "save_id": meta.save_id,
            "load_id": meta.load_id,
            "modules": list(meta.modules),
        }
    document = {
        "format": METADATA_FORMAT,
        "version": metadata.version,
        "state_dict_metadata": state,
        "planner_data": _plain(metadata.planner_data),
        "storage_data": items,
        "storage_meta": storage_meta,
    }
    return json.dumps(document, separators=(",", ":")).encode()


def _stored_item(row: list[Any]) -> tuple[MetadataIndex, StoredItem]:
    fqn, offset, rank, name, *flags = row  # a format 1 row has no counter flag
    return MetadataIndex(fqn, offset), StoredItem(rank=rank, name=name, counter=bool(flags and flags[0]))


def decode_metadata(data: bytes) -> Metadata:
    document = json.loads(data)
    if document.get("format") not in READABLE_METADATA_FORMATS:
        raise ValueError(f"tarnwick.dcp metadata of format {document.get('format')!r}; this version reads "
                         f"{' and '.join(map(str, READABLE_METADATA_FORMATS))}")
    state: dict[str, TensorStorageMetadata | BytesStorageMetadata] = {
        fqn: BytesStorageMetadata() if node.get("bytes") else _tensor_from_json(node)
        for fqn, node in document["state_dict_metadata"].items()
    }
    storage_data = dict(_stored_item(row) for row in document["storage_data"])
    storage_meta = None if document["storage_meta"] is None else StorageMeta(**document["storage_meta"])
    return Metadata(
        state_dict_metadata=state,
        planner_data=_from_plain(document["planner_data"]),
        storage_data=storage_data,
        storage_meta=storage_meta,
        version=document["version"],
    )


# ---- Saving ---------------------------------------------------------------------------------------


@dataclasses.dataclass
class _SavesOnStore:
    """This process's saves on one store, which run one after another: the thread running the
    latest, the manager they share and what it was opened with, and the rounds this process created
    and has neither finalized nor settled (a save that failed on another rank never reaches this
    rank's last callback). Each save settles what the one before it left.

    The manager stays open from one save to the next, so that a delta save compares against the
    base its manager kept in memory and reads nothing back; it is closed by a save that fails, by
    ``TarnwickStorageWriter.close``, by a save that needs it opened otherwise, and at exit."""

    thread: threading.Thread | None = None
    writer: TarnwickStorageWriter | None = None
    manager: TarnwickManager | None = None
    opened_with: tuple[int, int, str] | None = None
    open_rounds: list[str] = dataclasses.field(default_factory=list)

    def manager_for(self, root: str, world_size: int, rank: int, options: Mapping[str, Any]) -> TarnwickManager:
        """The open manager of these saves, opened anew when the job's ranks or the options differ."""
        wanted = (world_size, rank, repr(sorted(options.items())))
        if self.manager is not None and self.opened_with != wanted:
            self.close()
        if self.manager is None:
            self.manager = opened_by_entry_point(TarnwickManager(
                root, world_size=world_size, rank=rank, allow_world_size_change=True, **options))
            self.opened_with = wanted
        return self.manager

    def close(self) -> None:
        manager, self.manager, self.opened_with = self.manager, None, None
        if manager is not None:
            released_by_entry_point(manager)

    def close_after_failure(self) -> None:
        manager, self.manager, self.opened_with = self.manager, None, None
        close_after_failure(manager)


_saves_lock = threading.Lock()
_saves_by_store: dict[str, _SavesOnStore] = {}
# DCP's save on one rank, from its planning to the broadcast that follows the writer's finish.
_DCP_SAVE = inspect.unwrap(state_dict_saver._save_state_dict).__code__
_QUEUE_POLL_SECONDS = 0.01


def _queued_save(root: str) -> _SavesOnStore:
    """Queues a save behind this process's previous save on the store: returns once that one, if
    it runs on another thread (a ``dcp.async_save`` not over yet), is over on this rank, DCP's
    collectives after the writer's last callback included. So two saves never hold the store at
    once, and their collectives never interleave on one process group."""
    current = threading.current_thread()
    with _saves_lock:
        saves = _saves_by_store.setdefault(os.path.realpath(root), _SavesOnStore())
        previous, saves.thread = saves.thread, current
    while previous is not None and previous is not current and _inside_dcp_save(previous):
        time.sleep(_QUEUE_POLL_SECONDS)
    return saves


def _inside_dcp_save(thread: threading.Thread) -> bool:
    # Only a live thread's frames count: one that ended may have left its id to another.
    if thread.ident is None or not thread.is_alive():
        return False
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code is _DCP_SAVE:
            return True
        frame = frame.f_back
    return False


# ---- Staging for dcp.async_save ----------------------------------------------------------------

# The host buffers a TarnwickStager copied a state into, by the address of their memory, until the
# save that holds them has handed them to the store. Weakly: a save that fails before its writer
# sees its state lets them go with the state.
_staged_lock = threading.Lock()
_staged_buffers: weakref.WeakValueDictionary[int, torch.Tensor] = weakref.WeakValueDictionary()


class TarnwickStager(AsyncStager):
    """The stager for ``dcp.async_save`` through a ``TarnwickStorageWriter``: ``async_save``
    returns once the state is copied (tensors on a device as well) into host buffers that the store
    reuses from save to save, and the save writes from that copy. The buffers go back for the next
    save as soon as the store has taken their bytes, so the saves of a job stage into one copy of
    the rank's shard, allocated once (the store's manager keeps, besides, the last full snapshot's
    tensors for the deltas of the next saves)::

        stager = TarnwickStager()
        dcp.async_save(state, storage_writer=TarnwickStorageWriter(root, step), async_stager=stager)

    A save issued while the previous one still writes copies into buffers of its own."""

    _synchronize_after_execute = False

    def stage(self, state_dict: dict[str, Any]) -> dict[str, Any]:
        staged: dict[str, Any] = _staged(state_dict)
        return staged

    def synchronize_staging(self) -> None:
        """Nothing to wait for: ``stage`` returns once the copy is done."""

    def close(self) -> None:
        """Nothing to release: the buffers belong to the process's pool."""


def _staged(value: Any) -> Any:
    if isinstance(value, DTensor):
        local = _staged(value.to_local())
        return DTensor.from_local(local, value.device_mesh, value.placements, run_check=False, shape=value.shape,
                                  stride=value.stride())
    if isinstance(value, torch.Tensor):
        buffer = host_buffer_like(value)
        buffer.copy_(value.detach())
        with _staged_lock:
            _staged_buffers[buffer.data_ptr()] = buffer
        return buffer
    if isinstance(value, Mapping):
        return type(value)((key, _staged(item)) for key, item in value.items())  # type: ignore[call-arg]
    if isinstance(value, (list, tuple)):
        return type(value)(_staged(item) for item in value)
    return copy.deepcopy(value)  # a byte item is serialized when the save writes it, after async_save returned


def _staged_buffers_in(values: Iterable[Any]) -> list[torch.Tensor]:
    """The staged buffers among ``values`` (a save's planned state), taken out of the registry."""
    found = []
    with _staged_lock:
        for value in values:
            if isinstance(value, DTensor):
                value = value.to_local()
            if isinstance(value, torch.Tensor) and value.data_ptr() in _staged_buffers:
                found.append(_staged_buffers.pop(value.data_ptr()))
    return found


_Callback = TypeVar("_Callback", bound=Callable[..., Any])


def _closes_on_failure(callback: _Callback) -> _Callback:
    """A writer callback whose failure closes the manager the writer opened, at once."""

    @functools.wraps(callback)
    def closing(writer: TarnwickStorageWriter, *args: Any, **kwargs: Any) -> Any:
        try:
            return callback(writer, *args, **kwargs)
        except BaseException:
            writer._close_after_failure()
            raise

    return cast(_Callback, closing)


class TarnwickStorageWriter(StorageWriter):
    """Saves one ``dcp.save`` (or ``dcp.async_save``) as snapshot ``step`` of the store at ``root``.

    ``metadata`` is the snapshot's (text to text, as ``create_snapshot`` takes it). Tensors on a
    device reach the store through host copies made once per save (``tarnwick._entry.HostCopies``).
    ``manager_options`` go to every rank's ``TarnwickManager`` (retention, ``save_dtype``, a
    remote, ``format_version`` of a new store...); the writer sets ``world_size`` and ``rank`` from
    ``torch.distributed`` (one rank without a process group) and opens the store with
    ``allow_world_size_change=True``. Each rank's manager stays open after the save for the next
    save of the process on the store (opened anew when the ranks or options differ), so rank 0
    holds the store as its writer until ``close()`` or the process's exit; DCP's coordinator must
    be rank 0, which writes the store.

    A failed save closes the managers of the ranks it failed on at once. Its round is settled once
    no rank can write into it any more: at once when the coordinator's own finish fails (every rank
    has written by then), else by the next save of this process on the store (DCP calls no writer
    callback after a failure on another rank). A save on the store waits until this process's
    previous save on it is over.
    """

    def __init__(self, root: str | os.PathLike[str], step: int, *, metadata: Mapping[str, str] | None = None,
                 **manager_options: Any) -> None:
        super().__init__()
        taken = sorted(set(manager_options) & set(_WRITER_SETS))
        if taken:
            raise ValueError(f"TarnwickStorageWriter sets {', '.join(taken)} itself, from torch.distributed")
        self.root = os.fspath(root)
        self.step = int(step)
        self.metadata = dict(metadata or {})
        self._options = {"async_save": False, **manager_options}
        self._manager: TarnwickManager | None = None
        self._saves: _SavesOnStore | None = None
        self._rank = 0
        self._is_coordinator = False
        self._held: tuple[str, HostCopies] | None = None
        self._staged: list[torch.Tensor] = []  # a TarnwickStager's buffers holding this save's state
        self.snapshot_id: str | None = None

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        if checkpoint_id is not None:
            self.root = os.fspath(checkpoint_id)
        self._drop_held()
        self.snapshot_id = None

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return False  # a store is chosen by constructing this writer, never guessed from a path

    @_closes_on_failure
    def set_up_storage_writer(self, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        rank, world_size = _job_ranks(kwargs.get("rank"))
        if world_size > 1 and kwargs.get("use_collectives") is False:
            raise ValueError("TarnwickStorageWriter writes one snapshot of every rank: save with use_collectives=True")
        if is_coordinator != (rank == 0):
            raise ValueError(f"TarnwickStorageWriter needs DCP's coordinator on rank 0 (this is rank {rank}, "
                             f"{'' if is_coordinator else 'not '}the coordinator)")
        self._rank = rank
        self._is_coordinator = is_coordinator
        saves = self._saves = _queued_save(self.root)
        if saves.writer is not None:
            saves.writer._drop_held()  # still held if its save failed on another rank
        saves.writer = self
        manager = self._manager = saves.manager_for(self.root, world_size, rank, self._options)
        # Rounds of this process's failed saves: opening the store settles only other processes' rounds.
        while saves.open_rounds:
            manager.settle_snapshot(saves.open_rounds[0])
            del saves.open_rounds[0]

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        return plan

    @_closes_on_failure
    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        snap_id = self._open_manager().create_snapshot(self.step, self.metadata)
        self._saves_on_store().open_rounds.append(snap_id)
        return [dataclasses.replace(plan, storage_data=_SnapshotRef(snap_id)) for plan in plans]

    @_closes_on_failure
    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        if not isinstance(plan.storage_data, _SnapshotRef):
            raise ValueError("the save plan names no snapshot: was it planned by a TarnwickStorageWriter?")
        snap_id = plan.storage_data.snapshot_id
        # Every staged buffer of the rank's state, those of items another rank writes included.
        self._staged = _staged_buffers_in(getattr(planner, "state_dict", {}).values())
        tensors: dict[str, torch.Tensor] = {}
        results: list[WriteResult] = []
        for item in plan.items:
            name = stored_name(item.index)
            data = planner.resolve_data(item)
            counter = False
            if isinstance(data, torch.Tensor):
                tensor = data.detach().contiguous()  # one on a device reaches host memory below
                counter = _is_step_counter(item.index.fqn, tensor)
                if counter:
                    tensor = counter_bits(tensor)  # no narrowing policy casts an integer
            else:
                assert isinstance(data, io.BytesIO), f"{name}: the planner resolved a {type(data).__name__}"
                tensor = _byte_tensor(data.getvalue())
            tensors[name] = tensor
            results.append(WriteResult(index=item.index, size_in_bytes=tensor.numel() * tensor.element_size(),
                                       storage_data=StoredItem(rank=self._rank, name=name, counter=counter)))
        on_host = HostCopies(tensors)
        if self._is_coordinator:
            # Written in finish, together with the metadata that only finish is given.
            self._held = (snap_id, on_host)
        else:
            with on_host:
                self._open_manager().save_rank(snap_id, on_host.tensors)
            self._end_save()
        future: Future[list[WriteResult]] = Future()
        future.set_result(results)
        return future

    @_closes_on_failure
    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        if self._held is None:
            raise ValueError("finish without this rank's write_data")
        snap_id, on_host = self._held
        self._held = None
        metadata.storage_data = {result.index: result.storage_data for rank_results in results for result in rank_results}
        tensors = {**on_host.tensors, METADATA_NAME: _byte_tensor(encode_metadata(metadata))}
        manager = self._open_manager()
        try:
            with on_host:
                manager.save_rank(snap_id, tensors)
            manager.finalize_snapshot(snap_id)
        except BaseException:
            self._settle_after_failure(manager, snap_id)
            raise
        self._saves_on_store().open_rounds.remove(snap_id)
        self.snapshot_id = snap_id
        self._end_save()

    def close(self) -> None:
        """Closes the manager this process's saves on the store keep open from one save to the
        next, so that another manager may open the store; the next save opens it again. Call it
        once no save on the store is running; the process's exit closes it otherwise."""
        self._end_save()
        with _saves_lock:
            saves = _saves_by_store.get(os.path.realpath(self.root))
        if saves is not None:
            saves.close()

    def _end_save(self) -> None:
        self._manager = None
        self._drop_held()

    def _close_after_failure(self) -> None:
        self._end_save()
        if self._saves is not None:
            self._saves.close_after_failure()

    def _drop_held(self) -> None:
        held, self._held = self._held, None
        if held is not None:
            held[1].release()
        staged, self._staged = self._staged, []
        return_host_buffers(staged)  # the store has their bytes, or the save is given up

    def _settle_after_failure(self, manager: TarnwickManager, snap_id: str) -> None:
        """Settles the round of a save whose finish failed; when that fails too, the next save
        settles it, and the finish's own failure is the one raised."""
        try:
            manager.settle_snapshot(snap_id)
        except Exception as error:
            print(f"[Tarnwick] Settling snapshot {snap_id} after its save failed also failed: {error}", file=sys.stderr)
        else:
            self._saves_on_store().open_rounds.remove(snap_id)

    def _open_manager(self) -> TarnwickManager:
        if self._manager is None:
            raise ValueError("the writer is not set up: hand it to dcp.save or dcp.async_save")
        return self._manager

    def _saves_on_store(self) -> _SavesOnStore:
        assert self._saves is not None, "set_up_storage_writer queues every save"
        return self._saves


# ---- Loading --------------------------------------------------------------------------------------


def _chunk_sizes(metadata: Metadata, index: MetadataIndex) -> torch.Size:
    stored = metadata.state_dict_metadata[index.fqn]
    assert isinstance(stored, TensorStorageMetadata)
    for chunk in stored.chunks:
        if chunk.offsets == index.offset:
            return chunk.sizes
    raise ValueError(f"no chunk of {index.fqn!r} starts at {list(index.offset or [])}")


def _narrowed(tensor: torch.Tensor, offsets: Iterable[int], lengths: Iterable[int]) -> torch.Tensor:
    for dim, (start, length) in enumerate(zip(offsets, lengths)):
        tensor = tensor.narrow(dim, start, length)
    return tensor


class TarnwickStorageReader(StorageReader):
    """Reads snapshot ``step`` of the store at ``root`` (None: the latest) for ``dcp.load``, on any
    number of ranks. The store is opened read-only, so a load runs beside a job writing it.

    One load reads one snapshot: the one the coordinator's ``read_metadata`` found, which its plan
    hands every rank. A rank whose own ``read_metadata`` found another (a newer snapshot finalized
    while the load began) reads the planned one when it holds the same items stored the same way,
    which is what the rank planned against, and raises ``ValueError`` naming both otherwise."""

    def __init__(self, root: str | os.PathLike[str], step: int | None = None, *,
                 snapshot_id: str | None = None) -> None:
        super().__init__()
        if step is not None and snapshot_id is not None:
            raise ValueError("name the snapshot to read by step or by snapshot_id, not both")
        self.root = os.fspath(root)
        self.step = step
        self.wanted_id = snapshot_id
        self.snapshot_id: str | None = None
        self._metadata: Metadata | None = None

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        if checkpoint_id is not None:
            self.root = os.fspath(checkpoint_id)
        self.snapshot_id = None
        self._metadata = None

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return False

    def read_metadata(self) -> Metadata:
        with TarnwickManager(self.root, read_only=True) as manager:
            snap_id = self._chosen_snapshot(manager)
            metadata = self._metadata_of(manager, snap_id)
        self.snapshot_id = snap_id
        return metadata

    def _metadata_of(self, manager: TarnwickManager, snap_id: str) -> Metadata:
        try:
            loaded = manager.load_tensors(snap_id, [METADATA_NAME], rank=0)
        except RuntimeError as error:
            raise ValueError(f"snapshot {snap_id} of {self.root} was not written by tarnwick.dcp: {error}") from error
        return decode_metadata(bytes(loaded[METADATA_NAME]))

    def _chosen_snapshot(self, manager: TarnwickManager) -> str:
        listed = manager.list_snapshots()
        if self.wanted_id is not None:
            if not any(info["id"] == self.wanted_id for info in listed):
                raise ValueError(f"the store {self.root} lists no snapshot {self.wanted_id}")
            return self.wanted_id
        if self.step is not None:
            listed = [info for info in listed if info["step"] == self.step]
        if not listed:
            which = "no snapshot" if self.step is None else f"no snapshot of step {self.step}"
            raise ValueError(f"the store {self.root} holds {which}")
        return str(listed[-1]["id"])

    def set_up_storage_reader(self, metadata: Metadata, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        self._metadata = metadata

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        return plan

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        if self.snapshot_id is None:
            raise ValueError("the reader is not set up: hand it to dcp.load")
        return [dataclasses.replace(plan, storage_data=_SnapshotRef(self.snapshot_id)) for plan in plans]

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future[None]:
        if self._metadata is None or self.snapshot_id is None:
            raise ValueError("the reader is not set up: hand it to dcp.load")
        if not isinstance(plan.storage_data, _SnapshotRef):
            raise ValueError("the load plan names no snapshot: was it planned by a TarnwickStorageReader?")
        with TarnwickManager(self.root, read_only=True) as manager:
            self._follow_plan(manager, plan.storage_data.snapshot_id)
            by_rank: dict[int, list[ReadItem]] = defaultdict(list)
            for item in plan.items:
                by_rank[self._stored(item).rank].append(item)
            for rank, items in by_rank.items():
                self._read_rank(manager, rank, items, planner)
        future: Future[None] = Future()
        future.set_result(None)
        return future

    def _follow_plan(self, manager: TarnwickManager, planned: str) -> None:
        """Makes this rank read the snapshot the coordinator planned the load with."""
        assert self._metadata is not None
        if planned == self.snapshot_id:
            return
        metadata = self._metadata_of(manager, planned)
        if metadata.state_dict_metadata != self._metadata.state_dict_metadata:
            raise ValueError(
                f"this rank planned the load against snapshot {self.snapshot_id} of {self.root}, the newest when it "
                f"looked, and the load reads snapshot {planned}, which holds other items or stores them otherwise: "
                "load again")
        self.snapshot_id, self._metadata = planned, metadata

    def _stored(self, item: ReadItem) -> StoredItem:
        assert self._metadata is not None
        stored = self._metadata.storage_data[item.storage_index]
        if not isinstance(stored, StoredItem):
            raise ValueError(f"{item.storage_index.fqn}: the checkpoint's metadata does not say where it is stored")
        return stored

    def _read_rank(self, manager: TarnwickManager, rank: int, items: list[ReadItem], planner: LoadPlanner) -> None:
        """Whole chunks into destinations that can take them as they are, in one load_into; the
        rest (byte items, parts of chunks, destinations of another layout) from one load_tensors."""
        assert self._metadata is not None and self.snapshot_id is not None
        direct: dict[str, TensorLike] = {}
        direct_items: list[tuple[ReadItem, torch.Tensor]] = []
        sliced: list[ReadItem] = []
        for item in items:
            destination = self._whole_chunk_destination(item, planner)
            where = self._stored(item)
            if destination is None or where.name in direct:
                sliced.append(item)
            else:
                # A counter's bits decode into its float; a slice reads them as that float as they are.
                direct[where.name] = counter_bits(destination) if where.counter else destination
                direct_items.append((item, destination))
        if direct:
            manager.load_into(self.snapshot_id, direct, rank=rank)
            for item, destination in direct_items:
                planner.commit_tensor(item, destination)
        if not sliced:
            return
        names = sorted({self._stored(item).name for item in sliced})
        loaded = manager.load_tensors(self.snapshot_id, names, rank=rank)
        for item in sliced:
            data = loaded[self._stored(item).name]
            if item.type == LoadItemType.BYTE_IO:
                planner.load_bytes(item, io.BytesIO(bytes(data)))
                continue
            stored = self._metadata.state_dict_metadata[item.storage_index.fqn]
            assert isinstance(stored, TensorStorageMetadata)
            chunk = self._chunk(data, stored.properties.dtype, _chunk_sizes(self._metadata, item.storage_index))
            source = _narrowed(chunk, item.storage_offsets, item.lengths)
            target = planner.resolve_tensor(item).detach()
            target.copy_(source)
            planner.commit_tensor(item, target)

    @staticmethod
    def _chunk(data: bytearray, dtype: torch.dtype, sizes: torch.Size) -> torch.Tensor:
        if len(data) == 0:
            return torch.empty(sizes, dtype=dtype)
        return torch.frombuffer(data, dtype=dtype).reshape(sizes)

    def _whole_chunk_destination(self, item: ReadItem, planner: LoadPlanner) -> torch.Tensor | None:
        """The destination of a read of a whole stored chunk into a tensor the store can decode
        into as it is (contiguous, on the CPU, of the chunk's dtype); None otherwise."""
        assert self._metadata is not None
        if item.type != LoadItemType.TENSOR or any(item.storage_offsets):
            return None
        if list(item.lengths) != list(_chunk_sizes(self._metadata, item.storage_index)):
            return None
        stored = self._metadata.state_dict_metadata[item.storage_index.fqn]
        assert isinstance(stored, TensorStorageMetadata)
        destination = planner.resolve_tensor(item).detach()
        if (destination.device.type != "cpu" or destination.dtype != stored.properties.dtype
                or not destination.is_contiguous() or destination.numel() == 0):
            return None
        return destination


# ---- One state dict out of a sharded checkpoint --------------------------------------------------


class _WholeStatePlanner(_EmptyStateDictLoadPlanner):
    """DCP's planner that builds the whole state dict from a checkpoint's metadata (every tensor
    at its full size, nested as it was saved), with byte items read back under weights_only rules."""

    def __init__(self, keys: set[str] | None) -> None:
        super().__init__(keys=keys)  # type: ignore[no-untyped-call]

    def load_bytes(self, read_item: ReadItem, value: io.BytesIO) -> None:
        loaded = torch.load(value, weights_only=True)
        if self.flatten_state_dict:
            set_element(self.original_state_dict, self.mappings[read_item.dest_index.fqn], loaded)
        else:
            self.state_dict[read_item.dest_index.fqn] = loaded


def consolidate(root: str | os.PathLike[str], step: int | None = None, names: Iterable[str] | None = None, *,
                snapshot_id: str | None = None) -> dict[str, Any]:
    """The state dict a ``dcp.save`` of any number of ranks stored, as one process would have saved
    it: every tensor whole (assembled from the chunks of every rank, on the CPU), nested as it was
    handed to ``dcp.save``, as ``dcp_to_torch_save`` makes it.

    Reads snapshot ``step`` (None: the latest), or ``snapshot_id``, of the store at ``root``
    without a process group, beside a job writing it. ``names`` keeps a subset: a name selects the
    item of that fully qualified name and everything under it (``["model"]`` leaves the optimizer
    out), and only the chunks of what it selects are read. Byte items (other values) are read back
    under ``torch.load``'s ``weights_only`` rules."""
    state: dict[str, Any] = {}
    keys = None if names is None else set(names)
    _load_state_dict(state, storage_reader=TarnwickStorageReader(root, step, snapshot_id=snapshot_id),
                     planner=_WholeStatePlanner(keys=keys), no_dist=True)
    return state


def consolidated_tensors(state: Mapping[str, Any]) -> tuple[dict[str, torch.Tensor], list[str]]:
    """The tensors of a ``consolidate`` result by the fully qualified names ``dcp.save`` gave them
    (``model.layers.0.weight``), and the names of the items that are no tensor."""
    flat, _ = flatten_state_dict(dict(state))
    tensors = {fqn: value for fqn, value in flat.items() if isinstance(value, torch.Tensor)}
    return tensors, sorted(fqn for fqn in flat if fqn not in tensors)
