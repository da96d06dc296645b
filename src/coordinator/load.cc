// Snapshot load: planned from the manifest, then decoded in parallel straight into destinations
// of the planned lengths, from ranged reads of the packs, every result checked; a whole load's
// aliases are copied from their targets.
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "codec/buffers.h"
#include "codec/hash.h"
#include "coordinator/coordinator.h"
#include "coordinator/retention.h"
#include "coordinator/rank_source.h"
#include "runtime/pool.h"

namespace tarnwick {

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

Result<LoadPlan> Core::start_plan(const Uuid& id, std::uint32_t rank) {
  refresh_unless_readable(id, rank);
  TW_ASSIGN_OR_RETURN(auto pinned, pin_snapshot(id));
  auto snapshot = std::make_unique<const Snapshot>(std::move(pinned.first));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const RankEntry> entry, rank_entry(*snapshot, rank));
  return LoadPlan(std::move(snapshot), std::move(pinned.second), rank, std::move(entry));
}

Result<LoadPlan> Core::plan_load(const Uuid& id) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, start_plan(id, config_.rank));
  const RankEntry* rank = plan.rank_.get();

  // Every stored tensor is decoded once; an alias is a copy of its target's result.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(rank->tensors.size());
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
    if (!entry.alias_of) return fail(missing_alias_target(entry));
    auto it = position.find(*entry.alias_of);
    if (it == position.end()) return fail(missing_alias_target(entry));
    plan.tensors_.push_back({entry.name, plan.tensors_[it->second].size});
    plan.steps_.push_back({.entry = i, .copy_of = it->second});
  }
  return plan;
}

Result<LoadPlan> Core::plan_load_tensors(const Uuid& id, std::span<const std::string> names,
                                         std::optional<std::uint32_t> rank_number, std::vector<std::string>* absent) {
  TW_ASSIGN_OR_RETURN(LoadPlan plan, start_plan(id, rank_number.value_or(config_.rank)));
  const RankEntry* rank = plan.rank_.get();

  std::unordered_map<std::string_view, std::size_t> by_name;
  by_name.reserve(rank->tensors.size());
  for (std::size_t i = 0; i < rank->tensors.size(); ++i) by_name.emplace(rank->tensors[i].name, i);
  std::vector<bool> planned(rank->tensors.size());  // by entry: a name asked for twice is one result
  for (const auto& name : names) {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      if (!absent) {
        return fail(TarnwickError::not_found("Tensor '" + name + "' not in snapshot " + id.to_string() +
                                             thinned_note(*plan.snapshot_)));
      }
      absent->push_back(name);
      continue;
    }
    const std::size_t index = it->second;
    const TensorEntry& entry = rank->tensors[index];
    LoadPlan::Step step{.entry = index};
    // An alias named on its own is its target decoded under the alias's name.
    if (entry.storage == TensorStorage::Alias) {
      if (!entry.alias_of) return fail(missing_alias_target(entry));
      auto target = by_name.find(*entry.alias_of);
      if (target == by_name.end()) return fail(missing_alias_target(entry));
      step = {.entry = target->second, .alias = index};
    }
    if (planned[index]) continue;
    planned[index] = true;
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
  std::optional<Snapshot> base;
  bool needs_base = std::any_of(plan.steps_.begin(), plan.steps_.end(), [&](const LoadPlan::Step& step) {
    return !step.copy_of && rank.tensors[step.entry].storage != TensorStorage::Full;
  });
  if (needs_base && snapshot.base_snapshot_id) {
    auto lock = lock_manifest();
    for (const auto& candidate : lock->snapshots) {
      if (candidate.id == *snapshot.base_snapshot_id) base = candidate;
    }
  }
  // A base that lacks the rank, or whose entry cannot be read, fails the tensors that need it.
  std::shared_ptr<const RankEntry> base_rank;
  if (base) base_rank = rank_entry(*base, plan.rank_number_).value_or(nullptr);
  const RankSource source(*storage_, snapshot, rank, base ? &*base : nullptr, base_rank.get());
  ScratchPool scratch;
  const DecodeContext context = source.context(&scratch);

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
