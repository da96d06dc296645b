/*
 * Provides the merges' view of a core's shared state and the manifest changes made on their
 * behalf. merge_store_of points the MergeStore at the context's manifest and stale flag, so the
 * context must outlive it. refresh_manifest reloads the manifest and pins. replace_snapshots swaps
 * the snapshot list and puts the old list back when the write fails.
 */
#include "maintenance/merge_store.h"

#include <algorithm>
#include <utility>

#include "coordinator/retention.h"

namespace tarnwick {

MergeStore merge_store_of(const WorkerContext& context) {
  return MergeStore{.storage = context.storage,
                    .manifest = &context.manifest,
                    .manifest_stale = &context.manifest_stale,
                    .inflight = context.inflight,
                    .pending_deletes = context.pending_deletes,
                    .compression = context.config.compression,
                    .catalog = context.catalog,
                    .hold_writer_lock = context.hold_writer_lock};
}

Status refresh_manifest(Manifest& manifest, const StorageBackend& storage) {
  auto bytes = storage.get(kManifestKey);
  if (bytes) {
    TW_ASSIGN_OR_RETURN(manifest, read_manifest(*bytes));
  } else if (bytes.error().kind() != ErrorKind::CheckpointNotFound) {
    return fail(bytes.error());
  }
  return sync_pins(storage, manifest.snapshots);
}

Result<std::unordered_set<Uuid>> held_for_history(const Manifest& manifest, const StorageBackend& storage) {
  TW_ASSIGN_OR_RETURN(const KeepPolicy keep, read_keep_policy(storage));
  return history_ids(manifest, keep);
}

Status replace_snapshots(Manifest& manifest, std::vector<Snapshot> snapshots, const MergeStore& store) {
  const StorageBackend& storage = *store.storage;
  std::vector<Snapshot> dropped;
  // A snapshot is dropped when no entry of the new list has its id. This check is quadratic in the
  // list lengths.
  for (const Snapshot& old : manifest.snapshots) {
    const bool kept = std::any_of(snapshots.begin(), snapshots.end(), [&](const Snapshot& s) { return s.id == old.id; });
    if (!kept) dropped.push_back(old);
  }
  // The drops are marked before the manifest is written. If marking fails, the manifest stays
  // unchanged.
  TW_RETURN_IF_ERROR(mark_dropped(storage, *store.pending_deletes, dropped));
  std::vector<Snapshot> previous = std::exchange(manifest.snapshots, std::move(snapshots));
  if (auto persisted = persist_manifest(storage, manifest); !persisted) {
    manifest.snapshots = std::move(previous);
    return persisted;
  }
  return {};
}

}  // namespace tarnwick
