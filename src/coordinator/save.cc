// Snapshot save: base choice, alias planning, parallel encoding, the rank pack, the manifest
// record, retention and the unlinking of what retention dropped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "codec/buffers.h"
#include "codec/cast.h"
#include "coordinator/base_check.h"
#include "coordinator/coordinator.h"
#include "coordinator/retention.h"
#include "formats/pack.h"
#include "runtime/pool.h"
#include "runtime/profile.h"

namespace tarnwick {
namespace {

constexpr std::size_t kMinAliasBytes = 4096;
constexpr std::chrono::seconds kRetentionReaderWait{30};

// Whether retention can keep at least two snapshots, so that a delta can outlive its base's
// neighbours at all.
bool retention_keeps_two(const RetentionPolicy& retention) {
  if (retention.max_total_snapshots) return *retention.max_total_snapshots >= 2;
  // (max_deltas_per_full + 1) * max_full_snapshots >= 2, without overflow.
  return retention.max_full_snapshots >= 2 || (retention.max_full_snapshots == 1 && retention.max_deltas_per_full >= 1);
}

// For every tensor, the index of the earlier tensor it duplicates, or itself. A duplicate has at
// least 4096 bytes, the same hash and dtype, and is stored as the same dtype under `policy`: an
// alias reads back exactly as its target does, narrowing included.
std::vector<std::size_t> plan_aliases(std::span<const TensorData> tensors, const std::vector<std::string>& hashes,
                                      const DTypePolicy& policy) {
  std::vector<std::size_t> target(tensors.size());
  std::unordered_map<std::string, std::size_t> first_by_key;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    target[i] = i;
    const TensorData& tensor = tensors[i];
    if (tensor.bytes().size() < kMinAliasBytes) continue;
    std::string key = hashes[i] + '\0' + tensor.dtype + '\0';
    key += stored_dtype_for(tensor.name, tensor.dtype, policy);
    auto [it, inserted] = first_by_key.try_emplace(std::move(key), i);
    if (!inserted) target[i] = it->second;
  }
  return target;
}

// Appends the stored bytes of encoded tensors to the pack, which the encoder hands over in
// entry order while later tensors are still being encoded.
class PackStream {
 public:
  explicit PackStream(ObjectWriter& writer) : writer_(writer) {}

  // A tensor's stored bytes, unless they were streamed already.
  Status append(const ProcessedTensor& result) {
    const std::optional<ByteView> piece = result.stored_view();
    if (!piece) return {};
    return append_piece(*piece);
  }

  // Stored bytes of the tensor being encoded now, as they are made (a large tensor's frames).
  Status append_piece(ByteView piece) {
    if (piece.empty()) return {};
    TW_RETURN_IF_ERROR(profile::time(profile::PackWrite, [&] {
      const ByteView parts[] = {piece};
      return writer_.append(parts);
    }));
    written_ += piece.size();
    return {};
  }

  // Stored bytes written so far.
  std::uint64_t written() const { return written_; }

 private:
  ObjectWriter& writer_;
  std::uint64_t written_ = 0;
};

// Keeps a Full tensor's bytes for the deltas that follow: the save's own buffer is taken over,
// borrowed memory is copied (the caller may change it as soon as the save returns), in pieces
// on the pool so that one large tensor still uses every worker.
Status keep_for_deltas(RetainedTensors& retained, TensorData& tensor) {
  if (!tensor.borrowed) {
    retained.emplace(tensor.name, std::move(tensor.data));
    return {};
  }
  constexpr std::size_t kCopyPiece = std::size_t{8} << 20;
  const ByteView source = *tensor.borrowed;
  TW_ASSIGN_OR_RETURN(Bytes copy, allocate_bytes(source.size()));
  parallel_for((source.size() + kCopyPiece - 1) / kCopyPiece, [&](std::size_t i) {
    const std::size_t offset = i * kCopyPiece;
    std::memcpy(copy.data() + offset, source.data() + offset, std::min(kCopyPiece, source.size() - offset));
  });
  retained.emplace(tensor.name, std::move(copy));
  return {};
}

}  // namespace

const Snapshot* choose_base(const Manifest& manifest, std::uint64_t step, const InFlight& inflight) {
  const auto& snapshots = manifest.snapshots;
  if (snapshots.empty() || !retention_keeps_two(manifest.retention)) return nullptr;
  const Snapshot* candidate = nullptr;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (!it->base_snapshot_id && it->finalized) {
      candidate = &*it;
      break;
    }
  }
  if (!candidate) return nullptr;
  std::uint64_t gap = step > candidate->step ? step - candidate->step : 0;
  if (gap >= manifest.retention.full_snapshot_every_steps) return nullptr;
  std::uint64_t trailing_deltas = 0;
  for (auto it = snapshots.rbegin(); it != snapshots.rend() && it->base_snapshot_id; ++it) ++trailing_deltas;
  if (trailing_deltas >= manifest.retention.max_deltas_per_full) return nullptr;
  if (inflight.is_doomed(candidate->id)) return nullptr;
  return candidate;
}

Status Core::save_sync(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors, Metadata metadata) {
  TW_RETURN_IF_ERROR(hold_writer_lock());
  { auto probe = lock_manifest(); }  // notices a poisoned manifest
  if (manifest_stale_) {
    if (auto reloaded = reload_manifest(); !reloaded) {
      manifest_stale_ = true;
      return reloaded;
    }
  }
  const std::string prefix = snapshot_prefix(id);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t raw_bytes = 0;
  for (const auto& tensor : tensors) raw_bytes += tensor.bytes().size();

  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  {
    auto lock = lock_manifest();
    if (const Snapshot* chosen = choose_base(*lock, step, *inflight_)) {
      base = *chosen;
      base_pin.emplace(inflight_->pin_save_base(chosen->id));
    }
  }
  if (base && !base_usable(*base)) {
    base.reset();
    base_pin.reset();
  }
  const Timestamp created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  TW_ASSIGN_OR_RETURN(RankEntry entry,
                      save_rank_tensors(id, prefix, base, std::move(tensors), metadata, step, created_at,
                                        format_version()));

  Snapshot snapshot{.id = id,
                    .step = step,
                    .created_at = created_at,
                    .base_snapshot_id = base ? std::optional(base->id) : std::nullopt,
                    .metadata = std::move(metadata),
                    .compression = config_.compression,
                    .finalized = true,
                    .pinned = false};
  std::vector<Snapshot> dropped;
  {
    auto lock = lock_manifest();
    record_ranks(snapshot, {{config_.rank, std::move(entry)}}, lock->format_version);
    // Until manifest.json on disk names the snapshot, nobody may see it: a failed persist
    // puts the in-memory manifest back as it was.
    std::vector<Snapshot> before = lock->snapshots;
    const std::uint32_t world_size_before = lock->world_size;
    lock->snapshots.push_back(std::move(snapshot));
    adopt_job_world_size(*lock);
    auto retained = apply_retention(*lock, *storage_, *pending_deletes_, inflight_->kept_from_retention());
    if (!retained) {
      lock->snapshots = std::move(before);
      lock->world_size = world_size_before;
      return fail(retained.error());
    }
    dropped = std::move(*retained);
    lock.note_written(*storage_);
  }
  base_pin.reset();
  if (!base) mark_base_verified(id);
  unlink_snapshots(*storage_, *inflight_, dropped, kRetentionReaderWait);
  notify_followers();
  if (profile::enabled()) {
    profile::print_report(step, std::chrono::steady_clock::now() - started, raw_bytes);
  }
  return {};
}

Status Core::check_base(const Snapshot& base) {
  if (!records_rank(base, config_.rank)) return {};  // nothing of this rank is encoded against it
  TW_ASSIGN_OR_RETURN(const std::shared_ptr<const RankEntry> rank, rank_entry(base, config_.rank));
  TW_RETURN_IF_ERROR(check_pack_present(*storage_, *rank));
  {
    std::lock_guard lock(base_check_mutex_);
    if (verified_base_ == base.id) return {};
  }
  TW_RETURN_IF_ERROR(verify_stored_bytes(*storage_, *rank));
  mark_base_verified(base.id);
  return {};
}

void Core::mark_base_verified(const Uuid& id) {
  std::lock_guard lock(base_check_mutex_);
  verified_base_ = id;
}

bool Core::base_usable(const Snapshot& base) {
  {
    std::lock_guard lock(base_check_mutex_);
    if (unusable_base_ == base.id) return false;
  }
  Status checked = check_base(base);
  if (checked) return true;
  {
    std::lock_guard lock(base_check_mutex_);
    if (unusable_base_ == base.id) return false;  // a concurrent save has said so already
    unusable_base_ = base.id;
  }
  std::string line = "[Tarnwick] Base snapshot " + base.id.to_string() + " (step " + std::to_string(base.step) +
                     ") cannot serve as a delta base: " + checked.error().message() +
                     "; writing a full snapshot instead\n";
  std::fputs(line.c_str(), stderr);
  return false;
}

std::shared_ptr<const RetainedTensors> Core::retained_for(const Uuid& base_id) {
  std::lock_guard lock(retained_mutex_);
  if (retained_base_ && retained_base_->id == base_id) return retained_base_->tensors;
  return nullptr;
}

void Core::retain(const Uuid& id, std::shared_ptr<const RetainedTensors> tensors) {
  std::lock_guard lock(retained_mutex_);
  retained_base_ = RetainedBase{id, std::move(tensors)};
}

void Core::warn_unmatched_patterns(std::span<const TensorData> tensors) {
  if (dtype_patterns_checked_.exchange(true)) return;
  std::string unmatched;
  for (const auto& rule : config_.save_dtype.rules()) {
    bool matched = std::any_of(tensors.begin(), tensors.end(),
                               [&](const TensorData& t) { return glob_match(rule.pattern, t.name); });
    if (matched) continue;
    if (!unmatched.empty()) unmatched += ", ";
    unmatched += rule.pattern;
  }
  if (unmatched.empty()) return;
  std::string example = tensors.empty() ? "model/weight" : tensors.front().name;
  std::string line = "[Tarnwick] save_dtype pattern(s) " + unmatched + " matched none of this rank's " +
                     std::to_string(tensors.size()) +
                     " tensors, so they cast nothing. Patterns are globs over the full tensor name (e.g. '" + example +
                     "'); '*' matches any run of characters.\n";
  std::fputs(line.c_str(), stderr);
}

Result<RankEntry> Core::save_rank_tensors(const Uuid& id, const std::string& prefix, const std::optional<Snapshot>& base,
                                          std::vector<TensorData> tensors, Metadata metadata, std::uint64_t step,
                                          Timestamp created_at, std::uint32_t format) {
  // A base whose entry of this rank cannot be had serves no delta: the rank is stored in full.
  std::optional<BaseCache> base_view;
  if (base && records_rank(*base, config_.rank)) {
    if (Result<std::shared_ptr<const RankEntry>> rank = rank_entry(*base, config_.rank)) {
      base_view.emplace(BaseCache{.compression = base->compression,
                                  .pack_key = (*rank)->pack_file,
                                  .storage = storage_,
                                  .retained = retained_for(base->id)});
      for (const auto& entry : (*rank)->tensors) base_view->entries.emplace(entry.name, entry);
    }
  }
  warn_unmatched_patterns(tensors);

  auto hashes = profile::time(profile::DedupHash, [&] { return dedup_plan(tensors); });
  std::vector<std::size_t> alias_target = plan_aliases(tensors, hashes, config_.save_dtype);
  std::vector<const TensorData*> to_encode;
  std::vector<std::string> to_encode_hashes;
  std::vector<std::size_t> encoded_index(tensors.size());
  std::vector<std::size_t> input_index;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (alias_target[i] != i) continue;
    encoded_index[i] = to_encode.size();
    input_index.push_back(i);
    to_encode.push_back(&tensors[i]);
    to_encode_hashes.push_back(std::move(hashes[i]));
  }

  // A full snapshot replaces the retained base: the old one serves no later save, so it is let go
  // before the new one is gathered rather than after (saves that use it hold their own reference).
  std::shared_ptr<RetainedTensors> retained;
  if (!base && config_.keep_base_in_memory) {
    retain(id, nullptr);
    retained = std::make_shared<RetainedTensors>();
  }

  // The pack is streamed: a placeholder header, then each tensor's stored bytes as soon as it and
  // every tensor before it are encoded; the descriptor and the real header follow at the end.
  const std::string pack_key = prefix + "/rank_" + std::to_string(config_.rank) + ".pack";
  TW_ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, storage_->open_writer(pack_key));
  const PackHeaderBytes placeholder{};
  const ByteView header_slot[] = {placeholder};
  TW_RETURN_IF_ERROR(writer->append(header_slot));
  PackStream stream(*writer);
  const EncodedSink sink = [&](std::size_t index, const ProcessedTensor& result) -> Status {
    TW_RETURN_IF_ERROR(stream.append(result));
    if (retained && result.entry.storage == TensorStorage::Full && !result.entry.original_dtype) {
      TW_RETURN_IF_ERROR(keep_for_deltas(*retained, tensors[input_index[index]]));
    }
    return {};
  };
  const StoredPieceSink direct = [&](ByteView piece) { return stream.append_piece(piece); };

  ScratchPool scratch;
  EncodeParams params{.base = base_view ? &*base_view : nullptr,
                      .compression = config_.compression,
                      .delta_max_ratio = config_.delta_max_ratio,
                      .policy = &config_.save_dtype,
                      .scratch = &scratch,
                      .shuffle_full = entries_in_packs(format)};
  TW_ASSIGN_OR_RETURN(std::vector<ProcessedTensor> processed,
                      process_tensors_parallel(to_encode, params, to_encode_hashes, &sink, &direct));

  std::vector<PackTensor> pack_tensors;
  pack_tensors.reserve(tensors.size());
  for (auto& result : processed) {
    std::optional<std::uint64_t> streamed;
    if (has_stored_bytes(result.entry.storage)) streamed = result.entry.compressed_size;
    pack_tensors.push_back({result.entry, std::nullopt, streamed});
  }
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (alias_target[i] == i) continue;
    pack_tensors.push_back({alias_entry(tensors[i], processed[encoded_index[alias_target[i]]].entry), std::nullopt});
  }
  if (retained) retain(id, std::move(retained));

  Snapshot identity{.id = id,
                    .step = step,
                    .created_at = created_at,
                    .base_snapshot_id = base ? std::optional(base->id) : std::nullopt,
                    .metadata = std::move(metadata),
                    .compression = config_.compression};
  TW_ASSIGN_OR_RETURN(AssembledPack pack, assemble_pack(identity, config_.world_size, config_.rank, pack_key,
                                                        std::move(pack_tensors), format));
  const std::uint64_t data_end = kPackHeaderSize + stream.written();
  if (decode_pack_header(pack.header)->descriptor_offset != data_end) {
    return fail(TarnwickError::storage(pack_key + ": the streamed data region does not match the pack layout"));
  }
  TW_RETURN_IF_ERROR(profile::time(profile::PackWrite, [&]() -> Status {
    const ByteView descriptor[] = {as_bytes(pack.descriptor_text)};
    TW_RETURN_IF_ERROR(writer->append(descriptor));
    TW_RETURN_IF_ERROR(writer->overwrite(0, pack.header));
    return writer->commit();
  }));
  // The next save's base and the first load ask for this entry: they need not read it back.
  if (entries_in_packs(format)) catalog_->remember(id, config_.rank, pack.descriptor.rank);
  return std::move(pack.descriptor.rank);
}

}  // namespace tarnwick
