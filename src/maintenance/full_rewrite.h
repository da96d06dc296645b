// A rank of a recorded snapshot written again as a rank of a new full snapshot: what the full
// merge does with a chain's newest delta, and what thinning does with a snapshot kept for history.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "formats/manifest.h"
#include "maintenance/merge_store.h"
#include "runtime/error.h"

namespace tarnwick {

// Writes rank `rank` of `target` (a new full snapshot of `world_size` ranks, in a store of
// `format_version`) from the same rank of `source`, whose base record is `base` when it is a
// delta: every tensor `wanted` accepts, decoded and checked as a load checks it so that damaged
// bytes are never written again, and stored Full with the store's compression. An alias stays an
// alias when its target is written too; otherwise it is written Full under its own name. Tensors
// are handled one after another; each one's decoding and encoding run on the pool.
[[nodiscard]] Result<RankEntry> write_full_rank(const MergeStore& store, const Snapshot& source, const Snapshot* base,
                                                const Snapshot& target, std::uint32_t rank,
                                                std::uint32_t world_size, std::uint32_t format_version,
                                                const std::function<bool(std::string_view name)>& wanted);

}  // namespace tarnwick
