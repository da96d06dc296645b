"""What the entry points (``tarnwick.torch``, ``tarnwick.lightning``, ``tarnwick.dcp``) share above
the engine, so that each applies it the same way:

- which tensors narrowing exempts: an optimizer's step counters, kept as the integers of their
  bits, which no ``save_dtype`` policy casts;
- how a tensor on a device reaches host memory and back: once, into host buffers reused across
  saves (page-locked where CUDA is there, the copy on a side stream), since the engine reads host
  memory only;
- how a manager an entry point opened is closed on every path: at once when what it was opened
  for fails, and at the latest when the process ends, so that a failure never leaves the store
  locked for the rest of the job.
"""

from __future__ import annotations

import atexit
import sys
import threading
from collections import defaultdict
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING

import torch

if TYPE_CHECKING:
    from tarnwick import TarnwickManager

__all__ = ["HostCopies", "close_after_failure", "copy_to_devices", "counter_bits", "counter_from_bits",
           "host_buffer_like", "is_step_counter", "on_device", "opened_by_entry_point", "released_by_entry_point",
           "return_host_buffers"]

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


# ---- Tensors on a device ---------------------------------------------------------------------------


def on_device(tensor: torch.Tensor) -> bool:
    """Whether the engine cannot read the tensor's memory as it is: it lives on an accelerator."""
    return tensor.device.type != "cpu"


class _HostBufferPool:
    """Host buffers for device tensors, by dtype and shape, taken for one save and given back after
    it: a job that saves the same state again and again copies into the same memory, and two saves
    at once never share a buffer."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._free: defaultdict[tuple[torch.dtype, tuple[int, ...], bool], list[torch.Tensor]] = defaultdict(list)

    def take(self, like: torch.Tensor) -> torch.Tensor:
        pinned = like.is_cuda  # page-locked memory is what lets a CUDA copy run beside the compute
        key = (like.dtype, tuple(like.shape), pinned)
        with self._lock:
            free = self._free[key]
            if free:
                return free.pop()
        return torch.empty(like.shape, dtype=like.dtype, pin_memory=pinned)

    def give_back(self, buffers: Iterable[torch.Tensor]) -> None:
        with self._lock:
            for buffer in buffers:
                self._free[(buffer.dtype, tuple(buffer.shape), buffer.is_pinned())].append(buffer)


_host_buffers = _HostBufferPool()
_copy_streams: dict[torch.device, torch.cuda.Stream] = {}


def _copy_stream(device: torch.device) -> torch.cuda.Stream:
    """A side stream per CUDA device for the copies, so that they do not queue behind the compute
    the training stream has queued after the state it saves."""
    if device not in _copy_streams:
        _copy_streams[device] = torch.cuda.Stream(device)
    return _copy_streams[device]


def _copy_all(pairs: list[tuple[torch.Tensor, torch.Tensor]]) -> None:
    """``destination.copy_(source)`` for every pair, at most one side of each on a device; returns
    once every copy is done. CUDA copies run on the device's side stream, after what the training
    stream queued before (so that they see the state as it is now)."""
    streams = []
    for destination, source in pairs:
        device = source.device if source.is_cuda else destination.device
        if device.type != "cuda":
            destination.copy_(source)
            continue
        stream = _copy_stream(device)
        stream.wait_stream(torch.cuda.current_stream(device))
        with torch.cuda.stream(stream):
            destination.copy_(source, non_blocking=True)
        streams.append(stream)
    for stream in set(streams):
        stream.synchronize()


class HostCopies:
    """``tensors`` as the engine reads them: a CPU tensor as it is, a tensor on a device copied once
    into a host buffer. The buffers go back to the pool with ``release()`` (or the end of a
    ``with`` block), once the store has taken the bytes: a save returns only when it has."""

    def __init__(self, tensors: Mapping[str, torch.Tensor]) -> None:
        self.tensors: dict[str, torch.Tensor] = dict(tensors)
        self._buffers: list[torch.Tensor] = []
        pairs = []
        for name, tensor in tensors.items():
            if on_device(tensor):
                buffer = _host_buffers.take(tensor)
                self._buffers.append(buffer)
                pairs.append((buffer, tensor.detach()))
                self.tensors[name] = buffer
        _copy_all(pairs)

    def release(self) -> None:
        buffers, self._buffers = self._buffers, []
        _host_buffers.give_back(buffers)

    def __enter__(self) -> dict[str, torch.Tensor]:
        return self.tensors

    def __exit__(self, *exc_info: object) -> None:
        self.release()


def host_buffer_like(tensor: torch.Tensor) -> torch.Tensor:
    """A host buffer of ``tensor``'s dtype and shape to decode into before ``copy_to_devices``."""
    return _host_buffers.take(tensor)


def return_host_buffers(buffers: Iterable[torch.Tensor]) -> None:
    """Gives buffers of ``host_buffer_like`` back unused."""
    _host_buffers.give_back(buffers)


def copy_to_devices(pairs: list[tuple[torch.Tensor, torch.Tensor]]) -> None:
    """Copies each (live device tensor, host buffer) pair's buffer into the live tensor, in place,
    and gives the buffers back."""
    _copy_all(pairs)
    _host_buffers.give_back(buffer for _, buffer in pairs)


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
