/*
 * Finds a snapshot's rank entry either in the snapshot's own ranks map or, for pack-held ranks, in
 * the rank pack's descriptor, read through ranged gets. Descriptors read this way go into an LRU
 * cache: recent_ is ordered by use, index_ points into it, and both are guarded by mutex_. The
 * cache is bounded by its total tensor count, not by how many entries it holds.
 */
#include "coordinator/rank_catalog.h"

#include "formats/pack.h"

namespace tarnwick {
namespace {

TarnwickError no_such_rank(const Snapshot& snapshot, std::uint32_t rank) {
  return TarnwickError::not_found("Rank " + std::to_string(rank) + " not found in snapshot " +
                                  snapshot.id.to_string());
}

}  // namespace

Result<std::shared_ptr<const RankEntry>> RankCatalog::entry(const Snapshot& snapshot, std::uint32_t rank) const {
  // Ranks held in the snapshot record are copied into a fresh shared entry on each call and never
  // cached.
  if (!ranks_in_packs(snapshot)) {
    auto it = snapshot.ranks.find(rank);
    if (it == snapshot.ranks.end()) return fail(no_such_rank(snapshot, rank));
    return std::make_shared<const RankEntry>(it->second);
  }
  // An unfinalized pack-held snapshot reports a valid rank as not found too, since its packs may
  // still be rewritten.
  if (!snapshot.finalized || rank >= snapshot.totals->world_size) return fail(no_such_rank(snapshot, rank));
  const Key key{snapshot.id, rank};
  if (std::shared_ptr<const RankEntry> found = cached(key)) return found;

  const std::string pack_key = rank_pack_key(snapshot.id, rank);
  const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) {
    return storage_->get_range(pack_key, offset, length);
  };
  TW_ASSIGN_OR_RETURN(PackDescriptor descriptor, read_pack_descriptor(pack_key, read_range, snapshot.id));
  // A descriptor naming another rank or pack file is reported as a storage error and is not
  // cached.
  if (descriptor.rank.rank != rank || descriptor.rank.pack_file != pack_key) {
    return fail(TarnwickError::storage(pack_key + " holds the entry of rank " + std::to_string(descriptor.rank.rank) +
                                       ", not of rank " + std::to_string(rank)));
  }
  auto read = std::make_shared<const RankEntry>(std::move(descriptor.rank));
  keep(key, read);
  return read;
}

std::shared_ptr<const RankEntry> RankCatalog::cached(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Moving a hit to the front keeps the back of recent_ least recently used, which keep evicts
  // first.
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void RankCatalog::remember(const Uuid& id, std::uint32_t rank, RankEntry entry) const {
  const Key key{id, rank};
  {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      // The old entry's tensors are subtracted so that tensors_kept_ matches the list before keep
      // adds the new one.
      tensors_kept_ -= found->second->second->tensors.size();
      recent_.erase(found->second);
      index_.erase(found);
    }
  }
  keep(key, std::make_shared<const RankEntry>(std::move(entry)));
}

void RankCatalog::keep(const Key& key, std::shared_ptr<const RankEntry> entry) const {
  std::lock_guard lock(mutex_);
  if (index_.contains(key)) return;  // read meanwhile by another caller
  tensors_kept_ += entry->tensors.size();
  recent_.emplace_front(key, std::move(entry));
  index_.emplace(key, recent_.begin());
  // Never evicts the entry just added: with capacity 200000, one entry of 250000 tensors stays
  // alone.
  while (tensors_kept_ > capacity_ && recent_.size() > 1) {
    const auto& [oldest_key, oldest] = recent_.back();
    tensors_kept_ -= oldest->tensors.size();
    index_.erase(oldest_key);
    recent_.pop_back();
  }
}

}  // namespace tarnwick
