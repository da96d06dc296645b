"""What the benchmarks share: a best-of timer and a process's memory figures (no torch import, so
that a parent process measuring its children stays small)."""

from __future__ import annotations

import time
from collections.abc import Callable


def fastest(repeats: int, run: Callable[[], object]) -> float:
    """The shortest of ``repeats`` timed runs, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def status_kib(field: str) -> int:
    """A KiB figure of /proc/self/status (VmRSS, VmHWM...)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")
