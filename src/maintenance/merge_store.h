// What the merges share with the coordinator: the store, the manifest behind its lock and the
// registries that keep snapshots in use safe from them, plus the helpers that change the
// manifest on their behalf.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/inflight.h"
#include "formats/compression_algo.h"
#include "formats/manifest.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

struct MergeStore {
  StorageHandle storage;
  SharedManifest* manifest = nullptr;
  std::atomic<bool>* manifest_stale = nullptr;
  std::shared_ptr<InFlight> inflight;
  std::shared_ptr<PendingDeletes> pending_deletes;
  // What merged snapshots are written with; what is read is decoded as its snapshot records.
  CompressionAlgo compression;
  // Where the rank entries of the snapshots merged are read.
  std::shared_ptr<const RankCatalog> catalog;
  // Taken before any change to the manifest; see WorkerContext.
  std::function<Status()> hold_writer_lock;

  SharedManifest::Lock lock_manifest() const { return SharedManifest::Lock(*manifest, *manifest_stale); }
};

// The merges' view of a core's shared members, writing with its configured compression.
MergeStore merge_store_of(const WorkerContext& context);

// Replaces the in-memory manifest by "manifest.json" (kept as it is while the file does not
// exist yet), then refreshes the pinned flags from "pins.json". Runs with the manifest lock held
// before a merge decides anything, so that another process's changes and the user's latest pins
// are seen and a stale view is never written back.
[[nodiscard]] Status refresh_manifest(Manifest& manifest, const StorageBackend& storage);

// What a merge must leave in place beside pinned snapshots: those the store's keep policy holds
// for history.
[[nodiscard]] Result<std::unordered_set<Uuid>> held_for_history(const Manifest& manifest,
                                                                const StorageBackend& storage);

// Makes `snapshots` the manifest's list and writes "manifest.json", after marking what leaves it
// dropped; when that fails the previous list is put back and the error returned.
[[nodiscard]] Status replace_snapshots(Manifest& manifest, std::vector<Snapshot> snapshots,
                                       const MergeStore& store);

}  // namespace tarnwick
