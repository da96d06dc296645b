// The checks a save makes before it encodes deltas against a base snapshot: deltas against a
// base whose bytes are gone or damaged would be recorded and could never be loaded.
#pragma once

#include "formats/manifest.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// CheckpointNotFound naming the pack when `rank` has a pack that does not exist. One existence
// check, cheap enough for every delta save.
[[nodiscard]] Status check_pack_present(const StorageBackend& storage, const RankEntry& rank);

// Reads the stored bytes of every Full and DeltaXor entry of `rank` (from its pack, or from the
// entry's own object) in bounded pieces, in parallel, and checks each against its stored-bytes
// hash. Entries without a stored-bytes hash are passed over. The first tensor that cannot be
// read, comes back short or differs is the error, with the tensor and its file named.
[[nodiscard]] Status verify_stored_bytes(const StorageBackend& storage, const RankEntry& rank);

}  // namespace tarnwick
