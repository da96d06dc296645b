// Pruning of the manifest after a save: the full-snapshot and total caps, the rollback lineage
// kept beside them, and the user's pins in "pins.json". Every function here expects the caller
// to hold the manifest lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "coordinator/inflight.h"
#include "coordinator/keep_policy.h"
#include "formats/manifest.h"
#include "formats/uuid.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// Writes the pretty manifest text as "manifest.json".
[[nodiscard]] Status persist_manifest(const StorageBackend& storage, const Manifest& manifest);

// The steps listed in the text of "pins.json" (trailing zero bytes dropped), in file order.
// Anything but a JSON array of u64 is a Serialization error whose text ends in " (in pins.json)".
[[nodiscard]] Result<std::vector<std::uint64_t>> parse_pins(ByteView bytes);

// parse_pins of "pins.json" as stored; nothing when the file does not exist.
[[nodiscard]] Result<std::optional<std::vector<std::uint64_t>>> read_pins(const StorageBackend& storage);

// Sets `pinned` on every finalized snapshot from whether "pins.json" lists its step; without the
// file nothing changes. Unfinalized snapshots keep their flag.
[[nodiscard]] Status sync_pins(const StorageBackend& storage, std::vector<Snapshot>& snapshots);

// Takes every snapshot whose id is listed out of the manifest; returns them in manifest order.
std::vector<Snapshot> remove_snapshots(Manifest& manifest, std::span<const Uuid> ids);

// What is written before the manifest without the snapshots listed is: each one's record for the
// remote (see PendingDeletes), then its dropped marker. A snapshot whose directory is reached
// through a symbolic link gets neither: its files are left where they are (nothing outside the
// store is changed), and a line on standard error says so. Recovery's listing never descends into
// a linked directory, so no opening brings it back.
[[nodiscard]] Status mark_dropped(const StorageBackend& storage, const PendingDeletes& pending,
                                  std::span<const Snapshot> snapshots);
// Why retention keeps a snapshot, in the order they are listed.
enum class KeepReason { Newest, Pinned, Lineage, EveryNSteps, EverySeconds, Base, Recent, InUse };

// "newest", "pinned", "lineage", "every_n_steps", "every_seconds", "base", "recent", "in_use".
std::string_view keep_reason_text(KeepReason reason);

struct RetentionPlan {
  // What retention drops, in the order it drops them.
  std::vector<Uuid> dropped;
  // Why each finalized snapshot that stays is kept; never empty.
  std::unordered_map<Uuid, std::vector<KeepReason>> kept_for;
};

// What retention would do to `manifest` now (its pinned flags as they are): the caps of its
// policy, beside the rollback lineage, pinned snapshots, the bases of pinned deltas, the newest
// finalized snapshot, what `keep` holds for history and every id in `in_use` (the bases of saves
// still in progress and what a merge has claimed).
RetentionPlan plan_retention(const Manifest& manifest, const KeepPolicy& keep, std::span<const Uuid> in_use = {});

// The finalized snapshots `keep` holds for history (every Nth step, one per period). A merge
// leaves them where they are, as it leaves pinned ones.
std::unordered_set<Uuid> history_ids(const Manifest& manifest, const KeepPolicy& keep);

// The metadata keys a thinned snapshot carries beside its original's: "true"; the original's id;
// the patterns of the tensors it kept, as a JSON list.
inline constexpr std::string_view kThinnedKey = "thinned";
inline constexpr std::string_view kThinnedFromKey = "thinned_from";
inline constexpr std::string_view kThinnedKeptKey = "thinned_kept";

bool is_thinned(const Snapshot& snapshot);
// What a message about a tensor the snapshot lacks adds when the snapshot is thinned: which
// tensors it kept and what it was thinned from; empty otherwise.
std::string thinned_note(const Snapshot& snapshot);

// The snapshots due for thinning under `keep`, oldest first: finalized, not thinned yet, kept by
// `plan` only for history (every Nth step, one per period, the rollback lineage), so never a
// pinned one, the newest, one in use or the base of a delta; and none of the newest
// `max_full_snapshots` full snapshots and their deltas. None when `keep` names no tensors.
std::vector<Uuid> thinning_due(const Manifest& manifest, const KeepPolicy& keep, const RetentionPlan& plan);

// Refreshes the pins, prunes the manifest as plan_retention says under the store's keep policy,
// then marks what it removed dropped and persists the manifest (even when nothing was removed).
// Returns the removed records in removal order for the caller to unlink.
[[nodiscard]] Result<std::vector<Snapshot>> apply_retention(Manifest& manifest, const StorageBackend& storage,
                                                            const PendingDeletes& pending,
                                                            std::span<const Uuid> in_use = {});

// Pins or unpins the last finalized snapshot with `step` and rewrites "pins.json"; false (and
// nothing written) when no finalized snapshot has that step.
[[nodiscard]] Result<bool> set_pinned(Manifest& manifest, const StorageBackend& storage, std::uint64_t step,
                                      bool pinned);

// The ascending, duplicate-free steps of finalized pinned snapshots, after refreshing the flags
// from "pins.json" (a file that cannot be read leaves the flags as they are). Nothing is persisted.
std::vector<std::uint64_t> pinned_steps(Manifest& manifest, const StorageBackend& storage);

// The compact "pins.json" text, e.g. "[100,500]" or "[]".
std::string pins_text(std::span<const std::uint64_t> sorted_unique_steps);

}  // namespace tarnwick
