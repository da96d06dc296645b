#include "maintenance/thinning.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/cast.h"
#include "coordinator/keep_policy.h"
#include "coordinator/retention.h"
#include "formats/json_writer.h"
#include "maintenance/full_rewrite.h"

namespace tarnwick {
namespace {

// The entry points keep their own records of a save (tarnwick.torch's state, a Lightning
// checkpoint's text, tarnwick.dcp's metadata) as tensors under this prefix. A thinned snapshot
// keeps them whatever the patterns say, so that the entry point still reads what is left.
constexpr std::string_view kEntryPointRecordPrefix = "tarnwick.";

struct ThinPlan {
  std::uint32_t format_version = kFormatEntriesInManifest;
  std::vector<std::string> patterns;
  Snapshot source;
  std::optional<Snapshot> base;
  bool already_thinned = false;  // a thinned form of `source` is listed
};

const Snapshot* find(const Manifest& manifest, const Uuid& id) {
  auto found = std::find_if(manifest.snapshots.begin(), manifest.snapshots.end(),
                            [&](const Snapshot& snapshot) { return snapshot.id == id; });
  return found == manifest.snapshots.end() ? nullptr : &*found;
}

bool thinned_form_listed(const Manifest& manifest, const Uuid& id) {
  const std::string text = id.to_string();
  return std::any_of(manifest.snapshots.begin(), manifest.snapshots.end(), [&](const Snapshot& snapshot) {
    auto from = snapshot.metadata.find(std::string(kThinnedFromKey));
    return snapshot.finalized && is_thinned(snapshot) && from != snapshot.metadata.end() && from->second == text;
  });
}

// Under the manifest lock: the oldest snapshot due, or nothing.
Result<std::optional<ThinPlan>> plan_thinning(Manifest& manifest, KeepPolicy keep, const MergeStore& store) {
  TW_RETURN_IF_ERROR(refresh_manifest(manifest, *store.storage));
  const RetentionPlan retention = plan_retention(manifest, keep, store.inflight->kept_from_retention());
  const std::vector<Uuid> due = thinning_due(manifest, keep, retention);
  if (due.empty()) return std::nullopt;
  const Snapshot* source = find(manifest, due.front());
  ThinPlan plan{.format_version = manifest.format_version,
                .patterns = std::move(keep.history_keep),
                .source = *source,
                .base = std::nullopt,
                .already_thinned = thinned_form_listed(manifest, source->id)};
  if (source->base_snapshot_id) {
    const Snapshot* base = find(manifest, *source->base_snapshot_id);
    if (!base) return fail(TarnwickError::not_found("Base snapshot " + source->base_snapshot_id->to_string()));
    plan.base = *base;
  }
  return std::optional<ThinPlan>(std::move(plan));
}

Result<Snapshot> thinned_identity(const ThinPlan& plan, const CompressionAlgo& compression) {
  JsonWriter patterns(JsonWriter::Style::Compact);
  patterns.begin_array();
  for (const std::string& pattern : plan.patterns) patterns.string_value(pattern);
  patterns.end_array();
  TW_ASSIGN_OR_RETURN(std::string kept, std::move(patterns).finish());
  Snapshot thinned{.id = Uuid::random_v4(),
                   .step = plan.source.step,
                   .created_at = plan.source.created_at,  // its place in write order
                   .ranks = {},
                   .base_snapshot_id = std::nullopt,
                   .metadata = plan.source.metadata,
                   .compression = compression,
                   .finalized = true,
                   .pinned = false};
  thinned.metadata[std::string(kThinnedKey)] = "true";
  thinned.metadata[std::string(kThinnedFromKey)] = plan.source.id.to_string();
  thinned.metadata[std::string(kThinnedKeptKey)] = std::move(kept);
  return thinned;
}

// Every rank of the source written with the tensors the patterns match. A failure leaves the
// packs already written unreferenced in the new snapshot's directory.
Result<Snapshot> write_thinned(const ThinPlan& plan, const MergeStore& store) {
  TW_ASSIGN_OR_RETURN(Snapshot thinned, thinned_identity(plan, store.compression));
  auto wanted = [&](std::string_view name) {
    return name.starts_with(kEntryPointRecordPrefix) ||
           std::any_of(plan.patterns.begin(), plan.patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, name); });
  };
  const std::vector<std::uint32_t> ranks = recorded_ranks(plan.source);
  const auto world_size = static_cast<std::uint32_t>(ranks.size());
  std::map<std::uint32_t, RankEntry> entries;
  for (std::uint32_t rank : ranks) {
    TW_ASSIGN_OR_RETURN(RankEntry entry,
                        write_full_rank(store, plan.source, plan.base ? &*plan.base : nullptr, thinned, rank,
                                        world_size, plan.format_version, wanted));
    entries.emplace(rank, std::move(entry));
  }
  record_ranks(thinned, std::move(entries), plan.format_version);
  return thinned;
}

// Under the manifest lock, on a manifest re-read from the store: `thinned` (when written) takes
// the source's place. False, changing nothing, when the source is no longer listed as it was
// planned (pinned meanwhile, dropped, or the store converted).
Result<bool> record_thinned(Manifest& manifest, const ThinPlan& plan, std::optional<Snapshot> thinned,
                            const MergeStore& store) {
  TW_RETURN_IF_ERROR(refresh_manifest(manifest, *store.storage));
  const Snapshot* source = find(manifest, plan.source.id);
  if (!source || source->pinned || manifest.format_version != plan.format_version) return false;
  std::vector<Snapshot> snapshots;
  snapshots.reserve(manifest.snapshots.size());
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.id != plan.source.id) {
      snapshots.push_back(snapshot);
    } else if (thinned) {
      snapshots.push_back(std::move(*thinned));
    }
  }
  TW_RETURN_IF_ERROR(replace_snapshots(manifest, std::move(snapshots), store));
  return true;
}

}  // namespace

Result<ThinOutcome> thin_next(const MergeStore& store, std::chrono::seconds reader_wait) {
  // Asked first, so that a store that thins nothing pays one small read per save, not a
  // re-read of its manifest.
  TW_ASSIGN_OR_RETURN(KeepPolicy keep, read_keep_policy(*store.storage));
  if (keep.history_keep.empty()) return ThinOutcome::NothingDue;
  if (store.hold_writer_lock) TW_RETURN_IF_ERROR(store.hold_writer_lock());
  std::optional<ThinPlan> plan;
  std::optional<ClaimGuard> claim;
  {
    auto lock = store.lock_manifest();
    TW_ASSIGN_OR_RETURN(plan, plan_thinning(*lock, std::move(keep), store));
    if (!plan) return ThinOutcome::NothingDue;
    // While claimed, no save chooses them as its base, and no other merge takes them.
    std::vector<Uuid> claimed{plan->source.id};
    if (plan->base) claimed.push_back(plan->base->id);
    auto granted = store.inflight->claim(std::move(claimed));
    if (!granted) return ThinOutcome::StoodDown;
    claim.emplace(std::move(*granted));
  }
  std::optional<Snapshot> thinned;
  if (!plan->already_thinned) {
    TW_ASSIGN_OR_RETURN(thinned, write_thinned(*plan, store));
  }
  std::vector<Snapshot> dropped{plan->source};
  bool recorded = false;
  {
    auto lock = store.lock_manifest();
    TW_ASSIGN_OR_RETURN(recorded, record_thinned(*lock, *plan, thinned, store));
    if (recorded) lock.note_written(*store.storage);
  }
  if (!recorded) {
    if (!thinned) return ThinOutcome::StoodDown;
    dropped = {*thinned};  // written for nothing: its files go
    TW_RETURN_IF_ERROR(mark_dropped(*store.storage, *store.pending_deletes, dropped));
  }
  claim.reset();
  if (recorded) {
    // The base the original needed, and what else only it kept, may now go as retention says.
    auto lock = store.lock_manifest();
    TW_ASSIGN_OR_RETURN(std::vector<Snapshot> retired, apply_retention(*lock, *store.storage, *store.pending_deletes,
                                                                       store.inflight->kept_from_retention()));
    lock.note_written(*store.storage);
    dropped.insert(dropped.end(), std::make_move_iterator(retired.begin()), std::make_move_iterator(retired.end()));
  }
  unlink_snapshots(*store.storage, *store.inflight, dropped, reader_wait);
  return recorded ? ThinOutcome::Thinned : ThinOutcome::StoodDown;
}

}  // namespace tarnwick
