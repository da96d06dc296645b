import pytest

import tarnwick


def small_state(step: int) -> dict[str, tuple[list[int], str, bytes]]:
    return {"w": ([4], "uint8", bytes([step, step + 1, step + 2, step + 3]))}


@pytest.mark.parametrize("async_save", [True, False])
def test_without_a_bucket_the_remote_methods_do_nothing(store, async_save):
    manager = tarnwick.TarnwickManager(str(store), async_save=async_save)
    manager.save_tensors(1, small_state(1))
    manager.flush()
    files_before = sorted(p.relative_to(store) for p in store.rglob("*"))
    assert manager.sync_now() is None
    assert manager.sync_prefix("snapshots") is None
    assert manager.sync_prefix(prefix="manifest.json") is None
    assert manager.restore_from_remote() is False
    assert sorted(p.relative_to(store) for p in store.rglob("*")) == files_before
    [only] = manager.list_snapshots()
    assert only["step"] == 1
    assert bytes(manager.load_latest()[1]["w"]) == bytes([1, 2, 3, 4])


def test_sync_prefix_takes_one_text(store):
    manager = tarnwick.TarnwickManager(str(store))
    with pytest.raises(TypeError):
        manager.sync_prefix(b"snapshots")
    with pytest.raises(TypeError):
        manager.sync_prefix()

