#include "maintenance/stride_merge.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "maintenance/full_merge.h"

namespace tarnwick {
namespace {

// The number of consecutive deltas at the end of the snapshot list.
std::uint64_t trailing_deltas(const Manifest& manifest) {
  std::uint64_t count = 0;
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend() && it->base_snapshot_id; ++it) ++count;
  return count;
}

// Among the trailing `run` deltas, the finalized ones neither pinned nor held for history that
// share the newest finalized delta's base, that one excluded.
std::vector<Uuid> stride_candidates(const Manifest& manifest, std::uint64_t run,
                                    const std::unordered_set<Uuid>& held) {
  const auto tail = manifest.snapshots.end() - static_cast<std::ptrdiff_t>(run);
  auto newest = std::find_if(std::make_reverse_iterator(manifest.snapshots.end()), std::make_reverse_iterator(tail),
                             [](const Snapshot& snapshot) { return snapshot.finalized; });
  if (newest == std::make_reverse_iterator(tail)) return {};
  std::vector<Uuid> ids;
  for (auto it = tail; it != manifest.snapshots.end(); ++it) {
    if (it->id == newest->id || !it->finalized || it->pinned || held.contains(it->id)) continue;
    if (it->base_snapshot_id == newest->base_snapshot_id) ids.push_back(it->id);
  }
  return ids;
}

// Takes the surplus deltas out of the manifest, re-read from the store first, and unlinks them.
Status drop_surplus_deltas(const MergeStore& store, std::uint64_t stride, std::chrono::seconds reader_wait) {
  if (store.hold_writer_lock) TW_RETURN_IF_ERROR(store.hold_writer_lock());
  std::vector<Snapshot> dropped;
  std::optional<ClaimGuard> claim;
  {
    auto lock = store.lock_manifest();
    TW_RETURN_IF_ERROR(refresh_manifest(*lock, *store.storage));
    const std::uint64_t run = trailing_deltas(*lock);
    if (run < stride) return {};
    TW_ASSIGN_OR_RETURN(const std::unordered_set<Uuid> held, held_for_history(*lock, *store.storage));
    const std::vector<Uuid> ids = stride_candidates(*lock, run, held);
    if (ids.empty()) return {};
    // Refused while one of them is being read; a later save tries again.
    auto granted = store.inflight->claim(ids);
    if (!granted) return {};
    claim.emplace(std::move(*granted));
    std::vector<Snapshot> kept;
    for (const auto& snapshot : lock->snapshots) {
      bool surplus = std::find(ids.begin(), ids.end(), snapshot.id) != ids.end();
      (surplus ? dropped : kept).push_back(snapshot);
    }
    TW_RETURN_IF_ERROR(replace_snapshots(*lock, std::move(kept), store));
    lock.note_written(*store.storage);
  }
  unlink_snapshots(*store.storage, *store.inflight, dropped, reader_wait);
  return {};
}

}  // namespace

Status run_stride_step(const MergeStore& store, std::uint64_t stride, std::uint64_t max_chain,
                       std::chrono::seconds reader_wait) {
  std::uint64_t run = 0;
  {
    auto lock = store.lock_manifest();
    run = trailing_deltas(*lock);
  }
  if (run >= max_chain) {
    auto merged = do_full_merge_within(store, reader_wait);
    if (!merged) return fail(merged.error());
    return {};
  }
  if (run < stride) return {};
  return drop_surplus_deltas(store, stride, reader_wait);
}

}  // namespace tarnwick
