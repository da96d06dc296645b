"""Checking a snapshot: every tensor of every rank decoded and checked against its hashes, by the
engine's own loads on read-only managers, so that nothing of the store changes."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from tarnwick._shared import byte_count_problem, loaded_byte_count
from tarnwick._store import Gone, Snapshot, Store


@dataclass
class Verdict:
    snapshot: Snapshot
    # Each broken tensor: rank, name and the load's error.
    tensors: list[dict[str, Any]] = field(default_factory=list)
    # A rank whose whole load failed although each of its tensors loads alone: rank and error.
    errors: list[dict[str, Any]] = field(default_factory=list)
    # Each tensor that loads but whose bytes do not fill its shape: rank, name and what disagrees.
    warnings: list[dict[str, Any]] = field(default_factory=list)
    # The store's writer removed the snapshot (retention, a merge) while it was being checked.
    gone: bool = False

    @property
    def broken(self) -> bool:
        return not self.gone and bool(self.tensors or self.errors)

    @property
    def ok(self) -> bool:
        return not self.gone and not self.broken


def verify_snapshot(store: Store, snapshot: Snapshot, advance: Callable[[int], None]) -> Verdict:
    """Loads every rank of ``snapshot`` whole, which decodes every tensor and checks its stored and
    decoded hashes; only a rank whose whole load fails is loaded again one tensor at a time, to
    name each broken tensor. A tensor whose byte count disagrees with its shape and dtype (a
    ``(shape, dtype, bytes)`` tuple is stored as handed over) is a warning: the store holds what
    it was given, but readers that lay the bytes out by shape refuse it. ``advance`` is told the
    bytes of each rank checked."""
    verdict = Verdict(snapshot)
    for rank in sorted(snapshot.ranks):
        reader = store.reader(rank)
        try:
            with store.reading(snapshot):
                reader.load(snapshot.id)
                described = reader.describe(snapshot.id)["tensors"]
        except Gone:
            return Verdict(snapshot, gone=True)
        except RuntimeError as error:
            broken = _broken_tensors(reader, snapshot, rank)
            verdict.tensors += broken
            if not broken:
                verdict.errors.append({"rank": rank, "error": str(error)})
        else:
            verdict.warnings += _misshapen_tensors(described, rank)
        advance(int(snapshot.ranks[rank]["total_raw"]))
    return verdict


def _broken_tensors(reader: Any, snapshot: Snapshot, rank: int) -> list[dict[str, Any]]:
    broken = []
    for tensor in snapshot.ranks[rank]["tensors"]:
        try:
            reader.load_tensors(snapshot.id, [tensor["name"]])
        except RuntimeError as error:
            broken.append({"rank": rank, "name": tensor["name"], "error": str(error)})
    return broken


def _misshapen_tensors(described: list[Any], rank: int) -> list[dict[str, Any]]:
    warnings = []
    for tensor in described:
        problem = byte_count_problem(tensor, loaded_byte_count(tensor))
        if problem is not None:
            warnings.append({"rank": rank, "name": tensor["name"], "warning": problem})
    return warnings
