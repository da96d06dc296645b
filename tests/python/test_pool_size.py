import subprocess
import sys
import textwrap

# Saves and loads back a few tensors through the pool, then prints "ok".
CHILD = textwrap.dedent(
    """
    import sys
    import tarnwick

    manager = tarnwick.TarnwickManager(sys.argv[1], async_save=False)
    tensors = {f"w{i}": ((1 << 16,), "float32", bytes(range(256)) * 1024) for i in range(8)}
    snap_id = manager.save_tensors(1, tensors)
    assert manager.load(snap_id) == {name: bytearray(value[2]) for name, value in tensors.items()}
    print("ok")
    """
)


def run_child(store, threads: str) -> subprocess.CompletedProcess:
    env = {"TARNWICK_THREADS": threads, "PATH": "/usr/bin:/bin"}
    return subprocess.run(
        [sys.executable, "-c", CHILD, str(store)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_oversized_thread_switch_is_capped_with_a_warning(store):
    child = run_child(store, "40000")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok"
    assert "[Tarnwick] TARNWICK_THREADS=40000 is more than the " in child.stderr

