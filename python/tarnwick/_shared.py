"""What the entry points and the ``tarnwick`` command both know about a snapshot, importable
without torch: the metadata keys the torch helpers keep for themselves, the tensor that marks a
save of ``tarnwick.dcp``, and whether a tensor's bytes fit its shape and dtype."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

# Metadata keys (and, in a rank's shard, tensor names) that belong to tarnwick.torch.
RESERVED_PREFIX = "tarnwick.torch."

# The tensor of rank 0's shard in which tarnwick.dcp keeps a save's global metadata.
DCP_METADATA_NAME = "tarnwick.dcp.metadata"

# Bytes per element of every dtype a framework tensor can be handed over in.
ELEMENT_SIZES = {
    **dict.fromkeys(("bool", "int8", "uint8", "float8_e5m2", "float8_e4m3fn", "float8_e8m0fnu", "float8_e4m3fnuz",
                     "float8_e5m2fnuz", "float8_e4m3b11fnuz"), 1),
    **dict.fromkeys(("int16", "uint16", "float16", "bfloat16"), 2),
    **dict.fromkeys(("int32", "uint32", "float32", "complex32"), 4),
    **dict.fromkeys(("int64", "uint64", "float64", "complex64"), 8),
    "complex128": 16,
}


def byte_count_problem(tensor: Mapping[str, Any], byte_count: int, element_size: int | None = None) -> str | None:
    """Why ``byte_count`` bytes cannot be the described ``tensor`` (its name, shape and dtype), or
    None when they fit. A ``(shape, dtype, bytes)`` tuple is stored whatever its byte count, so a
    reader that lays the bytes out by shape must ask first. ``element_size`` is the dtype's, by
    default looked up in ELEMENT_SIZES; a dtype of unknown size is not judged."""
    size = element_size if element_size is not None else ELEMENT_SIZES.get(tensor["dtype"])
    if size is None:
        return None
    shape = list(tensor["shape"])
    elements = math.prod(shape)
    if elements * size == byte_count:
        return None
    return (f"tensor {tensor['name']!r} has shape {shape} of {tensor['dtype']}, which is {elements} x {size} = "
            f"{elements * size} bytes, but {byte_count} bytes are stored")


def loaded_byte_count(tensor: Mapping[str, Any]) -> int:
    """The bytes a load gives back for a described tensor: its raw size, which for a tensor the
    store narrowed counts the narrow elements, widened back to the dtype it was handed over in."""
    if tensor["stored_dtype"] == tensor["dtype"]:
        return int(tensor["raw_size"])
    return int(tensor["raw_size"]) // ELEMENT_SIZES[tensor["stored_dtype"]] * ELEMENT_SIZES[tensor["dtype"]]
