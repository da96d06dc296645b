#include "coordinator/inflight.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tarnwick {

InFlight::PinGuard& InFlight::PinGuard::operator=(PinGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    ids_ = std::move(other.ids_);
    save_base_ = other.save_base_;
  }
  return *this;
}

void InFlight::PinGuard::release() {
  if (registry_) registry_->unpin(ids_, save_base_);
  registry_.reset();
  ids_.clear();
}

InFlight::ClaimGuard::~ClaimGuard() {
  if (registry_) registry_->unclaim(ids_);
}

InFlight::PinGuard InFlight::pin(std::vector<Uuid> ids) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) ++readers_[id];
  }
  return PinGuard(shared_from_this(), std::move(ids));
}

InFlight::PinGuard InFlight::pin_save_base(const Uuid& id) {
  {
    std::lock_guard lock(mutex_);
    ++readers_[id];
    ++save_bases_[id];
  }
  return PinGuard(shared_from_this(), {id}, /*save_base=*/true);
}

std::vector<Uuid> InFlight::kept_from_retention() const {
  std::lock_guard lock(mutex_);
  std::vector<Uuid> ids(doomed_.begin(), doomed_.end());
  for (const auto& [id, count] : save_bases_) {
    if (!doomed_.contains(id)) ids.push_back(id);
  }
  return ids;
}

namespace {

// Takes one count off `id`, forgetting it at zero.
void count_down(std::unordered_map<Uuid, std::uint64_t>& counts, const Uuid& id) {
  auto it = counts.find(id);
  if (it == counts.end()) return;
  if (it->second >= 2) {
    --it->second;
  } else {
    counts.erase(it);
  }
}

}  // namespace

void InFlight::unpin(std::span<const Uuid> ids, bool save_base) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
      count_down(readers_, id);
      if (save_base) count_down(save_bases_, id);
    }
  }
  pin_released_.notify_all();
}

std::optional<InFlight::ClaimGuard> InFlight::claim(std::vector<Uuid> ids) {
  {
    std::lock_guard lock(mutex_);
    if (any_read_locked(ids)) return std::nullopt;
    doomed_.insert(ids.begin(), ids.end());
  }
  return ClaimGuard(shared_from_this(), std::move(ids));
}

void InFlight::unclaim(std::span<const Uuid> ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) doomed_.erase(id);
}

bool InFlight::is_doomed(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  return doomed_.contains(id);
}

std::uint64_t InFlight::readers_of(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = readers_.find(id);
  return it == readers_.end() ? 0 : it->second;
}

bool InFlight::any_read_locked(std::span<const Uuid> ids) const {
  return std::any_of(ids.begin(), ids.end(), [&](const Uuid& id) { return readers_.contains(id); });
}

bool InFlight::wait_until_unread(std::span<const Uuid> ids, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mutex_);
  return pin_released_.wait_for(lock, wait, [&] { return !any_read_locked(ids); });
}

void InFlight::wait_for_release(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mutex_);
  pin_released_.wait_for(lock, wait);
}

Status PendingDeletes::record(const StorageBackend& storage, std::span<const Snapshot> dropped) const {
  if (!enabled_) return {};
  for (const Snapshot& snapshot : dropped) TW_RETURN_IF_ERROR(storage.put(remote_delete_key(snapshot.id), {}));
  return {};
}

Result<std::vector<Uuid>> PendingDeletes::recorded(const StorageBackend& storage) {
  TW_ASSIGN_OR_RETURN(const std::vector<ListedChild> children, storage.list_children(kRemoteDeletesPrefix));
  std::vector<Uuid> ids;
  for (const ListedChild& child : children) {
    // Anything else there (a temporary file of an interrupted record) names no snapshot.
    if (const std::optional<Uuid> id = Uuid::parse(child.name); id && !child.is_directory) ids.push_back(*id);
  }
  return ids;
}

Status PendingDeletes::forget(const StorageBackend& storage, const Uuid& id) {
  return storage.delete_object(remote_delete_key(id));
}

namespace {

// Deletes `key` when it lies below `directory` (which ends in "/"). A record read from a damaged
// or hostile manifest may name any key, "manifest.json" or another snapshot's pack among them;
// deleting a snapshot never reaches beyond its own directory.
// Whether the key is gone; a file that cannot be deleted is left for recovery.
bool delete_inside(const StorageBackend& storage, const std::string& directory, const std::string& key) {
  if (key.size() <= directory.size() || !key.starts_with(directory) || !check_key(key)) return false;
  return storage.delete_object(key).has_value();
}

}  // namespace

void unlink_snapshots(const StorageBackend& storage, InFlight& inflight, std::span<const Snapshot> snapshots,
                      std::chrono::seconds wait) {
  if (snapshots.empty()) return;
  std::vector<Uuid> ids;
  ids.reserve(snapshots.size());
  for (const auto& snapshot : snapshots) ids.push_back(snapshot.id);

  if (!inflight.wait_until_unread(ids, wait)) {
    std::string line = "[Tarnwick] " + std::to_string(snapshots.size()) +
                       " dropped snapshot(s) are still being read after " + std::to_string(wait.count()) +
                       "s; leaving their files rather than unlinking under the reader\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  for (const auto& snapshot : snapshots) {
    const std::string directory = snapshot_prefix(snapshot.id);
    const std::string inside = directory + "/";
    bool all_gone = true;
    if (ranks_in_packs(snapshot)) {
      // Whether finalized or not, any rank may have written its pack; the snapshot's own record
      // goes last of all, so that what a crash leaves is still recognised as this snapshot's.
      for (std::uint32_t rank = 0; rank < snapshot.totals->world_size; ++rank) {
        all_gone &= delete_inside(storage, inside, rank_pack_key(snapshot.id, rank));
      }
      all_gone &= delete_inside(storage, inside, snapshot_record_key(snapshot.id));
    } else {
      for (const std::string& key : snapshot_files(snapshot)) all_gone &= delete_inside(storage, inside, key);
    }
    if (all_gone) {
      // A write into the directory killed part way (of its dropped marker, say) left a
      // temporary file, which would keep the directory.
      if (Result<std::vector<ListedChild>> children = storage.list_children(directory)) {
        for (const ListedChild& child : *children) {
          if (!child.is_directory && is_temporary_name(child.name)) (void)storage.delete_object(inside + child.name);
        }
      }
      // The marker goes last and only after the rest, so that what is left is reclaimed, not
      // recovered.
      (void)storage.delete_object(dropped_marker_key(snapshot.id));
    }
    (void)storage.remove_dir(directory);
  }
}

}  // namespace tarnwick
