// Writing "manifest.json", and saying once when that write has grown into a cost of every save:
// a format-2 manifest holds every tensor entry of every snapshot kept and is rewritten whole at
// every save, create and finalize, while format 3 keeps it to a record per snapshot.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// The size above which a format-2 manifest is worth a word.
inline constexpr std::uint64_t kLargeManifestBytes = std::uint64_t{32} * 1024 * 1024;

// Writes `text` as the "manifest.json" of a store of `format_version`. The first write of this
// process to a store's manifest that keeps tensor entries (format 2) and is larger than
// `threshold` bytes also prints one line on standard error: the size, how long the write took,
// and the `tarnwick convert` command, with the store's path, that moves the store to format 3.
[[nodiscard]] Status put_manifest(const StorageBackend& storage, std::uint32_t format_version, std::string_view text,
                                  std::uint64_t threshold = kLargeManifestBytes);

}  // namespace tarnwick
