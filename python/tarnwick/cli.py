"""The ``tarnwick`` command: look into a checkpoint store from the shell, check it, and move
checkpoints between it and safetensors or ``torch.save`` files.

``ls``, ``describe``, ``verify``, ``du`` and ``export`` only read: they open the store through
the engine's read-only managers, which run no startup recovery, take no lock and create no
file, so they are safe beside a running job and leave every byte of the store as it was.
``import``, ``pin``, ``unpin``, ``convert``, ``recover`` and ``gc`` open the store as its writer, as a
training job does; ``recover`` does nothing else, since that opening is what repairs a store after
a crash (a damaged ``manifest.json`` rebuilt from the packs, rounds left open settled), and ``gc``
then removes the leftovers that opening does not look at.

Exit codes: 0 done; 1 the command ran and failed (a broken snapshot, something not found, a
refused write); 2 bad arguments, or a store that cannot be opened. A reader that stops reading
(``tarnwick ls STORE | head -1``) ends the command quietly, with 0.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import shlex
import sys
from collections.abc import Callable, Collection, Sequence
from contextlib import AbstractContextManager, nullcontext
from pathlib import Path
from typing import Any, TextIO

from tarnwick import TarnwickManager, __version__
from tarnwick._gc import sweep
from tarnwick._interchange import (SEPARATOR, InterchangeError, export_consolidated, export_snapshot, plan_export,
                                   read_checkpoint, written_by_dcp)
from tarnwick._pointer import Pointer, locate_store, pointer_notice, read_pointer
from tarnwick._shared import RESERVED_PREFIX
from tarnwick._store import (MANIFEST, REMOVED_MEANWHILE, DamagedManifest, NotFound, Snapshot, Store, StoreError,
                             open_store, usage_of)
from tarnwick._verify import Verdict, verify_snapshot

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class CommandFailed(Exception):
    """The command ran and did not succeed; the message is printed, the exit code is 1."""


# ---- Output -------------------------------------------------------------------------------


def human(size: int) -> str:
    """A byte count in binary units: 512 B, 1.5 KiB, 3.0 GiB."""
    if size < 1024:
        return f"{size} B"
    units = ("KiB", "MiB", "GiB", "TiB")
    value = size / 1024
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


def ratio(raw: int, stored: int) -> str:
    return f"{raw / stored:.2f}x" if stored else "-"


def to_the_second(timestamp: str) -> str:
    """An RFC 3339 time in UTC without its fraction of a second, for tables."""
    whole, dot, _ = timestamp.partition(".")
    return whole + "Z" if dot else timestamp


def print_table(headers: Sequence[str], rows: Sequence[Sequence[object]], right: Collection[int] = (),
                out: TextIO = sys.stdout) -> None:
    """Columns padded to their widest cell; the columns in ``right`` aligned right."""
    cells = [[str(cell) for cell in row] for row in [headers, *rows]]
    widths = [max(len(row[column]) for row in cells) for column in range(len(headers))]
    for row in cells:
        padded = [cell.rjust(width) if column in right else cell.ljust(width)
                  for column, (cell, width) in enumerate(zip(row, widths))]
        print("  ".join(padded).rstrip(), file=out)


def print_json(value: Any) -> None:
    json.dump(value, sys.stdout, indent=2)
    sys.stdout.write("\n")


class _NoBar:
    def update(self, _: int) -> None:
        pass

    def external_write_mode(self) -> AbstractContextManager[None]:
        return nullcontext()

    def close(self) -> None:
        pass


def progress(total: int, description: str) -> Any:
    """A tqdm bar of bytes on standard error when that is a terminal; otherwise nothing is drawn."""
    if not sys.stderr.isatty():
        return _NoBar()
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:  # the bar is a convenience: its absence changes nothing else
        return _NoBar()
    return tqdm(total=total, desc=description, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr,
                leave=False, dynamic_ncols=True)


def print_now(lines: Sequence[str], bar: Any) -> None:
    """Prints lines on standard output at once, flushed, so that a pipe or a log sees them as the
    work goes on; a progress bar is cleared for them and drawn again below."""
    with bar.external_write_mode():
        for line in lines:
            print(line)
        sys.stdout.flush()


def shown_metadata(metadata: dict[str, str], whole: bool) -> dict[str, str]:
    """The metadata as listings show it: the entries tarnwick.torch keeps for itself (its JSON
    text of a training state, many kilobytes on one line) summarised unless ``whole``."""
    if whole:
        return metadata
    return {key: f"<{human(len(value.encode()))} of tarnwick.torch state; --all shows it>"
            if key.startswith(RESERVED_PREFIX) else value for key, value in metadata.items()}


# ---- ls -----------------------------------------------------------------------------------


def snapshot_row(snapshot: Snapshot, whole_metadata: bool) -> dict[str, Any]:
    return {
        "step": snapshot.step,
        "id": snapshot.id,
        "kind": "delta" if snapshot.base else "full",
        "base_snapshot_id": snapshot.base,
        "raw_bytes": snapshot.raw_bytes,
        "stored_bytes": snapshot.stored_bytes,
        "ratio": round(snapshot.raw_bytes / snapshot.stored_bytes, 4) if snapshot.stored_bytes else None,
        "pinned": snapshot.pinned,
        "kept_for": snapshot.kept_for,
        "thinned": snapshot.thinned,
        "created_at": snapshot.created_at,
        "ranks": len(snapshot.rank_ids),
        "latest": snapshot.latest,
        "metadata": shown_metadata(snapshot.metadata, whole_metadata),
    }


def command_ls(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    if args.json:
        print_json([snapshot_row(snapshot, args.all) for snapshot in store.snapshots])
    else:
        print_listing(store)
    return EXIT_OK


def print_listing(store: Store) -> None:
    """The snapshots as a table, the store's format, and how many are not finalized yet."""
    listed = store.snapshots
    if not listed:
        print(f"{store.root}: no snapshots")
    else:
        with_ranks = any(len(snapshot.rank_ids) != 1 for snapshot in listed)
        headers = ["", "STEP", "ID", "KIND", "BASE", "RAW", "STORED", "RATIO", "PINNED", "KEPT", "CREATED"]
        rows = []
        for snapshot in listed:
            rows.append(["*" if snapshot.latest else "", snapshot.step, snapshot.id,
                         "delta" if snapshot.base else "thinned" if snapshot.thinned else "full",
                         snapshot.base[:8] if snapshot.base else "-",
                         human(snapshot.raw_bytes), human(snapshot.stored_bytes),
                         ratio(snapshot.raw_bytes, snapshot.stored_bytes), "yes" if snapshot.pinned else "",
                         ",".join(snapshot.kept_for) or "-", to_the_second(snapshot.created_at)]
                        + ([len(snapshot.rank_ids)] if with_ranks else []))
        print_table(headers + (["RANKS"] if with_ranks else []), rows, right={1, 5, 6, 7, 11})
        print("* latest")
    print(f"store format {store.format_version}")
    pending = len(store.records) - len(listed)
    if pending:
        print(f"({pending} snapshot(s) created but not finalized are not listed)")


# ---- Pointer files ------------------------------------------------------------------------


def pointed_snapshot(path: str) -> tuple[str, Pointer] | None:
    """The store and pointer of a pointer file tarnwick.lightning wrote (a Lightning checkpoint
    file); None for any other path."""
    pointer = read_pointer(path)
    return None if pointer is None else (locate_store(path, pointer), pointer)


# ---- describe -----------------------------------------------------------------------------


def chosen_ranks(snapshot: Snapshot, rank: int | None) -> list[int]:
    if rank is None:
        return snapshot.rank_ids
    if rank not in snapshot.rank_ids:
        raise NotFound(f"snapshot {snapshot.id} has no rank {rank} (it has {snapshot.rank_ids})")
    return [rank]


def command_describe(args: argparse.Namespace) -> int:
    pointed = pointed_snapshot(args.store)
    if pointed is not None:
        if args.snapshot is not None or args.step is not None:
            args.parser.error(f"{args.store} names its snapshot; give no ID or --step with it")
        root, pointer = pointed
        print(pointer_notice(args.store, pointer, root), file=sys.stderr)
        args.store, args.snapshot = root, pointer.snap_id
    store = open_store(args.store)
    snapshot = store.find(args.snapshot, args.step)
    tensors: list[dict[str, Any]] = []
    for rank in chosen_ranks(snapshot, args.rank):
        for tensor in store.reader(rank).describe(snapshot.id)["tensors"]:
            tensors.append({"rank": rank, **tensor})
    if args.json:
        described = snapshot_row(snapshot, args.all)
        del described["raw_bytes"], described["stored_bytes"], described["ratio"]
        print_json({**described, "tensors": tensors})
        return EXIT_OK
    kind = f"delta of {snapshot.base}" if snapshot.base else "full"
    print(f"snapshot {snapshot.id}  step {snapshot.step}  {kind}  created {snapshot.created_at}  "
          f"ranks {len(snapshot.rank_ids)}{'  pinned' if snapshot.pinned else ''}{'  latest' if snapshot.latest else ''}")
    if snapshot.metadata:
        metadata = shown_metadata(snapshot.metadata, args.all)
        print("metadata: " + "  ".join(f"{key}={value}" for key, value in sorted(metadata.items())))
    with_rank = len(snapshot.rank_ids) > 1
    rows = []
    for row in tensors:
        storage = f"alias of {row['alias_of']}" if row["storage"] == "alias" else row["storage"]
        cells = [row["name"], "[" + ", ".join(map(str, row["shape"])) + "]", row["dtype"], row["stored_dtype"],
                 storage, human(row["compressed_size"])]
        rows.append(([row["rank"]] if with_rank else []) + cells)
    headers = ["NAME", "SHAPE", "DTYPE", "STORED AS", "STORAGE", "STORED"]
    offset = 1 if with_rank else 0
    print_table((["RANK"] if with_rank else []) + headers, rows, right={5 + offset} | ({0} if with_rank else set()))
    return EXIT_OK


# ---- verify -------------------------------------------------------------------------------


def command_verify(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    chosen = [store.find(step=args.step)] if args.step is not None else store.snapshots
    bar = progress(sum(snapshot.raw_bytes for snapshot in chosen), "verify")
    verdicts = []
    try:
        for snapshot in chosen:
            verdicts.append(verify_snapshot(store, snapshot, bar.update))
            if not args.json:
                print_now(verdict_lines(verdicts[-1]), bar)
    finally:
        bar.close()
    broken = [verdict for verdict in verdicts if verdict.broken]
    gone = [verdict for verdict in verdicts if verdict.gone]
    warnings = [(verdict.snapshot, warning) for verdict in verdicts for warning in verdict.warnings]
    if args.json:
        print_json({
            "checked": len(verdicts) - len(gone),
            "ok": [verdict.snapshot.id for verdict in verdicts if verdict.ok],
            "broken": [{"id": verdict.snapshot.id, "step": verdict.snapshot.step, "tensors": verdict.tensors,
                        "errors": verdict.errors} for verdict in broken],
            "gone": [verdict.snapshot.id for verdict in gone],
            "warnings": [{"id": snapshot.id, "step": snapshot.step, **warning} for snapshot, warning in warnings],
        })
    else:
        print(f"{len(verdicts) - len(gone)} snapshot(s) checked: {len(verdicts) - len(gone) - len(broken)} ok, "
              f"{len(broken)} broken" + (f"; {len(gone)} {REMOVED_MEANWHILE}" if gone else "")
              + (f"; {len(warnings)} warning(s)" if warnings else ""))
    if broken:
        names = ", ".join(f"step {verdict.snapshot.step} ({verdict.snapshot.id})" for verdict in broken)
        print(f"tarnwick verify: broken: {names}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


def verdict_lines(verdict: Verdict) -> list[str]:
    """What verify prints of one snapshot: its state, then each broken tensor, error and warning."""
    snapshot = verdict.snapshot
    state = "BROKEN" if verdict.broken else "gone" if verdict.gone else "ok"
    lines = [f"{state:<6}  step {snapshot.step}  {snapshot.id}  "
             f"{sum(len(entry['tensors']) for entry in snapshot.ranks.values())} tensors, "
             f"{human(snapshot.raw_bytes)}" + (f"  ({REMOVED_MEANWHILE})" if verdict.gone else "")]
    lines += [f"        rank {tensor['rank']}  tensor {tensor['name']!r}: {tensor['error']}" for tensor in verdict.tensors]
    lines += [f"        rank {error['rank']}: {error['error']}" for error in verdict.errors]
    lines += [f"        rank {warning['rank']}  warning: {warning['warning']}" for warning in verdict.warnings]
    return lines


# ---- du -----------------------------------------------------------------------------------


def command_du(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    usage = usage_of(store)
    if args.json:
        print_json({
            "snapshots": [{
                "id": entry.snapshot.id,
                "step": entry.snapshot.step,
                "file_bytes": entry.file_bytes,
                "overhead_bytes": entry.overhead,
                "kinds": {kind: {"tensors": count, "bytes": size} for kind, (count, size) in entry.kinds.items()},
            } for entry in usage.snapshots],
            "store_files": usage.store_files,
            "unnamed": [{"path": stray.path, "bytes": stray.bytes, "what": stray.what} for stray in usage.strays],
            "missing": usage.missing,
            "total_bytes": usage.total,
            "format_version": store.format_version,
        })
        return EXIT_OK
    rows = []
    for entry in usage.snapshots:
        kinds = entry.kinds
        rows.append([entry.snapshot.step, entry.snapshot.id, human(entry.file_bytes), human(kinds["full"][1]),
                     human(kinds["delta"][1]), human(entry.overhead),
                     "/".join(str(kinds[kind][0]) for kind in ("full", "delta", "skipped", "alias"))])
    if rows:
        print_table(["STEP", "ID", "ON DISK", "FULL", "DELTA", "HEADERS+PAD", "TENSORS F/D/S/A"], rows,
                    right={0, 2, 3, 4, 5, 6})
    snapshot_bytes = sum(entry.file_bytes for entry in usage.snapshots)
    print(f"snapshots: {human(snapshot_bytes)} in {len(usage.snapshots)} snapshot(s)")
    print("store files: " + (", ".join(f"{name} {human(size)}" for name, size in usage.store_files.items()) or "none"))
    if usage.strays:
        print(f"not named by any listed snapshot: {human(sum(stray.bytes for stray in usage.strays))}")
        print_table(["PATH", "SIZE", "WHAT"], [[stray.path, human(stray.bytes), stray.what] for stray in usage.strays],
                    right={1})
    else:
        print("not named by any listed snapshot: nothing")
    for path in usage.missing:
        print(f"missing: {path} is named by a listed snapshot but not on disk (run tarnwick verify)")
    print(f"total: {human(usage.total)}")
    print(f"store format {store.format_version}")
    return EXIT_OK


# ---- export / import ----------------------------------------------------------------------


def command_export(args: argparse.Namespace) -> int:
    if args.step is not None:
        if len(args.target) != 1:
            args.parser.error("with --step give only OUT, the file to write")
        selector, out_name = None, args.target[0]
    else:
        if len(args.target) != 2:
            args.parser.error("give the snapshot (an id, or 'latest') and OUT, or --step N and OUT")
        selector, out_name = args.target
    out = Path(out_name)
    if out.exists() and not args.force:
        raise CommandFailed(f"{out} exists; pass --force to replace it")
    if not out.parent.is_dir():
        raise CommandFailed(f"{out.parent}: no such directory")
    store = open_store(args.store)
    if out.resolve().is_relative_to(store.root.resolve()):
        raise CommandFailed(f"{out} lies inside the store, which export never changes; write it elsewhere")
    snapshot = store.find(selector, args.step)
    if args.torch_save or (args.rank is None and not args.chunks):
        if written_by_dcp(store, snapshot):
            return export_whole_state(store, snapshot, out, args.torch_save)
        if args.torch_save:
            raise CommandFailed(f"step {snapshot.step} ({snapshot.id}) was not saved by tarnwick.dcp; --torch-save "
                                "writes the state of a dcp.save (export other snapshots to safetensors)")
    planned = plan_export(store, snapshot, chosen_ranks(snapshot, args.rank))
    raw = sum(int(snapshot.ranks[rank]["total_raw"]) for rank in {plan.rank for plan in planned.values()})
    bar = progress(2 * raw, "export")
    try:
        written = export_snapshot(store, snapshot, planned, out, bar.update)
    finally:
        bar.close()
    print(f"exported step {snapshot.step} ({snapshot.id}): {len(planned)} tensors, {human(written)}, "
          f"{len(snapshot.metadata)} metadata entries -> {out}")
    return EXIT_OK


def export_whole_state(store: Store, snapshot: Snapshot, out: Path, torch_save: bool) -> int:
    """A save of tarnwick.dcp exported as one state dict, every tensor assembled from its chunks."""
    written = export_consolidated(store, snapshot, out, torch_save)
    ranks = len(snapshot.rank_ids)
    print(f"exported step {snapshot.step} ({snapshot.id}), consolidated from {ranks} rank(s): {written.tensors} "
          f"tensors, {human(written.tensor_bytes)} -> {out}")
    if written.left_out:
        print(f"left out {len(written.left_out)} item(s) that are no tensor ({', '.join(written.left_out[:5])}"
              f"{', ...' if len(written.left_out) > 5 else ''}); --torch-save keeps them")
    return EXIT_OK


def parse_metadata(pairs: Sequence[str], parser: argparse.ArgumentParser) -> dict[str, str]:
    metadata = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            parser.error(f"--metadata takes KEY=VALUE, not {pair!r}")
        metadata[key] = value
    return metadata


def check_import_target(root: Path, step: int) -> None:
    """Refuses, before the file is read, a store that cannot take the import."""
    if root.exists() and not root.is_dir():
        raise StoreError(f"{root}: not a directory")
    if not (root / MANIFEST).exists():
        if root.exists() and any(root.iterdir()):
            raise StoreError(f"{root}: holds files but no {MANIFEST}, so it is not a tarnwick store; "
                             "import into a store, a new directory or an empty one")
        return  # the import creates the store
    store = open_store(root)
    if store.world_size != 1:
        raise CommandFailed(f"{root} is a store of {store.world_size} ranks; import writes single-rank snapshots")
    if any(record.step == step for record in store.records):
        raise CommandFailed(f"{root} already holds a snapshot at step {step}")


def command_import(args: argparse.Namespace) -> int:
    metadata = parse_metadata(args.metadata, args.parser)
    source = Path(args.file)
    if not source.is_file():
        raise CommandFailed(f"{source}: no such file")
    pointed = pointed_snapshot(args.file)
    if pointed is not None:
        holder, pointer = pointed
        raise CommandFailed(f"{pointer_notice(source, pointer, holder)}, not a checkpoint to import; to copy the "
                            f"snapshot out of its store, export it: tarnwick export {shlex.quote(holder)} "
                            f"{pointer.snap_id} OUT.safetensors")
    root = Path(args.store)
    check_import_target(root, args.step)
    bar = progress(source.stat().st_size, "import")
    try:
        checkpoint = read_checkpoint(source)
        bar.update(source.stat().st_size)
        raw = sum(tensor.numel() * tensor.element_size() for tensor in checkpoint.tensors.values())
        bar.total = source.stat().st_size + raw
        with TarnwickManager(str(root), async_save=False) as manager:
            before = {info["id"]: info["step"] for info in manager.list_snapshots()}
            snap_id = manager.save_tensors(args.step, checkpoint.tensors, {**checkpoint.metadata, **metadata})
            after = {info["id"]: info for info in manager.list_snapshots()}
        bar.update(raw)
    finally:
        bar.close()
    info = after[snap_id]
    print(f"imported {len(checkpoint.tensors)} tensors ({human(raw)}) from {source} ({checkpoint.format}) as step "
          f"{args.step}: snapshot {snap_id}, {'delta' if info['is_delta'] else 'full'}, "
          f"stored {human(info['total_compressed'])}")
    if checkpoint.skipped:
        print(f"left out {len(checkpoint.skipped)} value(s) that are not tensors: {', '.join(checkpoint.skipped)}")
    dropped = sorted(step for snapshot_id, step in before.items() if snapshot_id not in after)
    if dropped:
        print(f"the store's retention removed the snapshot(s) of step(s) {', '.join(map(str, dropped))}")
    latest = max((other["step"] for other in after.values()), default=args.step)
    if latest > args.step:
        print(f"note: step {args.step} is now the latest snapshot, though the store holds step {latest}")
    return EXIT_OK


# ---- pin / unpin --------------------------------------------------------------------------


def command_pin(args: argparse.Namespace) -> int:
    store = open_store(args.store)  # refuses a missing store before the writer would create one
    with TarnwickManager(str(store.root), world_size=store.world_size, async_save=False) as manager:
        change = manager.pin if args.command == "pin" else manager.unpin
        changed = change(args.step)
    if not changed:
        raise CommandFailed(f"no snapshot at step {args.step} in {store.root}")
    print(f"{args.command}ned step {args.step}")
    return EXIT_OK


# ---- prune / rm ---------------------------------------------------------------------------


def command_prune(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    if args.dry_run:
        dropped = store.reader().prune(dry_run=True)
    else:
        with TarnwickManager(str(store.root), world_size=store.world_size, async_save=False) as manager:
            dropped = manager.prune()
        store = open_store(store.root)  # what stays, and why, after the drop
    verb = "would drop" if args.dry_run else "dropped"
    for info in dropped:
        print(f"{verb} step {info['step']} ({info['id']})")
    if not dropped:
        print(f"nothing to drop: retention keeps every snapshot of {store.root}")
    gone = {info["id"] for info in dropped}
    for snapshot in store.snapshots:
        if snapshot.id not in gone:
            print(f"keeps step {snapshot.step} ({snapshot.id}): {', '.join(snapshot.kept_for)}")
    return EXIT_OK


def command_rm(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    snapshot = store.find(step=args.step)
    with TarnwickManager(str(store.root), world_size=store.world_size, async_save=False) as manager:
        manager.remove_snapshot(snapshot.id)
    print(f"removed step {snapshot.step} ({snapshot.id})")
    return EXIT_OK


# ---- convert ------------------------------------------------------------------------------


def command_convert(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    if store.format_version == args.to:
        print(f"{store.root} is already store format {args.to}")
        return EXIT_OK
    with TarnwickManager(str(store.root), world_size=store.world_size, async_save=False) as manager:
        manager.convert_format(args.to)
    print(f"converted {store.root} from store format {store.format_version} to {args.to} "
          f"({len(store.snapshots)} snapshot(s); packs unchanged)")
    return EXIT_OK


# ---- recover ------------------------------------------------------------------------------


def recovering_writer(root: Path, world_size: int) -> TarnwickManager:
    """The store opened as its writer whatever its world size, as a job's rank 0 opens it. The
    opening is the recovery: it rebuilds a damaged manifest, records or deletes what no record
    names, and settles rounds no live job holds, printing a line for each on stderr."""
    return TarnwickManager(str(root), world_size=world_size, allow_world_size_change=True, async_save=False)


def command_recover(args: argparse.Namespace) -> int:
    root = Path(args.store)
    try:
        world_size = open_store(root).world_size
    except DamagedManifest:
        world_size = 1  # a manifest rebuilt from the packs takes its newest snapshot's world size
    with recovering_writer(root, world_size):
        pass
    store = open_store(root)
    print(f"{store.root} holds, after recovery:")
    print_listing(store)
    return EXIT_OK


# ---- gc -----------------------------------------------------------------------------------


def command_gc(args: argparse.Namespace) -> int:
    store = open_store(args.store)
    before = usage_of(store).strays
    if args.dry_run:
        rows = [["would remove" if entry.reclaimer else "would leave", entry.path, human(entry.bytes), entry.what]
                for entry in before]
        if rows:
            print_table(["ACTION", "PATH", "SIZE", "WHAT"], rows, right={2})
        reclaimed = [entry for entry in before if entry.reclaimer]
        print(f"would free at most {human(sum(entry.bytes for entry in reclaimed))}: {len(reclaimed)} to remove "
              "(an orphan the writer's opening finds complete is recorded instead), "
              f"{len(before) - len(reclaimed)} left in place")
        return EXIT_OK
    with recovering_writer(store.root, store.world_size):
        done = sweep(store.root, before)
    rows = [["removed", entry.path, human(entry.bytes), entry.what] for entry in done.removed]
    rows += [["recorded", entry.path, human(entry.bytes), f"complete: recorded as the snapshot of step {snapshot.step}"]
             for entry, snapshot in done.recorded]
    rows += [["left", entry.path, human(entry.bytes), entry.what] for entry in done.left]
    rows += [["FAILED", entry.path, human(entry.bytes), error] for entry, error in done.failed]
    if rows:
        print_table(["ACTION", "PATH", "SIZE", "WHAT"], rows, right={2})
    print(f"freed {human(done.freed)}: {len(done.removed)} removed, {len(done.recorded)} recorded as snapshots, "
          f"{len(done.left)} left in place")
    if done.failed:
        raise CommandFailed(f"could not remove {', '.join(entry.path for entry, _ in done.failed)}")
    return EXIT_OK


# ---- Arguments ----------------------------------------------------------------------------


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarnwick",
        description="Look into a tarnwick checkpoint store, check it, and move checkpoints in and out of it.",
        epilog="ls, describe, verify, du, export and prune --dry-run never change the store. Exit codes: 0 done; 1 the command "
               "failed (a broken snapshot, something not found); 2 bad arguments or a store that cannot be opened.",
    )
    parser.add_argument("--version", action="version", version=f"tarnwick {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, handler: Callable[[argparse.Namespace], int], help: str,
                **kwargs: Any) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help, **kwargs)
        sub.set_defaults(handler=handler, parser=sub)
        return sub

    def store_argument(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("store", metavar="STORE", help="the store's directory (where manifest.json is)")

    def json_argument(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--json", action="store_true", help="print JSON instead of a table")

    def all_argument(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--all", action="store_true",
                         help=f"show the metadata that tarnwick.torch keeps ({RESERVED_PREFIX}*) whole; by default "
                              "each entry is summarised by its size")

    sub = command("ls", command_ls,
                  "List the snapshots: step, id, full, delta or thinned, sizes, pinned, why retention keeps it, "
                  "created.")
    store_argument(sub)
    json_argument(sub)
    all_argument(sub)

    sub = command("describe", command_describe,
                  "List the tensors of one snapshot: shape, dtype handed over and stored, storage, stored bytes. "
                  "STORE may also be a checkpoint file tarnwick.lightning wrote, which names its store and snapshot.")
    store_argument(sub)
    sub.add_argument("snapshot", metavar="ID", nargs="?",
                     help="a snapshot id (or its unique beginning), or 'latest' (the default)")
    sub.add_argument("--step", type=non_negative, help="the snapshot of this step instead of an id")
    sub.add_argument("--rank", type=non_negative, help="only this rank of a multi-rank snapshot")
    json_argument(sub)
    all_argument(sub)

    sub = command("verify", command_verify,
                  "Decode every tensor of every snapshot (or one) and check every hash; exit 1 naming each broken "
                  "snapshot and tensor.")
    store_argument(sub)
    sub.add_argument("--step", type=non_negative, help="only the snapshot of this step")
    json_argument(sub)

    sub = command("du", command_du,
                  "Bytes on disk by snapshot and storage kind, and what lies in the store that no snapshot names.")
    store_argument(sub)
    json_argument(sub)

    sub = command("export", command_export,
                  "Write one snapshot's tensors (dtypes and shapes as handed over) and metadata to a safetensors "
                  "file. A save of tarnwick.dcp is written as one state dict, every tensor whole by its fully "
                  "qualified name, assembled from the chunks of every rank.",
                  usage="tarnwick export [-h] [--rank R] [--chunks | --torch-save] [--force] STORE (ID | --step N) OUT")
    store_argument(sub)
    sub.add_argument("target", metavar="[ID] OUT", nargs="+",
                     help="the snapshot id (or 'latest') and the .safetensors file to write")
    sub.add_argument("--step", type=non_negative, help="the snapshot of this step instead of an id")
    sub.add_argument("--rank", type=non_negative, metavar="R",
                     help="only this rank of a multi-rank snapshot (by default every rank, names must not clash)")
    whole = sub.add_mutually_exclusive_group()
    whole.add_argument("--chunks", action="store_true",
                       help="a save of tarnwick.dcp as stored: each rank's chunks under their own names")
    whole.add_argument("--torch-save", action="store_true",
                       help="a save of tarnwick.dcp as a torch.save file of its whole state dict, nested as saved "
                            "(what DCP's dcp_to_torch_save writes)")
    sub.add_argument("--force", action="store_true", help="replace OUT if it exists")

    sub = command("import", command_import,
                  f"Save a safetensors file, or a torch.save file of a flat or nested state dict, as a new snapshot "
                  f"(nested keys joined with '{SEPARATOR}': model{SEPARATOR}layers.0.weight). The store is created "
                  "if missing and opened as its writer.")
    sub.add_argument("file", metavar="FILE", help="a .safetensors file or a torch.save file")
    store_argument(sub)
    sub.add_argument("--step", type=non_negative, required=True, help="the step to record the snapshot under")
    sub.add_argument("--metadata", action="append", default=[], metavar="KEY=VALUE",
                     help="metadata to record (repeatable); added to a safetensors file's own")

    for name, verb in (("pin", "Keep the snapshot of STEP through retention."),
                       ("unpin", "Let retention remove the snapshot of STEP again.")):
        sub = command(name, command_pin, verb + " Opens the store as its writer.")
        store_argument(sub)
        sub.add_argument("step", metavar="STEP", type=non_negative)

    sub = command("prune", command_prune,
                  "Apply retention now, as the writer does after each save: drop what the store's caps, pins and "
                  "keep policy (keep.json) no longer keep, and say why each other snapshot stays. Opens the store "
                  "as its writer.")
    store_argument(sub)
    sub.add_argument("--dry-run", action="store_true",
                     help="only print what would be dropped and why the rest stays; open nothing for writing")

    sub = command("rm", command_rm,
                  "Remove the snapshot of a step (the newest one of that step). Refused for a pinned step and for "
                  "the base of a delta the store keeps. Opens the store as its writer.")
    store_argument(sub)
    sub.add_argument("--step", type=non_negative, required=True, help="the step of the snapshot to remove")

    sub = command("convert", command_convert,
                  "Rewrite a format-2 store's manifest in format 3, which keeps each rank's tensor entries in its "
                  "packs only (one atomic write; packs unchanged; readers that know only format 2 refuse the store "
                  "afterwards). Opens the store as its writer.")
    store_argument(sub)
    sub.add_argument("--to", type=int, choices=[3], required=True, help="the format to convert to")

    sub = command("recover", command_recover,
                  "Open the store as its writer, as a job's rank 0 does, and list what it holds then. The opening "
                  "rebuilds a damaged manifest.json from the packs (keeping it as manifest.json.damaged), records "
                  "the complete snapshots a crash left unrecorded and deletes the incomplete ones, and completes or "
                  "discards the multi-rank rounds no running job holds; it prints a line for each on standard error.")
    store_argument(sub)

    sub = command("gc", command_gc,
                  "Remove what lies in the store that no listed snapshot names and is the store's own leftover: "
                  "what a killed writer left (orphan snapshot directories, partly written packs, temporary files) "
                  "and what removed snapshots left behind. Opens the store as its writer, as recover does, so a "
                  "complete snapshot a crash left unrecorded is recorded rather than removed, and is refused while "
                  "another process writes the store. Files that are not the store's own are listed and left alone.")
    store_argument(sub)
    sub.add_argument("--dry-run", action="store_true",
                     help="list what would be removed and what left, and change nothing (reads only, as du does)")
    return parser


def run(args: argparse.Namespace) -> int:
    try:
        return int(args.handler(args))
    except BrokenPipeError:
        raise  # not a failure of the command: main ends it quietly
    except StoreError as error:
        print(f"tarnwick: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (CommandFailed, NotFound, InterchangeError, RuntimeError, ValueError, OSError) as error:
        print(f"tarnwick {args.command}: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("tarnwick: interrupted", file=sys.stderr)
        return 130


def main(argv: Sequence[str] | None = None) -> int:
    """The console script: parses ``argv`` (the command line by default), runs the command and
    returns its exit code."""
    args = build_parser().parse_args(argv)
    try:
        status = run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader of the output went away (``tarnwick ls STORE | head -1``): it has read what it
        # wanted, so this is no failure. Python flushes standard output again at exit; point it at
        # nothing so that this cannot fail a second time.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
