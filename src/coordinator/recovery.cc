#include "coordinator/recovery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/base_check.h"
#include "formats/pack.h"
#include "formats/uuid.h"

namespace tarnwick {
namespace {

constexpr std::string_view kSnapshotsPrefix = "snapshots";

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

std::set<std::string> recorded_ids(const Manifest& manifest) {
  std::set<std::string> ids;
  for (const Snapshot& snapshot : manifest.snapshots) ids.insert(snapshot.id.to_string());
  return ids;
}

// The directory name of a key "snapshots/<name>/...", when it is a UUID.
std::optional<std::string> snapshot_directory_of(std::string_view key) {
  if (!key.starts_with(kSnapshotsPrefix) || key.size() <= kSnapshotsPrefix.size() ||
      key[kSnapshotsPrefix.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = key.substr(kSnapshotsPrefix.size() + 1);
  const std::string_view name = rest.substr(0, rest.find('/'));
  if (!Uuid::parse(name)) return std::nullopt;
  return std::string(name);
}

struct OrphanDirectory {
  std::string name;
  std::vector<std::string> files;  // in listing order
};

// Orphan directories in order of first appearance in the listing.
std::vector<OrphanDirectory> group_orphans(const std::vector<std::string>& keys, const std::set<std::string>& recorded) {
  std::vector<OrphanDirectory> orphans;
  for (const std::string& key : keys) {
    std::optional<std::string> name = snapshot_directory_of(key);
    if (!name || recorded.contains(*name)) continue;
    auto it = std::find_if(orphans.begin(), orphans.end(), [&](const OrphanDirectory& d) { return d.name == *name; });
    if (it == orphans.end()) it = orphans.insert(orphans.end(), OrphanDirectory{*name, {}});
    it->files.push_back(key);
  }
  return orphans;
}

// A complete orphan: its record with every rank's entry, and the store format its packs were
// written for.
struct Complete {
  Snapshot snapshot;
  std::uint32_t format_version = kFormatEntriesInManifest;
};

// The snapshot an orphan directory holds when it is complete: every rank's pack readable, its
// descriptor naming this directory, the job's world_size and the rank its file is named for,
// ranks 0 to world_size - 1 all there, and every hashed region intact.
std::optional<Complete> complete_snapshot(const StorageBackend& storage, const OrphanDirectory& directory) {
  const std::optional<Uuid> id = Uuid::parse(directory.name);
  std::optional<Snapshot> snapshot;
  std::uint32_t world_size = 0;
  std::uint32_t format_version = kFormatEntriesInManifest;
  for (const std::string& key : directory.files) {
    if (!is_pack_key(key)) continue;
    const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) {
      return storage.get_range(key, offset, length);
    };
    Result<PackDescriptor> descriptor = read_pack_descriptor(key, read_range, id);
    if (!descriptor) return std::nullopt;
    if (!snapshot) {
      snapshot = Snapshot{.id = descriptor->snapshot_id,
                          .step = descriptor->step,
                          .created_at = descriptor->created_at,
                          .base_snapshot_id = descriptor->base_snapshot_id,
                          .metadata = descriptor->metadata,
                          .compression = descriptor->compression,
                          .finalized = true,
                          .pinned = false};
      world_size = descriptor->world_size;
    }
    const std::uint32_t rank = descriptor->rank.rank;
    if (descriptor->world_size != world_size || rank >= world_size ||
        key != rank_pack_key(descriptor->snapshot_id, rank)) {
      return std::nullopt;
    }
    format_version = std::max(format_version, descriptor->format_version);
    snapshot->ranks.emplace(rank, std::move(descriptor->rank));
  }
  if (!snapshot || snapshot->ranks.size() != world_size) return std::nullopt;
  for (const auto& [rank, entry] : snapshot->ranks) {
    if (!verify_stored_bytes(storage, entry)) return std::nullopt;
  }
  return Complete{std::move(*snapshot), format_version};
}

bool has_snapshot(const Manifest& manifest, const Uuid& id) {
  return std::any_of(manifest.snapshots.begin(), manifest.snapshots.end(),
                     [&](const Snapshot& snapshot) { return snapshot.id == id; });
}

std::string prefix_of(const OrphanDirectory& directory) {
  return std::string(kSnapshotsPrefix) + "/" + directory.name;
}

void discard(const StorageBackend& storage, const OrphanDirectory& directory) {
  for (const std::string& key : directory.files) {
    if (Status deleted = storage.delete_object(key); !deleted) {
      print_line("[Tarnwick] Could not delete orphaned " + key + ": " + deleted.error().message() + "\n");
    }
  }
  (void)storage.remove_dir(prefix_of(directory));
}

}  // namespace

void recover_or_reclaim_orphans(const StorageBackend& storage, Manifest& manifest, bool manifest_rebuilt) {
  Result<std::vector<std::string>> keys = storage.list(kSnapshotsPrefix);
  if (!keys) {
    print_line("[Tarnwick] Could not list snapshots: " + keys.error().message() + "\n");
    return;
  }
  std::vector<OrphanDirectory> orphans = group_orphans(*keys, recorded_ids(manifest));
  if (orphans.empty()) return;

  std::vector<const OrphanDirectory*> discarded;
  std::vector<std::pair<Snapshot, const OrphanDirectory*>> candidates;
  for (const OrphanDirectory& directory : orphans) {
    if (!storage.changes_stay_inside(prefix_of(directory))) {
      // Neither recorded nor deleted: what lies behind a link is not the store's to change.
      print_line("[Tarnwick] Left orphaned " + prefix_of(directory) +
                 " as it is: it is reached through a symbolic link, which may lead outside the store\n");
      continue;
    }
    const std::string marker = dropped_marker_key(*Uuid::parse(directory.name));
    if (!manifest_rebuilt && std::find(directory.files.begin(), directory.files.end(), marker) != directory.files.end()) {
      discarded.push_back(&directory);  // what a removal left behind, never a killed save's work
    } else if (std::optional<Complete> complete = complete_snapshot(storage, directory)) {
      // A manifest rebuilt from nothing takes the format its packs were written for.
      if (manifest_rebuilt) manifest.format_version = std::max(manifest.format_version, complete->format_version);
      candidates.emplace_back(std::move(complete->snapshot), &directory);
    } else {
      discarded.push_back(&directory);
    }
  }
  // In write order, which puts bases before their deltas, so that a delta whose base is
  // recovered in this run is kept.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first.created_at < b.first.created_at; });
  std::uint64_t recovered = 0;
  for (auto& [snapshot, directory] : candidates) {
    if (snapshot.base_snapshot_id && !has_snapshot(manifest, *snapshot.base_snapshot_id)) {
      discarded.push_back(directory);
      continue;
    }
    std::map<std::uint32_t, RankEntry> ranks = std::move(snapshot.ranks);
    record_ranks(snapshot, std::move(ranks), manifest.format_version);
    manifest.snapshots.push_back(std::move(snapshot));
    ++recovered;
  }
  for (const OrphanDirectory* directory : discarded) discard(storage, *directory);

  if (recovered > 0) {
    sort_in_write_order(manifest.snapshots);
    print_line("[Tarnwick] Recovered " + std::to_string(recovered) +
               " complete checkpoint(s) a previous run wrote but was killed before recording\n");
  }
  if (!discarded.empty()) {
    print_line("[Tarnwick] Discarded " + std::to_string(discarded.size()) +
               " incomplete snapshot(s) left by an interrupted run\n");
  }
  if (recovered == 0) return;
  Result<std::string> text = write_manifest(manifest);
  if (!text) return;  // the recovered records stay in this coordinator's memory
  const ByteView parts[] = {as_bytes(*text)};
  if (Status written = storage.put_parts(kManifestKey, parts); !written) {
    print_line("[Tarnwick] Could not persist recovered snapshots: " + written.error().message() + "\n");
  }
}

void remove_interrupted_leftovers(const StorageBackend& storage, const Manifest& manifest) {
  // Temporary files of interrupted writes of the manifest, the pins and the records for the remote.
  for (const std::string_view directory : {std::string_view(), kRemoteDeletesPrefix}) {
    Result<std::vector<ListedChild>> children = storage.list_children(directory);
    if (!children) continue;
    const std::string inside = directory.empty() ? "" : std::string(directory) + "/";
    for (const ListedChild& child : *children) {
      if (!child.is_directory && is_temporary_name(child.name)) (void)storage.delete_object(inside + child.name);
    }
  }
  Result<std::vector<ListedChild>> directories = storage.list_children(kSnapshotsPrefix);
  if (!directories) return;
  const std::set<std::string> recorded = recorded_ids(manifest);
  for (const ListedChild& child : *directories) {
    if (!child.is_directory || !Uuid::parse(child.name) || recorded.contains(child.name)) continue;
    // Removes the directory only when it is empty; one with files was an orphan for recovery.
    (void)storage.remove_dir(std::string(kSnapshotsPrefix) + "/" + child.name);
  }
}

}  // namespace tarnwick
