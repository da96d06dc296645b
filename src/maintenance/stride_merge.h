// The stride merge: once enough deltas have piled up at the end of the snapshot list, every one
// of them but the newest leaves the manifest. Only the manifest is rewritten; no tensor is read.
#pragma once

#include <chrono>
#include <cstdint>

#include "maintenance/merge_store.h"
#include "runtime/error.h"

namespace tarnwick {

// What the merger does after every save: a full merge when the trailing run of deltas has
// reached `max_chain` (its outcome is not reported, only its error), else a stride merge when
// the run has reached `stride`. Pinned deltas are never dropped. A candidate that is being read
// postpones the stride merge to a later save. What leaves the manifest is unlinked once no reader
// holds it, waiting at most `reader_wait`.
[[nodiscard]] Status run_stride_step(const MergeStore& store, std::uint64_t stride, std::uint64_t max_chain,
                                     std::chrono::seconds reader_wait);

}  // namespace tarnwick
