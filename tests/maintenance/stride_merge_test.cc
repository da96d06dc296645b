/*
 * Tests one stride merge pass against the fixture's store: each test saves consecutive steps
 * through a coordinator, runs the pass, then checks which steps stay listed, which delta
 * directories are gone, and that the survivors still restore their state. The cases cover a
 * reached stride, pins, in-flight readers, an over-long chain and a failed manifest write.
 */
#include "maintenance/stride_merge.h"

#include <gtest/gtest.h>

#include <chrono>

#include "maintenance/merge_fixture.h"

namespace tarnwick {
namespace {

using std::chrono::seconds;

class StrideMergeTest : public MergeFixture {
 protected:
  // Runs one pass with a five-second limit; max_chain defaults to 10, so only the stride matters
  // unless a test lowers it.
  Status stride_step(std::uint64_t stride, std::uint64_t max_chain = 10) {
    return run_stride_step(store_, stride, max_chain, seconds(5));
  }
  std::vector<std::uint64_t> steps() {
    std::vector<std::uint64_t> listed;
    for (const auto& snapshot : snapshots()) listed.push_back(snapshot.step);
    return listed;
  }
};

TEST_F(StrideMergeTest, DropsEveryDeltaOfTheRunButTheNewest) {
  auto coordinator = open(config_with());
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 3; ++step) ids.push_back(save(*coordinator, step));
  // Step 1 is the base and steps 2 and 3 are deltas, so with stride 3 nothing is dropped.
  ASSERT_TRUE(stride_step(3).has_value());
  EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 2, 3})) << "two deltas are fewer than the stride";

  ids.push_back(save(*coordinator, 4));
  auto stepped = stride_step(3);
  ASSERT_TRUE(stepped.has_value()) << stepped.error().message();
  // Step 4 completes a stride of three deltas: 2 and 3 go, 4 stays as the newest and 1 as the
  // base.
  EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_FALSE(directory_exists(ids[1]));
  EXPECT_FALSE(directory_exists(ids[2]));
  expect_state(*coordinator, ids[0], 1);
  expect_state(*coordinator, ids[3], 4);
  // What is on disk says the same, to the job that opens the store next.
  coordinator.reset();
  auto reopened = Coordinator::open(storage_, config_with());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->list_snapshots().size(), 2u);
}

TEST_F(StrideMergeTest, NeverDropsAPinnedDelta) {
  auto coordinator = open(config_with());
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 4; ++step) ids.push_back(save(*coordinator, step));
  // Step 2 survives the pass because it is pinned, while step 3 is dropped.
  ASSERT_TRUE(coordinator->pin(2).value());
  ASSERT_TRUE(stride_step(3).has_value());
  EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 2, 4}));
  expect_state(*coordinator, ids[1], 2);
}

TEST_F(StrideMergeTest, WaitsForALaterSaveWhileADeltaIsRead) {
  auto coordinator = open(config_with());
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 4; ++step) ids.push_back(save(*coordinator, step));
  {
    // While step 3 is held in flight the pass drops nothing, not even step 2; after the guard's
    // scope ends, the next pass drops both.
    PinGuard reader = store_.inflight->pin({ids[2]});
    ASSERT_TRUE(stride_step(3).has_value());
    EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  }
  ASSERT_TRUE(stride_step(3).has_value());
  EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 4}));
}

TEST_F(StrideMergeTest, ALongChainIsFoldedByAFullMerge) {
  auto coordinator = open(config_with());
  for (std::uint64_t step = 1; step <= 4; ++step) save(*coordinator, step);
  // Stride 20 is never reached, but the three deltas meet max_chain 3, so all four steps fold into
  // one full snapshot with no base.
  ASSERT_TRUE(stride_step(20, 3).has_value());
  const auto listed = snapshots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].base_snapshot_id);
  EXPECT_EQ(listed[0].metadata.at("merged_deltas"), "3");
  expect_state(*coordinator, listed[0].id, 4);
}

// A manifest that cannot be written leaves everything listed and on disk.
TEST_F(StrideMergeTest, AFailedManifestWriteDeletesNothing) {
  auto coordinator = open(config_with());
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 4; ++step) ids.push_back(save(*coordinator, step));
  // Only the manifest put fails, and the fault is cleared before the checks read the store.
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key == "manifest.json") return TarnwickError::storage("read-only");
    return std::nullopt;
  });
  auto stepped = stride_step(3);
  storage_->set_fault(nullptr);
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error(), TarnwickError::storage("read-only"));
  EXPECT_EQ(steps(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (std::uint64_t step = 1; step <= 4; ++step) expect_state(*coordinator, ids[step - 1], step);
}

}  // namespace
}  // namespace tarnwick
