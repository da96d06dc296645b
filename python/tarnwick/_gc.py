"""``tarnwick gc``: taking away what lies in a store that no listed snapshot names and that is
clearly the store's own leftover, while the store is held as its writer.

A writer's opening removes most of it itself (see ``Reclaimer``): its recovery records a complete
orphan snapshot directory and removes an incomplete one, settles the rounds an earlier writer left
open, and removes temporary files at the root. What no opening looks at, gc removes after it:
temporary files and packs of ranks the record lacks inside listed snapshots' directories. Anything
else (files of other programs, the damaged manifest kept for a look) stays where it is.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path

from tarnwick._store import SNAPSHOTS, Reclaimer, Snapshot, StrayEntry, open_store, usage_of


@dataclass
class Sweep:
    """What one gc did, entry by entry."""

    removed: list[StrayEntry] = field(default_factory=list)
    # Orphans the writer's opening found complete and recorded, with the snapshot each became.
    recorded: list[tuple[StrayEntry, Snapshot]] = field(default_factory=list)
    left: list[StrayEntry] = field(default_factory=list)
    # Entries gc could not remove, with the reason.
    failed: list[tuple[StrayEntry, str]] = field(default_factory=list)

    @property
    def freed(self) -> int:
        return sum(entry.bytes for entry in self.removed)


def sweep(root: Path, before: list[StrayEntry]) -> Sweep:
    """Says what the writer's opening did with ``before`` (the store's leftovers as found before
    it), then removes what is gc's own to remove. Runs while this process holds the store as its
    writer, so that no other process's save names or adds anything meanwhile."""
    store = open_store(root)
    done = Sweep()
    listed_directories = {f"{SNAPSHOTS}/{snapshot.id}/": snapshot for snapshot in store.snapshots}
    for entry in before:
        if entry.reclaimer is not Reclaimer.OPENING:
            continue
        if entry.path in listed_directories:
            done.recorded.append((entry, listed_directories[entry.path]))
        elif not os.path.lexists(root / entry.path):
            done.removed.append(entry)
    for entry in usage_of(store).strays:
        if entry.reclaimer is not Reclaimer.GC:
            done.left.append(entry)
            continue
        try:
            os.unlink(root / entry.path)  # a plain file, never a link or a directory (see Reclaimer.GC)
        except OSError as error:
            done.failed.append((entry, str(error)))
        else:
            done.removed.append(entry)
    return done
