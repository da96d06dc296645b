"""A device for the tests on a machine without an accelerator: torch's PrivateUse1 backend set up
from Python under the name "standin", whose tensors keep their data in CPU memory out of the
engine's reach. A tensor on it reports that device (which the engine's intake refuses, as it
refuses every device but the CPU) and runs every operation on its hidden CPU tensor, so a model
trains on it, an optimizer keeps state there, and `tensor.to(DEVICE)` moves a tensor onto it.
What it cannot show is a real accelerator's memory and streams: pinned buffers and the side
stream are taken only where CUDA is present."""

from __future__ import annotations

from typing import Any

import torch
from torch.utils._pytree import tree_map
from torch.utils.backend_registration import _setup_privateuseone_for_python_backend

NAME = "standin"
_setup_privateuseone_for_python_backend(NAME)
DEVICE = torch.device(NAME, 0)


class OnStandin(torch.Tensor):
    """A tensor on the stand-in device, its data in ``inner`` (a CPU tensor)."""

    inner: torch.Tensor

    @staticmethod
    def __new__(cls, inner: torch.Tensor) -> OnStandin:
        wrapper = torch.Tensor._make_wrapper_subclass(cls, inner.shape, strides=inner.stride(), dtype=inner.dtype,
                                                      device=DEVICE, requires_grad=inner.requires_grad)
        wrapper.inner = inner
        return wrapper

    def __repr__(self) -> str:
        return f"OnStandin({self.inner!r})"

    def data_ptr(self) -> int:  # where its memory is, as a real device tensor says
        return self.inner.data_ptr()

    @classmethod
    def __torch_dispatch__(cls, func: Any, types: Any, args: Any = (), kwargs: Any = None) -> Any:
        kwargs = dict(kwargs or {})
        target = kwargs.get("device")
        arriving = target is not None and torch.device(target).type == NAME
        leaving = target is not None and not arriving
        if arriving:
            kwargs["device"] = torch.device("cpu")
        inner = tree_map(lambda x: x.inner if isinstance(x, OnStandin) else x, (args, kwargs))
        out = func(*inner[0], **inner[1])
        first = args[0] if args else None
        if isinstance(first, OnStandin) and out is first.inner:  # an in-place operation
            return first
        stays = arriving or (not leaving and any(isinstance(a, OnStandin) for a in args))
        return tree_map(lambda x: OnStandin(x) if stays and type(x) is torch.Tensor else x, out)


# Memory on the device, as torch asks its backend for it (`cpu_tensor.to(DEVICE)`): a stand-in tensor.
_allocation = torch.library.Library("aten", "IMPL")
_allocation.impl("empty_strided", lambda size, stride, dtype=None, layout=None, device=None, pin_memory=None:
                 OnStandin(torch.empty_strided(size, stride, dtype=dtype)), "PrivateUse1")
_allocation.impl("empty.memory_format", lambda size, dtype=None, layout=None, device=None, pin_memory=None,
                 memory_format=None: OnStandin(torch.empty(size, dtype=dtype)), "PrivateUse1")


def to_standin(tensor: torch.Tensor) -> OnStandin:
    return OnStandin(tensor.detach().clone())


def move_module(module: torch.nn.Module) -> torch.nn.Module:
    """The module with its parameters and buffers moved to the stand-in device."""
    return module._apply(to_standin)


def values_on_host(tensor: torch.Tensor) -> torch.Tensor:
    return tensor.inner if isinstance(tensor, OnStandin) else tensor
