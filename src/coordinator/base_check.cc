/*
 * Checks a base snapshot's rank before deltas are encoded against it. check_pack_present makes one
 * existence call for the rank's pack. verify_stored_bytes hashes the stored bytes of every Full or
 * DeltaXor entry that records a stored-bytes hash. It finds those bytes through stored_range and
 * reads them in bounded ranged pieces, checks entries in parallel, and lets the first failure stop
 * entries not yet begun.
 */
#include "coordinator/base_check.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "codec/hash.h"
#include "codec/tensor.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

// Bytes read at once per tensor, so that checking a huge tensor holds no tensor-sized buffer.
constexpr std::uint64_t kPieceBytes = std::uint64_t{8} << 20;

// Skipped and Alias entries store no bytes, and an entry without hash_compressed has nothing to
// compare against, so both are passed over.
bool has_stored_bytes(const TensorEntry& entry) {
  return (entry.storage == TensorStorage::Full || entry.storage == TensorStorage::DeltaXor) &&
         entry.hash_compressed.has_value();
}

// Hashes the entry's stored bytes piece by piece and compares the result with its hash.
Status verify_entry(const StorageBackend& storage, const RankEntry& rank, const TensorEntry& entry) {
  const OwnedPack pack = rank.pack_file ? OwnedPack::by_key(*rank.pack_file) : OwnedPack::none();
  TW_ASSIGN_OR_RETURN(const StoredRange range, stored_range(entry, pack));
  const std::string about = "tensor " + tarnwick::quoted(entry.name) + " in " + range.key;
  Hasher hash;
  if (!range.length) {
    // An object of its own whose size was not recorded: all of it is the stored bytes.
    Result<Bytes> object = storage.get(range.key);
    if (!object) return fail(std::move(object).error().with_context(about));
    hash.update(*object);
  }
  // With no recorded length the whole object was hashed above, and value_or(0) then skips the
  // loop.
  const std::uint64_t length = range.length.value_or(0);
  for (std::uint64_t done = 0; done < length;) {
    // A 20 MiB range is read as 8, 8, then 4 MiB.
    const std::uint64_t want = std::min(kPieceBytes, length - done);
    Result<Bytes> piece = storage.get_range(range.key, range.offset + done, want);
    if (!piece) return fail(std::move(piece).error().with_context(about));
    // A short piece means the stored bytes end early, for example after 16 of 20 MiB; this is
    // reported as a storage error, not a hash mismatch.
    if (piece->size() != want) {
      return fail(TarnwickError::storage(about + " ends after " + std::to_string(done + piece->size()) + " of its " +
                                         std::to_string(length) + " stored bytes"));
    }
    hash.update(*piece);
    done += want;
  }
  std::string found = hash.hex();
  if (found != *entry.hash_compressed) {
    return fail(TarnwickError::integrity(*entry.hash_compressed, std::move(found)).with_context(about));
  }
  return {};
}

}  // namespace

Status check_pack_present(const StorageBackend& storage, const RankEntry& rank) {
  // A rank without a pack keeps each tensor in its own object, so there is no pack to look for.
  if (!rank.pack_file) return {};
  TW_ASSIGN_OR_RETURN(const bool present, storage.exists(*rank.pack_file));
  if (!present) return fail(TarnwickError::not_found(*rank.pack_file));
  return {};
}

Status verify_stored_bytes(const StorageBackend& storage, const RankEntry& rank) {
  std::vector<const TensorEntry*> entries;
  for (const TensorEntry& entry : rank.tensors) {
    if (has_stored_bytes(entry)) entries.push_back(&entry);
  }
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<TarnwickError> first_error;
  parallel_for(entries.size(), [&](std::size_t i) {
    // A relaxed load is enough because `stop` only skips entries not yet begun; the error itself
    // is kept under error_mutex.
    if (stop.load(std::memory_order_relaxed)) return;
    Status verified = verify_entry(storage, rank, *entries[i]);
    if (verified) return;
    std::lock_guard lock(error_mutex);
    // Only the first error recorded is kept; errors from tasks already running are dropped.
    if (!first_error) first_error = std::move(verified).error();
    stop = true;
  });
  if (first_error) return fail(std::move(*first_error));
  return {};
}

}  // namespace tarnwick
