"""Reading a store for the ``tarnwick`` command without changing it.

Everything here opens files for reading only: the engine's read-only managers
(``TarnwickManager(root, read_only=True, rank=r)``, one per rank, which run no recovery, take no
lock and create nothing) for tensors and descriptions, and ``manifest.json`` read as JSON for what a
listing needs beyond them (creation times, bases, and in a format-2 store the per-tensor storage of
every rank; a format-3 store keeps those in its packs, which the engine reads for us).
"""

from __future__ import annotations

import json
import os
import re
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from enum import Enum, auto
from pathlib import Path
from typing import Any, Callable

from tarnwick import TarnwickManager

MANIFEST = "manifest.json"
# Where a writer's opening keeps a manifest it could not read, before rebuilding it from the packs.
DAMAGED_MANIFEST = "manifest.json.damaged"
PINS = "pins.json"
KEEP = "keep.json"
LOCK = "manifest.lock"
SNAPSHOTS = "snapshots"
# Records of snapshots dropped here whose copies a later sync deletes from the bucket.
REMOTE_DELETES = "remote_deletes"

_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
# What the store's writers name their temporary files, beside the file they replace.
_TEMPORARY = re.compile(r"^\.tmp[A-Za-z0-9]{6}$")
_PACK = re.compile(r"^rank_(\d+)\.pack$")
# A format-3 snapshot that several ranks write keeps its own record beside its packs.
SNAPSHOT_RECORD = "snapshot.json"
# The newest store format this version reads; a manifest of a newer one is never rebuilt.
NEWEST_FORMAT = 3


class StoreError(Exception):
    """The store cannot be opened: a missing directory, no manifest, an unreadable manifest."""


class DamagedManifest(StoreError):
    """``manifest.json`` is there and cannot be read: the opening of a writer (``tarnwick
    recover``) rebuilds it from the packs, which describe themselves."""


class NotFound(Exception):
    """What the command was asked for is not in the store."""


# How every command names a snapshot that the job's retention or merger removed under it.
REMOVED_MEANWHILE = "removed by the store's writer meanwhile"


class Gone(NotFound):
    """The store's writer removed a snapshot while the command read it."""

    def __init__(self, snapshot: Snapshot) -> None:
        super().__init__(f"step {snapshot.step} ({snapshot.id}) was {REMOVED_MEANWHILE}")


@dataclass
class Snapshot:
    """One record of ``manifest.json``, as the listings show it."""

    id: str
    step: int
    created_at: str
    base: str | None
    finalized: bool
    metadata: dict[str, str]
    rank_ids: list[int]  # the ranks it has, ascending
    raw_bytes: int
    stored_bytes: int
    # The rank entries (rank -> tensors, pack_file, totals), read when first asked for.
    read_ranks: Callable[[], dict[int, dict[str, Any]]] = field(repr=False, default=dict)
    pinned: bool = False
    latest: bool = False
    # Why retention keeps it now ("newest", "pinned", "every_n_steps", ...); empty for what the
    # next retention would drop.
    kept_for: list[str] = field(default_factory=list)
    # Rewritten with only the tensors the store's history_keep names.
    thinned: bool = False
    _ranks: dict[int, dict[str, Any]] | None = field(default=None, repr=False)

    @property
    def ranks(self) -> dict[int, dict[str, Any]]:
        if self._ranks is None:
            self._ranks = self.read_ranks()
        return self._ranks


@dataclass
class Store:
    root: Path
    world_size: int
    format_version: int
    # Every record, in manifest order; only finalized ones are listed.
    records: list[Snapshot]
    _readers: dict[int, TarnwickManager] = field(default_factory=dict, repr=False)

    @property
    def snapshots(self) -> list[Snapshot]:
        """The finalized snapshots, in manifest order: what the store lists."""
        return [snapshot for snapshot in self.records if snapshot.finalized]

    def reader(self, rank: int = 0) -> TarnwickManager:
        """A read-only manager that sees the store as ``rank`` does; one per rank, kept."""
        if rank not in self._readers:
            self._readers[rank] = TarnwickManager(str(self.root), read_only=True, rank=rank)
        return self._readers[rank]

    def still_lists(self, snapshot_id: str) -> bool:
        """Whether ``manifest.json`` lists the snapshot now: a writer may have removed it since
        the store was opened."""
        try:
            records = _records(_read_json(self.root / MANIFEST))
        except (OSError, ValueError, KeyError):
            return True  # an unreadable manifest says nothing about the snapshot
        return any(record["id"] == snapshot_id and record["finalized"] for record in records)

    @contextmanager
    def reading(self, snapshot: Snapshot) -> Iterator[None]:
        """Turns the engine's error on reading ``snapshot`` into Gone when the manifest no longer
        lists it, so that a snapshot removed by the job beside the command is not called broken."""
        try:
            yield
        except RuntimeError as error:
            if not self.still_lists(snapshot.id):
                raise Gone(snapshot) from error
            raise

    def find(self, selector: str | None = None, step: int | None = None) -> Snapshot:
        """The snapshot named by id (or a unique beginning of one), by step, or the latest."""
        listed = self.snapshots
        if step is not None:
            matches = [snapshot for snapshot in listed if snapshot.step == step]
            if not matches:
                raise NotFound(f"no snapshot at step {step} in {self.root}")
            return matches[-1]  # the newest record of that step, as pinning picks it
        if selector is None or selector == "latest":
            if not listed:
                raise NotFound(f"{self.root} holds no snapshot")
            return listed[-1]
        matches = [snapshot for snapshot in listed if snapshot.id.startswith(selector.lower())]
        if len(matches) == 1:
            return matches[0]
        if len(matches) > 1:
            raise NotFound(f"{selector!r} is the beginning of {len(matches)} snapshot ids; give more of it")
        if any(record.id.startswith(selector.lower()) for record in self.records):
            raise NotFound(f"snapshot {selector} is not finalized yet, so it cannot be read")
        raise NotFound(f"no snapshot {selector} in {self.root}")


def open_store(path: str | os.PathLike[str]) -> Store:
    """The store at ``path`` as its manifest records it; StoreError when there is none."""
    root = Path(path)
    if not root.exists():
        raise StoreError(f"no store at {root}: no such directory")
    if not root.is_dir():
        raise StoreError(f"{root}: not a directory")
    manifest_path = root / MANIFEST
    if not manifest_path.is_file():
        raise StoreError(f"no store at {root}: no {MANIFEST} there (not a tarnwick store, or not its root)")
    try:
        # The engine's reader is the judge of a readable manifest; it reads it as the job will.
        reader = TarnwickManager(str(root), read_only=True)
        manifest = _read_json(manifest_path)
    except (RuntimeError, ValueError) as error:
        raise _unreadable(root, error) from error
    except OSError as error:
        raise StoreError(f"{root}: cannot read {MANIFEST}: {error}") from error
    pinned = set(reader.pinned_steps())
    infos = {info["id"]: info for info in reader.list_snapshots()}
    format_version = int(manifest["format_version"])
    records = [_snapshot_of(record, pinned, reader) for record in _records(manifest)]
    for record in records:
        if record.id in infos:
            record.kept_for, record.thinned = infos[record.id]["kept_for"], infos[record.id]["thinned"]
    finalized = [snapshot for snapshot in records if snapshot.finalized]
    if finalized:
        finalized[-1].latest = True
    store = Store(root=root, world_size=int(manifest["world_size"]), format_version=format_version, records=records)
    store._readers[0] = reader
    return store


def _unreadable(root: Path, error: Exception) -> StoreError:
    """Why the manifest the engine refused cannot be read, and what to do about it: a damaged one
    is rebuilt by ``tarnwick recover``, one of a newer format needs a newer tarnwick."""
    try:
        declared = _declared_format(root / MANIFEST)
    except OSError as unread:
        return StoreError(f"{root}: cannot read {MANIFEST}: {unread}")
    if declared is not None and declared > NEWEST_FORMAT:
        return StoreError(f"{root}: cannot read {MANIFEST}: {error}")
    return DamagedManifest(f"{root}: {MANIFEST} cannot be read ({error}); `tarnwick recover {root}` rebuilds it "
                           f"from the snapshots' packs, keeping this one as {DAMAGED_MANIFEST}")


def _declared_format(path: Path) -> int | None:
    """The format_version a manifest's text declares, when it is JSON that declares one."""
    try:
        manifest = _read_json(path)
    except ValueError:
        return None
    version = manifest.get("format_version") if isinstance(manifest, dict) else None
    return version if isinstance(version, int) else None


def _records(manifest: dict[str, Any]) -> list[dict[str, Any]]:
    """The snapshot records of a manifest: under "records" from format 3 on (where "snapshots" is a
    text that turns away readers of format 2), under "snapshots" before."""
    return manifest["records"] if int(manifest["format_version"]) >= 3 else manifest["snapshots"]


def _read_json(path: Path) -> Any:
    # The local backend pads every file with zero bytes to a multiple of 4096.
    return json.loads(path.read_bytes().rstrip(b"\0"))


def _snapshot_of(record: dict[str, Any], pinned_steps: set[int], reader: TarnwickManager) -> Snapshot:
    """One record. A format-2 record holds every rank's entry; a format-3 one only their totals,
    the entries being read from the packs when first asked for."""
    finalized = bool(record["finalized"])
    step = int(record["step"])
    if "ranks" in record:
        ranks = {int(rank): entry for rank, entry in record["ranks"].items()}
        rank_ids = sorted(ranks)
        raw_bytes = sum(int(entry["total_raw"]) for entry in ranks.values())
        stored_bytes = sum(int(entry["total_compressed"]) for entry in ranks.values())
        read_ranks: Callable[[], dict[int, dict[str, Any]]] = lambda: ranks  # noqa: E731
    else:
        rank_ids = list(range(int(record["world_size"]))) if finalized else []
        raw_bytes, stored_bytes = int(record["total_raw"]), int(record["total_compressed"])
        read_ranks = lambda: _rank_entries(reader, record["id"], rank_ids)  # noqa: E731
    return Snapshot(
        id=record["id"],
        step=step,
        created_at=record["created_at"],
        base=record.get("base_snapshot_id"),
        finalized=finalized,
        metadata=dict(record["metadata"]),
        rank_ids=rank_ids,
        raw_bytes=raw_bytes,
        stored_bytes=stored_bytes,
        read_ranks=read_ranks,
        pinned=finalized and step in pinned_steps,
    )


def _rank_entries(reader: TarnwickManager, snapshot_id: str, rank_ids: list[int]) -> dict[int, dict[str, Any]]:
    """The entries of a format-3 snapshot's ranks, read from their packs. An entry that cannot be
    read shows as a rank without tensors and with the reason, for verify to report when it loads
    that rank."""
    ranks = {}
    for rank in rank_ids:
        try:
            ranks[rank] = json.loads(reader._rank_entry(snapshot_id, rank))
        except RuntimeError as error:
            ranks[rank] = {"rank": rank, "tensors": [], "pack_file": None, "total_raw": 0, "total_compressed": 0,
                           "unreadable": str(error)}
    return ranks


# ---- What lies on disk --------------------------------------------------------------------


class Reclaimer(Enum):
    """Who takes away a leftover that no listed snapshot names."""

    # A writer's opening: its recovery records a complete orphan, settles a round an earlier writer
    # left open, and removes the rest.
    OPENING = auto()
    # ``tarnwick gc``, once that opening is done: what no opening looks at.
    GC = auto()


@dataclass
class StrayEntry:
    """A file or directory that no listed snapshot names, and what it most likely is."""

    path: str  # relative to the store root; directories end in "/"
    bytes: int
    what: str
    # None for what is not clearly the store's own, which nothing of tarnwick removes.
    reclaimer: Reclaimer | None = None


@dataclass
class SnapshotUsage:
    snapshot: Snapshot
    file_bytes: int = 0  # the sizes of its pack files
    # storage kind -> [tensors, stored bytes]
    kinds: dict[str, list[int]] = field(default_factory=dict)

    @property
    def overhead(self) -> int:
        """Headers, descriptors and padding: the pack bytes that are no tensor's stored bytes."""
        return self.file_bytes - sum(stored for _, stored in self.kinds.values())


@dataclass
class Usage:
    snapshots: list[SnapshotUsage]
    store_files: dict[str, int]  # manifest.json, pins.json, keep.json, manifest.lock, remote_deletes/ when present
    strays: list[StrayEntry]
    missing: list[str]  # pack files a listed snapshot names that are not on disk

    @property
    def total(self) -> int:
        return (
            sum(usage.file_bytes for usage in self.snapshots)
            + sum(self.store_files.values())
            + sum(stray.bytes for stray in self.strays)
        )


# The manifest's storage names, by the names describe() gives them.
STORAGE_KINDS = {"Full": "full", "DeltaXor": "delta", "Skipped": "skipped", "Alias": "alias"}


def usage_of(store: Store) -> Usage:
    """Bytes on disk by snapshot and storage kind, and everything the listed snapshots do not name."""
    listed = {snapshot.id: SnapshotUsage(snapshot, kinds={kind: [0, 0] for kind in STORAGE_KINDS.values()})
              for snapshot in store.snapshots}
    unfinalized = {record.id: record for record in store.records if not record.finalized}
    for usage in listed.values():
        for entry in usage.snapshot.ranks.values():
            for tensor in entry["tensors"]:
                counts = usage.kinds.setdefault(STORAGE_KINDS.get(tensor["storage"], tensor["storage"]), [0, 0])
                counts[0] += 1
                counts[1] += int(tensor["compressed_size"])

    named = {}  # pack path relative to the root -> its snapshot's usage
    for usage in listed.values():
        for entry in usage.snapshot.ranks.values():
            if entry.get("pack_file"):
                named[entry["pack_file"]] = usage

    store_files: dict[str, int] = {}
    strays: list[StrayEntry] = []
    seen_packs: set[str] = set()
    for child in sorted(os.scandir(store.root), key=lambda entry: entry.name):
        if child.name in (MANIFEST, PINS, KEEP, LOCK) and child.is_file(follow_symlinks=False):
            store_files[child.name] = child.stat(follow_symlinks=False).st_size
        elif child.name == REMOTE_DELETES and child.is_dir(follow_symlinks=False):
            store_files[_relative(store, child)] = _size(child.path)
        elif child.name == SNAPSHOTS and child.is_dir(follow_symlinks=False):
            for snapshot_dir in sorted(os.scandir(child.path), key=lambda entry: entry.name):
                strays.extend(_snapshot_dir_usage(store, snapshot_dir, listed, unfinalized, named, seen_packs))
        else:
            strays.append(_stray_at_root(store, child))
    missing = sorted(path for path in named if path not in seen_packs)
    return Usage(snapshots=list(listed.values()), store_files=store_files, strays=strays, missing=missing)


def _snapshot_dir_usage(store: Store, snapshot_dir: os.DirEntry[str], listed: dict[str, SnapshotUsage],
                        unfinalized: dict[str, Snapshot], named: dict[str, SnapshotUsage],
                        seen_packs: set[str]) -> list[StrayEntry]:
    name = snapshot_dir.name
    relative = _relative(store, snapshot_dir)
    if not snapshot_dir.is_dir(follow_symlinks=False) or not _UUID.match(name):
        return [StrayEntry(relative, _size(snapshot_dir.path), "not a snapshot directory; no writer touches it")]
    if name in unfinalized:
        record = unfinalized[name]
        return [StrayEntry(relative, _size(snapshot_dir.path),
                           f"snapshot of step {record.step} created but not finalized: not listed, not loadable",
                           Reclaimer.OPENING)]
    if name not in listed:
        return [StrayEntry(relative, _size(snapshot_dir.path),
                           "orphan: no record names it; a save in progress, or what a killed run left, "
                           "which a writer's next opening recovers if complete and deletes otherwise",
                           Reclaimer.OPENING)]
    strays = []
    for file in sorted(os.scandir(snapshot_dir.path), key=lambda entry: entry.name):
        key = f"{SNAPSHOTS}/{name}/{file.name}"
        size = _size(file.path)
        if key in named and file.is_file(follow_symlinks=False):
            named[key].file_bytes += size
            seen_packs.add(key)
        elif file.name == SNAPSHOT_RECORD and store.format_version >= 3 and file.is_file(follow_symlinks=False):
            listed[name].file_bytes += size
        elif _TEMPORARY.match(file.name):
            strays.append(StrayEntry(_relative(store, file), size, "temporary file of an interrupted write",
                                     _reclaimed_if_file(file, Reclaimer.GC)))
        elif _PACK.match(file.name):
            strays.append(StrayEntry(_relative(store, file), size, "pack of a rank the snapshot's record does not have",
                                     _reclaimed_if_file(file, Reclaimer.GC)))
        else:
            strays.append(StrayEntry(_relative(store, file), size, "not written by tarnwick"))
    return strays


def _stray_at_root(store: Store, child: os.DirEntry[str]) -> StrayEntry:
    relative, size = _relative(store, child), _size(child.path)
    if _TEMPORARY.match(child.name):
        return StrayEntry(relative, size, "temporary file of an interrupted write; a writer's next opening removes it",
                          _reclaimed_if_file(child, Reclaimer.OPENING))
    if child.name == DAMAGED_MANIFEST:
        return StrayEntry(relative, size, f"the damaged {MANIFEST} a writer's opening rebuilt from the packs, kept "
                                          "for a look; no writer reads it")
    return StrayEntry(relative, size, "not written by tarnwick")


def _reclaimed_if_file(entry: os.DirEntry[str], reclaimer: Reclaimer) -> Reclaimer | None:
    """The store writes its temporary files and packs as plain files: anything else under such a
    name (a link, a directory) is not its own."""
    return reclaimer if entry.is_file(follow_symlinks=False) else None


def _relative(store: Store, entry: os.DirEntry[str]) -> str:
    relative = Path(entry.path).relative_to(store.root).as_posix()
    return relative + "/" if entry.is_dir(follow_symlinks=False) else relative


def _size(path: str) -> int:
    """The bytes of a file, or of every file below a directory; symbolic links are not followed."""
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        return info.st_size
    total = 0
    for directory, _, files in os.walk(path):
        total += sum(os.lstat(os.path.join(directory, name)).st_size for name in files)
    return total
