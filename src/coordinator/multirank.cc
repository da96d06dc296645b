// Multi-rank snapshots: the record created by one process, each rank's pack written by its own
// process, and the finalization that reads the packs' descriptors back into the record. The
// processes share nothing but the store, so every step re-reads "manifest.json" first when it
// changed since this process last read or wrote it; in a format-3 store a rank reads no byte of
// it, only the snapshot's own record and its base's descriptor.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "coordinator/coordinator.h"
#include "coordinator/own_rounds.h"
#include "coordinator/recovery.h"
#include "coordinator/retention.h"
#include "formats/pack.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

constexpr std::chrono::seconds kRetentionReaderWait{30};

Snapshot* find_record(Manifest& manifest, const Uuid& id) {
  for (Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.id == id) return &snapshot;
  }
  return nullptr;
}

TarnwickError unknown_snapshot(const Uuid& id) { return TarnwickError::not_found("Snapshot " + id.to_string()); }

// Its packs are recorded with their hashes: a pack written over one would fail every load.
TarnwickError already_finalized(const Uuid& id) {
  return TarnwickError::invalid_config("Snapshot " + id.to_string() +
                                       " is already finalized; its ranks' packs cannot be saved again, "
                                       "so save into a new snapshot (create_snapshot)");
}

// A pack found in snapshot `id`'s directory must be the one its rank writes: a rank of this job,
// at that rank's own name (a copied pack would stand in for a rank that never saved).
Status check_pack_rank(const Uuid& id, const std::string& key, std::uint32_t rank, std::uint32_t world_size) {
  if (rank >= world_size) {
    return fail(TarnwickError::invalid_config("Cannot finalize: " + key + " holds rank " + std::to_string(rank) +
                                              ", outside world_size " + std::to_string(world_size) +
                                              " (ranks 0 to " + std::to_string(world_size - 1) + ")"));
  }
  if (key != rank_pack_key(id, rank)) {
    return fail(TarnwickError::storage("Cannot finalize: " + key + " holds the pack of rank " + std::to_string(rank) +
                                       ", whose pack is " + rank_pack_key(id, rank)));
  }
  return {};
}

// "Cannot finalize: only n/world_size ranks have saved", naming the ranks that have not.
TarnwickError ranks_missing(const std::map<std::uint32_t, RankEntry>& saved, std::uint32_t world_size) {
  std::string missing;
  for (std::uint32_t rank = 0; rank < world_size; ++rank) {
    if (saved.contains(rank)) continue;
    missing += (missing.empty() ? "" : ", ") + std::to_string(rank);
  }
  return TarnwickError::invalid_config("Cannot finalize: only " + std::to_string(saved.size()) + "/" +
                                       std::to_string(world_size) + " ranks have saved; missing rank(s) " + missing);
}

// The descriptor of the pack `key`, which must belong to snapshot `id`.
Result<PackDescriptor> descriptor_of(const StorageBackend& storage, const std::string& key, const Uuid& id) {
  const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) {
    return storage.get_range(key, offset, length);
  };
  return read_pack_descriptor(key, read_range, id);
}

// The record of a format-3 snapshot, from its own file.
Result<Snapshot> read_own_record(const StorageBackend& storage, const Uuid& id) {
  TW_ASSIGN_OR_RETURN(const Bytes bytes, storage.get(snapshot_record_key(id)));
  Result<Snapshot> record = read_snapshot_record(bytes);
  if (!record) return fail(std::move(record).error().with_context("in " + snapshot_record_key(id)));
  if (record->id != id) {
    return fail(TarnwickError::storage(snapshot_record_key(id) + " records snapshot " + record->id.to_string()));
  }
  return record;
}

// Whether a format-3 base has `rank`: a pack at the rank's key is not enough, since a rank outside
// the snapshot may have left one there that its record does not count. A base without a record of
// its own (a single-rank save, or a snapshot converted from format 2) has the ranks its packs do.
bool base_records_rank(const StorageBackend& storage, const Uuid& base_id, std::uint32_t rank) {
  Result<Snapshot> base = read_own_record(storage, base_id);
  if (!base) return base.error().kind() == ErrorKind::CheckpointNotFound;
  return base->totals && rank < base->totals->world_size;
}

// The rank must be one of the round's: its pack would otherwise never be read, and its save lost.
Status check_round_rank(const Snapshot& round, std::uint32_t rank) {
  if (!round.totals || rank < round.totals->world_size) return {};
  return fail(TarnwickError::invalid_config(
      "rank " + std::to_string(rank) + " is outside snapshot " + round.id.to_string() + ", which was created for " +
      std::to_string(round.totals->world_size) + " rank(s) (0 to " + std::to_string(round.totals->world_size - 1) +
      "): save into a snapshot created by this job's rank 0"));
}

Status write_own_record(const StorageBackend& storage, const Snapshot& record) {
  TW_ASSIGN_OR_RETURN(const std::string text, write_snapshot_record(record));
  return storage.put(snapshot_record_key(record.id), as_bytes(text));
}

// Every rank's entry of a format-3 snapshot: the descriptors of the packs at their conventional
// keys, read in parallel.
Result<std::map<std::uint32_t, RankEntry>> read_rank_descriptors(const StorageBackend& storage, const Uuid& id,
                                                                 std::uint32_t world_size) {
  std::vector<std::optional<RankEntry>> entries(world_size);
  std::mutex error_mutex;
  std::optional<TarnwickError> first_error;
  parallel_for(world_size, [&](std::size_t rank) {
    Result<PackDescriptor> descriptor = descriptor_of(storage, rank_pack_key(id, static_cast<std::uint32_t>(rank)), id);
    if (descriptor) {
      if (Status own = check_pack_rank(id, rank_pack_key(id, static_cast<std::uint32_t>(rank)), descriptor->rank.rank,
                                       world_size);
          !own) {
        descriptor = fail(std::move(own).error());
      }
    }
    if (descriptor) {
      entries[rank] = std::move(descriptor->rank);
      return;
    }
    if (descriptor.error().kind() == ErrorKind::CheckpointNotFound) return;  // this rank has not saved yet
    std::lock_guard lock(error_mutex);
    if (!first_error) first_error = std::move(descriptor).error();
  });
  if (first_error) return fail(std::move(*first_error));
  std::map<std::uint32_t, RankEntry> ranks;
  for (std::uint32_t rank = 0; rank < world_size; ++rank) {
    if (entries[rank]) ranks.emplace(rank, std::move(*entries[rank]));
  }
  if (ranks.size() < world_size) return fail(ranks_missing(ranks, world_size));
  return ranks;
}

// A pack in the round's directory that is not one of its ranks' was saved by a rank whose state
// would be left behind: the round is refused, naming the pack, as a round of format 2 is. Only
// the names are looked at; the ranks' own packs are read next.
Status refuse_stray_packs(const StorageBackend& storage, const Uuid& id, std::uint32_t world_size) {
  Result<std::vector<std::string>> keys = storage.list(snapshot_prefix(id));
  if (!keys) return keys.error().kind() == ErrorKind::CheckpointNotFound ? Status{} : fail(keys.error());
  for (const std::string& key : *keys) {
    if (!is_pack_key(key)) continue;
    const std::string_view name = std::string_view(key).substr(key.rfind('/') + 1);
    std::uint32_t rank = 0;
    const char* digits = name.data() + std::min(name.size(), std::string_view("rank_").size());
    const bool numbered = std::from_chars(digits, name.data() + name.size(), rank).ec == std::errc();
    if (!numbered || rank >= world_size || key != rank_pack_key(id, rank)) {
      return fail(TarnwickError::invalid_config("Cannot finalize: " + key + " is not the pack of any of the " +
                                                std::to_string(world_size) + " rank(s) of snapshot " + id.to_string() +
                                                " (ranks 0 to " + std::to_string(world_size - 1) + ")"));
    }
  }
  return {};
}

}  // namespace

// A job that opted in to another world size makes the store its own with the snapshot it
// finalizes: the store's recorded world size is then its latest snapshot's.
void Core::adopt_job_world_size(Manifest& manifest) const {
  if (config_.allow_world_size_change) manifest.world_size = config_.world_size;
}

void Core::refresh_unless_readable(const Uuid& id, std::uint32_t rank) {
  {
    auto lock = lock_manifest();
    const Snapshot* snapshot = find_record(*lock, id);
    if (snapshot && snapshot->finalized && records_rank(*snapshot, rank)) return;
  }
  // An unreadable manifest leaves the view as it was; the lookup that follows then reports.
  (void)refresh_manifest();
}

Result<Uuid> Core::create_snapshot(std::uint64_t step, Metadata metadata) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  const Uuid id = Uuid::random_v4();
  const Timestamp created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto lock = lock_manifest();
  TW_RETURN_IF_ERROR(refresh_locked(lock));
  const Snapshot* base = choose_base(*lock, step, *inflight_);
  lock->snapshots.push_back(Snapshot{.id = id,
                                     .step = step,
                                     .created_at = created_at,
                                     .base_snapshot_id = base ? std::optional(base->id) : std::nullopt,
                                     .metadata = std::move(metadata),
                                     .compression = config_.compression,
                                     .finalized = false,
                                     .pinned = false});
  if (entries_in_packs(lock->format_version)) {
    // The ranks read the snapshot's own record, written before the manifest names it.
    Snapshot& record = lock->snapshots.back();
    record.totals = SnapshotTotals{.world_size = config_.world_size};
    if (Status written = write_own_record(*storage_, record); !written) {
      lock->snapshots.pop_back();
      return fail(written.error());
    }
  }
  if (Status persisted = persist_manifest(*lock); !persisted) {
    lock->snapshots.pop_back();
    return fail(persisted.error());
  }
  lock.note_written(*storage_);
  note_own_round(id);
  return id;
}

// A format-3 snapshot's record and base from their own files: the snapshot's record, and its
// base's descriptor of this rank (the base's record is not needed: its entry of this rank is all
// a save encodes against). A base that cannot be read leaves every tensor of this rank in full.
// Nothing when the snapshot has no record of its own: a format-2 store's.
Result<std::optional<std::pair<Snapshot, std::optional<Snapshot>>>> Core::rank_save_records(const Uuid& id) {
  Result<Snapshot> record = read_own_record(*storage_, id);
  if (!record) {
    if (record.error().kind() == ErrorKind::CheckpointNotFound) return std::nullopt;
    return fail(std::move(record).error());
  }
  std::optional<Snapshot> base;
  if (record->base_snapshot_id && base_records_rank(*storage_, *record->base_snapshot_id, config_.rank)) {
    const std::string key = rank_pack_key(*record->base_snapshot_id, config_.rank);
    if (Result<PackDescriptor> descriptor = descriptor_of(*storage_, key, *record->base_snapshot_id)) {
      base = Snapshot{.id = descriptor->snapshot_id,
                      .step = descriptor->step,
                      .created_at = descriptor->created_at,
                      .ranks = {{config_.rank, std::move(descriptor->rank)}},
                      .compression = descriptor->compression,
                      .finalized = true};
    }
  }
  return std::pair{std::move(*record), std::move(base)};
}

Status Core::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  // A rank writes its pack without the writer lock, so the read-only refusal is checked here.
  TW_RETURN_IF_ERROR(refuse_if_read_only());
  Snapshot snapshot;
  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  // A format-3 snapshot has a record of its own, which is all a rank reads; a format-2 one is
  // found in the manifest.
  TW_ASSIGN_OR_RETURN(auto own_records, rank_save_records(id));
  if (own_records) {
    std::tie(snapshot, base) = std::move(*own_records);
    if (snapshot.finalized) return fail(already_finalized(id));
    TW_RETURN_IF_ERROR(check_round_rank(snapshot, config_.rank));
    if (base) base_pin.emplace(inflight_->pin_save_base(base->id));
  } else {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    const Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    if (record->finalized) return fail(already_finalized(id));
    snapshot = *record;
    // A base that has gone meanwhile leaves every tensor of this rank stored in full.
    if (snapshot.base_snapshot_id) {
      if (const Snapshot* found = find_record(*lock, *snapshot.base_snapshot_id)) {
        base = *found;
        base_pin.emplace(inflight_->pin_save_base(found->id));
      }
    }
  }
  // The rank's entry reaches the manifest only through its pack's descriptor, at finalization.
  const std::uint32_t format = own_records ? kFormatEntriesInPacks : format_version();
  Result<RankEntry> written = save_rank_tensors(id, snapshot_prefix(id), base, std::move(tensors),
                                                snapshot.metadata, snapshot.step, snapshot.created_at, format);
  if (!written) return fail(written.error());
  return {};
}

Status Core::finalize_snapshot(const Uuid& id) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  if (entries_in_packs(format_version())) return finalize_in_packs(id);
  Result<std::vector<std::string>> keys = storage_->list(snapshot_prefix(id));
  if (!keys) {
    if (keys.error().kind() != ErrorKind::CheckpointNotFound) return fail(keys.error());
    keys.emplace();
  }
  // Only each pack's header and descriptor are read: the descriptor carries the rank's entry.
  std::map<std::uint32_t, RankEntry> ranks;
  for (const std::string& key : *keys) {
    if (!is_pack_key(key)) continue;
    const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) {
      return storage_->get_range(key, offset, length);
    };
    TW_ASSIGN_OR_RETURN(PackDescriptor descriptor, read_pack_descriptor(key, read_range, id));
    TW_RETURN_IF_ERROR(check_pack_rank(id, key, descriptor.rank.rank, config_.world_size));
    ranks.emplace(descriptor.rank.rank, std::move(descriptor.rank));
  }

  std::vector<Snapshot> dropped;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    if (ranks.size() < config_.world_size) return fail(ranks_missing(ranks, config_.world_size));
    record->ranks = std::move(ranks);
    record->finalized = true;
    adopt_job_world_size(*lock);
    TW_ASSIGN_OR_RETURN(dropped,
                        apply_retention(*lock, *storage_, *pending_deletes_, inflight_->kept_from_retention()));
    lock.note_written(*storage_);
  }
  forget_own_round(id);
  unlink_snapshots(*storage_, *inflight_, dropped, kRetentionReaderWait);
  notify_followers();
  return {};
}

// Format 3: every rank's pack is checked by its header and descriptor, in parallel, and the
// records take the ranks' totals: the snapshot's own record first (so that a late save_rank is
// refused), then the manifest.
Status Core::finalize_in_packs(const Uuid& id) {
  std::uint32_t world_size = config_.world_size;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    const Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    if (record->totals) world_size = record->totals->world_size;
  }
  TW_RETURN_IF_ERROR(refuse_stray_packs(*storage_, id, world_size));
  using Ranks = std::map<std::uint32_t, RankEntry>;
  TW_ASSIGN_OR_RETURN(Ranks ranks, read_rank_descriptors(*storage_, id, world_size));

  std::vector<Snapshot> dropped;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    const Snapshot before = *record;
    const std::uint32_t world_size_before = lock->world_size;
    record_ranks(*record, std::move(ranks), lock->format_version);
    record->finalized = true;
    adopt_job_world_size(*lock);
    Result<std::vector<Snapshot>> retained = [&]() -> Result<std::vector<Snapshot>> {
      TW_RETURN_IF_ERROR(write_own_record(*storage_, *record));
      return apply_retention(*lock, *storage_, *pending_deletes_, inflight_->kept_from_retention());
    }();
    if (!retained) {
      lock->world_size = world_size_before;
      if (Snapshot* again = find_record(*lock, id)) *again = before;
      return fail(retained.error());
    }
    dropped = std::move(*retained);
    lock.note_written(*storage_);
  }
  forget_own_round(id);
  unlink_snapshots(*storage_, *inflight_, dropped, kRetentionReaderWait);
  notify_followers();
  return {};
}

Result<bool> Core::settle_round(const Uuid& id) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  Manifest view;
  Snapshot round;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    const Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    if (record->finalized) return fail(already_finalized(id));
    round = *record;
    view = *lock;
  }
  // The packs are read and checked without the manifest lock.
  RoundVerdict verdict = examine_open_round(*storage_, view, round);
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    const Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    if (record->finalized) return fail(already_finalized(id));
    Manifest changed = *lock;
    TW_RETURN_IF_ERROR(apply_round_verdict(*storage_, changed, verdict));
    TW_RETURN_IF_ERROR(persist_manifest(changed));
    *lock = std::move(changed);
    lock.note_written(*storage_);
  }
  forget_own_round(id);
  report_round_verdict(verdict, "this job");
  delete_round_files(*storage_, verdict);
  if (verdict.completed) notify_followers();
  return verdict.completed;
}

Result<Uuid> Coordinator::create_snapshot(std::uint64_t step, Metadata metadata) {
  TW_RETURN_IF_ERROR(flush());
  return core_->create_snapshot(step, std::move(metadata));
}

Status Coordinator::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  TW_RETURN_IF_ERROR(flush());
  return core_->save_rank(id, std::move(tensors));
}

Status Coordinator::finalize_snapshot(const Uuid& id) {
  TW_RETURN_IF_ERROR(flush());
  return core_->finalize_snapshot(id);
}

Result<bool> Coordinator::settle_round(const Uuid& id) {
  TW_RETURN_IF_ERROR(flush());
  return core_->settle_round(id);
}

}  // namespace tarnwick
