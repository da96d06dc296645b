// Thinning: a snapshot kept only for history rewritten as a full snapshot of the tensors the
// store's keep policy names (the model's weights, say), in the original's place, so that a long
// run's history stops holding optimizer state nobody resumes from.
#pragma once

#include <chrono>

#include "maintenance/merge_store.h"
#include "runtime/error.h"

namespace tarnwick {

enum class ThinOutcome {
  Thinned,     // one snapshot was replaced by its thinned form
  NothingDue,  // nothing is due for thinning
  StoodDown,   // not now: the snapshot or its base is being read, or it changed meanwhile
};

// Thins the oldest snapshot due (thinning_due): writes a full snapshot with its step, creation
// instant and metadata, plus the thinned keys, holding the tensors whose names match the keep
// policy's patterns on every rank it has; records it in the original's place and drops the
// original; then applies retention, which may drop the base the original needed. What leaves
// the manifest is unlinked once no reader holds it, waiting at most `reader_wait`.
// A thinned snapshot of the original already listed (a killed thinning's, recorded by recovery)
// is taken as the work done: only the original is dropped.
[[nodiscard]] Result<ThinOutcome> thin_next(const MergeStore& store, std::chrono::seconds reader_wait);

}  // namespace tarnwick
