// Multi-rank snapshots: the record created by one process, each rank's pack written by its own
// process, and the finalization that reads the packs' descriptors back into the record. The
// processes share nothing but the store, so every step re-reads "manifest.json" first when it
// changed since this process last read or wrote it.
#include <chrono>
#include <map>
#include <string>

#include "coordinator/coordinator.h"
#include "coordinator/retention.h"
#include "formats/pack.h"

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

}  // namespace

void Core::refresh_unless_readable(const Uuid& id) {
  {
    auto lock = lock_manifest();
    const Snapshot* snapshot = find_record(*lock, id);
    if (snapshot && snapshot->finalized && own_rank(*snapshot)) return;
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
  TW_RETURN_IF_ERROR(persist_manifest(*lock));
  lock.note_written(*storage_);
  return id;
}

Status Core::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  // A rank writes its pack without the writer lock, so the read-only refusal is checked here.
  TW_RETURN_IF_ERROR(refuse_if_read_only());
  Snapshot snapshot;
  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  {
    auto lock = lock_manifest();
    TW_RETURN_IF_ERROR(refresh_locked(lock));
    const Snapshot* record = find_record(*lock, id);
    if (!record) return fail(unknown_snapshot(id));
    // Its packs are recorded with their hashes: a pack written over one would fail every load.
    if (record->finalized) {
      return fail(TarnwickError::invalid_config("Snapshot " + id.to_string() +
                                                " is already finalized; its ranks' packs cannot be saved again, "
                                                "so save into a new snapshot (create_snapshot)"));
    }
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
  Result<RankEntry> written = save_rank_tensors(id, snapshot_prefix(id), base, std::move(tensors),
                                                snapshot.metadata, snapshot.step, snapshot.created_at);
  if (!written) return fail(written.error());
  return {};
}

Status Core::finalize_snapshot(const Uuid& id) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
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
    TW_ASSIGN_OR_RETURN(dropped,
                        apply_retention(*lock, *storage_, *pending_deletes_, inflight_->kept_from_retention()));
    lock.note_written(*storage_);
  }
  unlink_snapshots(*storage_, *inflight_, dropped, kRetentionReaderWait);
  notify_followers();
  return {};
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

}  // namespace tarnwick
