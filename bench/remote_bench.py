"""Throughput, request counts and memory of the remote mirror, against boto3 on the same server.

Everything runs in one invocation against one local S3 server (``tests/s3_server.py``: moto's
standalone server with signature checks, on 127.0.0.1 of the same machine as the clients):

1. ``sync``: ``sync_now`` of a store of ``--packs`` full snapshots of one incompressible
   ``uint8`` tensor each (about 1 GiB in 100 pack files by default; ``compression_level=0``),
   against boto3's ``upload_file`` uploading the same files to the same keys under another
   prefix. Each repetition uses fresh prefixes, so every object is really sent.
2. ``restore``: ``restore_from_remote`` of that store into a wiped directory, against boto3's
   ``download_file`` fetching the same objects into another wiped directory.
3. ``requests``: a first ``sync_now`` of that store to a fresh prefix, then a second one with
   nothing new, through a counting proxy of this script that forwards every byte unchanged (the
   Host header included, so signatures still verify): the requests by method and by kind of key,
   the connections, and where the time went (the client's own work between requests, sending,
   waiting for the server's first byte, receiving).
4. ``memory``: peak resident size of ``sync_now`` of a store holding one snapshot of one
   ``--large-gib`` tensor (level 0, so one pack of that size), in a child process, beyond the
   resident size just before the call; the same for ``restore_from_remote`` of it. Both are
   timed too (one run each, for information), beside boto3's ``upload_file`` of the same file and
   two costs of the server itself: one ranged GET of 16 MiB of the object, and its answer to a
   CompleteMultipartUpload of the file sent in 16 MiB parts.

The reference the targets name is boto3 with its default transfer configuration: objects above
8 MiB go up as multipart uploads (down as ranged GETs) of 8 MiB pieces on up to 10 threads. Two
more boto3 loops are timed beside it: the same with ``use_threads=False`` (how much of boto3's
figure is concurrency, which the syncer, one thread copying one object at a time, does not use),
and with ``use_threads=False`` and a multipart threshold of 1 GiB, so that every object is one
PUT or one GET as the syncer sends them (the same requests from the two clients).

Tarnwick and boto3 alternate which one goes first in each repetition; the table shows the median
and the best of ``--repeats`` runs and the ratio of the medians (throughput of Tarnwick over
throughput of boto3).

Run by hand, never in CI, from the worktree with the module installed in ``.venv``::

    .venv/bin/python bench/remote_bench.py
    .venv/bin/python bench/remote_bench.py --repeats 5 --cases sync restore --dir /tmp

``TARNWICK_FSYNC=0`` is set (boto3 does not flush its downloads either). The stores and the
downloads live under ``--dir`` (default ``/dev/shm``); moto keeps objects above its buffer size
in temporary files of its own.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable

from memory_bench import status_kib

MIB = 1 << 20
GIB = 1 << 30
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests"))
from s3_server import Running as S3Server  # noqa: E402
LOCK_FILE = "manifest.lock"
CASES = ("sync", "restore", "requests", "memory")
TARGET_RATIO = 0.7

# A store that keeps every snapshot in full: no deltas, no pruning within the benchmark's saves.
STORE_OPTIONS: dict[str, Any] = {
    "compression_level": 0,
    "full_every_steps": 1,
    "max_deltas_per_full": 0,
    "max_full_snapshots": 1000,
    "rollback_interval_steps": 0,
    "async_save": False,
}

os.environ["TARNWICK_FSYNC"] = "0"


# ---- The server and its clients ---------------------------------------------------------------


def boto3_client(server: dict[str, str]) -> Any:
    import boto3

    return boto3.client("s3", endpoint_url=server["endpoint"], region_name="us-east-1",
                        aws_access_key_id=server["access_key"],
                        aws_secret_access_key=server["secret_key"])


def remote_options(server: dict[str, str], prefix: str, endpoint: str | None = None) -> dict[str, Any]:
    return {
        "s3_bucket": server["bucket"],
        "s3_endpoint": endpoint or server["endpoint"],
        "s3_access_key": server["access_key"],
        "s3_secret_key": server["secret_key"],
        "s3_prefix": prefix,
        "sync_every_n_saves": 0,
    }


def remote_objects(client: Any, bucket: str, prefix: str) -> dict[str, int]:
    """Sizes of the objects under `prefix`, keyed without it."""
    sizes = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            sizes[item["Key"][len(prefix):]] = item["Size"]
    return sizes


def delete_prefix(client: Any, bucket: str, prefix: str) -> None:
    keys = [{"Key": prefix + key} for key in remote_objects(client, bucket, prefix)]
    for start in range(0, len(keys), 1000):
        client.delete_objects(Bucket=bucket, Delete={"Objects": keys[start:start + 1000]})


# ---- The counting proxy -----------------------------------------------------------------------


class CountingProxy:
    """A loopback TCP relay in front of the server that reads the request heads going through.

    Bytes are forwarded unchanged both ways as soon as they arrive; the client-to-server stream
    is also parsed (request line, headers, a Content-Length body) to record each request's method
    and target. A chunked request body cannot be followed, so it is counted as unparsed. Each
    connection's times are kept too (opened, first and last byte sent by the client, first byte
    of the answer, closed): with a server that closes every connection after one answer, as the
    test server does, they are the times of one request.
    """

    def __init__(self, upstream: str) -> None:
        host_port = upstream.split("://", 1)[1]
        host, port = host_port.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.requests: list[tuple[str, str]] = []
        self.unparsed = 0
        self.exchanges: list[dict[str, float]] = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self.unparsed = 0
            self.exchanges.clear()

    def close(self) -> None:
        self._listener.close()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            times = {"opened": time.perf_counter()}
            server = socket.create_connection(self.upstream)
            with self._lock:
                self.exchanges.append(times)
            threading.Thread(target=self._pump_requests, args=(client, server, times), daemon=True).start()
            threading.Thread(target=self._pump_answers, args=(server, client, times), daemon=True).start()

    @staticmethod
    def _close(*sockets: socket.socket) -> None:
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _pump_answers(self, server: socket.socket, client: socket.socket, times: dict[str, float]) -> None:
        try:
            while data := server.recv(1 << 16):
                times.setdefault("answered", time.perf_counter())
                client.sendall(data)
        except OSError:
            pass
        finally:
            times["closed"] = time.perf_counter()
            self._close(server, client)

    def _pump_requests(self, client: socket.socket, server: socket.socket, times: dict[str, float]) -> None:
        pending = b""
        body_left = 0
        following = True
        try:
            while data := client.recv(1 << 16):
                times.setdefault("sending", time.perf_counter())
                server.sendall(data)
                times["sent"] = time.perf_counter()
                if not following:
                    continue
                pending += data
                while True:
                    if body_left:
                        taken = min(body_left, len(pending))
                        body_left -= taken
                        pending = pending[taken:]
                        if body_left:
                            break
                    end = pending.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head, pending = pending[:end].decode("latin-1"), pending[end + 4:]
                    lines = head.split("\r\n")
                    method, target = lines[0].split(" ")[:2]
                    headers = {k.strip().lower(): v.strip() for k, v in
                               (line.split(":", 1) for line in lines[1:] if ":" in line)}
                    with self._lock:
                        self.requests.append((method, target))
                        if "chunked" in headers.get("transfer-encoding", "").lower():
                            self.unparsed += 1
                            following = False
                    body_left = int(headers.get("content-length", "0"))
                    if not following:
                        break
        except OSError:
            pass
        finally:
            self._close(client, server)

    def time_split(self) -> dict[str, float]:
        """Seconds of the recorded exchanges spent by the client before and between requests
        (its own work), sending requests, waiting for the first byte of each answer, and receiving
        the answers."""
        split = dict.fromkeys(("client", "sending", "waiting", "receiving"), 0.0)
        previous_end = None
        for times in sorted(self.exchanges, key=lambda t: t["opened"]):
            sending = times.get("sending", times["opened"])
            sent = times.get("sent", sending)
            answered = times.get("answered", sent)
            closed = times.get("closed", answered)
            if previous_end is not None:
                split["client"] += max(0.0, times["opened"] - previous_end)
            split["client"] += sending - times["opened"]
            split["sending"] += sent - sending
            split["waiting"] += max(0.0, answered - sent)
            split["receiving"] += max(0.0, closed - answered)
            previous_end = closed
        return split


def kind_of(target: str) -> str:
    path, _, query = target.partition("?")
    if "list-type=2" in query:
        return "list"
    if path.endswith("/manifest.json"):
        return "manifest.json"
    if path.endswith(".pack"):
        return "pack"
    return "other " + path.rsplit("/", 1)[-1]


# ---- The store --------------------------------------------------------------------------------


def build_store(tarnwick: Any, root: str, tensors: list[int], seed: int) -> None:
    """One full snapshot per entry of `tensors` (its length in bytes), of random uint8 bytes."""
    import numpy

    generator = numpy.random.default_rng(seed)
    manager = tarnwick.TarnwickManager(root, **STORE_OPTIONS)
    for step, length in enumerate(tensors, start=1):
        manager.save_tensors(step, {"w": ([length], "uint8", generator.bytes(length))})
    del manager


def store_files(root: str) -> dict[str, str]:
    """Every object of the store (its key and path), the lock file aside."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root)
            if key != LOCK_FILE:
                files[key] = path
    return files


def wipe(directory: str) -> None:
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)


# ---- Timing -----------------------------------------------------------------------------------


def timed(action: Callable[[], object]) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def summary(seconds: list[float], total_bytes: int) -> dict[str, Any]:
    rates = [total_bytes / MIB / s for s in seconds]
    return {"runs_mib_s": [round(r, 1) for r in rates], "median_mib_s": statistics.median(rates),
            "best_mib_s": max(rates)}


# The boto3 references: label, transfer configuration.
REFERENCES = {
    "boto3": "boto3, default transfer config",
    "boto3_single": "boto3, use_threads=False",
    "boto3_whole": "boto3, use_threads=False, multipart_threshold=1 GiB",
}


def transfer_config(reference: str) -> Any:
    from boto3.s3.transfer import TransferConfig

    if reference == "boto3":
        return TransferConfig()
    if reference == "boto3_single":
        return TransferConfig(use_threads=False)
    return TransferConfig(use_threads=False, multipart_threshold=GIB)


def sync_case(tarnwick: Any, server: dict[str, str], client: Any, root: str, repeats: int) -> dict[str, Any]:
    bucket = server["bucket"]
    files = store_files(root)
    total = sum(os.path.getsize(p) for p in files.values())
    times: dict[str, list[float]] = collections.defaultdict(list)
    sizes_match = True

    def tarnwick_sync(run: int) -> None:
        nonlocal sizes_match
        manager = tarnwick.TarnwickManager(root, **STORE_OPTIONS, **remote_options(server, f"tw-sync-{run}"))
        times["tarnwick"].append(timed(manager.sync_now))
        del manager
        sent = remote_objects(client, bucket, f"tw-sync-{run}/")
        sizes_match &= sent == {k: os.path.getsize(p) for k, p in files.items()}

    def boto3_upload(run: int, reference: str) -> None:
        config = transfer_config(reference)
        prefix = f"{reference}-sync-{run}/"

        def upload() -> None:
            for key, path in files.items():
                client.upload_file(path, bucket, prefix + key, Config=config)

        times[reference].append(timed(upload))
        delete_prefix(client, bucket, prefix)

    for run in range(repeats):
        order = [lambda: tarnwick_sync(run)] + [lambda r=r: boto3_upload(run, r) for r in REFERENCES]
        if run % 2:
            order.reverse()
        for step in order:
            step()
        if run < repeats - 1:
            delete_prefix(client, bucket, f"tw-sync-{run}/")
    return {"objects": len(files), "bytes": total, "sizes_match": sizes_match,
            "prefix": f"tw-sync-{repeats - 1}", **{k: summary(v, total) for k, v in times.items()}}


def restore_case(tarnwick: Any, server: dict[str, str], client: Any, work: str, prefix: str,
                 repeats: int) -> dict[str, Any]:
    bucket = server["bucket"]
    objects = remote_objects(client, bucket, prefix + "/")
    total = sum(objects.values())
    target = os.path.join(work, "restored")
    times: dict[str, list[float]] = collections.defaultdict(list)
    complete = True

    def tarnwick_restore() -> None:
        nonlocal complete
        wipe(target)
        manager = tarnwick.TarnwickManager(target, **STORE_OPTIONS, **remote_options(server, prefix))
        result: list[bool] = []
        times["tarnwick"].append(timed(lambda: result.append(manager.restore_from_remote())))
        complete &= result == [True] and len(manager.list_snapshots()) == sum(k.endswith(".pack") for k in objects)
        del manager
        complete &= {k: os.path.getsize(p) for k, p in store_files(target).items()} == objects

    def boto3_download(reference: str) -> None:
        config = transfer_config(reference)
        wipe(target)

        def download() -> None:
            for key in objects:
                path = os.path.join(target, key)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                client.download_file(bucket, f"{prefix}/{key}", path, Config=config)

        times[reference].append(timed(download))

    for run in range(repeats):
        order = [tarnwick_restore] + [lambda r=r: boto3_download(r) for r in REFERENCES]
        if run % 2:
            order.reverse()
        for step in order:
            step()
    shutil.rmtree(target, ignore_errors=True)
    return {"objects": len(objects), "bytes": total, "complete": complete,
            **{k: summary(v, total) for k, v in times.items()}}


def traced_sync(tarnwick: Any, server: dict[str, str], proxy: CountingProxy, root: str,
                prefix: str) -> dict[str, Any]:
    """One sync_now through the proxy: its requests, connections and where its time went."""
    proxy.reset()
    manager = tarnwick.TarnwickManager(root, **STORE_OPTIONS,
                                       **remote_options(server, prefix, endpoint=proxy.endpoint))
    opening = len(proxy.requests)
    proxy.reset()
    seconds = timed(manager.sync_now)
    del manager
    time.sleep(0.2)  # the relay threads finish with what was sent
    return {
        "seconds": seconds,
        "opening_requests": opening,
        "connections": len(proxy.exchanges),
        "unparsed": proxy.unparsed,
        "by_method": dict(collections.Counter(method for method, _ in proxy.requests)),
        "by_kind": dict(collections.Counter(f"{method} {kind_of(target)}" for method, target in proxy.requests)),
        "time_split": proxy.time_split(),
    }


def requests_case(tarnwick: Any, server: dict[str, str], client: Any, root: str) -> dict[str, Any]:
    """A first sync_now to a fresh prefix and a second one with nothing new, both through the
    counting proxy (the first is slowed by the relay, so its time is not a throughput figure)."""
    proxy = CountingProxy(server["endpoint"])
    try:
        first = traced_sync(tarnwick, server, proxy, root, "tw-traced")
        again = traced_sync(tarnwick, server, proxy, root, "tw-traced")
    finally:
        proxy.close()
        delete_prefix(client, server["bucket"], "tw-traced/")
    return {"objects": len(store_files(root)), "first": first, "again": again}


# ---- Memory (in children) ---------------------------------------------------------------------


def peak_mib_of(action: Callable[[], object]) -> dict[str, float]:
    """Seconds, and the peak resident MiB beyond the resident size just before `action`: the
    kernel's peak mark after resetting it, cross-checked by a thread sampling every millisecond."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    baseline = status_kib("VmRSS")
    sampled = baseline
    done = threading.Event()

    def sample() -> None:
        nonlocal sampled
        while not done.is_set():
            sampled = max(sampled, status_kib("VmRSS"))
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    seconds = timed(action)
    done.set()
    sampler.join()
    return {"seconds": seconds, "peak_mib": (status_kib("VmHWM") - baseline) / 1024,
            "sampled_mib": (sampled - baseline) / 1024, "baseline_mib": baseline / 1024}


def memory_child(job: dict[str, Any]) -> dict[str, Any]:
    import tarnwick

    if job["action"] == "build":
        build_store(tarnwick, job["root"], [job["bytes"]], seed=7)
        return {}
    options = remote_options(job["server"], job["prefix"])
    if job["action"] == "restore":
        wipe(job["root"])
    manager = tarnwick.TarnwickManager(job["root"], **STORE_OPTIONS, **options)
    action = manager.sync_now if job["action"] == "sync" else manager.restore_from_remote
    return peak_mib_of(action)


def run_child(job: dict[str, Any]) -> dict[str, Any]:
    output = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def server_completion_seconds(client: Any, bucket: str, path: str, key: str) -> float:
    """How long the server takes to answer CompleteMultipartUpload for `path` sent in 16 MiB parts."""
    upload_id = client.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    parts: list[dict[str, Any]] = []
    with open(path, "rb") as f:
        while piece := f.read(16 * MIB):
            number = len(parts) + 1
            etag = client.upload_part(Bucket=bucket, Key=key, UploadId=upload_id, PartNumber=number, Body=piece)["ETag"]
            parts.append({"PartNumber": number, "ETag": etag})
    return timed(lambda: client.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id,
                                                          MultipartUpload={"Parts": parts}))


def memory_case(server: dict[str, str], client: Any, work: str, large_bytes: int) -> dict[str, Any]:
    root = os.path.join(work, "large")
    restored = os.path.join(work, "large-restored")
    run_child({"action": "build", "root": root, "bytes": large_bytes})
    files = store_files(root)
    [pack] = [p for k, p in files.items() if k.endswith(".pack")]
    pack_bytes = os.path.getsize(pack)
    sync = run_child({"action": "sync", "root": root, "server": server, "prefix": "tw-large"})
    restore = run_child({"action": "restore", "root": restored, "server": server, "prefix": "tw-large"})
    boto3_seconds = timed(lambda: client.upload_file(pack, server["bucket"], "boto3-large/rank_0.pack"))
    complete_seconds = server_completion_seconds(client, server["bucket"], pack, "boto3-large/parts.pack")
    pack_key = "tw-large/" + os.path.relpath(pack, root)
    range_seconds = timed(lambda: client.get_object(Bucket=server["bucket"], Key=pack_key,
                                                    Range=f"bytes=0-{16 * MIB - 1}")["Body"].read())
    delete_prefix(client, server["bucket"], "boto3-large/")
    delete_prefix(client, server["bucket"], "tw-large/")
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(restored, ignore_errors=True)
    return {"pack_bytes": pack_bytes, "sync": sync, "restore": restore,
            "sync_mib_s": pack_bytes / MIB / sync["seconds"], "restore_mib_s": pack_bytes / MIB / restore["seconds"],
            "boto3_upload_mib_s": pack_bytes / MIB / boto3_seconds, "server_range_get_seconds": range_seconds,
            "server_complete_seconds": complete_seconds}


# ---- Report -----------------------------------------------------------------------------------


def print_transfer(title: str, result: dict[str, Any], check: str) -> None:
    tw = result["tarnwick"]
    print(f"\n{title}: {result['objects']} objects, {result['bytes'] / GIB:.3f} GiB; {check}")
    print("| client | runs (MiB/s) | median MiB/s | best MiB/s | tarnwick / this (medians) |")
    print("|---|---|---:|---:|---:|")
    for name, label in (("tarnwick", "tarnwick"), *REFERENCES.items()):
        figures = result[name]
        print(f"| {label} | {' / '.join(map(str, figures['runs_mib_s']))} | {figures['median_mib_s']:.1f} "
              f"| {figures['best_mib_s']:.1f} | {tw['median_mib_s'] / figures['median_mib_s']:.2f} |")
    b3 = result["boto3"]
    ratio = tw["median_mib_s"] / b3["median_mib_s"]
    print(f"ratio of medians tarnwick / boto3 default: {ratio:.2f} (best/best {tw['best_mib_s'] / b3['best_mib_s']:.2f}),"
          f" target >= {TARGET_RATIO}: {'met' if ratio >= TARGET_RATIO else 'missed'}")


def print_report(results: dict[str, Any]) -> None:
    if "sync" in results:
        r = results["sync"]
        print_transfer("sync_now", r, f"object sizes as on disk: {r['sizes_match']}")
    if "restore" in results:
        r = results["restore"]
        print_transfer("restore_from_remote", r, f"restored store complete: {r['complete']}")
    if "requests" in results:
        r = results["requests"]
        print(f"\nsync_now through the counting proxy ({r['objects']} local objects)")
        for name, title in (("first", "first sync to a fresh prefix"), ("again", "repeated sync, nothing new")):
            t = r[name]
            split = ", ".join(f"{k} {v:.2f} s" for k, v in t["time_split"].items())
            print(f"{title}: {t['seconds']:.2f} s, {t['connections']} connection(s), "
                  f"{t['opening_requests']} request(s) while opening the manager, {t['unparsed']} unparsed")
            print("  by method: " + ", ".join(f"{m} {n}" for m, n in sorted(t["by_method"].items())))
            print("  by kind: " + ", ".join(f"{k} {n}" for k, n in sorted(t["by_kind"].items())))
            print(f"  time: {split}")
    if "memory" in results:
        r = results["memory"]
        print(f"\none pack of {r['pack_bytes'] / GIB:.3f} GiB")
        for action in ("sync", "restore"):
            m = r[action]
            print(f"{action}: peak {m['peak_mib']:.0f} MiB beyond the resident size before "
                  f"({m['sampled_mib']:.0f} MiB sampled; baseline {m['baseline_mib']:.0f} MiB), "
                  f"{r[action + '_mib_s']:.0f} MiB/s")
        print(f"boto3 upload_file of the same pack (default config): {r['boto3_upload_mib_s']:.0f} MiB/s; "
              f"one boto3 GET of its first 16 MiB (Range): {r['server_range_get_seconds']:.2f} s; "
              f"the server's answer to boto3's CompleteMultipartUpload of it in 16 MiB parts: "
              f"{r['server_complete_seconds']:.2f} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--packs", type=int, default=100)
    parser.add_argument("--store-gib", type=float, default=1.0, help="total size of the packs")
    parser.add_argument("--large-gib", type=float, default=1.0)
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(memory_child(json.loads(args.child))))
        return 0

    import tarnwick

    work = tempfile.mkdtemp(prefix="tarnwick-remote-bench-", dir=args.dir)
    results: dict[str, Any] = {}
    try:
        with S3Server(work) as server:
            client = boto3_client(server)
            root = os.path.join(work, "store")
            if {"sync", "restore", "requests"} & set(args.cases):
                # The pack's header and descriptor and the local 4096-byte padding come on top.
                tensor_bytes = int(args.store_gib * GIB) // args.packs - 8192
                build_store(tarnwick, root, [tensor_bytes] * args.packs, seed=1)
                packs = [p for k, p in store_files(root).items() if k.endswith(".pack")]
                print(f"store: {len(packs)} packs, {sum(map(os.path.getsize, packs)) / GIB:.3f} GiB", flush=True)
                if {"sync", "restore"} & set(args.cases):
                    # The restore reads what the last sync sent.
                    sync = sync_case(tarnwick, server, client, root, args.repeats if "sync" in args.cases else 1)
                    if "sync" in args.cases:
                        results["sync"] = sync
                    if "restore" in args.cases:
                        results["restore"] = restore_case(tarnwick, server, client, work, sync["prefix"],
                                                          args.repeats)
                    delete_prefix(client, server["bucket"], sync["prefix"] + "/")
                if "requests" in args.cases:
                    results["requests"] = requests_case(tarnwick, server, client, root)
                shutil.rmtree(root, ignore_errors=True)
            if "memory" in args.cases:
                results["memory"] = memory_case(server, client, work, int(args.large_gib * GIB))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_report(results)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
