#include "coordinator/retention.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "coordinator/put_manifest.h"
#include "formats/json_reader.h"

namespace tarnwick {
namespace {

bool is_full(const Snapshot& snapshot) { return !snapshot.base_snapshot_id.has_value(); }

void sort_unique(std::vector<std::uint64_t>& steps) {
  std::sort(steps.begin(), steps.end());
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
}

// How many finalized snapshots the total cap allows: the explicit cap, or one full snapshot's
// worth of deltas per allowed full snapshot. Saturates, so that huge policy values mean "no
// cap" rather than wrapping round to a small one.
std::uint64_t total_limit(const RetentionPolicy& retention) {
  if (retention.max_total_snapshots) return *retention.max_total_snapshots;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (retention.max_deltas_per_full == kMax) return kMax;
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(retention.max_full_snapshots, retention.max_deltas_per_full + 1, &limit)) return kMax;
  return limit;
}

// What retention needs of a snapshot record: small, so that planning never copies tensor entries.
struct Node {
  Uuid id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::optional<Uuid> base;
  bool finalized = false;
  bool pinned = false;
  bool full() const { return !base.has_value(); }
};

std::vector<Node> nodes_of(const Manifest& manifest) {
  std::vector<Node> nodes;
  nodes.reserve(manifest.snapshots.size());
  for (const Snapshot& s : manifest.snapshots) {
    nodes.push_back({s.id, s.step, s.created_at, s.base_snapshot_id, s.finalized, s.pinned});
  }
  return nodes;
}

using Reasons = std::unordered_map<Uuid, std::vector<KeepReason>>;

void add_reason(Reasons& reasons, const Uuid& id, KeepReason reason) {
  std::vector<KeepReason>& list = reasons[id];
  if (std::find(list.begin(), list.end(), reason) == list.end()) list.push_back(reason);
}

// The newest `max_rollback_snapshots` full, finalized snapshots whose step is a multiple of the
// rollback interval.
void add_lineage(const std::vector<Node>& nodes, const LineageConfig& lineage, Reasons& reasons) {
  if (lineage.rollback_interval_steps == 0 || lineage.max_rollback_snapshots == 0) return;
  std::uint64_t taken = 0;
  for (auto it = nodes.rbegin(); it != nodes.rend() && taken < lineage.max_rollback_snapshots; ++it) {
    if (it->full() && it->finalized && it->step % lineage.rollback_interval_steps == 0) {
      add_reason(reasons, it->id, KeepReason::Lineage);
      ++taken;
    }
  }
}

// The snapshots kept for history: every step that is a multiple of N, and, walking in write
// order, the first snapshot and then each one at least the period after the last one taken this
// way. What is taken stays taken as later snapshots arrive, since only untaken ones are dropped.
void add_history(const std::vector<Node>& nodes, const KeepPolicy& keep, Reasons& reasons) {
  std::optional<Timestamp> last_taken;
  for (const Node& node : nodes) {
    if (!node.finalized) continue;
    if (keep.every_n_steps != 0 && node.step % keep.every_n_steps == 0) {
      add_reason(reasons, node.id, KeepReason::EveryNSteps);
    }
    if (keep.every_seconds != 0 &&
        (!last_taken || node.created_at - *last_taken >= std::chrono::seconds(keep.every_seconds))) {
      add_reason(reasons, node.id, KeepReason::EverySeconds);
      last_taken = node.created_at;
    }
  }
}

bool has_reason(const Reasons& reasons, const Uuid& id, KeepReason reason) {
  auto found = reasons.find(id);
  return found != reasons.end() && std::find(found->second.begin(), found->second.end(), reason) != found->second.end();
}

bool kept_for_history(const Reasons& reasons, const Uuid& id) {
  return has_reason(reasons, id, KeepReason::EveryNSteps) || has_reason(reasons, id, KeepReason::EverySeconds);
}

// Removes the listed ids from `nodes`, recording them in `dropped` in this order.
void drop(std::vector<Node>& nodes, const std::vector<Uuid>& ids, std::vector<Uuid>& dropped) {
  std::erase_if(nodes, [&](const Node& node) { return std::find(ids.begin(), ids.end(), node.id) != ids.end(); });
  dropped.insert(dropped.end(), ids.begin(), ids.end());
}

// Removes the oldest unkept full snapshots, each with all its deltas, while more counted full
// finalized snapshots exist than the policy allows.
void apply_full_cap(std::vector<Node>& nodes, const RetentionPolicy& retention, const Reasons& kept,
                    const std::unordered_set<Uuid>& uncounted, std::vector<Uuid>& dropped) {
  auto full_count = [&] {
    return static_cast<std::uint64_t>(std::count_if(nodes.begin(), nodes.end(), [&](const Node& n) {
      return n.full() && n.finalized && !uncounted.contains(n.id);
    }));
  };
  while (full_count() > retention.max_full_snapshots) {
    auto victim = std::find_if(nodes.begin(), nodes.end(),
                               [&](const Node& n) { return n.full() && n.finalized && !kept.contains(n.id); });
    if (victim == nodes.end()) return;
    std::vector<Uuid> ids{victim->id};
    for (const Node& node : nodes) {
      if (node.base == victim->id) ids.push_back(node.id);
    }
    drop(nodes, ids, dropped);
  }
}

// Removes single snapshots, oldest first, while more counted finalized snapshots exist than the
// limit: deltas, and full snapshots nothing depends on.
void apply_total_cap(std::vector<Node>& nodes, const RetentionPolicy& retention, const Reasons& kept,
                     const std::unordered_set<Uuid>& uncounted, std::vector<Uuid>& dropped) {
  const std::uint64_t limit = total_limit(retention);
  auto counted = static_cast<std::uint64_t>(std::count_if(
      nodes.begin(), nodes.end(), [&](const Node& n) { return n.finalized && !uncounted.contains(n.id); }));
  while (counted > limit) {
    std::unordered_set<Uuid> bases;
    for (const Node& node : nodes) {
      if (node.base) bases.insert(*node.base);
    }
    auto victim = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) {
      return n.finalized && !kept.contains(n.id) && (!n.full() || !bases.contains(n.id));
    });
    if (victim == nodes.end()) return;
    drop(nodes, {victim->id}, dropped);
    --counted;
  }
}

}  // namespace

std::string_view keep_reason_text(KeepReason reason) {
  switch (reason) {
    case KeepReason::Newest: return "newest";
    case KeepReason::Pinned: return "pinned";
    case KeepReason::Lineage: return "lineage";
    case KeepReason::EveryNSteps: return "every_n_steps";
    case KeepReason::EverySeconds: return "every_seconds";
    case KeepReason::Base: return "base";
    case KeepReason::Recent: return "recent";
    case KeepReason::InUse: return "in_use";
  }
  return "recent";
}

std::unordered_set<Uuid> history_ids(const Manifest& manifest, const KeepPolicy& keep) {
  Reasons reasons;
  add_history(nodes_of(manifest), keep, reasons);
  std::unordered_set<Uuid> ids;
  for (const auto& [id, _] : reasons) ids.insert(id);
  return ids;
}

// The kept ids are the lineage, every pinned snapshot and the base of every pinned delta, the
// newest finalized snapshot with its base, what is kept for history with its bases, and `in_use`.
// Without the newest among them the full cap could remove it (or its base, taking it along)
// whenever every older full snapshot is kept. Newest means the latest: the last finalized
// snapshot in manifest order (write order), whatever its step, since a job that rolled back
// resumes from what it wrote last. A base in use has no recorded delta yet, but the save
// encoding against it will record one; a snapshot a merge has claimed is being read by it, and
// the merge takes it out of the manifest itself.
//
// What is kept for history (and the bases it needs) is set aside from the caps' counts, so that
// the caps keep as many recent snapshots as they would without it; the lineage and pins count.
RetentionPlan plan_retention(const Manifest& manifest, const KeepPolicy& keep, std::span<const Uuid> in_use) {
  std::vector<Node> nodes = nodes_of(manifest);

  Reasons kept;
  add_lineage(nodes, manifest.lineage, kept);
  for (const Node& node : nodes) {
    if (node.pinned) add_reason(kept, node.id, KeepReason::Pinned);
  }
  const Snapshot* newest = latest_finalized(manifest.snapshots);
  if (newest) add_reason(kept, newest->id, KeepReason::Newest);
  add_history(nodes, keep, kept);
  for (const Uuid& id : in_use) add_reason(kept, id, KeepReason::InUse);
  std::unordered_set<Uuid> uncounted;
  for (const Node& node : nodes) {
    if (!kept.contains(node.id)) continue;
    const bool history = kept_for_history(kept, node.id);
    if (history) uncounted.insert(node.id);
    if (!node.base) continue;
    add_reason(kept, *node.base, KeepReason::Base);
    if (history) uncounted.insert(*node.base);
  }

  RetentionPlan plan;
  apply_full_cap(nodes, manifest.retention, kept, uncounted, plan.dropped);
  apply_total_cap(nodes, manifest.retention, kept, uncounted, plan.dropped);

  // Every finalized survivor says why it stays: its reasons above, "recent" when the caps kept it
  // of their own accord, and "base" when a delta that stays is based on it.
  std::unordered_set<Uuid> bases;
  for (const Node& node : nodes) {
    if (node.base) bases.insert(*node.base);
  }
  for (const Node& node : nodes) {
    if (!node.finalized) continue;
    auto found = kept.find(node.id);
    std::vector<KeepReason> reasons = found != kept.end() ? found->second : std::vector{KeepReason::Recent};
    if (bases.contains(node.id) && std::find(reasons.begin(), reasons.end(), KeepReason::Base) == reasons.end()) {
      reasons.push_back(KeepReason::Base);
    }
    std::sort(reasons.begin(), reasons.end());
    plan.kept_for.emplace(node.id, std::move(reasons));
  }
  return plan;
}

Status persist_manifest(const StorageBackend& storage, const Manifest& manifest) {
  TW_ASSIGN_OR_RETURN(const std::string text, write_manifest(manifest));
  return put_manifest(storage, manifest.format_version, text);
}

Result<std::vector<std::uint64_t>> parse_pins(ByteView padded) {
  std::size_t length = padded.size();
  while (length > 0 && padded[length - 1] == std::byte{0}) --length;

  std::vector<std::uint64_t> steps;
  auto read_steps = [&](json::Reader& reader, json::Value& root) -> Status {
    return reader.elements(root, "a sequence of u64", [&](json::Value& item) -> Status {
      std::uint64_t step = 0;
      TW_RETURN_IF_ERROR(reader.read(item, step));
      steps.push_back(step);
      return {};
    });
  };
  Status parsed = json::Reader::parse(padded.first(length), padded.size() - length, read_steps);
  if (!parsed) return fail(std::move(parsed).error().with_context("in " + std::string(kPinsKey)));
  return steps;
}

Result<std::optional<std::vector<std::uint64_t>>> read_pins(const StorageBackend& storage) {
  Result<Bytes> bytes = storage.get(kPinsKey);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::CheckpointNotFound) return std::nullopt;
    return fail(std::move(bytes).error());
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::uint64_t> steps, parse_pins(*bytes));
  return steps;
}

Status sync_pins(const StorageBackend& storage, std::vector<Snapshot>& snapshots) {
  TW_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint64_t>> pins, read_pins(storage));
  if (!pins) return {};
  sort_unique(*pins);
  for (Snapshot& snapshot : snapshots) {
    if (snapshot.finalized) snapshot.pinned = std::binary_search(pins->begin(), pins->end(), snapshot.step);
  }
  return {};
}

std::vector<Snapshot> remove_snapshots(Manifest& manifest, std::span<const Uuid> ids) {
  std::vector<Snapshot> kept;
  std::vector<Snapshot> removed;
  kept.reserve(manifest.snapshots.size());
  for (Snapshot& snapshot : manifest.snapshots) {
    const bool listed = std::find(ids.begin(), ids.end(), snapshot.id) != ids.end();
    (listed ? removed : kept).push_back(std::move(snapshot));
  }
  manifest.snapshots = std::move(kept);
  return removed;
}

Status mark_dropped(const StorageBackend& storage, const PendingDeletes& pending,
                    std::span<const Snapshot> snapshots) {
  std::vector<Snapshot> inside;
  for (const Snapshot& snapshot : snapshots) {
    const std::string directory = snapshot_prefix(snapshot.id);
    if (storage.changes_stay_inside(directory)) {
      inside.push_back(snapshot);
      continue;
    }
    std::fputs(("[Tarnwick] Leaving the files of dropped snapshot " + snapshot.id.to_string() + " (step " +
                std::to_string(snapshot.step) + ") in place: " + directory +
                " is reached through a symbolic link, which may lead outside the store; remove them by hand\n")
                   .c_str(),
               stderr);
  }
  TW_RETURN_IF_ERROR(pending.record(storage, snapshots));  // the bucket's copies are the store's to delete
  for (const Snapshot& snapshot : inside) TW_RETURN_IF_ERROR(storage.put(dropped_marker_key(snapshot.id), {}));
  return {};
}

bool is_thinned(const Snapshot& snapshot) {
  auto found = snapshot.metadata.find(std::string(kThinnedKey));
  return found != snapshot.metadata.end() && found->second == "true";
}

std::string thinned_note(const Snapshot& snapshot) {
  if (!is_thinned(snapshot)) return {};
  auto value = [&](std::string_view key) {
    auto found = snapshot.metadata.find(std::string(key));
    return found == snapshot.metadata.end() ? std::string("?") : found->second;
  };
  return "; the snapshot is thinned: it keeps only the tensors matching " + value(kThinnedKeptKey) +
         " of snapshot " + value(kThinnedFromKey) + ", which held the whole state of step " +
         std::to_string(snapshot.step);
}

std::vector<Uuid> thinning_due(const Manifest& manifest, const KeepPolicy& keep, const RetentionPlan& plan) {
  std::vector<Uuid> due;
  if (keep.history_keep.empty()) return due;
  // The newest full snapshots the caps allow, and their deltas, stay whole.
  std::unordered_set<Uuid> recent_fulls;
  for (auto it = manifest.snapshots.rbegin();
       it != manifest.snapshots.rend() && recent_fulls.size() < manifest.retention.max_full_snapshots; ++it) {
    if (it->finalized && !it->base_snapshot_id) recent_fulls.insert(it->id);
  }
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (!snapshot.finalized || is_thinned(snapshot) || recent_fulls.contains(snapshot.id)) continue;
    if (snapshot.base_snapshot_id && recent_fulls.contains(*snapshot.base_snapshot_id)) continue;
    auto found = plan.kept_for.find(snapshot.id);
    if (found == plan.kept_for.end()) continue;
    const bool only_history = std::all_of(found->second.begin(), found->second.end(), [](KeepReason reason) {
      return reason == KeepReason::Lineage || reason == KeepReason::EveryNSteps || reason == KeepReason::EverySeconds;
    });
    if (only_history) due.push_back(snapshot.id);
  }
  return due;
}

Result<std::vector<Snapshot>> apply_retention(Manifest& manifest, const StorageBackend& storage,
                                              const PendingDeletes& pending, std::span<const Uuid> in_use) {
  TW_RETURN_IF_ERROR(sync_pins(storage, manifest.snapshots));
  TW_ASSIGN_OR_RETURN(const KeepPolicy keep, read_keep_policy(storage));
  const RetentionPlan plan = plan_retention(manifest, keep, in_use);
  std::vector<Snapshot> removed = remove_snapshots(manifest, plan.dropped);
  // In the order retention dropped them, for the unlinking that follows.
  std::unordered_map<Uuid, std::size_t> order;
  for (std::size_t i = 0; i < plan.dropped.size(); ++i) order.emplace(plan.dropped[i], i);
  std::sort(removed.begin(), removed.end(),
            [&](const Snapshot& a, const Snapshot& b) { return order.at(a.id) < order.at(b.id); });
  TW_RETURN_IF_ERROR(mark_dropped(storage, pending, removed));
  TW_RETURN_IF_ERROR(persist_manifest(storage, manifest));
  return removed;
}

Result<bool> set_pinned(Manifest& manifest, const StorageBackend& storage, std::uint64_t step, bool pinned) {
  auto target = std::find_if(manifest.snapshots.rbegin(), manifest.snapshots.rend(),
                             [&](const Snapshot& s) { return s.finalized && s.step == step; });
  if (target == manifest.snapshots.rend()) return false;
  if (target->pinned != pinned) {
    target->pinned = pinned;
    TW_RETURN_IF_ERROR(persist_manifest(storage, manifest));
  }

  TW_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint64_t>> listed, read_pins(storage));
  std::vector<std::uint64_t> steps;
  if (listed) {
    steps = std::move(*listed);
  } else {
    for (const Snapshot& snapshot : manifest.snapshots) {
      if (snapshot.finalized && snapshot.pinned) steps.push_back(snapshot.step);
    }
  }
  std::erase(steps, step);
  if (pinned) steps.push_back(step);
  sort_unique(steps);
  TW_RETURN_IF_ERROR(storage.put(kPinsKey, as_bytes(pins_text(steps))));
  return true;
}

std::vector<std::uint64_t> pinned_steps(Manifest& manifest, const StorageBackend& storage) {
  (void)sync_pins(storage, manifest.snapshots);  // an unreadable pin list leaves the flags as they are
  std::vector<std::uint64_t> steps;
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.finalized && snapshot.pinned) steps.push_back(snapshot.step);
  }
  sort_unique(steps);
  return steps;
}

std::string pins_text(std::span<const std::uint64_t> sorted_unique_steps) {
  std::string text = "[";
  for (std::size_t i = 0; i < sorted_unique_steps.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(sorted_unique_steps[i]);
  }
  text += ']';
  return text;
}

}  // namespace tarnwick
