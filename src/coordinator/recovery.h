// Startup recovery, run by rank 0 when it opens a store as its writer: multi-rank rounds that an
// earlier writer left open are settled, snapshot directories that a killed run wrote but never
// recorded are added back to the manifest when their packs are complete and verified, and deleted
// otherwise; what a killed writer leaves besides (temporary files at the root, snapshot
// directories created but never written into) is removed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Recovers the store whose manifest is `manifest` (rebuilt from nothing when `manifest_rebuilt`
// says its last write was lost or it could not be read), and persists the manifest when anything
// changed. Never fails: problems are printed on standard error and skipped.
//
// - Rounds left open: every record not finalized that this process did not create (own_rounds.h)
//   was created by an earlier writer, which let the store go; it is completed when every rank's
//   pack is whole (as an orphan is), else removed with its files once the manifest without it is
//   written. One line each says which, and why.
// - Orphans: every snapshot directory the manifest does not name. One that holds a dropped marker
//   is what a removal left behind and is deleted, unless `manifest_rebuilt` says the manifest
//   that dropped it may be the write that was lost. Complete ones (every rank's pack present, its
//   descriptor naming the directory, every stored byte matching its hash) are appended, a delta
//   only when its base is in the manifest, and the manifest is put back in write order. Every
//   other such directory is deleted; for a rebuilt manifest, a line names each and why. A
//   directory reached through a symbolic link is left as it is, with a line saying so.
// - Leftovers: temporary files of the store's own naming at the root and in "remote_deletes"
//   (a manifest, pin-list or record write killed before its rename) and the snapshot directories
//   the manifest does not name that hold nothing at all.
void recover_store(const StorageBackend& storage, Manifest& manifest, bool manifest_rebuilt);

// What settling one round left open comes to.
struct RoundVerdict {
  Uuid id;
  std::uint64_t step = 0;
  // Every rank's entry, read from the packs, when the round can be completed.
  std::optional<std::map<std::uint32_t, RankEntry>> ranks;
  std::string reason;                // why it cannot be completed
  std::vector<std::string> files;    // its directory's files, removed when it is discarded
  bool keep = false;                 // nothing could be learnt of it: left as it is
  bool completed = false;            // set by apply_round_verdict
};

// Reads the packs of `round` (a record not finalized): complete when every rank of it has a
// whole pack and its base is still listed. Changes nothing.
RoundVerdict examine_open_round(const StorageBackend& storage, const Manifest& manifest, const Snapshot& round);
// Completes the round's record in `manifest` (a format-3 round's own record written first), or
// takes it out; the caller persists the manifest, then calls delete_round_files.
[[nodiscard]] Status apply_round_verdict(const StorageBackend& storage, Manifest& manifest, RoundVerdict& verdict);
// One line on standard error: what became of the round that `whose` ("an earlier writer") left open.
void report_round_verdict(const RoundVerdict& verdict, std::string_view whose);
// Deletes the files of a discarded round.
void delete_round_files(const StorageBackend& storage, const RoundVerdict& verdict);

}  // namespace tarnwick
