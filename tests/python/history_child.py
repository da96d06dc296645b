"""The operations of a job that test_job_histories.py kills at a random moment, run in a forked
child process: open the store as the job would (rank 0, and rank 1 for a two-rank store) and run
the plan, announcing each operation the store has acknowledged.

A plan is {"root", "seed", "config" (manager keywords), "world_size", "ops"}, where each op is
["save", step, version, uid], ["merge"], ["round", step, version, uid] or
["finalize", snapshot id, uid]. Lines announced: "ready" once the store is open, "queued UID"
when an asynchronous save returned, "ack UID" once a write is acknowledged (a save returned or a
flush after it, a finalize returned), "created UID ID" and "saved UID" for a round, "merged" or
"merge-failed ERROR", "finalize-failed UID ERROR", "done".
"""

from collections.abc import Callable

import tarnwick

from job_model import UID, raw_tensors, shard_seed


def run(plan: dict, say: Callable[[str], None]) -> None:
    world_size = plan["world_size"]
    ranks = [tarnwick.TarnwickManager(plan["root"], world_size=world_size, rank=rank, **plan["config"])
             for rank in range(world_size)]
    writer = ranks[0]
    asynchronous = plan["config"].get("async_save", True) and world_size == 1
    say("ready")
    queued = []
    for op in plan["ops"]:
        kind = op[0]
        if kind == "save":
            _, step, version, uid = op
            writer.save_tensors(step, raw_tensors(plan["seed"], version), {UID: uid})
            if asynchronous:
                queued.append(uid)
                say(f"queued {uid}")
            else:
                say(f"ack {uid}")
        elif kind == "merge":
            try:
                writer.merge_now()
                say("merged")
            except RuntimeError as error:
                say(f"merge-failed {error}")
        elif kind == "round":
            _, step, version, uid = op
            snap_id = writer.create_snapshot(step, {UID: uid})
            say(f"created {uid} {snap_id}")
            for rank, manager in enumerate(ranks):
                manager.save_rank(snap_id, raw_tensors(shard_seed(plan["seed"], rank), version))
            say(f"saved {uid}")
            writer.finalize_snapshot(snap_id)
            say(f"ack {uid}")
        elif kind == "finalize":
            _, snap_id, uid = op
            try:
                writer.finalize_snapshot(snap_id)
                say(f"ack {uid}")
            except RuntimeError as error:
                say(f"finalize-failed {uid} {error}")
    writer.flush()
    for uid in queued:
        say(f"ack {uid}")
    for manager in reversed(ranks):
        manager.close()
    say("done")
