// A store in a fresh directory, reached through the fault-injecting wrapper, with coordinators
// opened on it as any rank; shared by the multi-rank and recovery tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/fault_storage.h"
#include "storage/scratch_dir.h"
#include "storage/storage.h"
#include "store_format.h"

namespace tarnwick::testing {

// `count` bytes from a seeded generator, as a uint8 tensor.
inline TensorData random_tensor(std::string name, std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  TensorData tensor{std::move(name), {count}, "uint8", {}};
  tensor.data.resize(count);
  for (auto& byte : tensor.data) byte = static_cast<std::byte>(gen());
  return tensor;
}

// The same tensor with one byte in every 64 changed, as a training step would nudge it.
inline TensorData nudged(TensorData tensor) {
  for (std::size_t i = 0; i < tensor.data.size(); i += 64) tensor.data[i] ^= std::byte{1};
  return tensor;
}

// What a rank saves at a step: distinct per rank and step, deltas of one another across steps.
inline std::vector<TensorData> shard(std::uint32_t rank, std::uint64_t step) {
  TensorData weights = random_tensor("w", 64 << 10, 100 + rank);
  for (std::uint64_t i = 0; i < step; ++i) weights = nudged(std::move(weights));
  return {std::move(weights), random_tensor("b", 512, static_cast<unsigned>(rank * 1000 + step))};
}

inline bool same_tensors(const LoadedTensors& loaded, const std::vector<TensorData>& expected) {
  if (loaded.size() != expected.size()) return false;
  for (const TensorData& tensor : expected) {
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& l) { return l.first == tensor.name; });
    if (it == loaded.end() || it->second != tensor.data) return false;
  }
  return true;
}

// A store written by saves within the call, without the rollback lineage.
inline CoordinatorConfig plain_config(std::uint32_t world_size, std::uint32_t rank) {
  CoordinatorConfig config;
  config.format_version = test_format_version();
  config.async_save = false;
  config.world_size = world_size;
  config.rank = rank;
  config.lineage.max_rollback_snapshots = 0;
  return config;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : plain_(std::make_shared<LocalStorage>(dir_.path())), storage_(std::make_shared<FaultStorage>(plain_)) {}

  static CoordinatorConfig config(std::uint32_t world_size, std::uint32_t rank) {
    return plain_config(world_size, rank);
  }
  // A coordinator on the wrapped storage (faults and read counts apply) or on its own plain
  // storage, as another process would have.
  std::unique_ptr<Coordinator> open(CoordinatorConfig config, bool wrapped = true) {
    auto opened = Coordinator::open(wrapped ? StorageHandle(storage_) : StorageHandle(plain_), std::move(config));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path snapshot_dir(const Uuid& id) const { return root() / "snapshots" / id.to_string(); }

  ScratchDir dir_;
  std::shared_ptr<LocalStorage> plain_;
  std::shared_ptr<FaultStorage> storage_;
};

}  // namespace tarnwick::testing
