// Startup recovery, run by rank 0 when it opens a store: snapshot directories that a killed run
// wrote but never recorded are added back to the manifest when their packs are complete and
// verified, and deleted otherwise; what a killed writer leaves besides (temporary files at the
// root, snapshot directories created but never written into) is removed.
#pragma once

#include "formats/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Examines every snapshot directory the manifest does not name. One that holds a dropped marker
// is what a removal left behind and is deleted, unless `manifest_rebuilt` says the manifest's
// last write was lost: the manifest that dropped it may be that write. Complete ones (every rank's
// pack present, its descriptor naming the directory, every stored byte matching its hash) are
// appended, a delta only when its base is in the manifest; the manifest is then put back in
// write order and persisted. Every other such directory is deleted. A directory reached through
// a symbolic link is left as it is, with a line saying so. Never fails: problems are printed on
// standard error and skipped.
void recover_or_reclaim_orphans(const StorageBackend& storage, Manifest& manifest, bool manifest_rebuilt = false);

// Removes temporary files of the store's own naming at the root and in "remote_deletes" (a
// manifest, pin-list or record write killed before its rename) and the snapshot directories the
// manifest does not name that hold nothing at all (a save killed between creating its directory
// and its first write). Never fails; a directory or file that cannot be removed is left.
void remove_interrupted_leftovers(const StorageBackend& storage, const Manifest& manifest);

}  // namespace tarnwick
