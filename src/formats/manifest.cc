/*
 * Builds the storage keys of a snapshot and converts snapshots between two layouts. In the older
 * layout each rank's tensor entries sit in the manifest; in the entries-in-packs layout only
 * totals remain there and the entries live in each pack's descriptor. It writes and reads
 * manifest.json, per-snapshot records and pack descriptors as JSON. Writers emit keys in a fixed
 * order through JsonWriter. Readers pass a FieldSpec table to Reader::record and receive each
 * field's position in that table as the slot number that their switch handles. read_manifest
 * accepts either layout and picks one by format_version only after the whole object has been read.
 */
#include "formats/manifest.h"

#include <algorithm>
#include <charconv>

#include "formats/json_reader.h"
#include "formats/json_writer.h"

namespace tarnwick {

// All other per-snapshot keys extend this prefix. For example, rank_pack_key(id, 3) gives the
// prefix followed by "/rank_3.pack".
std::string snapshot_prefix(const Uuid& id) {
  std::string key = "snapshots/";
  id.append_to(key);
  return key;
}

// This must match the key that save_rank_tensors builds (prefix + "/rank_" + rank + ".pack").
// unconvertible compares stored pack_file values against it, and snapshot_files derives pack keys
// from it in the packs layout.
std::string rank_pack_key(const Uuid& id, std::uint32_t rank) {
  return snapshot_prefix(id) + "/rank_" + std::to_string(rank) + ".pack";
}

std::string snapshot_record_key(const Uuid& id) { return snapshot_prefix(id) + "/snapshot.json"; }

std::string dropped_marker_key(const Uuid& id) { return snapshot_prefix(id) + "/dropped"; }

// Lives under kRemoteDeletesPrefix rather than under "snapshots/", so it is not one of a
// snapshot's files.
std::string remote_delete_key(const Uuid& id) {
  std::string key = std::string(kRemoteDeletesPrefix) + "/";
  id.append_to(key);
  return key;
}

// Accepts only "snapshots/", a segment that Uuid::parse accepts, and "/dropped". Any other middle
// text, or another file name at the end, gives false.
bool is_dropped_marker_key(std::string_view key) {
  constexpr std::string_view kPrefix = "snapshots/";
  constexpr std::string_view kName = "/dropped";
  if (!key.starts_with(kPrefix) || !key.ends_with(kName)) return false;
  return Uuid::parse(key.substr(kPrefix.size(), key.size() - kPrefix.size() - kName.size())).has_value();
}

// Stored totals take precedence. Otherwise the counts are summed over the rank entries, and
// world_size is the number of entries, not the highest rank plus one. For example, ranks 0 and 1
// with full_count 3 and 5 give full_count 8 and world_size 2.
SnapshotTotals totals_of(const Snapshot& snapshot) {
  if (snapshot.totals) return *snapshot.totals;
  SnapshotTotals totals{.world_size = static_cast<std::uint32_t>(snapshot.ranks.size())};
  for (const auto& [rank, entry] : snapshot.ranks) {
    totals.total_compressed += entry.total_compressed;
    totals.total_raw += entry.total_raw;
    totals.skipped_count += entry.skipped_count;
    totals.delta_count += entry.delta_count;
    totals.full_count += entry.full_count;
  }
  return totals;
}

// The totals are computed from the given ranks before the ranks are cleared; clearing first would
// record zero totals. In the older formats the ranks stay in place and totals stays empty.
void record_ranks(Snapshot& snapshot, std::map<std::uint32_t, RankEntry> ranks, std::uint32_t format_version) {
  snapshot.ranks = std::move(ranks);
  snapshot.totals.reset();
  if (!entries_in_packs(format_version)) return;
  snapshot.totals = totals_of(snapshot);
  snapshot.ranks.clear();
}

bool records_rank(const Snapshot& snapshot, std::uint32_t rank) {
  // In the packs layout the manifest has no per-rank map, so a rank counts as recorded when it is
  // below the stored world_size of a finalized snapshot. Otherwise the map decides.
  if (ranks_in_packs(snapshot)) return snapshot.finalized && rank < snapshot.totals->world_size;
  return snapshot.ranks.contains(rank);
}

std::vector<std::uint32_t> recorded_ranks(const Snapshot& snapshot) {
  std::vector<std::uint32_t> ranks;
  if (ranks_in_packs(snapshot)) {
    if (snapshot.finalized) {
      // Gives ranks 0 to world_size - 1 in order. An unfinalized snapshot in this layout yields
      // none.
      for (std::uint32_t rank = 0; rank < snapshot.totals->world_size; ++rank) ranks.push_back(rank);
    }
    return ranks;
  }
  for (const auto& [rank, entry] : snapshot.ranks) ranks.push_back(rank);
  return ranks;
}

std::vector<std::string> snapshot_files(const Snapshot& snapshot) {
  std::vector<std::string> keys;
  // The pack keys are derived from the id and rank alone. In the older layout, the pack_file and
  // any tensor's own filename are used as they are stored.
  if (ranks_in_packs(snapshot)) {
    for (const std::uint32_t rank : recorded_ranks(snapshot)) keys.push_back(rank_pack_key(snapshot.id, rank));
    return keys;
  }
  for (const auto& [rank, entry] : snapshot.ranks) {
    if (entry.pack_file) keys.push_back(*entry.pack_file);
    for (const TensorEntry& tensor : entry.tensors) {
      if (tensor.filename) keys.push_back(*tensor.filename);
    }
  }
  return keys;
}

namespace {

// Why `snapshot`'s entries cannot be read from its packs' descriptors alone, if they cannot.
std::optional<std::string> unconvertible(const Snapshot& snapshot) {
  // A snapshot that is not finalized cannot be converted, whatever its ranks hold.
  if (!snapshot.finalized) {
    return "it is not finalized: finalize it or settle it (settle_snapshot) first; once the process that created it "
           "has let the store go, the next writer to open the store settles it";
  }
  // std::map iterates keys in ascending order, so the ranks must be exactly 0, 1, 2 and so on. For
  // example, ranks {0, 2} fail at 2 with "its ranks are not 0 to 1".
  std::uint32_t expected = 0;
  for (const auto& [rank, entry] : snapshot.ranks) {
    if (rank != expected++) return "its ranks are not 0 to " + std::to_string(snapshot.ranks.size() - 1);
    // After conversion, pack keys are derived with rank_pack_key rather than read from pack_file,
    // so a pack stored anywhere else would no longer be found.
    if (entry.pack_file != rank_pack_key(snapshot.id, rank)) {
      return "rank " + std::to_string(rank) + "'s pack is not at " + rank_pack_key(snapshot.id, rank);
    }
    for (const TensorEntry& tensor : entry.tensors) {
      // The packs layout has no place for a tensor kept outside its rank's pack.
      if (tensor.filename) return "tensor " + tensor.name + " is kept in a file of its own";
    }
  }
  return std::nullopt;
}

}  // namespace

// Succeeds without change when the snapshot is already in the packs layout. Otherwise record_ranks
// with kFormatEntriesInPacks stores the totals and clears the ranks.
Status move_entries_to_packs(Snapshot& snapshot) {
  if (ranks_in_packs(snapshot)) return {};
  if (const std::optional<std::string> why = unconvertible(snapshot)) {
    return fail(TarnwickError::invalid_config("Cannot convert to store format 3: snapshot " + snapshot.id.to_string() +
                                              " (step " + std::to_string(snapshot.step) + "): " + *why));
  }
  record_ranks(snapshot, std::move(snapshot.ranks), kFormatEntriesInPacks);
  return {};
}

// Stops at the first snapshot that cannot be converted. format_version is raised only after every
// snapshot has been converted.
Result<Manifest> converted_to_entries_in_packs(Manifest manifest) {
  for (Snapshot& snapshot : manifest.snapshots) TW_RETURN_IF_ERROR(move_entries_to_packs(snapshot));
  manifest.format_version = kFormatEntriesInPacks;
  return manifest;
}

// A stable sort, so snapshots with equal created_at keep their current relative order.
void sort_in_write_order(std::vector<Snapshot>& snapshots) {
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.created_at < b.created_at; });
}

// The last finalized snapshot in vector order, which is the newest once sort_in_write_order has
// run.
const Snapshot* latest_finalized(const std::vector<Snapshot>& snapshots) {
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (it->finalized) return &*it;
  }
  return nullptr;
}

// These names are written to JSON, and read_storage matches input against this same function. A
// value outside the four enumerators is named "Full".
std::string_view tensor_storage_name(TensorStorage storage) {
  switch (storage) {
    case TensorStorage::Full: return "Full";
    case TensorStorage::DeltaXor: return "DeltaXor";
    case TensorStorage::Skipped: return "Skipped";
    case TensorStorage::Alias: return "Alias";
  }
  return "Full";
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

// Upper estimates of the pretty text, so that the output is allocated once: the fixed part of
// a tensor entry (keys, indentation, hashes, numbers) and of a snapshot, and per dimension.
constexpr std::size_t kPrettyTensorBytes = 720;
constexpr std::size_t kPrettyDimensionBytes = 40;
constexpr std::size_t kPrettySnapshotBytes = 1024;

// An absent value is written as null rather than by leaving out the key, so every key is always
// present.
void write_optional_string(JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string_value(*value);
  } else {
    out.null_value();
  }
}

void write_optional_uuid(JsonWriter& out, const std::optional<Uuid>& value) {
  if (value) {
    out.string_value(value->to_string());
  } else {
    out.null_value();
  }
}

// "None" is written as a plain string and Zstd as an object holding its level; for example, level
// 3 gives {"Zstd":{"level":3}}. These are the two shapes that read_compression accepts.
void write_compression(JsonWriter& out, const CompressionAlgo& compression) {
  if (compression.kind == CompressionAlgo::Kind::None) {
    out.string_value("None");
    return;
  }
  out.begin_object();
  out.key("Zstd");
  out.begin_object();
  out.key("level");
  out.int_value(compression.level);
  out.end_object();
  out.end_object();
}

// Keys come out in std::map order, that is, sorted.
void write_metadata(JsonWriter& out, const std::map<std::string, std::string>& metadata) {
  out.begin_object();
  for (const auto& [key, value] : metadata) {
    out.key(key);
    out.string_value(value);
  }
  out.end_object();
}

// The hash keys are written as "hash_raw" and "hash_compressed". The reader also accepts the names
// in kTensorAliases for the same fields.
void write_tensor_entry(JsonWriter& out, const TensorEntry& entry) {
  out.begin_object();
  out.key("name");
  out.string_value(entry.name);
  out.key("shape");
  out.begin_array();
  for (const std::uint64_t dimension : entry.shape) out.uint_value(dimension);
  out.end_array();
  out.key("dtype");
  out.string_value(entry.dtype);
  out.key("original_dtype");
  write_optional_string(out, entry.original_dtype);
  out.key("quant_scale");
  if (entry.quant_scale) {
    out.float_value(*entry.quant_scale);
  } else {
    out.null_value();
  }
  out.key("storage");
  out.string_value(tensor_storage_name(entry.storage));
  out.key("alias_of");
  write_optional_string(out, entry.alias_of);
  out.key("filename");
  write_optional_string(out, entry.filename);
  out.key("offset");
  out.uint_value(entry.offset);
  out.key("compressed_size");
  out.uint_value(entry.compressed_size);
  out.key("raw_size");
  out.uint_value(entry.raw_size);
  out.key("hash_raw");
  out.string_value(entry.hash_raw);
  out.key("hash_compressed");
  write_optional_string(out, entry.hash_compressed);
  out.key("shuffled");
  out.bool_value(entry.shuffled);
  out.end_object();
}

// The rank number is written inside the entry as well as being the key of its parent map in
// write_snapshot.
void write_rank_entry(JsonWriter& out, const RankEntry& rank) {
  out.begin_object();
  out.key("rank");
  out.uint_value(rank.rank);
  out.key("tensors");
  out.begin_array();
  for (const TensorEntry& entry : rank.tensors) write_tensor_entry(out, entry);
  out.end_array();
  out.key("pack_file");
  write_optional_string(out, rank.pack_file);
  out.key("total_compressed");
  out.uint_value(rank.total_compressed);
  out.key("total_raw");
  out.uint_value(rank.total_raw);
  out.key("skipped_count");
  out.uint_value(rank.skipped_count);
  out.key("delta_count");
  out.uint_value(rank.delta_count);
  out.key("full_count");
  out.uint_value(rank.full_count);
  out.end_object();
}

// The older layout, with every rank's full entry under "ranks". std::to_string yields canonical
// decimal keys, which is the only form parse_rank_key accepts back.
void write_snapshot(JsonWriter& out, const Snapshot& snapshot) {
  out.begin_object();
  out.key("id");
  out.string_value(snapshot.id.to_string());
  out.key("step");
  out.uint_value(snapshot.step);
  out.key("created_at");
  out.string_value(format_timestamp(snapshot.created_at));
  out.key("ranks");
  out.begin_object();
  for (const auto& [rank, entry] : snapshot.ranks) {
    out.key(std::to_string(rank));
    write_rank_entry(out, entry);
  }
  out.end_object();
  out.key("base_snapshot_id");
  write_optional_uuid(out, snapshot.base_snapshot_id);
  out.key("metadata");
  write_metadata(out, snapshot.metadata);
  out.key("compression");
  write_compression(out, snapshot.compression);
  out.key("finalized");
  out.bool_value(snapshot.finalized);
  out.key("pinned");
  out.bool_value(snapshot.pinned);
  out.end_object();
}

// The fields of a format-3 record: the snapshot's own, then its totals in place of its ranks.
void write_record(JsonWriter& out, const Snapshot& snapshot) {
  // totals_of falls back to summing the ranks, so a record can be written both for a snapshot that
  // still holds its ranks and for one that holds only totals.
  const SnapshotTotals totals = totals_of(snapshot);
  out.begin_object();
  out.key("id");
  out.string_value(snapshot.id.to_string());
  out.key("step");
  out.uint_value(snapshot.step);
  out.key("created_at");
  out.string_value(format_timestamp(snapshot.created_at));
  out.key("base_snapshot_id");
  write_optional_uuid(out, snapshot.base_snapshot_id);
  out.key("metadata");
  write_metadata(out, snapshot.metadata);
  out.key("compression");
  write_compression(out, snapshot.compression);
  out.key("finalized");
  out.bool_value(snapshot.finalized);
  out.key("pinned");
  out.bool_value(snapshot.pinned);
  out.key("world_size");
  out.uint_value(totals.world_size);
  out.key("total_compressed");
  out.uint_value(totals.total_compressed);
  out.key("total_raw");
  out.uint_value(totals.total_raw);
  out.key("skipped_count");
  out.uint_value(totals.skipped_count);
  out.key("delta_count");
  out.uint_value(totals.delta_count);
  out.key("full_count");
  out.uint_value(totals.full_count);
  out.end_object();
}

// One snapshot allowance covers the top level, another each snapshot and another each rank, and
// metadata and name lengths are doubled. For example, a tensor named "w" with 2 dimensions adds
// 720 + 2 + 80 = 802 bytes. Ranks are skipped for the packs layout because write_record does not
// write them.
std::size_t estimated_pretty_size(const Manifest& manifest) {
  std::size_t size = kPrettySnapshotBytes;
  for (const Snapshot& snapshot : manifest.snapshots) {
    size += kPrettySnapshotBytes;
    for (const auto& [key, value] : snapshot.metadata) size += 2 * (key.size() + value.size());
    if (entries_in_packs(manifest.format_version)) continue;
    for (const auto& [rank, entry] : snapshot.ranks) {
      size += kPrettySnapshotBytes;
      for (const TensorEntry& tensor : entry.tensors) {
        size += kPrettyTensorBytes + 2 * tensor.name.size() + kPrettyDimensionBytes * tensor.shape.size();
      }
    }
  }
  return size;
}

}  // namespace

// For the packs layout, "snapshots" holds the fixed kFormat3SnapshotsText and the snapshots go
// under "records". read_manifest_record rejects a string "snapshots" in any older-format manifest.
Result<std::string> write_manifest(const Manifest& manifest) {
  JsonWriter out(JsonWriter::Style::Pretty, estimated_pretty_size(manifest));
  out.begin_object();
  out.key("format_version");
  out.uint_value(manifest.format_version);
  out.key("world_size");
  out.uint_value(manifest.world_size);
  out.key("snapshots");
  if (entries_in_packs(manifest.format_version)) {
    out.string_value(kFormat3SnapshotsText);
    out.key("records");
    out.begin_array();
    for (const Snapshot& snapshot : manifest.snapshots) write_record(out, snapshot);
    out.end_array();
  } else {
    out.begin_array();
    for (const Snapshot& snapshot : manifest.snapshots) write_snapshot(out, snapshot);
    out.end_array();
  }
  out.key("retention");
  out.begin_object();
  out.key("max_full_snapshots");
  out.uint_value(manifest.retention.max_full_snapshots);
  out.key("max_deltas_per_full");
  out.uint_value(manifest.retention.max_deltas_per_full);
  out.key("full_snapshot_every_steps");
  out.uint_value(manifest.retention.full_snapshot_every_steps);
  out.key("max_total_snapshots");
  if (manifest.retention.max_total_snapshots) {
    out.uint_value(*manifest.retention.max_total_snapshots);
  } else {
    out.null_value();
  }
  out.end_object();
  out.key("lineage");
  out.begin_object();
  out.key("rollback_interval_steps");
  out.uint_value(manifest.lineage.rollback_interval_steps);
  out.key("max_rollback_snapshots");
  out.uint_value(manifest.lineage.max_rollback_snapshots);
  out.end_object();
  out.end_object();
  return std::move(out).finish();
}

// Compact, and holds the same fields as one entry of a manifest's "records". read_snapshot_record
// reads it back.
Result<std::string> write_snapshot_record(const Snapshot& snapshot) {
  JsonWriter out(JsonWriter::Style::Compact);
  write_record(out, snapshot);
  return std::move(out).finish();
}

Result<std::string> write_rank_entry_text(const RankEntry& rank) {
  JsonWriter out(JsonWriter::Style::Compact);
  write_rank_entry(out, rank);
  return std::move(out).finish();
}

// "format_version" is written only for the packs layout, and the reader treats the key as
// optional.
Result<std::string> write_pack_descriptor(const PackDescriptor& descriptor) {
  JsonWriter out(JsonWriter::Style::Compact);
  out.begin_object();
  out.key("snapshot_id");
  out.string_value(descriptor.snapshot_id.to_string());
  out.key("step");
  out.uint_value(descriptor.step);
  out.key("created_at");
  out.string_value(format_timestamp(descriptor.created_at));
  out.key("base_snapshot_id");
  write_optional_uuid(out, descriptor.base_snapshot_id);
  out.key("metadata");
  write_metadata(out, descriptor.metadata);
  out.key("compression");
  write_compression(out, descriptor.compression);
  out.key("world_size");
  out.uint_value(descriptor.world_size);
  out.key("rank");
  write_rank_entry(out, descriptor.rank);
  if (entries_in_packs(descriptor.format_version)) {
    out.key("format_version");
    out.uint_value(descriptor.format_version);
  }
  out.end_object();
  return std::move(out).finish();
}

// ---- Reading ------------------------------------------------------------------------------

namespace {

using json::FieldAlias;
using json::FieldSpec;
using json::Reader;
using json::RecordSpec;
using json::Value;

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Each table's field order gives the slot numbers that its read_* switch receives. For example,
// "world_size" is slot 1 here, so read_manifest_record reads it in case 1. Reordering a table
// means renumbering its switch.
constexpr FieldSpec kManifestFields[] = {
    {"format_version", kRequired}, {"world_size", kRequired}, {"snapshots", kRequired},
    {"retention", kRequired},      {"lineage", kRequired},    {"records", kOptional},
};
constexpr FieldSpec kRetentionFields[] = {
    {"max_full_snapshots", kRequired},
    {"max_deltas_per_full", kRequired},
    {"full_snapshot_every_steps", kRequired},
    {"max_total_snapshots", kOptional},
};
constexpr FieldSpec kLineageFields[] = {
    {"rollback_interval_steps", kRequired},
    {"max_rollback_snapshots", kRequired},
};
constexpr FieldSpec kSnapshotFields[] = {
    {"id", kRequired},       {"step", kRequired},        {"created_at", kRequired},
    {"ranks", kRequired},    {"base_snapshot_id", kOptional}, {"metadata", kRequired},
    {"compression", kRequired}, {"finalized", kRequired}, {"pinned", kOptional},
};
// Slots 0 to 7 fill the snapshot itself and slots 8 to 13 fill its totals, in the order that
// read_record's switch expects.
constexpr FieldSpec kRecordFields[] = {
    {"id", kRequired},           {"step", kRequired},          {"created_at", kRequired},
    {"base_snapshot_id", kOptional}, {"metadata", kRequired},  {"compression", kRequired},
    {"finalized", kRequired},    {"pinned", kOptional},        {"world_size", kRequired},
    {"total_compressed", kRequired}, {"total_raw", kRequired}, {"skipped_count", kRequired},
    {"delta_count", kRequired},  {"full_count", kRequired},
};
constexpr FieldSpec kRankFields[] = {
    {"rank", kRequired},           {"tensors", kRequired},   {"pack_file", kOptional},
    {"total_compressed", kRequired}, {"total_raw", kRequired}, {"skipped_count", kRequired},
    {"delta_count", kRequired},    {"full_count", kRequired},
};
// With "name" at 0, "hash_raw" is at 11 and "hash_compressed" at 12, which is what kHashRawSlot
// and kHashCompressedSlot name; "shuffled" is the last slot, 13.
constexpr FieldSpec kTensorFields[] = {
    {"name", kRequired},        {"shape", kRequired},           {"dtype", kRequired},
    {"original_dtype", kOptional}, {"quant_scale", kOptional},  {"storage", kRequired},
    {"alias_of", kOptional},    {"filename", kOptional},        {"offset", kOptional},
    {"compressed_size", kRequired}, {"raw_size", kRequired},    {"hash_raw", kRequired},
    {"hash_compressed", kOptional}, {"shuffled", kOptional},
};
// The aliases route the alternative key names to the same slots, so "sha256_raw" fills hash_raw
// just as "hash_raw" does.
enum TensorSlot : std::size_t { kHashRawSlot = 11, kHashCompressedSlot = 12 };
constexpr FieldAlias kTensorAliases[] = {
    {"sha256_raw", kHashRawSlot},
    {"sha256_compressed", kHashCompressedSlot},
};
constexpr FieldSpec kDescriptorFields[] = {
    {"snapshot_id", kRequired}, {"step", kRequired},        {"created_at", kRequired},
    {"base_snapshot_id", kOptional}, {"metadata", kRequired}, {"compression", kRequired},
    {"world_size", kRequired},  {"rank", kRequired},        {"format_version", kOptional},
};
constexpr FieldSpec kZstdFields[] = {{"level", kRequired}};

constexpr RecordSpec kManifestSpec{"struct Manifest", kManifestFields};
constexpr RecordSpec kRetentionSpec{"struct RetentionPolicy", kRetentionFields};
constexpr RecordSpec kLineageSpec{"struct LineageConfig", kLineageFields};
constexpr RecordSpec kSnapshotSpec{"struct Snapshot", kSnapshotFields};
constexpr RecordSpec kRecordSpec{"struct SnapshotRecord", kRecordFields};
constexpr RecordSpec kRankSpec{"struct RankEntry", kRankFields};
constexpr RecordSpec kTensorSpec{"struct TensorEntry", kTensorFields, kTensorAliases};
constexpr RecordSpec kDescriptorSpec{"struct PackDescriptor", kDescriptorFields};
constexpr RecordSpec kZstdSpec{"struct variant CompressionAlgo::Zstd", kZstdFields};

std::string quoted_string(std::string_view text) { return "string \"" + json::excerpt(text) + "\""; }

// The value must be a JSON string first. A string that Uuid::parse rejects gives an error quoting
// the text.
Status read_uuid(Reader& reader, Value& value, Uuid& out) {
  TW_ASSIGN_OR_RETURN(const std::string_view text, reader.string(value, "a UUID string"));
  const std::optional<Uuid> id = Uuid::parse(text);
  if (!id) {
    return fail(reader.value_error("invalid value: " + quoted_string(text) + ", expected a hyphenated UUID", value));
  }
  out = *id;
  return {};
}

// null clears out; any other value must be a valid UUID string.
Status read_optional_uuid(Reader& reader, Value& value, std::optional<Uuid>& out) {
  TW_ASSIGN_OR_RETURN(const bool null, reader.is_null(value));
  if (null) {
    out.reset();
    return {};
  }
  Uuid id;
  TW_RETURN_IF_ERROR(read_uuid(reader, value, id));
  out = id;
  return {};
}

Status read_timestamp(Reader& reader, Value& value, Timestamp& out) {
  TW_ASSIGN_OR_RETURN(const std::string_view text, reader.string(value, "an RFC 3339 timestamp"));
  const std::optional<Timestamp> time = parse_timestamp(text);
  if (!time) {
    return fail(
        reader.value_error("invalid value: " + quoted_string(text) + ", expected an RFC 3339 timestamp", value));
  }
  out = *time;
  return {};
}

// Only the exact names given by tensor_storage_name are accepted, so writing and reading share one
// set of names.
Status read_storage(Reader& reader, Value& value, TensorStorage& out) {
  TW_ASSIGN_OR_RETURN(const std::string_view name, reader.string(value, "a TensorStorage variant name"));
  for (const TensorStorage storage :
       {TensorStorage::Full, TensorStorage::DeltaXor, TensorStorage::Skipped, TensorStorage::Alias}) {
    if (name == tensor_storage_name(storage)) {
      out = storage;
      return {};
    }
  }
  return fail(reader.value_error(
      "unknown variant `" + json::excerpt(name) + "`, expected one of `Full`, `DeltaXor`, `Skipped`, `Alias`", value));
}

std::string unknown_compression(std::string_view name) {
  return "unknown variant `" + json::excerpt(name) + "`, expected `None` or `Zstd`";
}

// "None", or {"Zstd": {"level": n}}.
Status read_compression(Reader& reader, Value& value, CompressionAlgo& out) {
  // The string form is tried first. "None" is valid, a bare "Zstd" is refused because it lacks its
  // level, and any other text is an unknown variant.
  simdjson::ondemand::json_type type;
  if (value.type().get(type) == simdjson::SUCCESS && type == simdjson::ondemand::json_type::string) {
    TW_ASSIGN_OR_RETURN(const std::string_view name, reader.string(value, "a CompressionAlgo"));
    if (name == "None") {
      out = CompressionAlgo::none();
      return {};
    }
    if (name == "Zstd") {
      return fail(
          reader.value_error("invalid type: unit variant, expected struct variant `Zstd` with field `level`", value));
    }
    return fail(reader.value_error(unknown_compression(name), value));
  }
  bool have_variant = false;
  // Called once per member of the object. A second member, "None" used as a key, or any name other
  // than "Zstd" is an error at that member's position.
  const auto read_variant = [&](std::string_view name, const char* position, Value& inner) -> Status {
    if (have_variant) {
      return fail(reader.error_at("invalid value: map with more than one key, expected a CompressionAlgo", position));
    }
    have_variant = true;
    if (name == "None") {
      return fail(reader.error_at("invalid type: map, expected the unit variant `None` as a string", position));
    }
    if (name != "Zstd") return fail(reader.error_at(unknown_compression(name), position));
    std::int32_t level = 0;
    TW_RETURN_IF_ERROR(
        reader.record(inner, kZstdSpec, [&](std::size_t, Value& field) { return reader.read(field, level); }));
    out = CompressionAlgo::zstd(level);
    return {};
  };
  TW_RETURN_IF_ERROR(reader.members(value, "a CompressionAlgo", read_variant));
  // An empty object {} reaches this point with no variant read, and the error points at its
  // closing bracket.
  if (!have_variant) {
    return fail(
        reader.error_at("invalid value: empty map, expected a CompressionAlgo", reader.last_closing_bracket()));
  }
  return {};
}

Status read_metadata(Reader& reader, Value& value, std::map<std::string, std::string>& out) {
  const auto read_member = [&](std::string_view key, const char* position, Value& item) -> Status {
    TW_ASSIGN_OR_RETURN(const std::string_view text, reader.string(item, "a string"));
    // A repeated key is refused rather than letting the last value win.
    if (!out.try_emplace(std::string(key), text).second) {
      return fail(reader.error_at("duplicate key `" + json::excerpt(key) + "`", position));
    }
    return {};
  };
  return reader.members(value, "a map of strings", read_member);
}

// Cases follow kTensorFields. The default case is slot 13, "shuffled", the only slot left.
Status read_tensor_entry(Reader& reader, Value& value, TensorEntry& entry) {
  return reader.record(value, kTensorSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return reader.read(field, entry.name);
      case 1:
        // Each dimension is appended to entry.shape as it is read, so the entry must arrive with
        // an empty shape, as the fresh emplace_back in read_rank_entry provides.
        return reader.elements(field, "a sequence of u64", [&](Value& dimension) -> Status {
          std::uint64_t size;
          TW_RETURN_IF_ERROR(reader.read(dimension, size));
          entry.shape.push_back(size);
          return {};
        });
      case 2: return reader.read(field, entry.dtype);
      case 3: return reader.read(field, entry.original_dtype);
      case 4: return reader.read(field, entry.quant_scale);
      case 5: return read_storage(reader, field, entry.storage);
      case 6: return reader.read(field, entry.alias_of);
      case 7: return reader.read(field, entry.filename);
      case 8: return reader.read(field, entry.offset);
      case 9: return reader.read(field, entry.compressed_size);
      case 10: return reader.read(field, entry.raw_size);
      case kHashRawSlot: return reader.read(field, entry.hash_raw);
      case kHashCompressedSlot: return reader.read(field, entry.hash_compressed);
      default: return reader.read(field, entry.shuffled);
    }
  });
}

Status read_rank_entry(Reader& reader, Value& value, RankEntry& rank) {
  return reader.record(value, kRankSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return reader.read(field, rank.rank);
      case 1:
        return reader.elements(field, "a sequence of TensorEntry", [&](Value& item) {
          // Each entry is constructed in place and then filled. On failure the partly read entry
          // stays in the vector, but the whole parse fails.
          return read_tensor_entry(reader, item, rank.tensors.emplace_back());
        });
      case 2: return reader.read(field, rank.pack_file);
      case 3: return reader.read(field, rank.total_compressed);
      case 4: return reader.read(field, rank.total_raw);
      case 5: return reader.read(field, rank.skipped_count);
      case 6: return reader.read(field, rank.delta_count);
      default: return reader.read(field, rank.full_count);
    }
  });
}

// A rank key is the rank in canonical decimal: digits only, no leading zeros, within u32.
std::optional<std::uint32_t> parse_rank_key(std::string_view key) {
  // "0" passes, while "07" (leading zero), "" and "+1" or "-1" (first character not a digit) are
  // refused before from_chars runs.
  if (key.empty() || (key.size() > 1 && key[0] == '0') || key[0] < '0' || key[0] > '9') return std::nullopt;
  std::uint32_t rank;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), rank);
  // "4294967296" fails with an out-of-range error, and "1a" fails because from_chars stops before
  // the end.
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return rank;
}

Status read_ranks(Reader& reader, Value& value, std::map<std::uint32_t, RankEntry>& ranks) {
  const auto read_member = [&](std::string_view key, const char* position, Value& item) -> Status {
    const std::optional<std::uint32_t> rank = parse_rank_key(key);
    if (!rank) {
      return fail(reader.error_at("invalid value: " + quoted_string(key) + ", expected a decimal u32 rank", position));
    }
    // The same rank number appearing twice in the JSON object is refused instead of overwriting
    // the entry already read.
    const auto [slot, inserted] = ranks.try_emplace(*rank);
    if (!inserted) return fail(reader.error_at("duplicate key `" + json::excerpt(key) + "`", position));
    return read_rank_entry(reader, item, slot->second);
  };
  return reader.members(value, "a map of RankEntry", read_member);
}

Status read_snapshot(Reader& reader, Value& value, Snapshot& snapshot) {
  return reader.record(value, kSnapshotSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return read_uuid(reader, field, snapshot.id);
      case 1: return reader.read(field, snapshot.step);
      case 2: return read_timestamp(reader, field, snapshot.created_at);
      case 3: return read_ranks(reader, field, snapshot.ranks);
      case 4: return read_optional_uuid(reader, field, snapshot.base_snapshot_id);
      case 5: return read_metadata(reader, field, snapshot.metadata);
      case 6: return read_compression(reader, field, snapshot.compression);
      case 7: return reader.read(field, snapshot.finalized);
      // The default case is slot 8, "pinned".
      default: return reader.read(field, snapshot.pinned);
    }
  });
}

Status read_record(Reader& reader, Value& value, Snapshot& snapshot) {
  // totals is created before any field is read, so a record read this way always carries totals.
  SnapshotTotals& totals = snapshot.totals.emplace();
  return reader.record(value, kRecordSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return read_uuid(reader, field, snapshot.id);
      case 1: return reader.read(field, snapshot.step);
      case 2: return read_timestamp(reader, field, snapshot.created_at);
      case 3: return read_optional_uuid(reader, field, snapshot.base_snapshot_id);
      case 4: return read_metadata(reader, field, snapshot.metadata);
      case 5: return read_compression(reader, field, snapshot.compression);
      case 6: return reader.read(field, snapshot.finalized);
      case 7: return reader.read(field, snapshot.pinned);
      case 8: return reader.read(field, totals.world_size);
      case 9: return reader.read(field, totals.total_compressed);
      case 10: return reader.read(field, totals.total_raw);
      case 11: return reader.read(field, totals.skipped_count);
      case 12: return reader.read(field, totals.delta_count);
      default: return reader.read(field, totals.full_count);
    }
  });
}

Status read_retention(Reader& reader, Value& value, RetentionPolicy& retention) {
  return reader.record(value, kRetentionSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return reader.read(field, retention.max_full_snapshots);
      case 1: return reader.read(field, retention.max_deltas_per_full);
      case 2: return reader.read(field, retention.full_snapshot_every_steps);
      // The default case is slot 3, "max_total_snapshots".
      default: return reader.read(field, retention.max_total_snapshots);
    }
  });
}

Status read_lineage(Reader& reader, Value& value, LineageConfig& lineage) {
  return reader.record(value, kLineageSpec, [&](std::size_t slot, Value& field) -> Status {
    return slot == 0 ? reader.read(field, lineage.rollback_interval_steps)
                     : reader.read(field, lineage.max_rollback_snapshots);
  });
}

// Reads either layout: format 2's list of snapshots, or format 3's records beside the text that
// stands where a format-2 reader looks for the list. Which one counts is settled by the version
// once the whole record is read, since keys may come in any order.
Status read_manifest_record(Reader& reader, Value& value, Manifest& manifest) {
  // Records are gathered apart from manifest.snapshots because format_version may come after them,
  // and the choice between the two lists waits for it.
  std::vector<Snapshot> records;
  bool have_records = false;
  std::optional<TarnwickError> snapshots_not_a_list;
  TW_RETURN_IF_ERROR(reader.record(value, kManifestSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return reader.read(field, manifest.format_version);
      case 1: return reader.read(field, manifest.world_size);
      case 2: {
        simdjson::ondemand::json_type type;
        // A string here is skipped and the type error is kept. It is raised later only if the
        // version turns out to be an older format.
        if (field.type().get(type) == simdjson::SUCCESS && type == simdjson::ondemand::json_type::string) {
          snapshots_not_a_list = reader.unexpected_type(field, "a sequence of Snapshot");
          return reader.skip(field);
        }
        return reader.elements(field, "a sequence of Snapshot", [&](Value& item) {
          return read_snapshot(reader, item, manifest.snapshots.emplace_back());
        });
      }
      case 3: return read_retention(reader, field, manifest.retention);
      case 4: return read_lineage(reader, field, manifest.lineage);
      // The default case is slot 5, "records".
      default:
        have_records = true;
        return reader.elements(field, "a sequence of SnapshotRecord", [&](Value& item) {
          return read_record(reader, item, records.emplace_back());
        });
    }
  }));
  // Checked only after the whole object is read, because format_version may follow every other
  // key.
  if (manifest.format_version > kNewestFormat) {
    return fail(TarnwickError::serialization("store format " + std::to_string(manifest.format_version) +
                                             " is newer than this reader knows (formats up to " +
                                             std::to_string(kNewestFormat) + ")"));
  }
  // For older formats, a string under "snapshots" becomes the error, and any "records" that were
  // read are ignored.
  if (!entries_in_packs(manifest.format_version)) {
    if (snapshots_not_a_list) return fail(std::move(*snapshots_not_a_list));
    return {};
  }
  // For the packs layout, the records replace whatever an array under "snapshots" produced.
  if (!have_records) {
    return fail(TarnwickError::serialization("missing field `records`: a format-" +
                                             std::to_string(manifest.format_version) +
                                             " manifest keeps its snapshots there"));
  }
  manifest.snapshots = std::move(records);
  return {};
}

Status read_descriptor_record(Reader& reader, Value& value, PackDescriptor& descriptor) {
  return reader.record(value, kDescriptorSpec, [&](std::size_t slot, Value& field) -> Status {
    switch (slot) {
      case 0: return read_uuid(reader, field, descriptor.snapshot_id);
      case 1: return reader.read(field, descriptor.step);
      case 2: return read_timestamp(reader, field, descriptor.created_at);
      case 3: return read_optional_uuid(reader, field, descriptor.base_snapshot_id);
      case 4: return read_metadata(reader, field, descriptor.metadata);
      case 5: return read_compression(reader, field, descriptor.compression);
      case 6: return reader.read(field, descriptor.world_size);
      case 7: return read_rank_entry(reader, field, descriptor.rank);
      default: return reader.read(field, descriptor.format_version);
    }
  });
}

}  // namespace

Result<Manifest> read_manifest(ByteView bytes) {
  // Trailing zero bytes are trimmed before parsing, and their count goes to Reader::parse
  // separately. For example, 100 bytes ending in 4 zeros are parsed as 96 bytes, with 4 passed
  // alongside.
  std::size_t length = bytes.size();
  while (length > 0 && bytes[length - 1] == std::byte{0}) --length;
  Manifest manifest;
  TW_RETURN_IF_ERROR(Reader::parse(bytes.first(length), bytes.size() - length, [&](Reader& reader, Value& root) {
    return read_manifest_record(reader, root, manifest);
  }));
  return manifest;
}

// Scans the raw text without parsing the JSON, so it works on manifests that read_manifest
// refuses. It takes the first occurrence of the key anywhere in the text, followed by optional
// whitespace, a colon, more optional whitespace and digits. For example, "format_version" : 3,
// gives 3, while a quoted "3" gives nullopt.
std::optional<std::uint64_t> declared_format_version(ByteView bytes) {
  constexpr std::string_view kKey = "\"format_version\"";
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  at = text.find_first_not_of(" \t\r\n", at + kKey.size());
  if (at == std::string_view::npos || text[at] != ':') return std::nullopt;
  at = text.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t version = 0;
  // from_chars stops at the first character that is not a digit, so "3," still gives 3. A value
  // above the u64 range gives nullopt.
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), version);
  if (error != std::errc()) return std::nullopt;
  return version;
}

// Trims trailing zero bytes the same way read_manifest does, and accepts only the layout of a
// single record.
Result<Snapshot> read_snapshot_record(ByteView bytes) {
  std::size_t length = bytes.size();
  while (length > 0 && bytes[length - 1] == std::byte{0}) --length;
  Snapshot snapshot;
  TW_RETURN_IF_ERROR(Reader::parse(bytes.first(length), bytes.size() - length, [&](Reader& reader, Value& root) {
    return read_record(reader, root, snapshot);
  }));
  return snapshot;
}

// The whole byte range is parsed with no trimming, and 0 is passed as the trimmed count.
Result<PackDescriptor> parse_pack_descriptor(ByteView bytes) {
  PackDescriptor descriptor;
  TW_RETURN_IF_ERROR(Reader::parse(bytes, 0, [&](Reader& reader, Value& root) {
    return read_descriptor_record(reader, root, descriptor);
  }));
  return descriptor;
}

}  // namespace tarnwick
