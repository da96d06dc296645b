"""Bytes that do not match their record are refused on every load path, naming what failed."""

import json
import re

import pytest
import torch

LOADS = {
    "load": lambda manager, snap_id: manager.load(snap_id),
    "load_tensors": lambda manager, snap_id: manager.load_tensors(snap_id, ["model/w"]),
    "load_latest": lambda manager, snap_id: manager.load_latest(),
}


def flip_stored_byte(store, snap_id: str, name: str) -> None:
    manifest, _ = json.JSONDecoder().raw_decode((store / "manifest.json").read_text())
    (snapshot,) = [s for s in manifest["snapshots"] if s["id"] == snap_id]
    rank = snapshot["ranks"]["0"]
    (entry,) = [t for t in rank["tensors"] if t["name"] == name]
    pack = store / rank["pack_file"]
    data = bytearray(pack.read_bytes())
    data[entry["offset"] + entry["compressed_size"] // 2] ^= 0x5A
    pack.write_bytes(bytes(data))


@pytest.mark.parametrize("load", LOADS.values(), ids=LOADS.keys())
def test_damaged_pack_fails_naming_the_tensor_and_snapshot(store, manager, load):
    snap_id = manager.save_tensors(1, {"model/w": torch.randn(4096), "model/b": torch.randn(16)})
    flip_stored_byte(store, snap_id, "model/w")
    with pytest.raises(RuntimeError) as failure:
        load(manager, snap_id)
    pattern = rf"^Integrity check failed: expected [0-9a-f]{{32}}, got [0-9a-f]{{32}} \(tensor 'model/w' of snapshot {snap_id}\)$"
    assert re.match(pattern, str(failure.value)), str(failure.value)
