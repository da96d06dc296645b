// Where the coordinator finds a snapshot's rank entries, whatever the store's format: in the
// snapshot's own record (format 2), or in the descriptor of the rank's pack (format 3), read once
// and kept in a bounded cache, since a load, a describe and the next save's base all ask for the
// same few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "formats/manifest.h"
#include "formats/uuid.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

class RankCatalog {
 public:
  // Tensor entries the cache keeps at most (about 300 bytes each), besides the one asked for last.
  static constexpr std::size_t kDefaultCapacity = 200'000;

  explicit RankCatalog(StorageHandle storage, std::size_t capacity = kDefaultCapacity)
      : storage_(std::move(storage)), capacity_(capacity) {}

  // The entry of `rank` in `snapshot`. A format-3 snapshot's entries are read only once it is
  // finalized (its packs never change after that). CheckpointNotFound "Rank r not found in
  // snapshot <id>" when the snapshot has no such rank (yet); a pack that cannot be read is the
  // error read_pack_descriptor gives.
  [[nodiscard]] Result<std::shared_ptr<const RankEntry>> entry(const Snapshot& snapshot, std::uint32_t rank) const;

  // Keeps the entry this process just wrote as `rank`'s pack of snapshot `id`, in place of any
  // kept before (a rank may write its pack again before the snapshot is finalized).
  void remember(const Uuid& id, std::uint32_t rank, RankEntry entry) const;

 private:
  struct Key {
    Uuid id;
    std::uint32_t rank;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return std::hash<Uuid>()(key.id) * 31 + key.rank; }
  };
  using Entries = std::list<std::pair<Key, std::shared_ptr<const RankEntry>>>;  // most recent first

  std::shared_ptr<const RankEntry> cached(const Key& key) const;
  void keep(const Key& key, std::shared_ptr<const RankEntry> entry) const;

  const StorageHandle storage_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable Entries recent_;
  mutable std::unordered_map<Key, Entries::iterator, KeyHash> index_;
  mutable std::size_t tensors_kept_ = 0;
};

}  // namespace tarnwick
