// The full merge: the newest full snapshot and its deltas folded into one new full snapshot that
// holds the newest delta's content, written beside them before they are removed.
#pragma once

#include <chrono>

#include "maintenance/merge_store.h"
#include "runtime/error.h"

namespace tarnwick {

enum class MergeOutcome {
  Merged,          // a new full snapshot replaced a base and its deltas
  NothingToMerge,  // the base has no finalized deltas
  StoodDown,       // not now: a snapshot to fold is being read, or a delta is not finalized yet
};

// Folds the newest finalized full snapshot F and its finalized deltas D into a new full snapshot
// M with the newest delta's step, metadata and content, encoded with the store's configured
// compression. The user's pins and the store's keep policy hold the merge off what they protect:
// a pinned or held delta stays, and F stays while it is pinned or held or a remaining delta needs
// it; M is written all the same. What
// leaves the manifest is unlinked once no reader holds it, waiting at most `reader_wait`.
// CheckpointNotFound "No full snapshot" when the store has none.
[[nodiscard]] Result<MergeOutcome> do_full_merge_within(const MergeStore& store, std::chrono::seconds reader_wait);

}  // namespace tarnwick
