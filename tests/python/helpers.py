"""Small helpers shared by the Python tests."""

import ctypes
import json
from pathlib import Path

import torch


def tensor_bytes(tensor: torch.Tensor) -> bytes:
    """The bytes a contiguous CPU tensor holds, whatever its dtype."""
    return ctypes.string_at(tensor.data_ptr(), tensor.numel() * tensor.element_size())


class FakeDevice:
    def __init__(self, kind: str) -> None:
        self.type = kind


class FakeTensor:
    """A duck-typed framework tensor over a ctypes buffer, with every attribute overridable."""

    def __init__(self, data: bytes, shape=None, dtype="torch.uint8", device="cpu", contiguous=True, numel=None):
        self.buffer = ctypes.create_string_buffer(data, len(data))
        self.shape = shape if shape is not None else (len(data),)
        self.dtype = dtype
        self.device = FakeDevice(device)
        self.contiguous = contiguous
        self.count = numel if numel is not None else len(data)

    def is_contiguous(self):
        return self.contiguous

    def numel(self):
        return self.count

    def data_ptr(self):
        return ctypes.addressof(self.buffer)


def read_manifest(root: Path) -> dict:
    return json.loads((root / "manifest.json").read_bytes().rstrip(b"\0"))


def flip_byte_of(store: Path, step: int, name: str | None = None, rank: int = 0) -> None:
    """Flips one stored byte of the named tensor (by default the one with the most stored bytes)
    in the pack of `rank` of the snapshot of `step`."""
    snapshot = next(s for s in read_manifest(store)["snapshots"] if s["step"] == step)
    entry = snapshot["ranks"][str(rank)]
    if name is None:
        tensor = max(entry["tensors"], key=lambda t: t["compressed_size"])
    else:
        tensor = next(t for t in entry["tensors"] if t["name"] == name)
    assert tensor["compressed_size"] > 0, f"{tensor['name']} has no stored bytes at step {step}"
    pack = store / entry["pack_file"]
    data = bytearray(pack.read_bytes())
    data[tensor["offset"] + tensor["compressed_size"] // 2] ^= 0x20
    pack.write_bytes(bytes(data))
