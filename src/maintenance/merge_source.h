// Reading what a full merge folds. Every stored tensor is decoded with the compression recorded
// in the snapshot that holds it, whatever the merger itself writes with, so a store written under
// one setting can be merged under another.
#pragma once

#include <cstdint>
#include <string>

#include "formats/manifest.h"
#include "runtime/bytes.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// The stored (compressed) bytes of `entry` of `rank` in `snapshot`: its own object when it
// names a `filename` (cut to compressed_size, which drops the local backend's padding), else
// exactly compressed_size bytes at its offset in the rank's pack. Anything else is
// CheckpointNotFound "No data found for tensor '<name>'".
[[nodiscard]] Result<Bytes> load_compressed_data(const TensorEntry& entry, const Snapshot& snapshot,
                                                 std::uint32_t rank, const StorageBackend& storage);

// The raw bytes of a Full entry; any other kind is a Delta error.
[[nodiscard]] Result<Bytes> load_tensor_data(const TensorEntry& entry, const Snapshot& snapshot, std::uint32_t rank,
                                             const StorageBackend& storage);

// The raw bytes of tensor `name` of `rank` in the full snapshot `base`, following aliases inside
// the base (at most seven links).
[[nodiscard]] Result<Bytes> base_tensor_data(const Snapshot& base, std::uint32_t rank, const std::string& name,
                                             const StorageBackend& storage);

// The raw bytes of a Full, DeltaXor or Skipped entry of `rank` in `source`, which is `base` or a
// delta of it, checked against the entry's hash_raw (an Integrity error when they differ, so
// that damaged bytes are never folded into a new full snapshot).
[[nodiscard]] Result<Bytes> merged_tensor_bytes(const TensorEntry& entry, const Snapshot& source, const Snapshot& base,
                                                std::uint32_t rank, const StorageBackend& storage);

}  // namespace tarnwick
