// The store's key layout and the manifest document: the records that index every snapshot,
// their pretty JSON text in "manifest.json", and the strict reader of that text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/compression_algo.h"
#include "formats/timestamp.h"
#include "formats/uuid.h"
#include "runtime/bytes.h"
#include "runtime/error.h"

namespace tarnwick {

// ---- Store layout -------------------------------------------------------------------------

inline constexpr std::string_view kManifestKey = "manifest.json";
inline constexpr std::string_view kPinsKey = "pins.json";
inline constexpr std::string_view kKeepKey = "keep.json";

// "snapshots/<id>": the prefix under which one snapshot's files live.
std::string snapshot_prefix(const Uuid& id);
// "snapshots/<id>/rank_<rank>.pack".
std::string rank_pack_key(const Uuid& id, std::uint32_t rank);

// ---- Store formats ------------------------------------------------------------------------

// Format 2 keeps every rank's tensor entries in manifest.json. Format 3 keeps them only in the
// descriptors of the packs, found at each pack's conventional key, and its manifest records each
// snapshot's totals instead: a document whose size depends on neither the ranks nor the tensors.
// A format-3 manifest is built so that a reader that knows only format 2 refuses it loudly (its
// "snapshots" member is a text saying so; the records are under "records").
inline constexpr std::uint32_t kFormatEntriesInManifest = 2;
inline constexpr std::uint32_t kFormatEntriesInPacks = 3;
inline constexpr std::uint32_t kNewestFormat = kFormatEntriesInPacks;
constexpr bool entries_in_packs(std::uint32_t format_version) { return format_version >= kFormatEntriesInPacks; }
// The text a format-3 manifest holds where format 2 lists its snapshots.
inline constexpr std::string_view kFormat3SnapshotsText = "format 3 store: needs a reader that knows format 3";

// "snapshots/<id>/snapshot.json": the record of a format-3 snapshot that a multi-rank save
// creates, written beside its packs before any rank saves, so that the ranks read it rather
// than the manifest.
std::string snapshot_record_key(const Uuid& id);

// "snapshots/<id>/dropped": an empty object written into a snapshot's directory before the
// manifest that drops the snapshot is, and unlinked last with its files. Whatever of the
// directory a removal leaves behind (an unlink that failed or was interrupted, files a reader
// held) is then reclaimed by the next opening instead of recovered as a killed save's work.
std::string dropped_marker_key(const Uuid& id);
bool is_dropped_marker_key(std::string_view key);

// "remote_deletes/<id>": an empty object recording that snapshot <id> was dropped from a store
// with a remote, and that the remote's copy of it is still to be deleted. Written before the
// manifest that drops the snapshot, removed once the remote holds nothing of it; it stays on this
// machine.
inline constexpr std::string_view kRemoteDeletesPrefix = "remote_deletes";
std::string remote_delete_key(const Uuid& id);

// ---- Records ------------------------------------------------------------------------------

// How a tensor's bytes are kept; the numbering is part of the format.
enum class TensorStorage : std::uint8_t { Full = 0, DeltaXor = 1, Skipped = 2, Alias = 3 };

std::string_view tensor_storage_name(TensorStorage storage);
// Full and DeltaXor entries own bytes in the pack; Skipped and Alias entries own none.
constexpr bool has_stored_bytes(TensorStorage storage) {
  return storage == TensorStorage::Full || storage == TensorStorage::DeltaXor;
}

struct RetentionPolicy {
  std::uint64_t max_full_snapshots = 0;
  std::uint64_t max_deltas_per_full = 0;
  std::uint64_t full_snapshot_every_steps = 0;
  std::optional<std::uint64_t> max_total_snapshots;  // absent: no cap

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

struct LineageConfig {
  std::uint64_t rollback_interval_steps = 0;
  std::uint64_t max_rollback_snapshots = 0;

  friend bool operator==(const LineageConfig&, const LineageConfig&) = default;
};

struct TensorEntry {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  std::optional<std::string> original_dtype;
  std::optional<float> quant_scale;
  TensorStorage storage = TensorStorage::Full;
  std::optional<std::string> alias_of;
  std::optional<std::string> filename;
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t raw_size = 0;
  std::string hash_raw;
  std::optional<std::string> hash_compressed;
  bool shuffled = false;

  friend bool operator==(const TensorEntry&, const TensorEntry&) = default;
};

struct RankEntry {
  std::uint32_t rank = 0;
  std::vector<TensorEntry> tensors;
  std::optional<std::string> pack_file;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t skipped_count = 0;  // Skipped and Alias entries together
  std::uint64_t delta_count = 0;
  std::uint64_t full_count = 0;

  friend bool operator==(const RankEntry&, const RankEntry&) = default;
};

// Sums over the ranks of a snapshot: what a format-3 record keeps in place of their entries.
struct SnapshotTotals {
  std::uint32_t world_size = 0;  // the ranks the snapshot has, or will have once finalized
  std::uint64_t total_compressed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t full_count = 0;

  friend bool operator==(const SnapshotTotals&, const SnapshotTotals&) = default;
};

struct Snapshot {
  Uuid id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::map<std::uint32_t, RankEntry> ranks;
  std::optional<Uuid> base_snapshot_id;
  std::map<std::string, std::string> metadata;
  CompressionAlgo compression;
  bool finalized = false;
  bool pinned = false;
  // Format 3 only: the totals of the ranks, whose entries are in the packs and not in `ranks`.
  std::optional<SnapshotTotals> totals;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Whether a snapshot's rank entries are in the descriptors of its packs (a format-3 record), not
// in its `ranks`.
inline bool ranks_in_packs(const Snapshot& snapshot) { return snapshot.totals.has_value(); }

// Whether `snapshot`'s record says it has `rank`: a recorded rank entry (format 2), or a rank below
// its world size once it is finalized (format 3).
bool records_rank(const Snapshot& snapshot, std::uint32_t rank);

// The ranks `snapshot`'s record says it has, ascending (see records_rank).
std::vector<std::uint32_t> recorded_ranks(const Snapshot& snapshot);

// The keys of the files a recorded snapshot cannot be read without: the packs of its recorded
// ranks (at the keys its rank entries name in format 2, at their conventional keys in format 3)
// and, in format 2, the objects of tensors kept apart from a pack. Nothing before it is finalized.
std::vector<std::string> snapshot_files(const Snapshot& snapshot);

// The totals of a snapshot: its own (format 3), or summed over its ranks' entries (format 2, where
// the world size is the number of ranks recorded).
SnapshotTotals totals_of(const Snapshot& snapshot);

// Records every rank's entry of a finalized `snapshot` in a store of `format_version`: as its
// ranks (format 2), or as their totals, the entries staying in the packs' descriptors (format 3).
void record_ranks(Snapshot& snapshot, std::map<std::uint32_t, RankEntry> ranks, std::uint32_t format_version);

// Puts snapshots in write order, the order the manifest lists them in: by `created_at`, equal
// instants keeping their relative order. Never by step: a job that rolls back writes lower steps
// after higher ones, and what it wrote last is its latest state.
void sort_in_write_order(std::vector<Snapshot>& snapshots);

// The last finalized snapshot in manifest order, or nothing.
const Snapshot* latest_finalized(const std::vector<Snapshot>& snapshots);

struct Manifest {
  std::uint32_t format_version = kFormatEntriesInManifest;
  std::uint32_t world_size = 1;
  std::vector<Snapshot> snapshots;
  RetentionPolicy retention;
  LineageConfig lineage;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest of the same store in format 3: every snapshot's rank entries leave the manifest,
// which keeps their totals, since the packs' descriptors already carry them. Its packs stay as
// they are. InvalidConfig, naming the snapshot, when one cannot be read that way: a snapshot not
// finalized, ranks other than 0 to n-1, a pack away from its rank's conventional key, or a tensor
// kept in a file of its own. Records already in format 3 stay as they are.
[[nodiscard]] Result<Manifest> converted_to_entries_in_packs(Manifest manifest);
// The same for one snapshot's record (nothing to do for a format-3 record).
[[nodiscard]] Status move_entries_to_packs(Snapshot& snapshot);

// The compact record at the end of every rank pack.
struct PackDescriptor {
  Uuid snapshot_id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::optional<Uuid> base_snapshot_id;
  std::map<std::string, std::string> metadata;
  CompressionAlgo compression;
  std::uint32_t world_size = 0;
  RankEntry rank;
  // The format of the store the pack was written for; written as a ninth key only from format 3
  // on (absent: format 2), so that packs say which format a lost manifest had.
  std::uint32_t format_version = kFormatEntriesInManifest;

  friend bool operator==(const PackDescriptor&, const PackDescriptor&) = default;
};

// ---- Text forms ---------------------------------------------------------------------------

// The pretty manifest text. Fails (Serialization) only when a text field is not valid UTF-8,
// which would otherwise produce a document no reader accepts.
[[nodiscard]] Result<std::string> write_manifest(const Manifest& manifest);

// Drops trailing zero bytes (object padding), then strictly parses one Manifest. Errors are
// Serialization with the reader's message and, where it has one, " at line L column C". Formats
// up to 2 are read as format 2 (and written back with the version they had), 3 as format 3; a
// newer format is refused ("manifest.json is store format N; this reader knows formats up to 3").
[[nodiscard]] Result<Manifest> read_manifest(ByteView bytes);

// The "format_version" a manifest text declares, read without parsing the rest: for telling a
// damaged manifest (which can be rebuilt from the packs) from one of a newer format (which must
// be refused, never rebuilt). Nothing when the text declares none.
std::optional<std::uint64_t> declared_format_version(ByteView bytes);

// The compact text of a format-3 snapshot's own record (snapshot_record_key), and its reader
// (trailing zero bytes dropped): the fields of the snapshot's record in a format-3 manifest.
[[nodiscard]] Result<std::string> write_snapshot_record(const Snapshot& snapshot);
[[nodiscard]] Result<Snapshot> read_snapshot_record(ByteView bytes);

// The compact text of one rank entry, as a format-2 manifest writes it under the snapshot's
// "ranks": for tools that show a store's entries whatever its format.
[[nodiscard]] Result<std::string> write_rank_entry_text(const RankEntry& rank);

// The compact descriptor text (no whitespace at all).
[[nodiscard]] Result<std::string> write_pack_descriptor(const PackDescriptor& descriptor);
// Strictly parses one PackDescriptor; trailing zero bytes are not removed.
[[nodiscard]] Result<PackDescriptor> parse_pack_descriptor(ByteView bytes);

}  // namespace tarnwick
