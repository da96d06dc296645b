// Snapshot load: planned from the manifest, then decoded in parallel straight into destinations
// of the planned lengths, from ranged reads of the packs, every result checked; a whole load's
// aliases are copied from their targets.
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "codec/buffers.h"
#include "codec/hash.h"
#include "coordinator/coordinator.h"
#include "runtime/pool.h"

namespace tarnwick {
namespace {

TarnwickError alias_without_target(const TensorEntry& alias) {
  return TarnwickError::not_found("Alias '" + alias.name + "' has no target");
}

TarnwickError alias_target_missing(const TensorEntry& alias) {
  return TarnwickError::not_found("Alias '" + alias.name + "' points at '" + *alias.alias_of +
                                  "', which is not in this snapshot");
}

// An alias reads back its target's bytes, which the target's own entry has checked; they are the
// alias's bytes only when the alias promises the same length and, where its hash text can be
// checked, the same hash.
Status check_alias(const TensorEntry& alias, const TensorEntry& target, const Uuid& snapshot_id) {
  const std::string about = "tensor '" + alias.name + "' of snapshot " + snapshot_id.to_string();
  if (alias.raw_size != target.raw_size) {
    return fail(TarnwickError::integrity(std::to_string(alias.raw_size) + " bytes",
                                         std::to_string(target.raw_size) + " bytes")
                    .with_context(about));
  }
  if (is_hash_hex(alias.hash_raw) && alias.hash_raw != target.hash_raw) {
    return fail(TarnwickError::integrity(alias.hash_raw, target.hash_raw).with_context(about));
  }
  return {};
}

// The base rank of a whole load, looked up once and shared by every decoding task.
struct LoadBaseView {
  Uuid id;
  CompressionAlgo compression;
  std::unordered_map<std::string, TensorEntry> entries;
  OwnedPack pack;
};

}  // namespace

Result<std::pair<Snapshot, PinGuard>> Core::pin_snapshot(const Uuid& id) {
  auto lock = lock_manifest();
  for (const auto& snapshot : lock->snapshots) {
    if (snapshot.id != id) continue;
    std::vector<Uuid> ids{snapshot.id};
    if (snapshot.base_snapshot_id) ids.push_back(*snapshot.base_snapshot_id);
    PinGuard pin = inflight_->pin(std::move(ids));
    return std::pair<Snapshot, PinGuard>(snapshot, std::move(pin));
  }
  return fail(TarnwickError::not_found("Snapshot " + id.to_string()));
}

Result<BaseLookup> Core::find_base_tensor_entry_with_pack(const Uuid& base_id, std::string_view name) {
  BaseLookup found;
  {
    auto lock = lock_manifest();
    const Snapshot* base = nullptr;
    for (const auto& snapshot : lock->snapshots) {
      if (snapshot.id == base_id) base = &snapshot;
    }
    if (!base) return fail(TarnwickError::not_found("Base snapshot " + base_id.to_string()));
    const RankEntry* rank = own_rank(*base);
    if (!rank) {
      return fail(TarnwickError::not_found("Rank " + std::to_string(config_.rank) + " not in base snapshot " +
                                           base_id.to_string()));
    }
    auto it = std::find_if(rank->tensors.begin(), rank->tensors.end(),
                           [&](const TensorEntry& entry) { return entry.name == name; });
    if (it == rank->tensors.end()) {
      return fail(TarnwickError::not_found("Tensor '" + std::string(name) + "' not in base snapshot " +
                                           base_id.to_string()));
    }
    found.entry = *it;
    found.compression = base->compression;
    if (rank->pack_file) found.pack = OwnedPack::by_key(*rank->pack_file);
  }
  return found;
}


Result<LoadPlan> Core::start_plan(const Uuid& id) {
  refresh_unless_readable(id);
  TW_ASSIGN_OR_RETURN(auto pinned, pin_snapshot(id));
  auto snapshot = std::make_unique<const Snapshot>(std::move(pinned.first));
  TW_ASSIGN_OR_RETURN(const RankEntry* rank, rank_of(*snapshot, config_.rank));
  return LoadPlan(std::move(snapshot), std::move(pinned.second), rank);
}

Result<LoadPlan> Core::plan_load(const Uuid& id) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, start_plan(id));
  const RankEntry* rank = plan.rank_;

  // Every stored tensor is decoded once; an alias is a copy of its target's result.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < rank->tensors.size(); ++i) {
    const TensorEntry& entry = rank->tensors[i];
    if (entry.storage == TensorStorage::Alias) continue;
    TW_ASSIGN_OR_RETURN(const std::uint64_t size, loaded_size(entry));
    position.emplace(entry.name, plan.tensors_.size());
    plan.tensors_.push_back({entry.name, size});
    plan.steps_.push_back({.entry = i});
  }
  for (std::size_t i = 0; i < rank->tensors.size(); ++i) {
    const TensorEntry& entry = rank->tensors[i];
    if (entry.storage != TensorStorage::Alias) continue;
    if (!entry.alias_of) return fail(alias_without_target(entry));
    auto it = position.find(*entry.alias_of);
    if (it == position.end()) return fail(alias_target_missing(entry));
    plan.tensors_.push_back({entry.name, plan.tensors_[it->second].size});
    plan.steps_.push_back({.entry = i, .copy_of = it->second});
  }
  return plan;
}

Result<LoadPlan> Core::plan_load_tensors(const Uuid& id, std::span<const std::string> names) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, start_plan(id));
  const RankEntry* rank = plan.rank_;

  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < rank->tensors.size(); ++i) by_name.emplace(rank->tensors[i].name, i);
  std::unordered_set<std::string_view> planned;
  for (const auto& name : names) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return fail(TarnwickError::not_found("Tensor '" + name + "' not in snapshot " + id.to_string()));
    }
    const std::size_t index = it->second;
    const TensorEntry& entry = rank->tensors[index];
    LoadPlan::Step step{.entry = index};
    // An alias named on its own is its target decoded under the alias's name.
    if (entry.storage == TensorStorage::Alias) {
      if (!entry.alias_of) return fail(alias_without_target(entry));
      auto target = by_name.find(*entry.alias_of);
      if (target == by_name.end()) return fail(alias_target_missing(entry));
      step = {.entry = target->second, .alias = index};
    }
    if (!planned.insert(name).second) continue;
    TW_ASSIGN_OR_RETURN(const std::uint64_t size, loaded_size(rank->tensors[step.entry]));
    plan.tensors_.push_back({name, size});
    plan.steps_.push_back(step);
  }
  return plan;
}

Status Core::load_into(const LoadPlan& plan, std::span<const MutableByteView> destinations) {
  if (destinations.size() != plan.tensors_.size()) programming_error("load_into needs one destination per result");
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    if (destinations[i].size() != plan.tensors_[i].size) programming_error("a load destination of the wrong length");
  }
  const Snapshot& snapshot = *plan.snapshot_;
  const RankEntry& rank = *plan.rank_;
  // Each decoding task reads its own byte ranges of the packs (the base's too) into buffers of
  // the load's scratch pool: every stored byte is read once, in parallel with the decoding, and
  // no pack-sized buffer is ever held.
  OwnedPack pack = rank.pack_file ? OwnedPack::by_key(*rank.pack_file) : OwnedPack::none();

  std::optional<LoadBaseView> base_view;
  bool needs_base = std::any_of(plan.steps_.begin(), plan.steps_.end(), [&](const LoadPlan::Step& step) {
    return !step.copy_of && rank.tensors[step.entry].storage != TensorStorage::Full;
  });
  if (needs_base && snapshot.base_snapshot_id) {
    std::optional<Snapshot> base;
    {
      auto lock = lock_manifest();
      for (const auto& candidate : lock->snapshots) {
        if (candidate.id == *snapshot.base_snapshot_id) base = candidate;
      }
    }
    const RankEntry* base_rank = base ? own_rank(*base) : nullptr;
    if (base_rank) {
      base_view.emplace(LoadBaseView{.id = base->id, .compression = base->compression});
      for (const auto& entry : base_rank->tensors) base_view->entries.emplace(entry.name, entry);
      if (base_rank->pack_file) base_view->pack = OwnedPack::by_key(*base_rank->pack_file);
    }
  }

  BaseResolver resolver = [&](const Uuid& base_id, std::string_view name) -> Result<BaseLookup> {
    if (base_view && base_view->id == base_id) {
      auto it = base_view->entries.find(std::string(name));
      if (it == base_view->entries.end()) {
        return fail(TarnwickError::not_found("Tensor '" + std::string(name) + "' not in base snapshot " +
                                             base_id.to_string()));
      }
      return BaseLookup{it->second, base_view->compression, base_view->pack};
    }
    return find_base_tensor_entry_with_pack(base_id, name);
  };

  ScratchPool scratch;
  DecodeContext context{.storage = storage_.get(),
                        .compression = snapshot.compression,
                        .pack = &pack,
                        .base_id = snapshot.base_snapshot_id,
                        .resolver = &resolver,
                        .snapshot_id = snapshot.id,
                        .scratch = &scratch};

  // Each result's error, if it failed; the one reported is the first in the plan's order, so
  // that a load with several bad tensors always names the same one. A result is skipped only
  // once a result before it has failed.
  std::vector<std::optional<TarnwickError>> errors(plan.steps_.size());
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  auto record = [&](std::size_t result, TarnwickError error) {
    errors[result] = std::move(error);
    std::size_t seen = first_failed.load();
    while (result < seen && !first_failed.compare_exchange_weak(seen, result)) {
    }
  };

  std::vector<std::size_t> to_decode, to_copy;
  for (std::size_t i = 0; i < plan.steps_.size(); ++i) {
    const LoadPlan::Step& step = plan.steps_[i];
    Status alias = {};
    if (step.copy_of) {
      alias = check_alias(rank.tensors[step.entry], rank.tensors[plan.steps_[*step.copy_of].entry], snapshot.id);
    } else if (step.alias) {
      alias = check_alias(rank.tensors[*step.alias], rank.tensors[step.entry], snapshot.id);
    }
    if (!alias) {
      record(i, alias.error());
      continue;
    }
    (step.copy_of ? to_copy : to_decode).push_back(i);
  }

  parallel_for(to_decode.size(), [&](std::size_t i) {
    const std::size_t result = to_decode[i];
    if (result > first_failed.load(std::memory_order_relaxed)) return;
    Status decoded = load_tensor_into(rank.tensors[plan.steps_[result].entry], context, destinations[result]);
    if (!decoded) record(result, decoded.error());
  });
  if (const std::size_t failed = first_failed.load(); failed < errors.size()) return fail(*errors[failed]);

  parallel_for(to_copy.size(), [&](std::size_t i) {
    const std::size_t result = to_copy[i];
    const MutableByteView target = destinations[*plan.steps_[result].copy_of];
    if (!target.empty()) std::memcpy(destinations[result].data(), target.data(), target.size());
  });
  return {};
}

Result<LoadedTensors> Core::load_planned(const LoadPlan& plan) {
  LoadedTensors result;
  std::vector<MutableByteView> destinations;
  result.reserve(plan.tensors_.size());
  destinations.reserve(plan.tensors_.size());
  for (const auto& planned : plan.tensors_) {
    if (planned.size > Bytes().max_size()) return fail(TarnwickError::compression("out of memory"));
    TW_ASSIGN_OR_RETURN(Bytes bytes, allocate_bytes(static_cast<std::size_t>(planned.size)));
    result.emplace_back(planned.name, std::move(bytes));
    destinations.emplace_back(result.back().second);
  }
  TW_RETURN_IF_ERROR(load_into(plan, destinations));
  return result;
}

Result<LoadedTensors> Core::load(const Uuid& id) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, plan_load(id));
  return load_planned(plan);
}

Result<LoadedTensors> Core::load_tensors(const Uuid& id, std::span<const std::string> names) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, plan_load_tensors(id, names));
  return load_planned(plan);
}

}  // namespace tarnwick
