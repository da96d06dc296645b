#include "coordinator/recovery.h"

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/base_check.h"
#include "coordinator/own_rounds.h"
#include "coordinator/retention.h"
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

// A complete snapshot directory: its record with every rank's entry, and the store format its
// packs were written for.
struct Complete {
  Snapshot snapshot;
  std::uint32_t format_version = kFormatEntriesInManifest;
};

std::string ranks_text(const std::vector<std::uint32_t>& ranks) {
  std::string text;
  for (const std::uint32_t rank : ranks) text += (text.empty() ? "" : ", ") + std::to_string(rank);
  return text;
}

// The snapshot a directory holds when it is complete: every rank's pack readable, its descriptor
// naming this directory, the job's world_size and the rank its file is named for, ranks 0 to
// world_size - 1 all there, and every hashed region intact. Otherwise why not, in a few words.
std::expected<Complete, std::string> complete_snapshot(const StorageBackend& storage,
                                                       const OrphanDirectory& directory) {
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
    if (!descriptor) return std::unexpected(key + " cannot be read (" + descriptor.error().message() + ")");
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
      return std::unexpected(key + " does not belong with the other packs (rank " + std::to_string(rank) +
                             " of a job of " + std::to_string(descriptor->world_size) + " ranks)");
    }
    // A rank its base lacks (a job that grew) stores everything in full and names no base; the
    // snapshot's base is the one the other ranks name.
    if (descriptor->base_snapshot_id) {
      if (snapshot->base_snapshot_id && snapshot->base_snapshot_id != descriptor->base_snapshot_id) {
        return std::unexpected(key + " names another base than the other packs");
      }
      snapshot->base_snapshot_id = descriptor->base_snapshot_id;
    }
    format_version = std::max(format_version, descriptor->format_version);
    snapshot->ranks.emplace(rank, std::move(descriptor->rank));
  }
  if (!snapshot) return std::unexpected("no rank saved its pack");
  if (snapshot->ranks.size() != world_size) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t rank = 0; rank < world_size; ++rank) {
      if (!snapshot->ranks.contains(rank)) missing.push_back(rank);
    }
    return std::unexpected("rank(s) " + ranks_text(missing) + " of " + std::to_string(world_size) +
                           " never saved their pack");
  }
  for (const auto& [rank, entry] : snapshot->ranks) {
    if (Status verified = verify_stored_bytes(storage, entry); !verified) {
      return std::unexpected("the pack of rank " + std::to_string(rank) + " is damaged (" +
                             verified.error().message() + ")");
    }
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

// Orphans: see recover_store. Whether any was recovered into `manifest`.
bool recover_or_reclaim_orphans(const StorageBackend& storage, Manifest& manifest, bool manifest_rebuilt) {
  Result<std::vector<std::string>> keys = storage.list(kSnapshotsPrefix);
  if (!keys) {
    print_line("[Tarnwick] Could not list snapshots: " + keys.error().message() + "\n");
    return false;
  }
  std::vector<OrphanDirectory> orphans = group_orphans(*keys, recorded_ids(manifest));
  if (orphans.empty()) return false;

  std::vector<const OrphanDirectory*> discarded;
  std::vector<std::string> lost;  // what a rebuilt manifest could not take back, and why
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
    } else if (std::expected<Complete, std::string> complete = complete_snapshot(storage, directory)) {
      // A manifest rebuilt from nothing takes the format its packs were written for.
      if (manifest_rebuilt) manifest.format_version = std::max(manifest.format_version, complete->format_version);
      candidates.emplace_back(std::move(complete->snapshot), &directory);
    } else {
      discarded.push_back(&directory);
      if (manifest_rebuilt) lost.push_back(prefix_of(directory) + ": " + complete.error());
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
      if (manifest_rebuilt) {
        lost.push_back(prefix_of(*directory) + ": a delta whose base " + snapshot.base_snapshot_id->to_string() +
                       " is gone");
      }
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
    // A manifest rebuilt from nothing takes the world size of the store's latest snapshot.
    if (manifest_rebuilt) {
      if (const Snapshot* latest = latest_finalized(manifest.snapshots)) manifest.world_size = totals_of(*latest).world_size;
    }
    print_line("[Tarnwick] Recovered " + std::to_string(recovered) +
               " complete checkpoint(s) a previous run wrote but was killed before recording\n");
  }
  if (!discarded.empty()) {
    print_line("[Tarnwick] Discarded " + std::to_string(discarded.size()) +
               " incomplete snapshot(s) left by an interrupted run\n");
  }
  for (const std::string& what : lost) print_line("[Tarnwick] Could not rebuild " + what + "\n");
  return recovered > 0;
}

}  // namespace

RoundVerdict examine_open_round(const StorageBackend& storage, const Manifest& manifest, const Snapshot& round) {
  RoundVerdict verdict{.id = round.id, .step = round.step};
  OrphanDirectory directory{round.id.to_string(), {}};
  Result<std::vector<std::string>> keys = storage.list(snapshot_prefix(round.id));
  if (keys) {
    directory.files = std::move(*keys);
  } else if (keys.error().kind() != ErrorKind::CheckpointNotFound) {
    verdict.reason = "its directory cannot be listed (" + keys.error().message() + ")";
    verdict.keep = true;  // nothing is known of it: left for a later writer
    return verdict;
  }
  verdict.files = directory.files;
  std::expected<Complete, std::string> complete = complete_snapshot(storage, directory);
  if (!complete) {
    verdict.reason = std::move(complete).error();
    return verdict;
  }
  if (ranks_in_packs(round) && complete->snapshot.ranks.size() != round.totals->world_size) {
    verdict.reason = "its record is of " + std::to_string(round.totals->world_size) + " ranks and " +
                     std::to_string(complete->snapshot.ranks.size()) + " saved";
    return verdict;
  }
  if (round.base_snapshot_id) {
    const bool base_listed = std::any_of(manifest.snapshots.begin(), manifest.snapshots.end(), [&](const Snapshot& s) {
      return s.id == *round.base_snapshot_id && s.finalized;
    });
    if (!base_listed) {
      verdict.reason = "its base " + round.base_snapshot_id->to_string() + " is no longer in the store";
      return verdict;
    }
  }
  verdict.ranks = std::move(complete->snapshot.ranks);
  return verdict;
}

Status apply_round_verdict(const StorageBackend& storage, Manifest& manifest, RoundVerdict& verdict) {
  auto record = std::find_if(manifest.snapshots.begin(), manifest.snapshots.end(),
                             [&](const Snapshot& s) { return s.id == verdict.id && !s.finalized; });
  if (record == manifest.snapshots.end() || verdict.keep) return {};
  if (!verdict.ranks) {
    manifest.snapshots.erase(record);
    return {};
  }
  Snapshot finalized = *record;
  record_ranks(finalized, std::move(*verdict.ranks), manifest.format_version);
  finalized.finalized = true;
  if (ranks_in_packs(finalized)) {
    // The ranks read a format-3 round's own record; it says finalized before the manifest does.
    TW_ASSIGN_OR_RETURN(const std::string text, write_snapshot_record(finalized));
    TW_RETURN_IF_ERROR(storage.put(snapshot_record_key(finalized.id), as_bytes(text)));
  }
  *record = std::move(finalized);
  verdict.ranks.reset();
  verdict.completed = true;
  return {};
}

void report_round_verdict(const RoundVerdict& verdict, std::string_view whose) {
  const std::string round = "snapshot " + verdict.id.to_string() + " (step " + std::to_string(verdict.step) +
                            "), a round " + std::string(whose) + " left open";
  if (verdict.keep) {
    print_line("[Tarnwick] Left " + round + " as it is: " + verdict.reason + "\n");
  } else if (verdict.completed) {
    print_line("[Tarnwick] Completed " + round + ": every rank's pack is whole\n");
  } else {
    print_line("[Tarnwick] Discarded " + round + ", and its files: " + verdict.reason + "\n");
  }
}

void delete_round_files(const StorageBackend& storage, const RoundVerdict& verdict) {
  if (verdict.completed || verdict.keep) return;
  discard(storage, OrphanDirectory{verdict.id.to_string(), verdict.files});
}

namespace {

// Rounds left open: see recover_store. The rounds settled, whose files are still to delete.
std::vector<RoundVerdict> settle_open_rounds(const StorageBackend& storage, Manifest& manifest) {
  std::vector<RoundVerdict> verdicts;
  for (const Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.finalized || is_own_round(snapshot.id)) continue;
    if (!storage.changes_stay_inside(snapshot_prefix(snapshot.id))) continue;  // not the store's to change
    verdicts.push_back(examine_open_round(storage, manifest, snapshot));
  }
  for (RoundVerdict& verdict : verdicts) {
    if (Status applied = apply_round_verdict(storage, manifest, verdict); !applied) {
      print_line("[Tarnwick] Could not complete snapshot " + verdict.id.to_string() + ": " +
                 applied.error().message() + "\n");
      verdict.keep = true;
      continue;
    }
    report_round_verdict(verdict, "an earlier writer");
  }
  std::erase_if(verdicts, [](const RoundVerdict& verdict) { return verdict.keep; });
  return verdicts;
}

void remove_interrupted_leftovers(const StorageBackend& storage, const Manifest& manifest);

}  // namespace

void recover_store(const StorageBackend& storage, Manifest& manifest, bool manifest_rebuilt) {
  // Orphans first: a round's base may be one of them.
  const bool recovered = recover_or_reclaim_orphans(storage, manifest, manifest_rebuilt);
  const std::vector<RoundVerdict> rounds = settle_open_rounds(storage, manifest);
  remove_interrupted_leftovers(storage, manifest);
  if (rounds.empty() && !recovered && !manifest_rebuilt) return;
  if (Status persisted = persist_manifest(storage, manifest); !persisted) {
    // What changed stays in this coordinator's memory; a discarded round's files stay for the
    // next opening, which finds them unrecorded and incomplete.
    print_line("[Tarnwick] Could not persist recovered snapshots: " + persisted.error().message() + "\n");
    return;
  }
  for (const RoundVerdict& verdict : rounds) delete_round_files(storage, verdict);
}

namespace {

// Leftovers: see recover_store.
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

}  // namespace
}  // namespace tarnwick
