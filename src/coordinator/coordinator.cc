#include "coordinator/coordinator.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "coordinator/recovery.h"
#include "coordinator/retention.h"
#include "coordinator/saver.h"
#include "coordinator/store_lock.h"

namespace tarnwick {

SharedManifest::Lock::Lock(SharedManifest& owner, std::atomic<bool>& stale)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (std::exchange(owner_.poisoned_, false)) stale = true;
}

SharedManifest::Lock::~Lock() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

void SharedManifest::Lock::note_written(const StorageBackend& storage) {
  owner_.file_version_ = storage.version(kManifestKey);
}

namespace {

// Where a writer's opening keeps a manifest it could not read before rebuilding it.
constexpr std::string_view kDamagedManifestKey = "manifest.json.damaged";

// How long a removal waits for readers of the snapshot before it leaves its files to them.
constexpr std::chrono::seconds kRemovalReaderWait{30};

// The manifest read from the bytes of "manifest.json"; an error says which file it is about.
Result<Manifest> parse_manifest_file(const Bytes& bytes) {
  Result<Manifest> manifest = read_manifest(bytes);
  if (!manifest) return fail(std::move(manifest).error().with_context("in " + std::string(kManifestKey)));
  return manifest;
}

Manifest fresh_manifest(const CoordinatorConfig& config) {
  Manifest fresh;
  fresh.format_version = config.format_version;
  fresh.world_size = config.world_size;
  fresh.retention = config.retention;
  fresh.lineage = config.lineage;
  return fresh;
}

// The manifest of an existing store, or a fresh one built from the configuration; `rebuilt`
// says whether a store's manifest was lost and must be rebuilt from its directories.
Result<Manifest> load_manifest(const StorageBackend& storage, const CoordinatorConfig& config, bool& rebuilt) {
  auto bytes = storage.get(kManifestKey);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::CheckpointNotFound) return fail(bytes.error());
    return fresh_manifest(config);
  }
  if (std::all_of(bytes->begin(), bytes->end(), [](std::byte b) { return b == std::byte{0}; })) {
    // Only a write whose data never reached the device (a power loss in a store written with
    // TARNWICK_FSYNC=0) leaves a manifest of nothing: the snapshots are recovered from their
    // directories instead, by the startup recovery that follows.
    std::fputs(("[Tarnwick] " + std::string(kManifestKey) +
                " is empty: its last write was lost before it reached the disk; rebuilding it from the "
                "snapshot directories\n").c_str(),
               stderr);
    rebuilt = true;
    return fresh_manifest(config);
  }
  Result<Manifest> parsed = parse_manifest_file(*bytes);
  if (parsed) return parsed;
  // A manifest of a newer format is refused as it is, never rebuilt into an older one.
  const std::optional<std::uint64_t> declared = declared_format_version(*bytes);
  if (parsed.error().kind() != ErrorKind::Serialization || (declared && *declared > kNewestFormat)) return parsed;
  if (config.rank != 0) return parsed;  // only the writer changes the store
  // Damaged (a disk that lost part of a write, a hand edit): every pack still describes itself,
  // so the snapshots are recovered from their directories. The damaged text is kept beside it.
  TW_RETURN_IF_ERROR(storage.put(kDamagedManifestKey, *bytes));
  std::fputs(("[Tarnwick] " + std::string(kManifestKey) + " cannot be read (" + parsed.error().message() +
              "); rebuilding it from the packs; the damaged file is kept as " + std::string(kDamagedManifestKey) +
              "\n").c_str(),
             stderr);
  rebuilt = true;
  return fresh_manifest(config);
}

const Snapshot* find_snapshot(const Manifest& manifest, const Uuid& id) {
  for (const auto& snapshot : manifest.snapshots) {
    if (snapshot.id == id) return &snapshot;
  }
  return nullptr;
}

SnapshotInfo info_of(const Snapshot& snapshot) {
  const SnapshotTotals totals = totals_of(snapshot);
  return SnapshotInfo{.id = snapshot.id,
                      .step = snapshot.step,
                      .is_delta = snapshot.base_snapshot_id.has_value(),
                      .metadata = snapshot.metadata,
                      .total_compressed = totals.total_compressed,
                      .total_raw = totals.total_raw,
                      .skipped_tensors = totals.skipped_count,
                      .delta_tensors = totals.delta_count,
                      .full_tensors = totals.full_count,
                      .ranks = totals.world_size,
                      .kept_for = {},
                      .thinned = is_thinned(snapshot)};
}

// The snapshots a restore adds to `local`: those that arrived whose ids it does not list (a local
// record wins), without any delta whose base is in neither list, which could not be loaded;
// each of those is counted in `left_out`.
std::vector<Snapshot> restored_additions(const std::vector<Snapshot>& local, std::vector<Snapshot> arrived,
                                         std::size_t& left_out) {
  std::unordered_set<Uuid> listed;
  for (const Snapshot& snapshot : local) listed.insert(snapshot.id);
  std::vector<Snapshot> added;
  for (Snapshot& snapshot : arrived) {
    if (listed.insert(snapshot.id).second) added.push_back(std::move(snapshot));
  }
  // Leaving out one delta may leave out another that was based on it.
  for (std::size_t before = 0; before != added.size();) {
    before = added.size();
    std::erase_if(added, [&](const Snapshot& s) {
      if (!s.base_snapshot_id || listed.contains(*s.base_snapshot_id)) return false;
      listed.erase(s.id);
      return true;
    });
    left_out += before - added.size();
  }
  return added;
}

// The store's name in messages: its directory, when it has one.
std::string store_name(const StorageBackend& storage) {
  const std::optional<std::filesystem::path> root = storage.local_root();
  return root ? "the store " + root->string() : "the store";
}

// `whose` says where the world size comes from ("" for the configuration's).
Status check_rank(std::uint32_t rank, std::uint32_t world_size, std::string_view whose = "") {
  if (rank < world_size) return {};
  return fail(TarnwickError::invalid_config("rank " + std::to_string(rank) + " is outside " + std::string(whose) +
                                            "world_size " + std::to_string(world_size) +
                                            ": the ranks of a job run from 0 to world_size - 1"));
}

// A job resumes a store with the number of ranks that wrote it: with fewer, the other ranks'
// state would silently be left behind; with more, the new ranks would find none.
Status check_world_size(const StorageBackend& storage, const Manifest& manifest, std::uint32_t world_size) {
  if (manifest.world_size == world_size) return {};
  const std::string stored = std::to_string(manifest.world_size);
  return fail(TarnwickError::invalid_config(
      store_name(storage) + " was written by a job of world_size " + stored + ", and this manager has world_size " +
      std::to_string(world_size) + ": run the job with world_size " + stored +
      " to resume it (reopening a store cannot change its world size)"));
}

// The writer lock of a store that is a local directory; nothing for one that is not.
Result<std::unique_ptr<StoreLock>> take_writer_lock(const StorageBackend& storage) {
  const std::optional<std::filesystem::path> root = storage.local_root();
  if (!root) return std::unique_ptr<StoreLock>();
  return StoreLock::acquire(*root);
}

}  // namespace

Core::Core(CoordinatorConfig config, StorageHandle storage, Manifest manifest, std::unique_ptr<StoreLock> writer_lock)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      manifest_(std::move(manifest)),
      inflight_(InFlight::create()),
      pending_deletes_(std::make_shared<PendingDeletes>(config_.remote && config_.sync_every_n_saves)),
      catalog_(std::make_shared<const RankCatalog>(storage_)),
      writer_lock_(std::move(writer_lock)) {}

std::uint32_t Core::format_version() { return lock_manifest()->format_version; }

Core::~Core() {
  merger_.reset();
  syncer_.reset();
}

Status Core::start_workers(const WorkerStarters& starters) {
  restorer_ = starters.restore;
  const WorkerContext context{.config = config_,
                              .storage = storage_,
                              .manifest = manifest_,
                              .manifest_stale = manifest_stale_,
                              .inflight = inflight_,
                              .pending_deletes = pending_deletes_,
                              .catalog = catalog_,
                              .hold_writer_lock = [this] { return hold_writer_lock(); }};
  // A store whose policy thins its history needs the merger's thread even when nothing merges.
  const Result<KeepPolicy> keep = read_keep_policy(*storage_);
  const bool thins = config_.rank == 0 && !config_.read_only && keep && !keep->history_keep.empty();
  if ((config_.merge_stride || thins) && starters.merger) {
    TW_ASSIGN_OR_RETURN(merger_, starters.merger(context));
  }
  if (config_.remote && config_.sync_every_n_saves && starters.syncer) {
    TW_ASSIGN_OR_RETURN(syncer_, starters.syncer(context));
  }
  return {};
}

Status Core::merge_now() {
  if (!merger_) return {};
  return merger_->merge_now();
}

Status Core::sync_now() {
  if (!syncer_) return {};
  return syncer_->sync_now();
}

Status Core::sync_prefix(std::string prefix) {
  if (!syncer_) return {};
  return syncer_->sync_prefix(std::move(prefix));
}

Result<bool> Core::restore_from_remote() {
  if (!config_.remote || !restorer_) return false;
  // The restore rewrites the store's manifest, so this manager becomes its writer first.
  TW_RETURN_IF_ERROR(hold_writer_lock());
  const Manifest before = *lock_manifest();
  // The copies run without the manifest lock; the union is made under it, with what the store
  // lists by then.
  TW_ASSIGN_OR_RETURN(std::optional<RemoteCopy> copy, restorer_(*config_.remote, *storage_, before));
  auto lock = lock_manifest();
  if (copy) {
    TW_RETURN_IF_ERROR(adopt_restored(*lock, std::move(*copy)));
    lock.note_written(*storage_);  // the restore wrote it
  }
  return latest_finalized(lock->snapshots) != nullptr;
}

Status Core::adopt_restored(Manifest& locked, RemoteCopy copy) const {
  std::size_t left_out = copy.incomplete;
  std::vector<Snapshot> added = restored_additions(locked.snapshots, std::move(copy.arrived), left_out);
  std::unordered_set<Uuid> remote_ids;
  for (const Snapshot& snapshot : copy.remote.snapshots) remote_ids.insert(snapshot.id);
  const auto only_local = std::count_if(locked.snapshots.begin(), locked.snapshots.end(),
                                        [&](const Snapshot& s) { return !remote_ids.contains(s.id); });

  // Where either side is format 3 the result is: a format-3 bucket converts a format-2 store (as
  // `tarnwick convert` would), and a format-2 bucket's records join a format-3 store with their
  // entries left in their packs.
  const bool converts_store = entries_in_packs(copy.remote.format_version) && !entries_in_packs(locked.format_version) &&
                              !locked.snapshots.empty();
  const bool in_packs = entries_in_packs(std::max(locked.format_version, copy.remote.format_version));
  // A store that had no snapshot takes the remote's settings along with its snapshots.
  Manifest merged = locked.snapshots.empty() ? std::move(copy.remote) : locked;
  merged.snapshots = locked.snapshots;
  merged.snapshots.insert(merged.snapshots.end(), added.begin(), added.end());
  if (in_packs) {
    TW_ASSIGN_OR_RETURN(merged, converted_to_entries_in_packs(std::move(merged)));
  }
  sort_in_write_order(merged.snapshots);
  TW_RETURN_IF_ERROR(persist_manifest(merged));

  if (left_out > 0) {
    std::fputs(("[Tarnwick] " + std::to_string(left_out) + " snapshot(s) named by the remote manifest" +
                std::string(18, ' ') + "did not arrive with it and were left out; resuming from what did.\n")
                   .c_str(),
               stderr);
  }
  std::string line = "[Tarnwick] Restored " + std::to_string(added.size()) + " snapshot(s) from the remote";
  if (converts_store) line += "; the remote holds a format-3 store, so this store was converted to format 3";
  if (only_local > 0) line += "; " + std::to_string(only_local) + " snapshot(s) exist only locally and were kept";
  std::fputs((line + "\n").c_str(), stderr);
  locked = std::move(merged);
  return {};
}

SharedManifest::Lock Core::lock_manifest() { return SharedManifest::Lock(manifest_, manifest_stale_); }

Status Core::refuse_if_read_only() const {
  if (!config_.read_only) return {};
  return fail(TarnwickError::invalid_config("The store was opened read-only; nothing in it can be changed"));
}

Status Core::hold_writer_lock() {
  TW_RETURN_IF_ERROR(refuse_if_read_only());
  std::lock_guard lock(writer_lock_mutex_);
  if (closed_) return fail(TarnwickError::invalid_config("The manager is closed; nothing in the store can be changed"));
  const std::optional<std::filesystem::path> root = storage_->local_root();
  if (!root || writer_lock_) return {};
  TW_ASSIGN_OR_RETURN(std::unique_ptr<StoreLock> taken, StoreLock::acquire(*root));
  // Until now another manager may have written the store; its records must survive ours.
  TW_RETURN_IF_ERROR(reload_manifest());
  writer_lock_ = std::move(taken);
  return {};
}

void Core::close() {
  merger_.reset();
  syncer_.reset();
  std::lock_guard lock(writer_lock_mutex_);
  closed_ = true;
  writer_lock_.reset();
}

Status Core::persist_manifest(const Manifest& manifest) const { return tarnwick::persist_manifest(*storage_, manifest); }

Status Core::reload_manifest() {
  auto lock = lock_manifest();
  return reread_locked(lock, storage_->version(kManifestKey));
}

Status Core::refresh_manifest() {
  auto lock = lock_manifest();
  return refresh_locked(lock);
}

Status Core::reread_locked(SharedManifest::Lock& lock, std::optional<std::string> version) {
  Result<Bytes> bytes = storage_->get(kManifestKey);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::CheckpointNotFound) return fail(bytes.error());
  } else {
    TW_ASSIGN_OR_RETURN(*lock, parse_manifest_file(*bytes));
  }
  // The version was asked for before the read: a write landing in between is read next time
  // rather than taken for what was read.
  lock.set_file_version(std::move(version));
  manifest_stale_ = false;
  return {};
}

Status Core::refresh_locked(SharedManifest::Lock& lock) {
  std::optional<std::string> version = storage_->version(kManifestKey);
  if (!manifest_stale_ && version && version == lock.file_version()) return {};
  return reread_locked(lock, std::move(version));
}

void Core::notify_followers() const {
  if (merger_) merger_->notify_save();
  if (syncer_) syncer_->notify_save();
}

Result<std::shared_ptr<const RankEntry>> Core::rank_entry(const Snapshot& snapshot, std::uint32_t rank) const {
  return catalog_->entry(snapshot, rank);
}

std::vector<SnapshotInfo> Core::list_snapshots() {
  auto lock = lock_manifest();
  (void)refresh_locked(lock);  // an unreadable manifest leaves the listing as this process knows it
  // Unreadable pins or keep policy leave every snapshot's reasons unknown; retention_plan says why.
  const Result<RetentionPlan> plan = plan_locked(*lock);
  std::vector<SnapshotInfo> infos;
  for (const auto& snapshot : lock->snapshots) {
    if (!snapshot.finalized) continue;
    infos.push_back(info_of(snapshot));
    if (plan) {
      if (auto found = plan->kept_for.find(snapshot.id); found != plan->kept_for.end()) {
        infos.back().kept_for = found->second;
      }
    }
  }
  return infos;
}

Result<RetentionPlan> Core::plan_locked(Manifest& manifest) {
  TW_RETURN_IF_ERROR(sync_pins(*storage_, manifest.snapshots));
  TW_ASSIGN_OR_RETURN(const KeepPolicy keep, read_keep_policy(*storage_));
  return plan_retention(manifest, keep, inflight_->kept_from_retention());
}

Result<RetentionPlan> Core::retention_plan() {
  auto lock = lock_manifest();
  TW_RETURN_IF_ERROR(refresh_locked(lock));
  return plan_locked(*lock);
}

std::vector<KeepReason> Core::kept_for(const Uuid& id) {
  auto lock = lock_manifest();
  Result<RetentionPlan> plan = plan_locked(*lock);
  if (!plan) return {};
  auto found = plan->kept_for.find(id);
  return found != plan->kept_for.end() ? found->second : std::vector<KeepReason>{};
}

Result<std::vector<SnapshotInfo>> Core::prune() {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  std::vector<Snapshot> removed;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    TW_ASSIGN_OR_RETURN(removed, apply_retention(*lock, *storage_, *pending_deletes_, inflight_->kept_from_retention()));
    lock.note_written(*storage_);
  }
  unlink_snapshots(*storage_, *inflight_, removed, kRemovalReaderWait);
  std::vector<SnapshotInfo> infos;
  for (const Snapshot& snapshot : removed) infos.push_back(info_of(snapshot));
  return infos;
}

Result<SnapshotDescription> Core::describe_snapshot(const Snapshot& snapshot, std::optional<std::uint32_t> rank) {
  const std::uint32_t described_rank = rank.value_or(config_.rank);
  TW_ASSIGN_OR_RETURN(const std::shared_ptr<const RankEntry> entry, rank_entry(snapshot, described_rank));
  SnapshotDescription description{.id = snapshot.id,
                                  .step = snapshot.step,
                                  .created_at = snapshot.created_at,
                                  .base_snapshot_id = snapshot.base_snapshot_id,
                                  .metadata = snapshot.metadata,
                                  .rank = described_rank,
                                  .ranks = totals_of(snapshot).world_size};
  description.tensors.reserve(entry->tensors.size());
  for (const auto& tensor : entry->tensors) {
    description.tensors.push_back({.name = tensor.name,
                                   .shape = tensor.shape,
                                   .dtype = tensor.original_dtype.value_or(tensor.dtype),
                                   .stored_dtype = tensor.dtype,
                                   .hash_raw = tensor.hash_raw,
                                   .alias_of = tensor.alias_of,
                                   .storage = tensor.storage,
                                   .raw_size = tensor.raw_size,
                                   .compressed_size = tensor.compressed_size});
  }
  description.kept_for = kept_for(snapshot.id);
  description.thinned = is_thinned(snapshot);
  return description;
}

// A snapshot's entries may have to be read from its pack: the record is copied out and the
// manifest lock let go first.
Result<Snapshot> Core::snapshot_record(const Uuid& id) {
  refresh_unless_readable(id, config_.rank);
  auto lock = lock_manifest();
  if (const Snapshot* found = find_snapshot(*lock, id)) return *found;
  return fail(TarnwickError::not_found("Snapshot " + id.to_string()));
}

Result<SnapshotDescription> Core::describe(const Uuid& id, std::optional<std::uint32_t> rank) {
  TW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_record(id));
  return describe_snapshot(snapshot, rank);
}

Result<std::string> Core::rank_entry_text(const Uuid& id, std::uint32_t rank) {
  TW_ASSIGN_OR_RETURN(const Snapshot snapshot, snapshot_record(id));
  TW_ASSIGN_OR_RETURN(const std::shared_ptr<const RankEntry> entry, rank_entry(snapshot, rank));
  return write_rank_entry_text(*entry);
}

Status Core::convert_format(std::uint32_t format_version) {
  if (format_version != kFormatEntriesInPacks) {
    return fail(TarnwickError::invalid_config("A store converts to format " + std::to_string(kFormatEntriesInPacks) +
                                              " only, not to format " + std::to_string(format_version)));
  }
  TW_RETURN_IF_ERROR(hold_writer_lock());
  auto lock = lock_manifest();
  TW_RETURN_IF_ERROR(refresh_locked(lock));
  if (entries_in_packs(lock->format_version)) return {};
  TW_ASSIGN_OR_RETURN(Manifest converted, converted_to_entries_in_packs(*lock));
  TW_RETURN_IF_ERROR(persist_manifest(converted));
  *lock = std::move(converted);
  lock.note_written(*storage_);
  return {};
}

Result<SnapshotDescription> Core::describe_latest() {
  std::optional<Snapshot> latest;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    if (const Snapshot* found = latest_finalized(lock->snapshots)) latest = *found;
  }
  if (!latest) return fail(TarnwickError::not_found("No finalized snapshots"));
  return describe_snapshot(*latest);
}

Result<Uuid> Core::latest_id() {
  auto lock = lock_manifest();
  TW_RETURN_IF_ERROR(refresh_locked(lock));
  const Snapshot* latest = latest_finalized(lock->snapshots);
  if (!latest) return fail(TarnwickError::not_found("No finalized snapshots"));
  return latest->id;
}

Result<bool> Core::set_pinned(std::uint64_t step, bool pinned) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  auto lock = lock_manifest();
  TW_ASSIGN_OR_RETURN(const bool found, tarnwick::set_pinned(*lock, *storage_, step, pinned));
  lock.note_written(*storage_);
  return found;
}

Status Core::remove_snapshot(const Uuid& id) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  std::vector<Snapshot> removed;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    TW_RETURN_IF_ERROR(sync_pins(*storage_, lock->snapshots));
    const Snapshot* found = find_snapshot(*lock, id);
    if (!found || !found->finalized) return fail(TarnwickError::not_found("Snapshot " + id.to_string()));
    const std::string named = "snapshot " + id.to_string() + " (step " + std::to_string(found->step) + ")";
    if (found->pinned) {
      return fail(TarnwickError::invalid_config("Cannot remove " + named + ": its step is pinned; unpin step " +
                                                std::to_string(found->step) + " first"));
    }
    for (const Snapshot& other : lock->snapshots) {
      if (other.base_snapshot_id == id) {
        return fail(TarnwickError::invalid_config("Cannot remove " + named + ": snapshot " + other.id.to_string() +
                                                  " (step " + std::to_string(other.step) +
                                                  ") is a delta on it and needs it"));
      }
    }
    const std::vector<Uuid> in_use = inflight_->kept_from_retention();
    if (std::find(in_use.begin(), in_use.end(), id) != in_use.end()) {
      return fail(TarnwickError::invalid_config("Cannot remove " + named +
                                                ": a save or a merge in progress reads it; try again once it is done"));
    }
    Manifest changed = *lock;
    removed = remove_snapshots(changed, std::span(&id, 1));
    TW_RETURN_IF_ERROR(mark_dropped(*storage_, *pending_deletes_, removed));
    TW_RETURN_IF_ERROR(persist_manifest(changed));
    *lock = std::move(changed);
    lock.note_written(*storage_);
  }
  unlink_snapshots(*storage_, *inflight_, removed, kRemovalReaderWait);
  return {};
}

std::vector<std::uint64_t> Core::pinned_steps() {
  auto lock = lock_manifest();
  (void)refresh_locked(lock);  // as in list_snapshots
  return tarnwick::pinned_steps(*lock, *storage_);
}

Coordinator::Coordinator(std::shared_ptr<Core> core, std::unique_ptr<AsyncSaver> saver)
    : core_(std::move(core)), saver_(std::move(saver)) {}

void report_unraised_close_failure(const TarnwickError& error) {
  std::fputs(("[Tarnwick] Closing the manager: " + error.message() + "\n").c_str(), stderr);
}

Status Coordinator::close() {
  if (std::exchange(closed_, true)) return {};
  std::optional<std::string> lost;
  if (saver_) {
    lost = saver_->take_error();
    saver_.reset();  // idle by now: joins the saver thread
  }
  core_->close();
  if (lost) return fail(TarnwickError::storage("Background save failed: " + *lost));
  return {};
}

Coordinator::~Coordinator() {
  if (Status closed = close(); !closed) report_unraised_close_failure(closed.error());
}

Result<std::unique_ptr<Coordinator>> Coordinator::open(StorageHandle storage, CoordinatorConfig config,
                                                       const WorkerStarters& starters) {
  TW_RETURN_IF_ERROR(check_rank(config.rank, config.world_size));
  if (config.format_version != kFormatEntriesInManifest && config.format_version != kFormatEntriesInPacks) {
    return fail(TarnwickError::invalid_config("format_version " + std::to_string(config.format_version) +
                                              " is not a store format this version writes (2 or 3)"));
  }
  std::unique_ptr<StoreLock> writer_lock;
  if (config.rank == 0) {
    TW_ASSIGN_OR_RETURN(writer_lock, take_writer_lock(*storage));
  }
  bool manifest_rebuilt = false;
  // Asked before the read, as for every later re-read (Core::refresh_manifest). What recovery
  // adds stays in memory when it cannot be written: the file has not changed then.
  std::optional<std::string> version = storage->version(kManifestKey);
  TW_ASSIGN_OR_RETURN(Manifest manifest, load_manifest(*storage, config, manifest_rebuilt));
  // A rebuilt manifest learns the store's world size from its packs, so it is checked after.
  const bool check_sizes = !config.allow_world_size_change;
  if (check_sizes && !manifest_rebuilt) TW_RETURN_IF_ERROR(check_world_size(*storage, manifest, config.world_size));
  // By the store's writer: snapshot directories no record names, and rounds no process of this
  // store's writers still holds, are a crash's leftovers.
  if (config.rank == 0) {
    recover_store(*storage, manifest, manifest_rebuilt);
    TW_RETURN_IF_ERROR(record_keep_request(*storage, config.keep));
  }
  if (check_sizes && manifest_rebuilt) TW_RETURN_IF_ERROR(check_world_size(*storage, manifest, config.world_size));
  bool wants_saver = config.async_save && config.world_size == 1;
  auto core = std::make_shared<Core>(std::move(config), std::move(storage), std::move(manifest), std::move(writer_lock));
  core->lock_manifest().set_file_version(std::move(version));
  TW_RETURN_IF_ERROR(core->start_workers(starters));
  std::unique_ptr<AsyncSaver> saver;
  if (wants_saver) {
    TW_ASSIGN_OR_RETURN(saver, AsyncSaver::start(core));
  }
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(core), std::move(saver)));
}

Result<std::unique_ptr<Coordinator>> Coordinator::open_read_only(StorageHandle storage, std::uint32_t rank) {
  // Unlike a writer's opening, a missing manifest is not a fresh store: there is nothing to read.
  std::optional<std::string> version = storage->version(kManifestKey);
  Result<Bytes> bytes = storage->get(kManifestKey);
  if (!bytes && bytes.error().kind() == ErrorKind::CheckpointNotFound) {
    const std::optional<std::filesystem::path> root = storage->local_root();
    return fail(TarnwickError::not_found("no store at " + (root ? root->string() : std::string("the remote")) + " (no " +
                                         std::string(kManifestKey) + " there)"));
  }
  if (!bytes) return fail(std::move(bytes).error());
  TW_ASSIGN_OR_RETURN(Manifest manifest, parse_manifest_file(*bytes));
  // Any rank: the store's snapshots may have been written by jobs of other world sizes, and
  // whether a snapshot has the rank is asked of that snapshot.
  CoordinatorConfig config;
  config.retention = manifest.retention;
  config.lineage = manifest.lineage;
  config.world_size = manifest.world_size;
  config.rank = rank;
  config.async_save = false;
  config.read_only = true;
  auto core = std::make_shared<Core>(std::move(config), std::move(storage), std::move(manifest));
  core->lock_manifest().set_file_version(std::move(version));
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(core), nullptr));
}

Status Coordinator::save(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors, Metadata metadata) {
  // Taken here too, so that a refused writer hears it from this call rather than the next.
  TW_RETURN_IF_ERROR(core_->hold_writer_lock());
  if (saver_) return saver_->submit({id, step, std::move(tensors), std::move(metadata)});
  return core_->save_sync(id, step, std::move(tensors), std::move(metadata));
}

Status Coordinator::flush() {
  if (saver_) {
    if (auto message = saver_->take_error()) {
      return fail(TarnwickError::storage("Background save failed: " + *message));
    }
  }
  std::string gone;
  for (SaveFollower* worker : {core_->merger(), core_->syncer()}) {
    if (!worker || !worker->gone()) continue;
    if (!gone.empty()) gone += "; ";
    gone += worker->gone_description();
  }
  if (!gone.empty()) {
    return fail(TarnwickError::storage("Background thread gone: " + gone +
                                       ". Checkpoints are still being written locally and are still readable."));
  }
  return {};
}

void Coordinator::wait_idle() {
  if (saver_) saver_->wait_idle();
}

std::chrono::nanoseconds Coordinator::last_queue_wait() const {
  return saver_ ? saver_->last_queue_wait() : std::chrono::nanoseconds(0);
}

Result<LoadPlan> Coordinator::plan_load(const Uuid& id) {
  TW_RETURN_IF_ERROR(flush());
  return core_->plan_load(id);
}

Result<LoadPlan> Coordinator::plan_load_latest() {
  TW_RETURN_IF_ERROR(flush());
  TW_ASSIGN_OR_RETURN(Uuid id, core_->latest_id());
  return core_->plan_load(id);
}

Result<LoadPlan> Coordinator::plan_load_tensors(const Uuid& id, std::span<const std::string> names,
                                                std::optional<std::uint32_t> rank, std::vector<std::string>* absent) {
  TW_RETURN_IF_ERROR(flush());
  return core_->plan_load_tensors(id, names, rank, absent);
}

Result<LoadedTensors> Coordinator::load(const Uuid& id) {
  TW_RETURN_IF_ERROR(flush());
  return core_->load(id);
}

Result<std::pair<Uuid, LoadedTensors>> Coordinator::load_latest() {
  TW_RETURN_IF_ERROR(flush());
  TW_ASSIGN_OR_RETURN(Uuid id, core_->latest_id());
  TW_ASSIGN_OR_RETURN(LoadedTensors tensors, core_->load(id));
  return std::pair{id, std::move(tensors)};
}

Result<LoadedTensors> Coordinator::load_tensors(const Uuid& id, std::span<const std::string> names) {
  TW_RETURN_IF_ERROR(flush());
  return core_->load_tensors(id, names);
}

Result<SnapshotDescription> Coordinator::describe(const Uuid& id, std::optional<std::uint32_t> rank) {
  wait_idle();
  return core_->describe(id, rank);
}

Result<SnapshotDescription> Coordinator::describe_latest() {
  wait_idle();
  return core_->describe_latest();
}

std::vector<SnapshotInfo> Coordinator::list_snapshots() {
  wait_idle();
  return core_->list_snapshots();
}

// Pin changes wait for queued saves, so that pinning the step just saved finds its snapshot.
Result<bool> Coordinator::pin(std::uint64_t step) {
  wait_idle();
  return core_->set_pinned(step, true);
}

Result<bool> Coordinator::unpin(std::uint64_t step) {
  wait_idle();
  return core_->set_pinned(step, false);
}

std::vector<std::uint64_t> Coordinator::pinned_steps() {
  wait_idle();
  return core_->pinned_steps();
}

Result<RetentionPlan> Coordinator::retention_plan() {
  wait_idle();
  return core_->retention_plan();
}

Result<std::vector<SnapshotInfo>> Coordinator::prune() {
  TW_RETURN_IF_ERROR(flush());
  return core_->prune();
}

Result<std::string> Coordinator::rank_entry_text(const Uuid& id, std::uint32_t rank) {
  wait_idle();
  return core_->rank_entry_text(id, rank);
}

Status Coordinator::remove_snapshot(const Uuid& id) {
  TW_RETURN_IF_ERROR(flush());
  return core_->remove_snapshot(id);
}

Status Coordinator::convert_format(std::uint32_t format_version) {
  wait_idle();
  return core_->convert_format(format_version);
}

Status Coordinator::merge_now() {
  wait_idle();
  return core_->merge_now();
}

Status Coordinator::sync_now() {
  wait_idle();
  return core_->sync_now();
}

Result<bool> Coordinator::restore_from_remote() {
  wait_idle();
  return core_->restore_from_remote();
}

Status Coordinator::sync_prefix(std::string prefix) { return core_->sync_prefix(std::move(prefix)); }

}  // namespace tarnwick
