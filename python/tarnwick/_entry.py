"""What the entry points (``tarnwick.torch``, ``tarnwick.lightning``, ``tarnwick.dcp``) share above
the engine, so that each applies it the same way:

- which tensors narrowing exempts: an optimizer's step counters, kept as the integers of their
  bits, which no ``save_dtype`` policy casts;
- how a manager an entry point opened is closed on every path: at once when what it was opened
  for fails, and at the latest when the process ends, so that a failure never leaves the store
  locked for the rest of the job.
"""

from __future__ import annotations

import atexit
import sys
import threading
from typing import TYPE_CHECKING

import torch

if TYPE_CHECKING:
    from tarnwick import TarnwickManager

__all__ = ["close_after_failure", "counter_bits", "counter_from_bits", "is_step_counter", "opened_by_entry_point",
           "released_by_entry_point"]

# ---- Narrowing ------------------------------------------------------------------------------------

# The integer dtype that carries a float's bits, by element size.
_BITS = {1: torch.int8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def is_step_counter(key: object, value: object) -> bool:
    """An optimizer's step counter as Adam, AdamW and their kin keep one per parameter: a float
    scalar under the key "step". It must come back exact whatever the narrowing policy says
    (bfloat16 holds whole numbers only up to 256, and Adam's bias correction reads the counter)."""
    return key == "step" and isinstance(value, torch.Tensor) and value.dim() == 0 and value.is_floating_point()


def counter_bits(counter: torch.Tensor) -> torch.Tensor:
    """The counter's bits as an integer tensor of its width: what the store is handed, so that no
    policy narrows it."""
    return counter.view(_BITS[counter.element_size()])


def counter_from_bits(bits: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    """The counter ``counter_bits`` gave the bits of, as a ``dtype`` tensor over the same memory."""
    return bits.view(dtype)


# ---- Managers an entry point opened --------------------------------------------------------------

_opened_lock = threading.Lock()
_opened: dict[int, TarnwickManager] = {}


def opened_by_entry_point(manager: TarnwickManager) -> TarnwickManager:
    """Registers a manager an entry point opened, so that it is closed when the process ends
    even if no save closes it; returns it."""
    with _opened_lock:
        _opened[id(manager)] = manager
    return manager


def released_by_entry_point(manager: TarnwickManager) -> None:
    """Closes a manager an entry point opened and forgets it. A close that fails (a background save
    that failed and was not reported yet) raises."""
    with _opened_lock:
        _opened.pop(id(manager), None)
    manager.close()


def close_after_failure(manager: TarnwickManager | None) -> None:
    """Closes a manager whose work just failed, while that failure is on its way out: a second
    failure in closing is printed, never raised over the first."""
    if manager is None:
        return
    try:
        released_by_entry_point(manager)
    except Exception as error:  # the failure being raised is the one the caller must see
        print(f"[Tarnwick] Closing the store after a failure also failed: {error}", file=sys.stderr)


@atexit.register
def _close_at_exit() -> None:
    with _opened_lock:
        managers = list(_opened.values())
        _opened.clear()
    for manager in managers:
        try:
            manager.close()
        except Exception as error:  # nothing is left to raise into at exit
            print(f"[Tarnwick] Closing the store at exit: {error}", file=sys.stderr)
