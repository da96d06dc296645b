"""The repaired wheel: installed with pip alone into an empty virtual environment, it saves and
loads there, and every shared library it needs beyond its manylinux policy's system set comes
from its own tarnwick.libs/ directory, not from the build machine."""

import json
import os
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# The environment the installed module runs in: nothing that steers the loader or the import path.
CLEAN_ENV = {
    key: value
    for key, value in os.environ.items()
    if key not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME")
}

# Run by the empty environment's interpreter: a save and a load, then which module answered and
# which shared objects the import, save and load added to the process.
SAVE_AND_LOAD = """
import json, sys

def mapped():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if ".so" in line.split()[-1]}

before = mapped()
import tarnwick

store = sys.argv[1]
tarnwick.TarnwickManager(store, async_save=False).save_tensors(1, {"w": ((4,), "uint8", b"abcd")})
snap_id, tensors = tarnwick.TarnwickManager(store, async_save=False).load_latest()
print(json.dumps({
    "module": tarnwick.__file__,
    "loaded": {name: bytes(data).decode() for name, data in tensors.items()},
    "added": sorted(mapped() - before),
}))
"""


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out_dir = tmp_path_factory.mktemp("dist")
    result = subprocess.run(
        ["bash", str(REPO / "scripts" / "build_wheel.sh"), str(out_dir)],
        env={**os.environ, "TARNWICK_PYTHON": sys.executable},
        capture_output=True,
        text=True,
        timeout=1800,
    )
    assert result.returncode == 0, result.stderr
    return Path(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def platform_tag(wheel: Path) -> str:
    return wheel.stem.split("-")[-1]


@pytest.fixture(scope="module")
def policy_libraries(platform_tag: str) -> set[str]:
    """The sonames the wheel's policy lets it take from the system."""
    policies = json.loads((resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    name = platform_tag.removesuffix("_x86_64")
    return next(set(policy["lib_whitelist"]) for policy in policies if policy["name"] == name)


@pytest.fixture(scope="module")
def empty_env(wheel: Path, tmp_path_factory) -> Path:
    """An environment with no system site packages and only the wheel installed (no registry asked)."""
    env_dir = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, env=CLEAN_ENV, timeout=300)
    python = env_dir / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        check=True, env=CLEAN_ENV, timeout=300,
    )
    return env_dir


def site_packages(env_dir: Path) -> Path:
    return next((env_dir / "lib").glob("python*/site-packages"))


def from_policy(path: str, policy_libraries: set[str]) -> bool:
    """Whether a library file (libstdc++.so.6.0.30) is one the policy names (libstdc++.so.6)."""
    name = Path(path).name
    return any(name == soname or name.startswith(soname + ".") for soname in policy_libraries)


def test_show_finds_no_library_outside_the_wheel_and_its_policy(wheel: Path, platform_tag: str) -> None:
    scripts_dir = Path(sys.executable).parent
    result = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
        env={**os.environ, "PATH": f"{scripts_dir}:{os.environ['PATH']}"},
        capture_output=True, text=True, check=True, timeout=300,
    )
    shown = json.loads(result.stdout)
    assert platform_tag.startswith("manylinux_")
    assert shown["overall_tag"] == platform_tag
    assert shown["external_libs"] == {}


def test_saves_and_loads_in_an_empty_environment(empty_env: Path, policy_libraries: set[str], tmp_path: Path) -> None:
    result = subprocess.run(
        [str(empty_env / "bin" / "python"), "-c", SAVE_AND_LOAD, str(tmp_path / "store")],
        env=CLEAN_ENV, cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    package_dir = site_packages(empty_env) / "tarnwick"
    assert Path(report["module"]).parent == package_dir
    assert report["loaded"] == {"w": "abcd"}
    libs_dir = site_packages(empty_env) / "tarnwick.libs"
    from_system = [
        path for path in report["added"]
        if not Path(path).is_relative_to(package_dir) and not Path(path).is_relative_to(libs_dir)
        and not from_policy(path, policy_libraries)
    ]
    assert from_system == []
    assert any(Path(path).parent == libs_dir and "libcurl" in path for path in report["added"])


def test_each_library_outside_the_policy_resolves_inside_the_wheel(empty_env: Path, policy_libraries: set[str]) -> None:
    (extension,) = (site_packages(empty_env) / "tarnwick").glob("_tarnwick*.so")
    libs_dir = site_packages(empty_env) / "tarnwick.libs"
    result = subprocess.run(["ldd", str(extension)], env=CLEAN_ENV, capture_output=True, text=True, check=True)
    resolved = {}
    for line in result.stdout.splitlines():
        name, arrow, target = line.strip().partition(" => ")
        if arrow:
            resolved[name] = target.split(" (")[0]
    assert "not found" not in resolved.values()
    bundled = {name: path for name, path in resolved.items() if name not in policy_libraries}
    assert {name: path for name, path in bundled.items() if Path(path).resolve().parent != libs_dir} == {}
    assert any(name.startswith("libcurl-") for name in bundled)
