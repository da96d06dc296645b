// What decoding the tensors of one rank of a snapshot needs besides their entries: the rank's
// pack and, for a delta, the same rank of its base with that snapshot's pack. Loads, full merges
// and every other reader of a snapshot's tensors decode through it and the codec's decoder, so
// that what loads also merges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "codec/tensor.h"
#include "formats/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

class RankSource {
 public:
  // Rank `rank` of `snapshot`, whose base (when it has one) the manifest records as `base`, or
  // nothing when the manifest lacks it, with `base_rank` the same rank of the base, or nothing
  // when the base lacks it. Everything is copied from; `storage` must outlive the source.
  // Decoding an entry that needs a base that is absent (or lacks the rank) fails
  // CheckpointNotFound "Base snapshot <id>" ("Rank r not in base snapshot <id>").
  RankSource(const StorageBackend& storage, const Snapshot& snapshot, const RankEntry& rank, const Snapshot* base,
             const RankEntry* base_rank);
  RankSource(const RankSource&) = delete;
  RankSource& operator=(const RankSource&) = delete;

  // The context of the rank's entries; `scratch` (optional) lends intermediate buffers. Valid
  // while this source lives; decoding tasks may share it.
  DecodeContext context(ScratchPool* scratch) const;

 private:
  struct Base {
    CompressionAlgo compression;
    std::unordered_map<std::string, TensorEntry> entries;
    OwnedPack pack;
  };
  Result<BaseLookup> find_in_base(std::string_view name) const;

  const StorageBackend& storage_;
  Uuid snapshot_id_;
  CompressionAlgo compression_;
  std::optional<Uuid> base_id_;
  std::uint32_t rank_;
  bool base_recorded_;  // whether the manifest holds the base
  OwnedPack pack_;
  std::optional<Base> base_;
  BaseResolver resolver_;
};

}  // namespace tarnwick
