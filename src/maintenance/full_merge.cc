#include "maintenance/full_merge.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "formats/pack.h"
#include "maintenance/full_rewrite.h"

namespace tarnwick {
namespace {

struct FoldPlan {
  std::uint32_t format_version = kFormatEntriesInManifest;  // of the store, for what the merge writes
  Snapshot base;
  std::vector<Snapshot> deltas;  // in manifest order; the last one is the newest
  std::optional<MergeOutcome> not_now;  // set when nothing is to be folded now, and why
};

// Under the manifest lock: what to fold, or why nothing is folded now.
Result<FoldPlan> plan_fold(Manifest& manifest, const StorageBackend& storage) {
  TW_RETURN_IF_ERROR(refresh_manifest(manifest, storage));
  const auto& snapshots = manifest.snapshots;
  auto base = std::find_if(snapshots.rbegin(), snapshots.rend(),
                           [](const Snapshot& snapshot) { return !snapshot.base_snapshot_id && snapshot.finalized; });
  if (base == snapshots.rend()) return fail(TarnwickError::not_found("No full snapshot"));
  FoldPlan plan{.format_version = manifest.format_version, .base = *base, .deltas = {}, .not_now = std::nullopt};
  bool unfinalized = false;
  for (const auto& snapshot : snapshots) {
    if (snapshot.base_snapshot_id != base->id) continue;
    if (snapshot.finalized) {
      plan.deltas.push_back(snapshot);
    } else {
      unfinalized = true;
    }
  }
  if (plan.deltas.empty()) {
    plan.not_now = MergeOutcome::NothingToMerge;
  } else if (unfinalized) {
    plan.not_now = MergeOutcome::StoodDown;
  }
  return plan;
}

std::vector<Uuid> folded_ids(const FoldPlan& plan) {
  std::vector<Uuid> ids{plan.base.id};
  for (const auto& delta : plan.deltas) ids.push_back(delta.id);
  return ids;
}

// The merged snapshot holds the newest delta's state and takes its place in write order: its
// creation instant is the delta's, so that a snapshot written after the delta (a save during the
// merge, a rolled-back run's next step) stays the newer one.
Snapshot merged_identity(const FoldPlan& plan, const CompressionAlgo& compression) {
  const Snapshot& newest = plan.deltas.back();
  Snapshot merged{.id = Uuid::random_v4(),
                  .step = newest.step,
                  .created_at = newest.created_at,
                  .ranks = {},
                  .base_snapshot_id = std::nullopt,
                  .metadata = newest.metadata,
                  .compression = compression,
                  .finalized = true,
                  .pinned = false};
  merged.metadata["full_merge"] = "true";
  merged.metadata["merged_deltas"] = std::to_string(plan.deltas.size());
  return merged;
}

// The new full snapshot with every rank of the newest delta written: its state, also when the
// job that wrote it had fewer ranks than the base's (a base rank beyond the delta's ranks is not
// part of it). A failure leaves the packs already written unreferenced in the new snapshot's
// directory.
Result<Snapshot> write_merged_snapshot(const FoldPlan& plan, const MergeStore& store) {
  Snapshot merged = merged_identity(plan, store.compression);
  const std::vector<std::uint32_t> ranks = recorded_ranks(plan.deltas.back());
  const auto world_size = static_cast<std::uint32_t>(ranks.size());
  std::map<std::uint32_t, RankEntry> entries;
  for (std::uint32_t rank : ranks) {
    TW_ASSIGN_OR_RETURN(RankEntry entry,
                        write_full_rank(store, plan.deltas.back(), &plan.base, merged, rank, world_size,
                                        plan.format_version, [](std::string_view) { return true; }));
    entries.emplace(rank, std::move(entry));
  }
  record_ranks(merged, std::move(entries), plan.format_version);
  return merged;
}

// Under the manifest lock, on a manifest re-read from the store: `merged` takes the place of the
// folded snapshots that neither the user's pins nor the keep policy hold, and the list is put
// back in write order. Returns what
// left the manifest, deltas first, for unlinking.
Result<std::vector<Snapshot>> record_merged(Manifest& manifest, const FoldPlan& plan, Snapshot merged,
                                            const MergeStore& store) {
  TW_RETURN_IF_ERROR(refresh_manifest(manifest, *store.storage));
  if (manifest.format_version != plan.format_version) {
    // Converted meanwhile: the merged record is in the old form; the next merge starts over.
    return fail(TarnwickError::storage("the store was converted to format " + std::to_string(manifest.format_version) +
                                       " during the merge"));
  }
  TW_ASSIGN_OR_RETURN(const std::unordered_set<Uuid> held, held_for_history(manifest, *store.storage));
  std::unordered_set<Uuid> folded;
  for (const auto& delta : plan.deltas) folded.insert(delta.id);
  std::vector<Snapshot> kept;
  std::vector<Snapshot> dropped;
  for (const auto& snapshot : manifest.snapshots) {
    if (folded.contains(snapshot.id) && !snapshot.pinned && !held.contains(snapshot.id)) {
      dropped.push_back(snapshot);
    } else {
      kept.push_back(snapshot);
    }
  }
  // The base leaves only when it is neither pinned nor held and nothing that stays is a delta of it.
  auto base = std::find_if(kept.begin(), kept.end(), [&](const Snapshot& s) { return s.id == plan.base.id; });
  bool needed = std::any_of(kept.begin(), kept.end(),
                            [&](const Snapshot& s) { return s.base_snapshot_id == plan.base.id; });
  if (base != kept.end() && !base->pinned && !held.contains(base->id) && !needed) {
    dropped.push_back(std::move(*base));
    kept.erase(base);
  }
  kept.push_back(std::move(merged));
  sort_in_write_order(kept);
  TW_RETURN_IF_ERROR(replace_snapshots(manifest, std::move(kept), store));
  return dropped;
}

}  // namespace

Result<MergeOutcome> do_full_merge_within(const MergeStore& store, std::chrono::seconds reader_wait) {
  if (store.hold_writer_lock) TW_RETURN_IF_ERROR(store.hold_writer_lock());
  FoldPlan plan;
  std::optional<ClaimGuard> claim;
  {
    auto lock = store.lock_manifest();
    TW_ASSIGN_OR_RETURN(plan, plan_fold(*lock, *store.storage));
    if (plan.not_now) return *plan.not_now;
    // While claimed, no save chooses the base; the claim is refused while any of them is read.
    auto granted = store.inflight->claim(folded_ids(plan));
    if (!granted) return MergeOutcome::StoodDown;
    claim.emplace(std::move(*granted));
  }
  TW_ASSIGN_OR_RETURN(Snapshot merged, write_merged_snapshot(plan, store));
  std::vector<Snapshot> dropped;
  {
    auto lock = store.lock_manifest();
    TW_ASSIGN_OR_RETURN(dropped, record_merged(*lock, plan, std::move(merged), store));
    lock.note_written(*store.storage);
  }
  unlink_snapshots(*store.storage, *store.inflight, dropped, reader_wait);
  return MergeOutcome::Merged;
}

}  // namespace tarnwick
