"""Type hints for the ``tarnwick`` extension module.

The TypedDicts, protocols and aliases below exist for type checking only; import them under
``if typing.TYPE_CHECKING:``.
"""

from collections.abc import Sequence
from types import TracebackType
from typing import Final, Literal, Protocol, TypedDict, TypeVar, Union

from typing_extensions import Self

__all__ = ["TarnwickManager", "__version__"]

__version__: Final[str]

class _Device(Protocol):
    @property
    def type(self) -> str: ...

class TensorLike(Protocol):
    """What ``save_tensors`` reads from a framework tensor; ``torch.Tensor`` fits it.

    The tensor must be on the CPU, dense and contiguous. Its bytes are read straight from
    ``data_ptr()`` with the interpreter lock released. A ``layout`` other than
    ``torch.strided`` (a sparse tensor) is refused. A conjugate or negative view (``is_conj()``
    or ``is_neg()`` true) is read through ``resolve_conj()`` / ``resolve_neg()``, so it is
    saved with the values it reads as.
    """

    @property
    def shape(self) -> Sequence[int]: ...
    @property
    def dtype(self) -> object: ...
    @property
    def device(self) -> _Device: ...
    def is_contiguous(self) -> bool: ...
    def numel(self) -> int: ...
    def data_ptr(self) -> int: ...

# (shape, dtype name, packed little-endian element bytes). The byte count is not checked against
# the shape: the store keeps the bytes as given, and tarnwick.torch's to_torch and load_as_torch
# (and `tarnwick export`) refuse such a tensor by name. A bytearray or a sequence of ints from 0 to
# 255 is copied while the call holds the interpreter lock; bytes are read later without it.
RawTensor = tuple[Sequence[int], str, Union[bytes, bytearray, Sequence[int]]]
TensorValue = Union[TensorLike, RawTensor]
_Value = TypeVar("_Value", bound=TensorValue)

# None, one dtype for every tensor ("bf16", "fp16", "fp32", "fp64", "fp8" = "fp8_e4m3",
# "fp8_e5m2", "none"), or glob patterns to dtypes, the first matching pattern deciding.
# tarnwick.torch.save_state keeps optimizer step counters exact whatever the policy; tensors
# handed to save_tensors get no such care: exempt counters there ({"optim/*/step": "none", ...}).
SaveDType = Union[None, str, dict[str, str]]

KeepReason = Literal["newest", "pinned", "lineage", "every_n_steps", "every_seconds", "base", "recent", "in_use"]

class SnapshotInfo(TypedDict):
    step: int
    id: str
    is_delta: bool
    total_compressed: int
    total_raw: int
    skipped_tensors: int
    delta_tensors: int
    full_tensors: int
    ranks: int
    metadata: dict[str, str]
    # Why retention keeps it now; empty for what the next retention would drop.
    kept_for: list[KeepReason]
    # Rewritten with only the tensors the store's history_keep names.
    thinned: bool

class TensorDescription(TypedDict):
    name: str
    shape: list[int]
    dtype: str
    stored_dtype: str
    storage: Literal["full", "delta", "skipped", "alias"]
    alias_of: str | None
    raw_size: int
    compressed_size: int
    hash_raw: str

class SnapshotDescription(TypedDict):
    id: str
    step: int
    created_at: str
    is_delta: bool
    base_snapshot_id: str | None
    rank: int
    ranks: int
    metadata: dict[str, str]
    kept_for: list[KeepReason]
    thinned: bool
    tensors: list[TensorDescription]

class TarnwickManager:
    """High-performance checkpoint manager for ML training.

    Every error of the store is raised as ``RuntimeError`` with the store's message.

    Rank 0 opens the store as its one writer and holds it until the manager is closed: opening a
    store that another live manager writes raises ``RuntimeError`` naming that manager's process
    (close it first, or open this one with ``read_only=True``). Other ranks take no lock. A store
    keeps the ``world_size`` it was created with; opening it with another one raises
    ``RuntimeError`` naming both. ``rank`` must be below ``world_size`` (``ValueError``).
    ``allow_world_size_change=True`` opens it all the same, for a job that reads its state
    resharded (``tarnwick.dcp`` does): the store takes the new world size with the first snapshot
    that job finalizes.

    ``read_only=True`` opens an existing store (one holding ``manifest.json``) to read it as
    ``rank``, beside a running job: no startup recovery, no lock, no directory created, every
    change refused with ``RuntimeError``; the world size is the store's and no other setting
    applies.

    ``format_version=3`` creates a new store in format 3, whose ``manifest.json`` holds one short
    record per snapshot and no tensor entries (readers that know only format 2 refuse it); an
    existing store keeps its own format (``format_version()``, ``convert_format(3)``).

    ``keep_every_n_steps=N`` keeps every snapshot whose step is a multiple of N, and
    ``keep_every_seconds=S`` one snapshot per S seconds of saving (by creation time), beside what
    the caps keep and without counting against them. With ``history_keep=["model/*", ...]``
    (patterns over tensor names, as ``save_dtype``'s) the merger rewrites a snapshot kept only for
    history (never a pinned one, nor one of the newest ``max_full_snapshots`` fulls and their
    deltas) as a full snapshot of the tensors they match, marked ``"thinned"``; ``merge_now()``
    finishes what is due. The writer records these in the store's ``keep.json``, which later
    openings and the ``tarnwick`` command follow; ``None`` keeps what is recorded, ``0`` (or
    ``[]``) turns one off.

    Close a manager with ``close()`` or a ``with`` block, so that its background work is finished
    and a failed background save is raised rather than lost.
    """

    def __init__(
        self,
        storage_root: str = "./checkpoints",
        compression_level: int = 1,
        max_full_snapshots: int = 5,
        max_deltas_per_full: int = 10,
        full_every_steps: int = 5000,
        delta_max_ratio: float = 0.95,
        world_size: int = 1,
        rank: int = 0,
        merge_stride: int = 0,
        merge_max_chain: int = 10,
        rollback_interval_steps: int = 10000,
        max_rollback_snapshots: int = 3,
        max_total_snapshots: int | None = None,
        s3_bucket: str | None = None,
        s3_region: str = "us-east-1",
        s3_prefix: str = "",
        s3_endpoint: str | None = None,
        s3_access_key: str | None = None,
        s3_secret_key: str | None = None,
        s3_path_style: bool = False,
        sync_every_n_saves: int = 100,
        save_dtype: SaveDType = None,
        async_save: bool = True,
        keep_base_in_memory: bool = True,
        read_only: bool = False,
        format_version: int = 2,
        allow_world_size_change: bool = False,
        keep_every_n_steps: int | None = None,
        keep_every_seconds: int | None = None,
        history_keep: Sequence[str] | None = None,
    ) -> None: ...
    def close(self) -> None:
        """Finish the background work and let another manager write the store.

        Waits for the queued save, then for the merger and the syncer (each finishes what it was
        given), and only then releases the store. Raises ``RuntimeError`` when a background save
        failed and no call has reported it yet, naming the lost step. Afterwards every other
        method raises ``ValueError`` ("the manager is closed"); closing again does nothing. A
        manager that is never closed closes when it is garbage-collected, and then prints such a
        failure on standard error as a ``[Tarnwick] ...`` line.
        """
    def __enter__(self) -> Self:
        """The manager itself; ``ValueError`` when it is closed."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]:
        """``close()``. When the block raised, a close failure is printed on standard error
        instead of replacing the block's exception, which always propagates."""
    def save_tensors(
        self, step: int, tensors: dict[str, _Value], metadata: dict[str, str] | None = None
    ) -> str:
        """Save a checkpoint (single-rank mode) and return the new snapshot's id.

        The contract: a framework tensor's storage is read through ``data_ptr()`` with the
        interpreter lock released: with ``async_save=True`` until the call has made its own
        copy, with ``async_save=False`` (which makes no copy) until the save is done. For the
        duration of the call, no other thread may write to, resize or free any tensor passed in
        (the calling thread is blocked inside the call, so only another thread could). Once the
        call returns, the tensors may be changed freely, even while an asynchronous save is
        still being written.

        With ``async_save=True`` the snapshot exists once the background save has finished;
        ``flush``, the loads and the listings wait for it. A background failure is raised by
        the next ``save_tensors``, ``flush`` or load, once, naming the step it lost; a
        ``save_tensors`` that raises it saved nothing either.

        A background failure that no call has reported by the time the manager is closed is
        raised by ``close()`` (or the ``with`` block's end).
        """
    def last_queue_wait(self) -> float:
        """Seconds the last ``save_tensors`` spent waiting for the previous background save."""
    def flush(self) -> None:
        """Block until any in-flight background save completes; raise if it failed."""
    def load(self, snap_id: str) -> dict[str, bytearray]:
        """Every tensor of a snapshot, as new bytearrays in the dtype it was handed over in."""
    def load_latest(self) -> tuple[str, dict[str, bytearray]]:
        """The newest finalized snapshot's id and tensors."""
    def load_tensors(self, snap_id: str, names: Sequence[str], *, rank: int | None = None) -> dict[str, bytearray]:
        """Only the named tensors; ``names`` is a list of names, never a single ``str``.
        ``rank``: the tensors of that rank of the snapshot (``None``: this manager's rank)."""
    def load_into(self, snap_id: str | None, tensors: dict[str, TensorLike], *, rank: int | None = None) -> str:
        """Decode the named tensors of a snapshot (``None``: the latest) straight into the given
        tensors and return the snapshot's id; ``rank`` reads that rank's tensors (``None``: this
        manager's rank), as ``tarnwick.dcp`` does to reshard.

        Each destination is a writable, contiguous CPU tensor of the stored tensor's shape and
        dtype as handed over (a narrowed tensor is widened into it). Every destination is checked
        before a byte is read: an unknown name raises KeyError, another shape or dtype ValueError
        naming the tensor, a tuple or ``bytes`` TypeError. The load's checks (stored and raw
        hashes) run as for ``load``; on a failure the destinations hold no meaningful bytes."""
    def describe(self, snap_id: str) -> SnapshotDescription:
        """What a snapshot holds, without reading any of it."""
    def describe_latest(self) -> SnapshotDescription:
        """The newest finalized snapshot, described rather than loaded."""
    def list_snapshots(self) -> list[SnapshotInfo]:
        """All finalized snapshots, in the order the store keeps them."""
    def pin(self, step: int) -> bool:
        """Keep the snapshot of ``step`` from retention; False when there is none."""
    def unpin(self, step: int) -> bool:
        """Let retention remove the snapshot of ``step`` again; False when there is none."""
    def pinned_steps(self) -> list[int]:
        """The pinned steps, ascending."""
    def prune(self, *, dry_run: bool = False) -> list[SnapshotInfo]:
        """Apply retention now, as after a save, and return what it dropped; with ``dry_run``,
        what it would drop, changing nothing."""
    def create_snapshot(self, step: int, metadata: dict[str, str] | None = None) -> str:
        """Create a new snapshot (multi-rank: rank 0 only) and return its id.

        The record is written to the store at once but stays invisible until
        ``finalize_snapshot``. Hand the id to every rank, for example with
        ``torch.distributed.broadcast_object_list``.
        """
    def save_rank(self, snap_id: str, tensors: dict[str, _Value]) -> None:
        """Save this rank's tensors into an existing snapshot (multi-rank).

        Every rank calls it with the id ``create_snapshot`` returned, from a manager built
        with its own ``rank`` and the job's ``world_size``. The tensors follow the contract of
        ``save_tensors``.
        """
    def finalize_snapshot(self, snap_id: str) -> None:
        """Finalize a snapshot (multi-rank: rank 0 only) once every rank has saved.

        Raises ``RuntimeError`` ("Cannot finalize: only n/world_size ranks have saved") and
        changes nothing while a rank's pack is missing; it can be retried.
        """
    def settle_snapshot(self, snap_id: str) -> bool:
        """Settle a multi-rank snapshot that was created and never finalized (a save that failed
        or was given up): finalized when every rank's pack is whole and its base is still listed,
        else removed with its files; one line on standard error says which. Returns True when it
        was finalized. The writer only. A writer that opens the store settles by itself the
        rounds that earlier processes left open; a round of the opening process stays its own to
        finalize or settle.
        """
    def remove_snapshot(self, snap_id: str) -> None:
        """Remove a finalized snapshot and then its files, once no reader holds it (the writer
        only). Raises ``RuntimeError`` naming it, changing nothing, while its step is pinned,
        while another snapshot is a delta on it, or while a save or merge in progress reads it.
        """
    def merge_now(self) -> None:
        """Force merge all pending deltas.

        Waits for queued saves, then folds the newest full snapshot and its deltas into one new
        full snapshot, with the interpreter lock released. Returns at once without a merger
        (``merge_stride=0``). Pinned snapshots, and the base a pinned delta needs, stay beside
        the new one. Raises ``RuntimeError`` when the store has no full snapshot, when the
        snapshots to fold are still being read after 300 s, or when the merger has stopped.
        """
    def restore_from_remote(self) -> bool:
        """Pull this store back from the remote. Returns whether anything came.

        For a machine that came up without the store it had — replaced after a
        preemption, or simply given a different rank than last time. Until
        2026-08-19 the remote was push-only, so the bucket held the checkpoint
        and no path led back to it.

        Waits for queued saves, then, with the interpreter lock released, adds to the local
        store every snapshot the bucket's manifest lists and the store lacks (by id), copying
        only the files those snapshots name and ``pins.json`` when the store has none. Every
        local snapshot is kept (the local record wins for an id on both sides), and so is
        every drop the store made itself; the union, in write order, becomes the manifest, on
        disk last, and one line on standard error says how many snapshots came and how many
        exist only locally. A snapshot whose files did not all arrive, or a delta whose base
        is in neither, is left out (one warning line). Returns whether the store then lists a
        snapshot: ``False`` without a bucket, or when the bucket holds no manifest and the
        store nothing. Raises ``RuntimeError`` when a copy fails, when the bucket does not
        exist or refuses the request (the message names the bucket), and when the bucket's
        manifest names a key that could lead outside the store (absolute, with an empty,
        ``.`` or ``..`` component, a backslash or a NUL) or outside its snapshot's directory;
        no other key of the bucket is ever read.
        """
    def sync_now(self) -> None:
        """Push everything to remote storage and wait for it.

        Raises if the data did not reach the remote, rather than logging and
        returning: a run whose checkpoints are not leaving the machine should
        find out while it can still do something about it.

        Waits for queued saves, then, with the interpreter lock released, reads the manifest,
        uploads the files it names that the bucket lacks and ``pins.json`` when it changed,
        then that same manifest, and then deletes from the bucket the snapshots this store
        dropped (also those dropped before a restart). The manifest is not uploaded after a
        failed copy, and no temporary file is ever uploaded. Returns at once without a bucket.
        """
    def sync_prefix(self, prefix: str) -> None:
        """Queue an upload of one prefix (``"snapshots"``) or one key (``"manifest.json"``).

        Returns at once, holding the interpreter lock; failures are only printed by the
        syncer. Does nothing without a bucket.
        """
    def format_version(self) -> int:
        """The store's format: 2, or 3 for a store created with ``format_version=3`` or
        converted to it. A new store takes the constructor's ``format_version``; an existing
        one keeps its own, whatever the argument says."""
    def convert_format(self, format_version: int) -> None:
        """Convert a format-2 store to format 3 in place: one atomic rewrite of
        ``manifest.json``, packs untouched (the writer only; ``tarnwick convert``). Raises
        RuntimeError naming the snapshot when one cannot be read that way (not finalized,
        a pack away from its rank's key). A format-3 store stays as it is."""
