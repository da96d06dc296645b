"""What a store leaves on disk, job by job in real processes: files and directories with the modes
other tools give theirs, and nothing outside the store changed through a symbolic link inside it
(a snapshot directory moved to another disk and linked back), by retention or by an opening's
recovery, while everything behind such a link still reads."""

import json
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

# One job's life on the store: open (recovering as rank 0 does), load what is listed, save the
# steps given on the command line (pinning the first, when asked), report. Every save is a full
# snapshot and retention keeps two.
JOB = """
import json, os, sys
import tarnwick

store, options, *steps = sys.argv[1:]
options = json.loads(options)
if "umask" in options:
    os.umask(options["umask"])
manager = tarnwick.TarnwickManager(store, async_save=False, max_full_snapshots=2, full_every_steps=1)
report = {"loaded": {}, "refused": None}
for info in manager.list_snapshots():
    report["loaded"][info["step"]] = manager.load(info["id"])["w"] == bytearray([info["step"]]) * 4096
for step in map(int, steps):
    try:
        manager.save_tensors(step, {"w": ((4096,), "uint8", bytes([step]) * 4096)})
    except RuntimeError as error:
        report["refused"] = str(error)
        break
if options.get("pin"):
    manager.pin(int(steps[0]))
listed = manager.list_snapshots()
report["steps"] = [info["step"] for info in listed]
report["ids"] = {info["step"]: info["id"] for info in listed}
print(json.dumps(report))
"""


def run_job(store: Path, *steps: int, **options) -> tuple[dict, list[str]]:
    """The job's report and its diagnostic lines."""
    result = subprocess.run([sys.executable, "-c", JOB, str(store), json.dumps(options), *map(str, steps)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if line.startswith("[Tarnwick]")]
    report = json.loads(result.stdout)
    report["loaded"] = {int(step): ok for step, ok in report["loaded"].items()}
    report["ids"] = {int(step): snap_id for step, snap_id in report["ids"].items()}
    return report, lines


def tree(directory: Path) -> dict[str, bytes]:
    """Every file below `directory` with its bytes (without following links)."""
    return {path.relative_to(directory).as_posix(): path.read_bytes()
            for path in sorted(directory.rglob("*")) if path.is_file() and not path.is_symlink()}


@pytest.mark.parametrize("umask, file_mode, directory_mode",
                         [(0o022, 0o644, 0o755), (0o002, 0o664, 0o775), (0o077, 0o600, 0o700)],
                         ids=["umask_022", "umask_002", "umask_077"])
def test_files_and_directories_get_the_usual_modes_less_the_umask(tmp_path, umask, file_mode, directory_mode):
    store = tmp_path / "store"
    run_job(store, 1, 2, umask=umask, pin=True)
    files = [path for path in store.rglob("*") if path.is_file()]
    directories = [store] + [path for path in store.rglob("*") if path.is_dir()]
    names = {path.relative_to(store).as_posix() for path in files}
    assert {"manifest.json", "pins.json", "manifest.lock"} <= names
    assert any(name.endswith("/rank_0.pack") for name in names)
    assert {path.relative_to(store).as_posix(): path.stat().st_mode & 0o777 for path in files} == \
        {name: file_mode for name in names}
    assert {path.relative_to(store).as_posix(): path.stat().st_mode & 0o777 for path in directories} == \
        {path.relative_to(store).as_posix(): directory_mode for path in directories}


def test_retention_and_recovery_leave_a_linked_snapshot_directory_alone(tmp_path):
    store, elsewhere = tmp_path / "store", tmp_path / "other-disk"
    first, _ = run_job(store, 1, 2)
    moved = first["ids"][1]
    # The user moves step 1's directory to another disk and links it back.
    elsewhere.mkdir()
    (store / "snapshots" / moved).rename(elsewhere / moved)
    (store / "snapshots" / moved).symlink_to(elsewhere / moved, target_is_directory=True)
    (elsewhere / moved / "sentinel").write_text("keep me")
    outside = tree(elsewhere)

    # Step 3 makes retention drop step 1, whose files are behind the link.
    second, lines = run_job(store, 3)
    assert tree(elsewhere) == outside, "no file deleted or written behind the link"
    assert second["loaded"] == {1: True, 2: True}, "a linked snapshot reads through the link"
    assert second["refused"] is None
    assert second["steps"] == [2, 3]
    assert lines == [f"[Tarnwick] Leaving the files of dropped snapshot {moved} (step 1) in place: "
                     f"snapshots/{moved} is reached through a symbolic link, which may lead outside the store; "
                     "remove them by hand"]

    # The next opening's recovery leaves it too; the store goes on.
    third, lines = run_job(store, 4)
    assert (third["loaded"], third["steps"], lines) == ({2: True, 3: True}, [3, 4], [])
    assert tree(elsewhere) == outside
    assert (store / "snapshots" / moved).is_symlink()


def test_recovery_leaves_what_lies_behind_a_linked_snapshots_directory(tmp_path):
    store, elsewhere = tmp_path / "store", tmp_path / "other-disk"
    run_job(store, 1, 2)
    # The whole snapshots directory moved and linked back, holding what a killed run left.
    elsewhere.mkdir()
    (store / "snapshots").rename(elsewhere / "snapshots")
    (store / "snapshots").symlink_to(elsewhere / "snapshots", target_is_directory=True)
    orphan = elsewhere / "snapshots" / str(uuid.uuid4())
    orphan.mkdir()
    (orphan / "rank_0.pack").write_bytes(b"half a pack")
    (orphan / "sentinel").write_text("keep me")
    outside = tree(elsewhere)

    report, lines = run_job(store, 3)
    assert tree(elsewhere) == outside, "no file deleted or written behind the link"
    assert lines == [f"[Tarnwick] Left orphaned snapshots/{orphan.name} as it is: it is reached through a "
                     "symbolic link, which may lead outside the store"]
    assert report["loaded"] == {1: True, 2: True}
    assert "outside the store" in report["refused"], "a save would write behind the link"
    assert report["steps"] == [1, 2]
