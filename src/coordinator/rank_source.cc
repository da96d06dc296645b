/*
 * Gathers what decoding one rank's tensors needs: the snapshot's pack and compression, plus, when
 * the recorded base and its same rank are given, that rank's base entries indexed by name with the
 * base's pack. The context hands decoders a resolver that captures this, and that resolver answers
 * base lookups through find_in_base.
 */
#include "coordinator/rank_source.h"

namespace tarnwick {

RankSource::RankSource(const StorageBackend& storage, const Snapshot& snapshot, const RankEntry& rank,
                       const Snapshot* base, const RankEntry* base_rank)
    : storage_(storage),
      snapshot_id_(snapshot.id),
      compression_(snapshot.compression),
      base_id_(snapshot.base_snapshot_id),
      rank_(rank.rank),
      base_recorded_(base_id_ && base && base->id == *base_id_),
      pack_(rank.pack_file ? OwnedPack::by_key(*rank.pack_file) : OwnedPack::none()) {
  // base_ stays empty when the base is unrecorded or lacks this rank, so later lookups fail
  // instead of guessing.
  if (base_recorded_ && base_rank) {
    base_.emplace(Base{.compression = base->compression,
                       .pack = base_rank->pack_file ? OwnedPack::by_key(*base_rank->pack_file) : OwnedPack::none()});
    for (const TensorEntry& entry : base_rank->tensors) base_->entries.emplace(entry.name, entry);
  }
  // The decoder asks only about the base of the snapshot it decodes, which is `base_id_`.
  resolver_ = [this](const Uuid&, std::string_view name) { return find_in_base(name); };
}

Result<BaseLookup> RankSource::find_in_base(std::string_view name) const {
  // The id in each error is the recorded base, or "(none)" for a snapshot without one.
  const std::string base_text = base_id_ ? base_id_->to_string() : std::string("(none)");
  // Checked in this order so that an unrecorded base is reported before a missing rank, and a
  // missing rank before a missing tensor.
  if (!base_recorded_) return fail(TarnwickError::not_found("Base snapshot " + base_text));
  if (!base_) {
    return fail(TarnwickError::not_found("Rank " + std::to_string(rank_) + " not in base snapshot " + base_text));
  }
  auto it = base_->entries.find(std::string(name));
  if (it == base_->entries.end()) {
    return fail(TarnwickError::not_found("Tensor '" + std::string(name) + "' not in base snapshot " + base_text));
  }
  return BaseLookup{it->second, base_->compression, base_->pack};
}

DecodeContext RankSource::context(ScratchPool* scratch) const {
  // resolver_ captures this, which is why copying is deleted: a copy's context would resolve
  // through the original.
  return DecodeContext{.storage = &storage_,
                       .compression = compression_,
                       .pack = &pack_,
                       .base_id = base_id_,
                       .resolver = &resolver_,
                       .snapshot_id = snapshot_id_,
                       .scratch = scratch};
}

}  // namespace tarnwick
