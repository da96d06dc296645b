/*
 * Rewrites one rank of a snapshot as a pack in which every wanted tensor is stored Full. It takes
 * the source rank's entry from the store's catalog and decodes each tensor through a RankSource
 * that is also given the base snapshot's rank. It re-encodes the tensor with the store's
 * compression. The pack is assembled under the target snapshot's conventional rank key, written in
 * one put_parts call, and its completed rank entry is returned.
 */
#include "maintenance/full_rewrite.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/hash.h"
#include "codec/tensor.h"
#include "coordinator/rank_source.h"
#include "formats/pack.h"

namespace tarnwick {
namespace {

// `like` stored Full from its decoded bytes `raw`.
Result<std::pair<TensorEntry, Bytes>> full_entry(const TensorEntry& like, const Bytes& raw, const MergeStore& store,
                                                 std::uint32_t format_version) {
  TW_ASSIGN_OR_RETURN(FullBytes compressed,
                      encode_full(raw, like.dtype, store.compression, entries_in_packs(format_version)));
  // The offset given here is replaced by assemble_pack; the name, shape and quantization fields
  // carry over unchanged from `like`.
  TensorEntry full{.name = like.name,
                   .shape = like.shape,
                   .dtype = like.dtype,
                   .original_dtype = like.original_dtype,
                   .quant_scale = like.quant_scale,
                   .storage = TensorStorage::Full,
                   .alias_of = std::nullopt,
                   .filename = std::nullopt,
                   .offset = 0,
                   .compressed_size = compressed.stored.size(),
                   .raw_size = raw.size(),
                   // The decoder checked the bytes against a hash of the form hash_hex writes; a
                   // hash text of another form (an older writer's) gives way to theirs.
                   .hash_raw = is_hash_hex(like.hash_raw) ? like.hash_raw : hash_hex(raw),
                   .hash_compressed = hash_hex(compressed.stored),
                   .shuffled = compressed.shuffled};
  return std::pair{std::move(full), std::move(compressed.stored)};
}

}  // namespace

Result<RankEntry> write_full_rank(const MergeStore& store, const Snapshot& source, const Snapshot* base,
                                  const Snapshot& target, std::uint32_t rank, std::uint32_t world_size,
                                  std::uint32_t format_version,
                                  const std::function<bool(std::string_view name)>& wanted) {
  TW_ASSIGN_OR_RETURN(const std::shared_ptr<const RankEntry> source_rank, store.catalog->entry(source, rank));
  const RankEntry& entry = *source_rank;
  // A rank the base lacks (the job grew since) was stored in full by the delta.
  std::shared_ptr<const RankEntry> base_rank;
  // The base rank is fetched only when the base records it; otherwise RankSource receives a null
  // base rank.
  if (base && records_rank(*base, rank)) {
    TW_ASSIGN_OR_RETURN(base_rank, store.catalog->entry(*base, rank));
  }
  const RankSource reader(*store.storage, source, entry, base, base_rank.get());
  ScratchPool scratch;
  const DecodeContext context = reader.context(&scratch);
  // Non-alias entries are indexed by name so that aliases can be resolved; the keys view names
  // inside `entry`, which `source_rank` keeps alive.
  std::unordered_map<std::string_view, const TensorEntry*> decoded;
  for (const TensorEntry& tensor : entry.tensors) {
    if (tensor.storage != TensorStorage::Alias) decoded.emplace(tensor.name, &tensor);
  }

  // Reserving the full count means the later push_backs never reallocate, so each ByteView taken
  // of stored.back() keeps pointing at a live element until the pack is written.
  std::vector<Bytes> stored;
  stored.reserve(entry.tensors.size());
  std::vector<PackTensor> tensors;
  tensors.reserve(entry.tensors.size());
  for (const TensorEntry& tensor : entry.tensors) {
    if (!wanted(tensor.name)) continue;
    const TensorEntry* bytes_of = &tensor;
    // If an alias's target is also wanted, the alias stays an alias with no bytes. If the target
    // is filtered out, the alias becomes Full, storing the target's bytes under its own name.
    if (tensor.storage == TensorStorage::Alias) {
      auto found = tensor.alias_of ? decoded.find(*tensor.alias_of) : decoded.end();
      if (found == decoded.end()) return fail(missing_alias_target(tensor));
      TW_RETURN_IF_ERROR(check_alias(tensor, *found->second, source.id));
      if (wanted(found->second->name)) {
        // An alias carries neither stored nor streamed bytes, which is what check_stored_bytes
        // requires for Alias storage.
        tensors.push_back({tensor, std::nullopt});
        continue;
      }
      bytes_of = found->second;  // the target stays behind: the alias takes its bytes
    }
    TW_ASSIGN_OR_RETURN(const Bytes raw, load_tensor_raw(*bytes_of, context));
    TW_ASSIGN_OR_RETURN(auto full, full_entry(tensor, raw, store, format_version));
    stored.push_back(std::move(full.second));
    tensors.push_back({std::move(full.first), ByteView(stored.back())});
  }
  TW_ASSIGN_OR_RETURN(AssembledPack pack, assemble_pack(target, world_size, rank, rank_pack_key(target.id, rank),
                                                        std::move(tensors), format_version));
  // pack.parts() is taken from the local `pack`, which does not move before the write, so the
  // slices stay valid for the call.
  TW_RETURN_IF_ERROR(store.storage->put_parts(*pack.descriptor.rank.pack_file, pack.parts()));
  return std::move(pack.descriptor.rank);
}

}  // namespace tarnwick
