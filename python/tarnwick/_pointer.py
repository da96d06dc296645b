"""Pointer files: the one-line JSON files ``tarnwick.lightning`` writes where Lightning names a
checkpoint, each naming a snapshot of a store. Kept free of torch, so that the ``tarnwick``
command reads them too.

A pointer file holds the store's absolute path and, since a run directory may be moved or copied
whole, its path from the file's own directory (``store_relative``, a key that readers of format 1
which predate it ignore). Its store is the first of these that holds its snapshot: the relative
path, then the store of the plugin reading it, then the absolute path.
"""

from __future__ import annotations

import json
import os
import secrets
from collections.abc import Iterator
from dataclasses import dataclass

import tarnwick

__all__ = ["FORMAT_VERSION", "Pointer", "locate_store", "pointer_notice", "pointer_or_none", "pointers_in",
           "read_pointer", "write_pointer"]

FORMAT_VERSION = 1
_TAG = "tarnwick_lightning_checkpoint"
# A pointer file is a few hundred bytes; a longer file is some other checkpoint.
_LIMIT = 64 * 1024
# What a pointer being written is called until it replaces the file; never counted as a pointer.
_TEMPORARY_PREFIX, _TEMPORARY_SUFFIX = ".tmp-", ".pointer"


@dataclass(frozen=True)
class Pointer:
    """What a pointer file holds."""

    store: str  # the store's absolute path when the file was written
    snap_id: str
    step: int
    store_relative: str | None  # the store's path from the file's directory; None in older files


def read_pointer(path: str | os.PathLike[str]) -> Pointer | None:
    """The pointer in the file at ``path``; None when there is no such file or it holds something
    else (another kind of checkpoint); ``ValueError`` when it is a damaged or newer pointer file."""
    try:
        with open(path, "rb") as file:
            head = file.read(_LIMIT + 1)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None
    if len(head) > _LIMIT:
        return None
    try:
        document = json.loads(head)
    except ValueError:  # not UTF-8, or not JSON: a checkpoint file of another kind
        return None
    if not isinstance(document, dict) or _TAG not in document:
        return None
    if document[_TAG] != FORMAT_VERSION:
        raise ValueError(f"{os.fspath(path)} is a Tarnwick checkpoint file of format {document[_TAG]!r}; this version "
                         f"reads format {FORMAT_VERSION}")
    store, snap_id, step = document.get("store"), document.get("snapshot"), document.get("step")
    relative = document.get("store_relative")
    if not (isinstance(store, str) and isinstance(snap_id, str) and isinstance(step, int)
            and isinstance(relative, (str, type(None)))):
        raise ValueError(f"{os.fspath(path)} is a damaged Tarnwick checkpoint file: {head[:200]!r}")
    return Pointer(store, snap_id, step, relative)


def pointer_or_none(path: str | os.PathLike[str]) -> Pointer | None:
    """As read_pointer, a damaged file counting as none: saving over or removing a file goes on."""
    try:
        return read_pointer(path)
    except ValueError:
        return None


def write_pointer(path: str, store: str, snap_id: str, step: int) -> None:
    """Write a pointer file at ``path`` (absolute) naming a snapshot of ``store`` (absolute),
    atomically: a crash leaves the old file or the new one, never half of one. Created with mode
    0666 less the umask, as the store's own files are."""
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    text = json.dumps({_TAG: FORMAT_VERSION, "store": store, "snapshot": snap_id, "step": step,
                       "store_relative": os.path.relpath(store, directory)}) + "\n"
    temporary = os.path.join(directory, _TEMPORARY_PREFIX + secrets.token_hex(8) + _TEMPORARY_SUFFIX)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def pointers_in(directory: str) -> Iterator[Pointer]:
    """The pointers of the pointer files directly in ``directory``, whatever their names."""
    try:
        entries = list(os.scandir(directory))
    except (FileNotFoundError, NotADirectoryError):
        return
    for entry in entries:
        if entry.name.startswith(_TEMPORARY_PREFIX) and entry.name.endswith(_TEMPORARY_SUFFIX):
            continue
        try:
            if not entry.is_file() or entry.stat().st_size > _LIMIT:
                continue
        except FileNotFoundError:  # removed while the directory was read
            continue
        pointer = pointer_or_none(entry.path)
        if pointer is not None:
            yield pointer


def _stores_to_try(path: str, pointer: Pointer, own_root: str | None) -> list[str]:
    candidates = []
    if pointer.store_relative is not None:
        directory = os.path.dirname(os.path.abspath(path))
        candidates.append(os.path.normpath(os.path.join(directory, pointer.store_relative)))
    if own_root is not None:
        candidates.append(own_root)
    candidates.append(pointer.store)
    return list(dict.fromkeys(candidates))


def _why_not_held(root: str, snap_id: str) -> str | None:
    """None when the store at ``root`` holds the snapshot; else why not."""
    try:
        with tarnwick.TarnwickManager(root, read_only=True) as reader:
            if any(info["id"] == snap_id for info in reader.list_snapshots()):
                return None
    except RuntimeError as error:  # no store there, or one that cannot be read
        return str(error)
    return f"holds no snapshot {snap_id}"


def locate_store(path: str | os.PathLike[str], pointer: Pointer, own_root: str | None = None) -> str:
    """The store that holds the snapshot the pointer file at ``path`` names: the first of the
    store beside it (by its relative path), ``own_root`` and the store it was written for.
    ``FileNotFoundError`` naming each store looked at and why it was passed over."""
    path = os.fspath(path)
    passed_over = []
    for candidate in _stores_to_try(path, pointer, own_root):
        reason = _why_not_held(candidate, pointer.snap_id)
        if reason is None:
            return candidate
        passed_over.append(f"  {candidate}: {reason}")
    raise FileNotFoundError(f"{path} points to snapshot {pointer.snap_id} (step {pointer.step}), which none of the "
                            "stores it may belong to holds:\n" + "\n".join(passed_over))


def pointer_notice(path: str | os.PathLike[str], pointer: Pointer, store: str) -> str:
    return f"{os.fspath(path)} is a pointer to snapshot {pointer.snap_id} (step {pointer.step}) of store {store}"
