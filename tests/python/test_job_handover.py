"""Jobs handing a store over to each other, in real processes: a job that ends (closed, released
with a failed save, or killed) while its merger or its saver still works, a job of the wrong
world size that is refused, and the next job that resumes from the latest snapshot and saves
while the `tarnwick` command reads the store beside it."""

import json
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick
from job_child import matches

CHILD = Path(__file__).resolve().parent / "job_child.py"
# Four tensors of this many bytes: large enough that a full merge takes a while.
MERGE_SIZE = 8 << 20


class Job:
    """One job process, driven through job_child.py's commands."""

    def __init__(self, store: Path, *options: str) -> None:
        self.process = subprocess.Popen([sys.executable, str(CHILD), str(store), *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @property
    def pid(self) -> int:
        return self.process.pid

    def send(self, command: str) -> None:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def answer(self, timeout: float = 120) -> str:
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        assert ready, "the job did not answer"
        line = self.process.stdout.readline()
        assert line, "the job ended: " + self.process.stderr.read()
        return line.rstrip("\n")

    def ask(self, command: str) -> str:
        self.send(command)
        return self.answer()

    def end(self) -> str:
        """Closes its standard input, waits for it to exit and returns what it printed on standard
        error."""
        _, errors = self.process.communicate(timeout=120)  # which closes its standard input first
        assert self.process.returncode == 0, errors
        return errors

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.communicate(timeout=60)


def listed_steps_load(store: Path, size: int) -> list[int]:
    """The steps the store lists; every listed snapshot loads, holding what its step saved."""
    with tarnwick.TarnwickManager(str(store), read_only=True) as reader:
        infos = reader.list_snapshots()
        for info in infos:
            assert matches(reader.load(info["id"]), info["step"], size), f"step {info['step']} differs"
        return [info["step"] for info in infos]


def test_the_next_writer_gets_the_store_only_after_the_merge_in_progress(tmp_path):
    store = tmp_path / "store"
    size = ["--size", str(MERGE_SIZE)]
    first = Job(store, *size, "--merge", "100", "3")
    assert first.ask("open") == "opened none ok"
    for step in range(1, 5):
        assert first.ask(f"save {step}") == f"saved {step}"  # the fourth makes a chain of 3: a full merge runs
    second = Job(store, *size)
    first.send("close")
    # The second job waits for the store: it gets it once the first has closed, not before.
    assert second.ask("open-waiting") == "opened 4 ok"
    assert first.answer() == "closed"
    assert second.ask("save 5") == "saved 5"
    first.end()
    assert second.ask("save 6") == "saved 6"  # rewrites the manifest from its view, taken at its opening
    assert second.ask("close") == "closed"
    second.end()
    steps = listed_steps_load(store, MERGE_SIZE)
    assert steps[-3:] == [4, 5, 6]


# How the first job ends: the command it is sent (or a kill), and the step the next job resumes
# from (None: whichever the store lists last, a kill leaving that open).
ENDINGS = {
    "closed while merging": ("close", 4),
    "released with a failed background save": ("del", 3),
    "killed while merging": ("kill", None),
}


@pytest.mark.parametrize("ending, resumed_step", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_job_ends_and_the_next_one_resumes_beside_the_command(tmp_path, ending, resumed_step):
    store = tmp_path / "store"
    size = ["--size", str(MERGE_SIZE)]
    first = Job(store, *size, "--async-save", "--merge", "100", "3")
    assert first.ask("open") == "opened none ok"
    for step in range(1, 4):
        assert first.ask(f"save {step}") == f"saved {step}"
    assert first.ask("flush") == "flushed"
    if ending == "del":
        assert first.ask("break") == "broken"
    assert first.ask("save 4") == "saved 4"
    if ending == "kill":
        first.kill()
    else:
        assert first.ask(ending) in ("closed", "released")
        if ending == "del":
            assert first.ask("mend") == "mended"
        errors = first.end()
        lost = [line for line in errors.splitlines() if line.startswith("[Tarnwick] Closing the manager: ")]
        assert len(lost) == (ending == "del"), errors
        assert all(line.endswith("(step 4 was not saved)") for line in lost)

    wrong = Job(store, *size, "--world-size", "2")
    refusal = wrong.ask("open")
    assert refusal.startswith("refused Invalid configuration: the store ")
    assert "was written by a job of world_size 1, and this manager has world_size 2" in refusal
    assert "run the job with world_size 1" in refusal
    wrong.end()

    second = Job(store, *size)
    opened, latest, content = second.ask("open").split()
    assert opened == "opened" and content == "ok"
    if resumed_step is not None:
        assert int(latest) == resumed_step
    assert second.ask("save 5") == "saved 5"
    assert second.ask("flush") == "flushed"

    listing = subprocess.run([sys.executable, "-m", "tarnwick.cli", "ls", str(store), "--json"], capture_output=True,
                             text=True, timeout=120)
    assert listing.returncode == 0, listing.stderr
    rows = json.loads(listing.stdout)
    assert rows[-1]["step"] == 5 and rows[-1]["latest"]
    pinning = subprocess.run([sys.executable, "-m", "tarnwick.cli", "pin", str(store), "5"], capture_output=True,
                             text=True, timeout=120)
    assert pinning.returncode == 1
    assert f"is being written by another manager (process {second.pid}" in pinning.stderr

    assert second.ask("close") == "closed"
    second.end()
    steps = listed_steps_load(store, MERGE_SIZE)
    assert steps[-1] == 5 and int(latest) in steps
