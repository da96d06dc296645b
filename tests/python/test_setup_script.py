"""The set-up script run against an interpreter it cannot install into."""

import os
import subprocess
import venv
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_setup_names_what_it_could_not_install(tmp_path: Path) -> None:
    # An environment without pip: every tool is missing and none can be installed.
    env_dir = tmp_path / "bare"
    venv.create(env_dir, with_pip=False)
    python = env_dir / "bin" / "python"
    result = subprocess.run(
        ["bash", str(REPO / "scripts" / "setup.sh")],
        env={**os.environ, "TARNWICK_PYTHON": str(python)},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode != 0
    assert "pip could not install" in result.stderr
    for tool in ("pytest", "mypy", "torch==2.13.0"):
        assert tool in result.stderr


def test_setup_refuses_an_interpreter_that_does_not_run(tmp_path: Path) -> None:
    result = subprocess.run(
        ["bash", str(REPO / "scripts" / "setup.sh")],
        env={**os.environ, "TARNWICK_PYTHON": str(tmp_path / "no-such-python")},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode != 0
    assert "is not a working Python interpreter" in result.stderr
