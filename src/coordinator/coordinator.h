// The engine behind one manager: the shared state (`Core`) that saves, loads, retention and the
// background workers use, and the `Coordinator` that owns it together with the asynchronous saver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/cast.h"
#include "codec/tensor.h"
#include "coordinator/inflight.h"
#include "coordinator/keep_policy.h"
#include "coordinator/rank_catalog.h"
#include "coordinator/retention.h"
#include "coordinator/store_lock.h"
#include "formats/manifest.h"
#include "formats/uuid.h"
#include "runtime/error.h"
#include "runtime/pool.h"
#include "storage/storage.h"

namespace tarnwick {

using Metadata = std::map<std::string, std::string>;
// Tensor name and bytes, in the order the operation produced them.
using LoadedTensors = std::vector<std::pair<std::string, Bytes>>;

struct CoordinatorConfig {
  RetentionPolicy retention{.max_full_snapshots = 5, .max_deltas_per_full = 10, .full_snapshot_every_steps = 5000};
  std::optional<std::uint64_t> merge_stride;
  std::uint64_t merge_max_chain = 10;
  std::optional<std::uint64_t> sync_every_n_saves;
  DTypePolicy save_dtype;
  CompressionAlgo compression = CompressionAlgo::zstd(1);
  LineageConfig lineage{.rollback_interval_steps = 10000, .max_rollback_snapshots = 3};
  // What the job asks the store to keep for history; recorded by the writer's opening.
  KeepRequest keep;
  double delta_max_ratio = 0.95;
  StorageHandle remote;
  std::uint32_t world_size = 1;
  std::uint32_t rank = 0;
  // Opens a store recorded with another world size (a job resumed on another number of ranks,
  // which reads its state resharded); the store takes this world size with the first snapshot
  // this job finalizes. Without it such an opening is refused.
  bool allow_world_size_change = false;
  bool async_save = true;
  bool keep_base_in_memory = true;
  // The format of a store this coordinator creates; an existing store keeps its own.
  std::uint32_t format_version = kFormatEntriesInManifest;
  // A reader's coordinator (Coordinator::open_read_only): every operation that would change the
  // store is refused before it starts.
  bool read_only = false;
};

// A background worker that follows the saves (the delta merger, the remote syncer): told about
// every completed save, and checked by flush for having stopped.
class SaveFollower {
 public:
  virtual ~SaveFollower() = default;
  virtual void notify_save() = 0;
  virtual bool gone() const = 0;
  // What stopped working when this worker is gone, as flush reports it.
  virtual std::string gone_description() const = 0;
};

// The delta merger as the core sees it: a save follower that can also be asked for a full merge.
class MergeFollower : public SaveFollower {
 public:
  // Runs a full merge now and waits for its answer.
  [[nodiscard]] virtual Status merge_now() = 0;
};

// The remote syncer as the core sees it: a save follower that can also be asked for a whole
// sync, waited for, or for the sync of one prefix, queued.
class SyncFollower : public SaveFollower {
 public:
  // Copies everything the remote lacks, the manifest last, and waits for the outcome.
  [[nodiscard]] virtual Status sync_now() = 0;
  // Queues the sync of one prefix (or one key) and returns at once.
  [[nodiscard]] virtual Status sync_prefix(std::string prefix) = 0;
};

// What a restore brought from the remote: the remote's manifest as read, and those of its
// snapshots that the local store lacked and whose files all arrived, in the remote's order.
struct RemoteCopy {
  Manifest remote;
  std::vector<Snapshot> arrived;
  // Snapshots the local store lacked whose files did not all arrive.
  std::size_t incomplete = 0;
};

// Copies from `remote` into `local` the files of the remote's snapshots that `local_manifest`
// does not list (and that the local store did not drop on purpose), and "pins.json" when the
// local store has none. Nothing when the remote holds no manifest.
using RemoteRestorer = std::function<Result<std::optional<RemoteCopy>>(
    const StorageBackend& remote, const StorageBackend& local, const Manifest& local_manifest)>;

// The in-memory manifest behind its mutex. A holder that leaves by an exception marks it
// poisoned; the next holder sees the mark (and clears it), so that the manifest is re-read from
// disk before the next save instead of trusting a half-changed record. Beside it, the version of
// "manifest.json" it mirrors (StorageBackend::version), so that the file is read again only
// after it changed.
class SharedManifest {
 public:
  explicit SharedManifest(Manifest manifest) : manifest_(std::move(manifest)) {}

  class Lock {
   public:
    // Marks `stale` when a previous holder failed while holding the lock.
    Lock(SharedManifest& owner, std::atomic<bool>& stale);
    Lock(Lock&&) = delete;
    ~Lock();
    Manifest& operator*() { return owner_.manifest_; }
    Manifest* operator->() { return &owner_.manifest_; }

    // The version of "manifest.json" that this process last read into the manifest or wrote
    // from it; nothing when unknown.
    const std::optional<std::string>& file_version() const { return owner_.file_version_; }
    void set_file_version(std::optional<std::string> version) { owner_.file_version_ = std::move(version); }
    // Records that "manifest.json" now holds the locked manifest, right after this holder wrote
    // it, so that this process does not read its own write back. Only the store's one writer
    // writes the file, so what the storage reports now is that write.
    void note_written(const StorageBackend& storage);

   private:
    SharedManifest& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

 private:
  std::mutex mutex_;
  Manifest manifest_;
  bool poisoned_ = false;
  std::optional<std::string> file_version_;
};

// What a background worker receives of the core: its shared members, never the core itself. The
// references stay valid for the worker's whole life, because the core stops its workers first.
struct WorkerContext {
  const CoordinatorConfig& config;
  StorageHandle storage;
  SharedManifest& manifest;
  std::atomic<bool>& manifest_stale;
  std::shared_ptr<InFlight> inflight;
  std::shared_ptr<PendingDeletes> pending_deletes;
  std::shared_ptr<const RankCatalog> catalog;
  // Makes the owning manager the store's one writer (see Core::hold_writer_lock); called before
  // a worker changes the manifest, never with the manifest lock held.
  std::function<Status()> hold_writer_lock;
};

// How the opening starts the workers that live above the coordinator; an absent starter leaves
// that worker out.
struct WorkerStarters {
  std::function<Result<std::unique_ptr<MergeFollower>>(const WorkerContext&)> merger;
  // Started when a remote and a sync interval are configured.
  std::function<Result<std::unique_ptr<SyncFollower>>(const WorkerContext&)> syncer;
  // What restore_from_remote runs; without it a restore finds nothing to restore.
  RemoteRestorer restore;
};

// Tensors of the last full snapshot this coordinator wrote, kept for the following deltas.
struct RetainedBase {
  Uuid id;
  std::shared_ptr<const RetainedTensors> tensors;
};

struct SnapshotInfo {
  Uuid id;
  std::uint64_t step = 0;
  bool is_delta = false;
  Metadata metadata;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t skipped_tensors = 0;
  std::uint64_t delta_tensors = 0;
  std::uint64_t full_tensors = 0;
  std::uint64_t ranks = 0;
  // Why retention keeps it now; empty when that could not be worked out (see Core::retention_plan).
  std::vector<KeepReason> kept_for;
  bool thinned = false;  // rewritten with only the tensors the keep policy names
};

struct TensorDescription {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;         // as handed over by the caller
  std::string stored_dtype;  // as kept on disk
  std::string hash_raw;
  std::optional<std::string> alias_of;
  TensorStorage storage = TensorStorage::Full;
  std::uint64_t raw_size = 0;
  std::uint64_t compressed_size = 0;
};

struct SnapshotDescription {
  Uuid id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::optional<Uuid> base_snapshot_id;
  Metadata metadata;
  std::uint32_t rank = 0;
  std::uint64_t ranks = 0;
  std::vector<TensorDescription> tensors;
  std::vector<KeepReason> kept_for;  // as in SnapshotInfo
  bool thinned = false;
};

// One result of a planned load: its name and the length of its bytes.
struct PlannedTensor {
  std::string name;
  std::uint64_t size = 0;
};

// A load worked out from the manifest before any stored byte is read: its results in order with
// their lengths, so that the caller can provide every destination before the decoding starts.
// Keeps the snapshot and its base pinned for as long as it lives.
class LoadPlan {
 public:
  const Uuid& id() const { return snapshot_->id; }
  const Snapshot& snapshot() const { return *snapshot_; }
  const std::vector<PlannedTensor>& tensors() const { return tensors_; }
  // The entry result `i` is named by: the entry decoded, or the alias named on its own.
  const TensorEntry& entry_of(std::size_t i) const {
    const Step& step = steps_[i];
    return rank_->tensors[step.alias.value_or(step.entry)];
  }

 private:
  friend class Core;
  // How one result is made: its entry decoded, or a copy of an earlier result (a whole load's
  // aliases, whose `entry` is the alias). `alias`, for an alias named on its own, is the alias
  // entry that the decoded target is read as.
  struct Step {
    std::size_t entry = 0;
    std::optional<std::size_t> copy_of;
    std::optional<std::size_t> alias;
  };

  LoadPlan(std::unique_ptr<const Snapshot> snapshot, PinGuard pin, std::uint32_t rank_number,
           std::shared_ptr<const RankEntry> rank)
      : snapshot_(std::move(snapshot)), pin_(std::move(pin)), rank_number_(rank_number), rank_(std::move(rank)) {}

  std::unique_ptr<const Snapshot> snapshot_;
  PinGuard pin_;
  std::uint32_t rank_number_;  // the rank read: this process's, or the one the caller named
  std::shared_ptr<const RankEntry> rank_;  // that rank's entry of *snapshot_
  std::vector<PlannedTensor> tensors_;
  std::vector<Step> steps_;  // one per result
};

// The state shared by the manager, the saver thread and calls in flight.
class Core {
 public:
  // `writer_lock`, when given, makes this core the store's writer from the start.
  Core(CoordinatorConfig config, StorageHandle storage, Manifest manifest,
       std::unique_ptr<StoreLock> writer_lock = nullptr);
  // Stops the background workers before the members they use go.
  ~Core();

  const CoordinatorConfig& config() const { return config_; }
  const StorageHandle& storage() const { return storage_; }
  const std::shared_ptr<InFlight>& inflight() const { return inflight_; }
  const std::shared_ptr<PendingDeletes>& pending_deletes() const { return pending_deletes_; }
  const std::shared_ptr<const RankCatalog>& catalog() const { return catalog_; }
  // The format of the store's manifest.
  std::uint32_t format_version();
  // The background workers that follow saves; absent until they are configured.
  SaveFollower* merger() const { return merger_.get(); }
  SaveFollower* syncer() const { return syncer_.get(); }
  // Starts the merger when a merge stride is configured, and the syncer when a remote and a
  // sync interval are, each when a starter is given.
  [[nodiscard]] Status start_workers(const WorkerStarters& starters);
  // A full merge, waited for; nothing happens without a merger.
  [[nodiscard]] Status merge_now();
  // A whole sync to the remote, waited for; nothing happens without a syncer.
  [[nodiscard]] Status sync_now();
  // Queues the sync of one prefix; nothing happens without a syncer.
  [[nodiscard]] Status sync_prefix(std::string prefix);
  // Adds to this store what the remote has and it lacks, keeping every local snapshot, and makes
  // the union the manifest on disk and in memory. Whether the store then lists a snapshot; false
  // without a remote.
  [[nodiscard]] Result<bool> restore_from_remote();

  // Takes the manifest lock; a poisoned mark marks the manifest stale.
  SharedManifest::Lock lock_manifest();
  // Makes sure this coordinator is the store's one writer before a change. Rank 0 holds the lock
  // from its opening; any other rank that changes the manifest or the pins (ranks that only
  // write their packs never do) takes it here and re-reads the manifest then, so that what
  // another writer recorded before is kept. A store that is not a local directory has none.
  // Fails, changing nothing, while another manager holds it, when opened read-only and once
  // closed. Never call it with the manifest lock held.
  [[nodiscard]] Status hold_writer_lock();
  // Refuses every change of the store when the coordinator was opened read-only.
  [[nodiscard]] Status refuse_if_read_only() const;
  // Stops the merger and the syncer (each first finishes what it was sent, a merge in progress
  // included), then lets another manager write the store; no change is accepted afterwards. In
  // this order, so that nothing of this manager writes the store once another one may.
  void close();
  [[nodiscard]] Status persist_manifest(const Manifest& manifest) const;
  // Replaces the in-memory manifest with "manifest.json", kept as it is when the file does not
  // exist.
  [[nodiscard]] Status reload_manifest();
  // reload_manifest, but only when "manifest.json" changed since this process last read or
  // wrote it (or the in-memory manifest is stale): another process, such as rank 0 finalizing a
  // snapshot, may have written it since. Unchanged, the file is only looked up, never read.
  [[nodiscard]] Status refresh_manifest();

  // Saving. Runs on the calling thread; only its data-parallel loops go to the worker pool, so the
  // waits for readers after retention never happen on a pool thread.
  [[nodiscard]] Status save_sync(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                                 Metadata metadata);
  // Encodes and writes this rank's pack of snapshot `id` for a store of `format_version`.
  [[nodiscard]] Result<RankEntry> save_rank_tensors(const Uuid& id, const std::string& prefix,
                                                    const std::optional<Snapshot>& base,
                                                    std::vector<TensorData> tensors, Metadata metadata,
                                                    std::uint64_t step, Timestamp created_at,
                                                    std::uint32_t format_version);

  // Loading and describing this process's rank, or for named tensors another rank of the
  // snapshot (`rank`, for a job that reads what a job of another world size wrote). A load is
  // planned, then decoded into destinations of the planned lengths; `load` and `load_tensors` do
  // both into buffers of their own. A name the snapshot lacks fails the plan (CheckpointNotFound),
  // or, given `absent`, is added to it and left out of the plan.
  [[nodiscard]] Result<LoadPlan> plan_load(const Uuid& id);
  [[nodiscard]] Result<LoadPlan> plan_load_tensors(const Uuid& id, std::span<const std::string> names,
                                                   std::optional<std::uint32_t> rank = std::nullopt,
                                                   std::vector<std::string>* absent = nullptr);
  // Decodes the plan's results, each into its destination: one per planned tensor, in order,
  // each exactly the planned length (else the program stops). Runs on the calling thread; only
  // the decoding loop goes to the worker pool. Every result is checked as load_tensor checks it,
  // aliases against their targets; of several failed results, the first in the plan's order is
  // reported. On an error the destinations hold no meaningful bytes.
  [[nodiscard]] Status load_into(const LoadPlan& plan, std::span<const MutableByteView> destinations);
  [[nodiscard]] Result<LoadedTensors> load(const Uuid& id);
  [[nodiscard]] Result<LoadedTensors> load_tensors(const Uuid& id, std::span<const std::string> names);
  // The entry of `rank` in `snapshot`, wherever the store's format keeps it (RankCatalog).
  [[nodiscard]] Result<std::shared_ptr<const RankEntry>> rank_entry(const Snapshot& snapshot, std::uint32_t rank) const;
  // A copy of snapshot `id`'s record (the manifest re-read first when it may have changed);
  // CheckpointNotFound "Snapshot <id>" when none lists it.
  [[nodiscard]] Result<Snapshot> snapshot_record(const Uuid& id);
  // This process's rank of `snapshot` (or `rank`), described.
  [[nodiscard]] Result<SnapshotDescription> describe_snapshot(const Snapshot& snapshot,
                                                              std::optional<std::uint32_t> rank = std::nullopt);
  [[nodiscard]] Result<SnapshotDescription> describe(const Uuid& id, std::optional<std::uint32_t> rank = std::nullopt);
  [[nodiscard]] Result<SnapshotDescription> describe_latest();
  [[nodiscard]] Result<Uuid> latest_id();
  // The text of `rank`'s entry of snapshot `id` (write_rank_entry_text), read from wherever the
  // store's format keeps it: for tools that show every rank's entries.
  [[nodiscard]] Result<std::string> rank_entry_text(const Uuid& id, std::uint32_t rank);
  // Rewrites the manifest of a format-2 store in format 3 (converted_to_entries_in_packs), in one
  // atomic write; packs are untouched. The store's writer only; a format-3 store stays as it is.
  // InvalidConfig for any other target format.
  [[nodiscard]] Status convert_format(std::uint32_t format_version);
  std::vector<SnapshotInfo> list_snapshots();

  // Pins (by step).
  [[nodiscard]] Result<bool> set_pinned(std::uint64_t step, bool pinned);
  std::vector<std::uint64_t> pinned_steps();

  // What retention would do now, under the store's pins and keep policy, with this process's
  // saves and merges in progress kept; the refreshed pin flags stay in memory.
  [[nodiscard]] Result<RetentionPlan> retention_plan();
  // Applies retention now, as a save does after it is recorded; returns what it dropped.
  [[nodiscard]] Result<std::vector<SnapshotInfo>> prune();

  // Multi-rank snapshots: one process creates the record, every rank writes its own pack, and
  // the creating process finalizes the record from the packs' descriptors.
  [[nodiscard]] Result<Uuid> create_snapshot(std::uint64_t step, Metadata metadata);
  [[nodiscard]] Status save_rank(const Uuid& id, std::vector<TensorData> tensors);
  [[nodiscard]] Status finalize_snapshot(const Uuid& id);
  // Settles round `id`, created and not finalized (a save that failed or was given up): finalized
  // when every rank's pack is whole and its base still listed, else taken out of the manifest with
  // its files; one line says which. True when it was finalized. CheckpointNotFound when no record
  // names it; InvalidConfig when it is finalized already.
  [[nodiscard]] Result<bool> settle_round(const Uuid& id);
  // Takes finalized snapshot `id` out of the store: out of the manifest, then its files once no
  // reader holds it. Refused (InvalidConfig, naming it) while its step is pinned, while another
  // snapshot is a delta on it, or while a save or a merge in progress uses it.
  [[nodiscard]] Status remove_snapshot(const Uuid& id);

 private:
  Result<LoadedTensors> load_planned(const LoadPlan& plan);
  // Format 3: a snapshot's record and its base's entry of this rank, read from their own files.
  Result<std::optional<std::pair<Snapshot, std::optional<Snapshot>>>> rank_save_records(const Uuid& id);
  [[nodiscard]] Status finalize_in_packs(const Uuid& id);
  // Replaces the locked manifest with "manifest.json" (kept when the file does not exist) and
  // remembers `version`, the file's version asked for before the read.
  [[nodiscard]] Status reread_locked(SharedManifest::Lock& lock, std::optional<std::string> version);
  // refresh_manifest under a lock already held, so that a change written back next does not undo
  // what another process recorded meanwhile.
  [[nodiscard]] Status refresh_locked(SharedManifest::Lock& lock);
  // Another process may have recorded or finalized `id` since this one last read the manifest:
  // when this process cannot read `rank` of `id` from memory, the manifest is refreshed.
  void refresh_unless_readable(const Uuid& id, std::uint32_t rank);
  // retention_plan under a lock already held.
  [[nodiscard]] Result<RetentionPlan> plan_locked(Manifest& manifest);
  // Why retention keeps `id`, or nothing when that cannot be worked out now.
  std::vector<KeepReason> kept_for(const Uuid& id);
  // Takes this job's world size as the store's when the job opted in to changing it.
  void adopt_job_world_size(Manifest& manifest) const;
  // Pins the snapshot and its base, and copies it out; fails when it is not in the manifest.
  Result<std::pair<Snapshot, PinGuard>> pin_snapshot(const Uuid& id);
  // A plan of nothing yet over snapshot `id`, pinned with its base, for `rank`.
  Result<LoadPlan> start_plan(const Uuid& id, std::uint32_t rank);
  void warn_unmatched_patterns(std::span<const TensorData> tensors);
  // Whether `base` can serve the deltas of a save: its pack exists and, the first time this
  // coordinator uses a base it did not write itself, every stored tensor matches its hash. A base
  // that cannot is named once on standard error with the reason; the save then writes a full
  // snapshot instead.
  bool base_usable(const Snapshot& base);
  [[nodiscard]] Status check_base(const Snapshot& base);
  void mark_base_verified(const Uuid& id);
  std::shared_ptr<const RetainedTensors> retained_for(const Uuid& base_id);
  void retain(const Uuid& id, std::shared_ptr<const RetainedTensors> tensors);
  void notify_followers() const;
  // Makes `locked` the union of itself and what a restore brought, on disk first.
  [[nodiscard]] Status adopt_restored(Manifest& locked, RemoteCopy copy) const;

  // First, so that it goes last: after the workers, which may still run work in the pool.
  PoolLease pool_lease_;
  const CoordinatorConfig config_;
  const StorageHandle storage_;
  std::unique_ptr<MergeFollower> merger_;
  std::unique_ptr<SyncFollower> syncer_;
  RemoteRestorer restorer_;
  SharedManifest manifest_;
  const std::shared_ptr<InFlight> inflight_;
  const std::shared_ptr<PendingDeletes> pending_deletes_;
  const std::shared_ptr<const RankCatalog> catalog_;
  std::mutex retained_mutex_;
  std::optional<RetainedBase> retained_base_;
  std::mutex writer_lock_mutex_;
  std::unique_ptr<StoreLock> writer_lock_;
  bool closed_ = false;  // under writer_lock_mutex_
  std::mutex base_check_mutex_;
  std::optional<Uuid> verified_base_;  // the newest base known whole
  std::optional<Uuid> unusable_base_;  // the newest base found missing or damaged
  std::atomic<bool> dtype_patterns_checked_{false};
  std::atomic<bool> manifest_stale_{false};
};

class AsyncSaver;

// What a manager owns: the shared core and, for single-rank asynchronous saving, the saver.
class Coordinator {
 public:
  // Opens the store as `config.rank` of a job of `config.world_size` ranks. Rank 0 is the store's
  // writer: it takes the writer lock first (refused, naming the holder's process, while another
  // manager writes the store), keeps it until closed, and runs startup recovery under it; other
  // ranks take no lock. InvalidConfig when the rank is not below the world size, or when the
  // store's manifest records another world size than the configuration's.
  [[nodiscard]] static Result<std::unique_ptr<Coordinator>> open(StorageHandle storage, CoordinatorConfig config,
                                                                 const WorkerStarters& starters = {});
  // A coordinator that reads an existing store as `rank` sees it and changes nothing there: the
  // store must already hold "manifest.json" (CheckpointNotFound otherwise), and its world size is
  // the store's (InvalidConfig for a rank outside it); no recovery runs, no writer lock or other
  // file is taken, no background thread starts, and saves, pin changes, multi-rank steps, merges
  // and restores are refused with an InvalidConfig error. For tools that inspect a store,
  // possibly while a job writes it.
  [[nodiscard]] static Result<std::unique_ptr<Coordinator>> open_read_only(StorageHandle storage,
                                                                           std::uint32_t rank);
  // Closes the store: waits for the queued background save and stops the saver, then the
  // merger and the syncer (each finishing what it was sent), and only then lets another manager
  // write the store. Returns the failure of a background save that no call has reported yet
  // (Storage "Background save failed: ..." naming the lost step). Later calls do nothing and
  // succeed; afterwards the store can only be read.
  [[nodiscard]] Status close();
  // Closes; a failure close() would return is printed on standard error instead.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  Core& core() { return *core_; }
  // Whether `save` hands the tensors to the background saver and returns before they are saved.
  bool saves_in_background() const { return saver_ != nullptr; }

  // Saves on the calling thread, or hands the save to the saver (waiting for the previous one).
  [[nodiscard]] Status save(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors, Metadata metadata);
  // Waits for the saver; reports a background save failure once, and background workers gone.
  [[nodiscard]] Status flush();
  // Waits until no save is queued or running; reports nothing.
  void wait_idle();
  std::chrono::nanoseconds last_queue_wait() const;

  // The caller-facing operations, each settling the saver as it should first. A load is planned
  // (which settles the saver) and then decoded with Core::load_into, or both at once.
  [[nodiscard]] Result<LoadPlan> plan_load(const Uuid& id);
  [[nodiscard]] Result<LoadPlan> plan_load_latest();
  [[nodiscard]] Result<LoadPlan> plan_load_tensors(const Uuid& id, std::span<const std::string> names,
                                                   std::optional<std::uint32_t> rank = std::nullopt,
                                                   std::vector<std::string>* absent = nullptr);
  [[nodiscard]] Result<LoadedTensors> load(const Uuid& id);
  [[nodiscard]] Result<std::pair<Uuid, LoadedTensors>> load_latest();
  [[nodiscard]] Result<LoadedTensors> load_tensors(const Uuid& id, std::span<const std::string> names);
  [[nodiscard]] Result<SnapshotDescription> describe(const Uuid& id, std::optional<std::uint32_t> rank = std::nullopt);
  [[nodiscard]] Result<SnapshotDescription> describe_latest();
  std::vector<SnapshotInfo> list_snapshots();
  [[nodiscard]] Result<bool> pin(std::uint64_t step);
  [[nodiscard]] Result<bool> unpin(std::uint64_t step);
  std::vector<std::uint64_t> pinned_steps();
  // Each waits for queued saves first; see Core.
  [[nodiscard]] Result<RetentionPlan> retention_plan();
  [[nodiscard]] Result<std::vector<SnapshotInfo>> prune();
  [[nodiscard]] Result<Uuid> create_snapshot(std::uint64_t step, Metadata metadata);
  [[nodiscard]] Status save_rank(const Uuid& id, std::vector<TensorData> tensors);
  [[nodiscard]] Status finalize_snapshot(const Uuid& id);
  // Each waits for queued saves first; see Core.
  [[nodiscard]] Result<bool> settle_round(const Uuid& id);
  [[nodiscard]] Status remove_snapshot(const Uuid& id);
  // Waits for queued saves, then for a forced full merge.
  [[nodiscard]] Status merge_now();
  // Each waits for queued saves first, so that what they copy includes them.
  [[nodiscard]] Status sync_now();
  [[nodiscard]] Result<bool> restore_from_remote();
  // Queues the sync of one prefix without waiting for anything.
  [[nodiscard]] Status sync_prefix(std::string prefix);
  std::uint32_t format_version() { return core_->format_version(); }
  [[nodiscard]] Result<std::string> rank_entry_text(const Uuid& id, std::uint32_t rank);
  // Waits for queued saves first; see Core::convert_format.
  [[nodiscard]] Status convert_format(std::uint32_t format_version);

 private:
  Coordinator(std::shared_ptr<Core> core, std::unique_ptr<AsyncSaver> saver);

  std::shared_ptr<Core> core_;
  std::unique_ptr<AsyncSaver> saver_;
  bool closed_ = false;
};

// Prints the one line that reports a closing's failure nobody could be told of.
void report_unraised_close_failure(const TarnwickError& error);

// The base a new save at `step` is encoded against, or none for a full snapshot.
const Snapshot* choose_base(const Manifest& manifest, std::uint64_t step, const InFlight& inflight);

}  // namespace tarnwick
