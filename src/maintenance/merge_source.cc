/*
 * Turns the stored entries of one rank of a snapshot back into raw tensor bytes for a full merge.
 * load_compressed_data fetches the stored bytes, either from the entry's own object or from a byte
 * range of the rank's pack. load_tensor_data decompresses those bytes for Full entries only.
 * base_tensor_data finds a name in the base and follows its alias links to a Full entry.
 * merged_tensor_bytes picks the path by storage kind: Full is read as it is, DeltaXor is XORed
 * with the base, and Skipped is taken from the base; it then checks the result against the entry's
 * hash_raw.
 */
#include "maintenance/merge_source.h"

#include <algorithm>

#include "codec/compression.h"
#include "codec/delta.h"
#include "codec/hash.h"
#include "codec/shuffle.h"

namespace tarnwick {
namespace {

// base_tensor_data may follow at most seven alias hops. If the entry reached after seven hops is
// still an Alias, it fails, so a loop such as a→b→a ends in an error instead of spinning.
constexpr int kMaxAliasLinks = 7;

// A linear scan that returns the first entry with the name, or nullptr when the rank has none.
const TensorEntry* find_entry(const RankEntry& rank, const std::string& name) {
  auto it = std::find_if(rank.tensors.begin(), rank.tensors.end(),
                         [&](const TensorEntry& entry) { return entry.name == name; });
  return it == rank.tensors.end() ? nullptr : &*it;
}

TarnwickError not_in_base(const std::string& name, const Snapshot& base) {
  return TarnwickError::not_found("Tensor '" + name + "' is not in base snapshot " + base.id.to_string());
}

// The stored bytes of a DeltaXor entry turned back into the tensor's raw bytes.
Result<Bytes> undo_delta(const TensorEntry& entry, const Snapshot& source, const Snapshot& base, std::uint32_t rank,
                         const StorageBackend& storage) {
  // The base bytes come through base_tensor_data, so an aliased base tensor resolves to its Full
  // target, and a base entry that is not Full is refused.
  TW_ASSIGN_OR_RETURN(Bytes base_bytes, base_tensor_data(base, rank, entry.name, storage));
  TW_ASSIGN_OR_RETURN(Bytes stored, load_compressed_data(entry, source, rank, storage));
  // The delta is decoded with the source's compression, not the base's, because the delta is
  // stored in the source snapshot.
  TW_ASSIGN_OR_RETURN(Bytes delta, decompress(stored, source.compression, entry.raw_size));
  // Frees the compressed copy before unshuffle allocates a second buffer of raw_size bytes.
  stored = Bytes();
  Bytes unshuffled;
  if (entry.shuffled) {
    TW_ASSIGN_OR_RETURN(unshuffled, unshuffle(delta, element_size(entry.dtype)));
  }
  const ByteView plain = entry.shuffled ? ByteView(unshuffled) : ByteView(delta);
  // Both sides must match byte for byte. For example, a 4096-byte base against a 4000-byte delta
  // is a Delta error and not a partial XOR.
  if (base_bytes.size() != plain.size()) {
    return fail(TarnwickError::delta("base length " + std::to_string(base_bytes.size()) + " != delta length " +
                                     std::to_string(plain.size())));
  }
  if (!entry.shuffled) return xor_bytes(base_bytes, plain);
  // The shuffled delta's buffer is free once unshuffled: it takes the result.
  xor_into(base_bytes, plain, delta);
  return delta;
}

}  // namespace

Result<Bytes> load_compressed_data(const TensorEntry& entry, const Snapshot& snapshot, std::uint32_t rank,
                                   const StorageBackend& storage) {
  if (entry.filename) {
    TW_ASSIGN_OR_RETURN(Bytes bytes, storage.get(*entry.filename));
    // A compressed_size of 0 leaves the object whole. An object shorter than compressed_size is
    // also returned whole, uncut.
    if (entry.compressed_size != 0 && bytes.size() >= entry.compressed_size) bytes.resize(entry.compressed_size);
    return bytes;
  }
  auto it = snapshot.ranks.find(rank);
  // A missing rank, a rank without a pack, or a short range read all fall through to the not-found
  // error.
  if (it != snapshot.ranks.end() && it->second.pack_file) {
    TW_ASSIGN_OR_RETURN(Bytes bytes, storage.get_range(*it->second.pack_file, entry.offset, entry.compressed_size));
    if (bytes.size() == entry.compressed_size) return bytes;
  }
  return fail(TarnwickError::not_found("No data found for tensor '" + entry.name + "'"));
}

Result<Bytes> load_tensor_data(const TensorEntry& entry, const Snapshot& snapshot, std::uint32_t rank,
                               const StorageBackend& storage) {
  if (entry.storage != TensorStorage::Full) {
    return fail(TarnwickError::delta("Merger can only process Full tensors, got " +
                                     std::string(tensor_storage_name(entry.storage)) + " for '" + entry.name + "'"));
  }
  TW_ASSIGN_OR_RETURN(Bytes stored, load_compressed_data(entry, snapshot, rank, storage));
  // Uses the compression recorded by the snapshot that holds the entry.
  return decompress(stored, snapshot.compression, entry.raw_size);
}

Result<Bytes> base_tensor_data(const Snapshot& base, std::uint32_t rank, const std::string& name,
                               const StorageBackend& storage) {
  auto it = base.ranks.find(rank);
  if (it == base.ranks.end()) {
    return fail(TarnwickError::not_found("Rank " + std::to_string(rank) + " is not in base snapshot " +
                                         base.id.to_string()));
  }
  const TensorEntry* entry = find_entry(it->second, name);
  if (!entry) return fail(not_in_base(name, base));
  // links counts the hops already taken. It is checked before each new hop, so the check also ends
  // a chain whose targets point back into it.
  for (int links = 0; entry->storage == TensorStorage::Alias; ++links) {
    if (links == kMaxAliasLinks) {
      return fail(TarnwickError::delta("Alias chain starting at '" + name + "' in base snapshot " +
                                       base.id.to_string() + " does not end"));
    }
    if (!entry->alias_of) return fail(TarnwickError::not_found("Alias '" + entry->name + "' has no target"));
    const std::string& target = *entry->alias_of;
    entry = find_entry(it->second, target);
    if (!entry) return fail(not_in_base(target, base));
  }
  return load_tensor_data(*entry, base, rank, storage);
}

Result<Bytes> merged_tensor_bytes(const TensorEntry& entry, const Snapshot& source, const Snapshot& base,
                                  std::uint32_t rank, const StorageBackend& storage) {
  // Every storage kind goes through the lambda, so each result reaches the hash check below.
  Result<Bytes> raw = [&]() -> Result<Bytes> {
    switch (entry.storage) {
      case TensorStorage::Full:
        return load_tensor_data(entry, source, rank, storage);
      case TensorStorage::DeltaXor:
        return undo_delta(entry, source, base, rank, storage);
      case TensorStorage::Skipped:
        return base_tensor_data(base, rank, entry.name, storage);
      case TensorStorage::Alias:
        break;
    }
    // Also reached by any storage value the switch does not list, which load_tensor_data then
    // refuses as not Full.
    return load_tensor_data(entry, source, rank, storage);  // refuses the alias with its message
  }();
  if (!raw) return raw;
  // For a Skipped entry, the base's bytes are checked against the source entry's own hash_raw.
  std::string found = hash_hex(*raw);
  if (found != entry.hash_raw) return fail(TarnwickError::integrity(entry.hash_raw, std::move(found)));
  return raw;
}

}  // namespace tarnwick
