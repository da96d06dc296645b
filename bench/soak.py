"""Soak run: many saves with the merger and the remote syncer running, and loads in between.

One manager saves a small model (``--mib`` MiB of float32 tensors, a few percent of each changed
per step, one tensor never changed) ``--saves`` times with the asynchronous saver, the delta
merger (a full merge every 10 deltas) and the syncer (every 50 saves, to a local S3 server:
``tests/s3_server.py``) all running, and pins and unpins a step now and then. Every 10 saves it
loads the newest snapshot and one older snapshot the store still lists, and checks every tensor
against a digest taken when that step was saved. Every 10 saves it also samples the process's
resident size (``VmRSS``), its open file descriptors and its threads.

At the end it syncs, closes the manager, and restores the bucket into an empty directory with a
second manager, which must load the newest step bit for bit. It prints the resident-size curve
and judges:

- resident memory flat after warm-up (the first ``--warmup`` saves): the last tenth of the
  samples exceeds the first tenth after warm-up by less than ``--rss-slack-mib``;
- open file descriptors: the highest count in the last tenth of the samples no higher than in
  the first tenth after warm-up (the saver, merger and syncer hold a few while an operation is in
  flight, so single samples vary), and after closing the manager the same as before it was made;
- threads: after closing the manager, as many as before it was made (the engine's saver, merger,
  syncer and worker pool all gone).

It exits 1 when a judgement or a check fails. Run by hand, never in CI::

    .venv/bin/python bench/soak.py                       # 1,000 saves of an 8 MiB model
    .venv/bin/python bench/soak.py --saves 200 --json soak.json

Stores live under ``--dir`` (default: a new temporary directory, removed at the end); flushing
stays on unless ``TARNWICK_FSYNC=0`` is set.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import random
import shutil
import sys
import tempfile
import time

import torch
from memory_bench import status_kib

import tarnwick

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests"))
from s3_server import Running as S3Server  # noqa: E402
SAMPLE_EVERY = 10
STEP_DISTANCE = 10  # so that steps reach the rollback interval and rollback snapshots appear


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def digests(tensors: dict[str, torch.Tensor]) -> dict[str, str]:
    return {name: hashlib.sha256(t.numpy().tobytes()).hexdigest() for name, t in tensors.items()}


def loaded_digests(loaded: dict[str, bytearray]) -> dict[str, str]:
    return {name: hashlib.sha256(data).hexdigest() for name, data in loaded.items()}


def make_model(mib: int) -> dict[str, torch.Tensor]:
    generator = torch.Generator().manual_seed(7)
    count = max(2, mib)
    elements = mib * (1 << 20) // 4 // count
    model = {f"layer{i}.weight": torch.randn(elements, generator=generator) for i in range(count - 1)}
    model["embedding.frozen"] = torch.randn(elements, generator=generator)  # never changes
    return model


def train_step(model: dict[str, torch.Tensor], rng: random.Random) -> None:
    for name, tensor in model.items():
        if name.endswith(".frozen"):
            continue
        start = rng.randrange(0, tensor.numel() - tensor.numel() // 20)
        tensor[start:start + tensor.numel() // 20].add_(1e-3)


def manager_for(root: str, server: dict[str, str], prefix: str) -> tarnwick.TarnwickManager:
    return tarnwick.TarnwickManager(
        root,
        async_save=True,
        merge_stride=1000,
        merge_max_chain=10,
        max_deltas_per_full=50,
        max_full_snapshots=3,
        rollback_interval_steps=2000,
        s3_bucket=server["bucket"],
        s3_endpoint=server["endpoint"],
        s3_access_key=server["access_key"],
        s3_secret_key=server["secret_key"],
        s3_prefix=prefix,
        sync_every_n_saves=50,
    )


def soak(args: argparse.Namespace, work_dir: str, server: dict[str, str]) -> dict:
    rng = random.Random(11)
    model = make_model(args.mib)
    gc.collect()
    before = {"threads": threads(), "fds": open_fds(), "rss_kib": status_kib("VmRSS")}

    manager = manager_for(os.path.join(work_dir, "store"), server, "soak")
    saved: dict[int, dict[str, str]] = {}
    samples = []
    failures = []
    loads = 0
    removed_while_loading = 0
    pinned: list[int] = []
    started = time.monotonic()
    for i in range(1, args.saves + 1):
        step = i * STEP_DISTANCE
        train_step(model, rng)
        manager.save_tensors(step, model, {"save": str(i)})
        saved[step] = digests(model)
        if i % 200 == 0:
            manager.pin(step)
            pinned.append(step)
        if i % 200 == 100 and pinned:
            manager.unpin(pinned.pop(0))
        if i % SAMPLE_EVERY:
            continue
        latest_id, latest = manager.load_latest()
        listed = manager.list_snapshots()
        older = rng.choice(listed)
        checks = [(listed[-1]["step"], latest)]
        try:
            checks.append((older["step"], manager.load(older["id"])))
        except RuntimeError as error:
            # The merger or retention may have removed it since the listing; anything else fails.
            if any(e["id"] == older["id"] for e in manager.list_snapshots()):
                failures.append(f"save {i}: loading listed snapshot {older['id']} failed: {error}")
            else:
                removed_while_loading += 1
        for checked_step, loaded in checks:
            loads += 1
            if loaded_digests(loaded) != saved[checked_step]:
                failures.append(f"save {i}: step {checked_step} did not load as saved")
        del latest, checks
        saved = {s: d for s, d in saved.items() if any(e["step"] == s for e in listed) or s == step}
        samples.append({
            "save": i,
            "seconds": round(time.monotonic() - started, 1),
            "rss_mib": round(status_kib("VmRSS") / 1024, 1),
            "fds": open_fds(),
            "threads": threads(),
            "snapshots": len(listed),
        })
        if i % 100 == 0:
            print(f"save {i:5d}: {samples[-1]}", flush=True)

    manager.sync_now()
    newest = manager.list_snapshots()[-1]
    del manager
    gc.collect()
    after = {"threads": threads(), "fds": open_fds(), "rss_kib": status_kib("VmRSS")}

    restored = manager_for(os.path.join(work_dir, "restored"), server, "soak")
    if not restored.restore_from_remote():
        failures.append("the bucket held nothing to restore")
    else:
        restored_id, restored_tensors = restored.load_latest()
        if restored_id != newest["id"] or loaded_digests(restored_tensors) != saved[newest["step"]]:
            failures.append(f"the restored store's newest snapshot {restored_id} is not {newest['id']} as saved")
    del restored
    return {"before": before, "after_close": after, "samples": samples, "loads": loads,
            "removed_while_loading": removed_while_loading,
            "failures": failures, "seconds": round(time.monotonic() - started, 1)}


def judge(result: dict, warmup: int, slack_mib: float) -> list[str]:
    verdicts = []
    steady = [s for s in result["samples"] if s["save"] > warmup]
    if len(steady) < 10:
        return ["too few samples after warm-up to judge (raise --saves or lower --warmup)"]
    tenth = max(1, len(steady) // 10)
    first = sorted(s["rss_mib"] for s in steady[:tenth])[tenth // 2]
    last = sorted(s["rss_mib"] for s in steady[-tenth:])[tenth // 2]
    rss_ok = last - first < slack_mib
    verdicts.append(f"resident memory after warm-up: {first} MiB -> {last} MiB "
                    f"(min {min(s['rss_mib'] for s in steady)}, max {max(s['rss_mib'] for s in steady)}): "
                    + ("flat" if rss_ok else f"GREW by more than {slack_mib} MiB"))
    fds_first = max(s["fds"] for s in steady[:tenth])
    fds_last = max(s["fds"] for s in steady[-tenth:])
    fds_ok = fds_last <= fds_first and result["after_close"]["fds"] == result["before"]["fds"]
    verdicts.append(f"open descriptors after warm-up: at most {fds_first} in the first tenth, at most "
                    f"{fds_last} in the last; before the manager {result['before']['fds']}, "
                    f"after closing it {result['after_close']['fds']}: " + ("flat" if fds_ok else "NOT FLAT"))
    threads_ok = result["after_close"]["threads"] == result["before"]["threads"]
    verdicts.append(f"threads: before the manager {result['before']['threads']}, while saving "
                    f"{min(s['threads'] for s in steady)}-{max(s['threads'] for s in steady)}, "
                    f"after closing it {result['after_close']['threads']}: "
                    + ("none left" if threads_ok else "THREADS LEFT BEHIND"))
    result["ok"] = rss_ok and fds_ok and threads_ok and not result["failures"]
    return verdicts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--saves", type=int, default=1000)
    parser.add_argument("--mib", type=int, default=8, help="model size")
    parser.add_argument("--warmup", type=int, default=100, help="saves before memory must stay flat")
    parser.add_argument("--rss-slack-mib", type=float, default=16.0)
    parser.add_argument("--dir", help="where the stores go (default: a new temporary directory)")
    parser.add_argument("--json", help="also write every sample and the verdicts here")
    args = parser.parse_args()

    torch.set_num_threads(1)  # torch's own thread pool stays out of the thread counts
    work_dir = tempfile.mkdtemp(prefix="tarnwick-soak-", dir=args.dir)
    try:
        with S3Server(work_dir) as server:
            result = soak(args, work_dir, server)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    print("\nresident memory (MiB) every 50 saves:")
    for sample in result["samples"]:
        if sample["save"] % 50 == 0:
            print(f"  {sample['save']:5d}  {sample['rss_mib']:8.1f}  fds {sample['fds']:3d}  "
                  f"threads {sample['threads']:3d}  snapshots {sample['snapshots']:3d}  {sample['seconds']:7.1f} s")
    verdicts = judge(result, args.warmup, args.rss_slack_mib)
    print(f"\n{args.saves} saves and {result['loads']} checked loads in {result['seconds']} s "
          f"({result['removed_while_loading']} older snapshots removed by the merger before they were read)")
    for line in verdicts + result["failures"]:
        print(line)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"args": vars(args), "verdicts": verdicts, **result}, out, indent=1)
    print("soak: " + ("passed" if result.get("ok") else "FAILED"))
    return 0 if result.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
