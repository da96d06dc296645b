// A store on the real filesystem with a coordinator whose merger never merges on its own, so that
// a test runs each merge itself through `store_`, and a training state that changes a little
// from step to step (a nudged weight, a frozen tensor, a tied copy and a step counter).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/fault_storage.h"
#include "coordinator/float_tensors.h"
#include "maintenance/merge_store.h"
#include "maintenance/merger.h"
#include "storage/storage.h"
#include "store_format.h"

namespace tarnwick {

namespace fs = std::filesystem;

// The state at `step`: "w" differs from step to step in a few values (stored as a delta), "frozen"
// never changes (skipped), "tied" repeats "w" (an alias), "opt/step" holds the step.
inline std::vector<TensorData> state_at(std::uint64_t step) {
  TensorData w = testing::float_tensor("w", 1 << 15, 1);
  for (std::size_t i = 0; i < 64; ++i) {
    const float v = static_cast<float>(step) + static_cast<float>(i) / 64.0f;
    std::memcpy(w.data.data() + ((step * 97 + i) % (1 << 15)) * sizeof(float), &v, sizeof(float));
  }
  TensorData tied = w;
  tied.name = "tied";
  TensorData counter{"opt/step", {1}, "int64", {}};
  counter.data.resize(8);
  std::memcpy(counter.data.data(), &step, 8);
  return {std::move(w), testing::float_tensor("frozen", 1 << 12, 7), std::move(tied), std::move(counter)};
}

class MergeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = std::string("tarnwick-merge-") + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    root_ = fs::temp_directory_path() / name;
    fs::remove_all(root_);
    fs::create_directories(root_);
    storage_ = std::make_shared<testing::FaultStorage>(std::make_shared<LocalStorage>(root_));
  }
  void TearDown() override { fs::remove_all(root_); }

  static CoordinatorConfig config_with(CompressionAlgo compression = CompressionAlgo::zstd(3)) {
    CoordinatorConfig config;
    config.format_version = testing::test_format_version();
    config.async_save = false;
    config.merge_stride = 1;
    config.compression = compression;
    config.retention.max_deltas_per_full = 100;
    return config;
  }

  // Opens the store with a merger that never merges by itself; `store_` reaches its shared state.
  std::unique_ptr<Coordinator> open(CoordinatorConfig config) {
    WorkerStarters starters{.merger = [this](const WorkerContext& context) -> Result<std::unique_ptr<MergeFollower>> {
      store_ = merge_store_of(context);
      constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
      TW_ASSIGN_OR_RETURN(auto merger, DeltaMerger::start(store_, {.stride = kNever, .max_chain = kNever}));
      return std::unique_ptr<MergeFollower>(std::move(merger));
    }};
    auto opened = Coordinator::open(storage_, std::move(config), starters);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::move(*opened);
  }

  Uuid save(Coordinator& coordinator, std::uint64_t step) {
    Uuid id = Uuid::random_v4();
    auto saved = coordinator.save(id, step, state_at(step), {{"step", std::to_string(step)}});
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return id;
  }

  static void expect_state(Coordinator& coordinator, const Uuid& id, std::uint64_t step) {
    auto loaded = coordinator.load(id);
    ASSERT_TRUE(loaded.has_value()) << "step " << step << ": " << loaded.error().message();
    const std::vector<TensorData> expected = state_at(step);
    ASSERT_EQ(loaded->size(), expected.size());
    for (const auto& tensor : expected) {
      auto it = std::find_if(loaded->begin(), loaded->end(), [&](const auto& l) { return l.first == tensor.name; });
      ASSERT_NE(it, loaded->end()) << tensor.name;
      EXPECT_TRUE(it->second == tensor.data) << "step " << step << ": " << tensor.name << " differs";
    }
  }

  std::vector<Snapshot> snapshots() {
    auto lock = store_.lock_manifest();
    return lock->snapshots;
  }

  bool directory_exists(const Uuid& id) const { return fs::exists(root_ / "snapshots" / id.to_string()); }

  std::size_t snapshot_directories() const {
    if (!fs::exists(root_ / "snapshots")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ / "snapshots"), fs::directory_iterator()));
  }

  fs::path root_;
  std::shared_ptr<testing::FaultStorage> storage_;
  MergeStore store_;
};

}  // namespace tarnwick
