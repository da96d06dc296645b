#include "coordinator/store_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "coordinator/coordinator.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TensorData byte_tensor(std::string name, std::uint8_t value) {
  TensorData tensor{std::move(name), {4096}, "uint8", {}};
  tensor.data.assign(4096, std::byte{value});
  return tensor;
}

std::string file_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class StoreLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<Coordinator> open(std::uint32_t rank = 0, std::uint32_t world_size = 1) {
    CoordinatorConfig config;
    config.async_save = false;
    config.rank = rank;
    config.world_size = world_size;
    auto opened = Coordinator::open(storage_, std::move(config));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  // The refusal a second writer gets while another holds the store.
  void expect_refused(const Status& status) const {
    ASSERT_FALSE(status.has_value()) << "a second writer was let in";
    EXPECT_EQ(status.error().kind(), ErrorKind::Storage);
    const std::string message = status.error().message();
    EXPECT_NE(message.find("the store " + scratch_.path().string() + " is being written by another manager"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("(process " + std::to_string(::getpid()) + ", this process"), std::string::npos) << message;
  }

  testing::ScratchDir scratch_;
  StorageHandle storage_ = std::make_shared<LocalStorage>(scratch_.path());
};

TEST_F(StoreLockTest, SecondLockOfOneStoreIsRefusedUntilTheFirstIsReleased) {
  auto first = StoreLock::acquire(scratch_.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(file_text(scratch_.path() / "manifest.lock"), std::to_string(::getpid()) + "\n");
  auto second = StoreLock::acquire(scratch_.path());
  ASSERT_FALSE(second.has_value());
  expect_refused(fail(second.error()));
  first->reset();
  auto third = StoreLock::acquire(scratch_.path());
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

// Two managers of one store in one process: the one that changes it first is its writer until
// closed; the other still reads everything, and can write once the first has closed, keeping
// what the first recorded.
TEST_F(StoreLockTest, SecondWriterIsRefusedReadersAreNotAndClosingHandsOver) {
  auto writer = open();
  auto other = open();
  const Uuid first_id = Uuid::random_v4();
  ASSERT_TRUE(writer->save(first_id, 1, {byte_tensor("w", 1)}, {}).has_value());
  ASSERT_TRUE(writer->pin(1).value());

  expect_refused(other->save(Uuid::random_v4(), 2, {byte_tensor("w", 2)}, {}));
  auto pinned = other->pin(1);
  expect_refused(pinned ? Status{} : Status(fail(pinned.error())));

  auto reader = open();
  auto latest = reader->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, first_id);
  EXPECT_TRUE(reader->describe(first_id).has_value());
  EXPECT_EQ(reader->list_snapshots().size(), 1u);
  EXPECT_EQ(reader->pinned_steps(), std::vector<std::uint64_t>{1});

  ASSERT_TRUE(writer->save(Uuid::random_v4(), 3, {byte_tensor("w", 3)}, {}).has_value()) << "the writer goes on";
  writer.reset();
  const Uuid later_id = Uuid::random_v4();
  auto saved = other->save(later_id, 4, {byte_tensor("w", 4)}, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  auto fresh = open();
  std::vector<std::uint64_t> steps;
  for (const SnapshotInfo& info : fresh->list_snapshots()) steps.push_back(info.step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 3, 4})) << "the first writer's snapshots are kept";
}

// In a multi-rank store only the process that creates and finalizes snapshots changes the
// manifest; ranks that only write their own packs never take the lock.
TEST_F(StoreLockTest, RanksThatOnlyWriteTheirPacksNeverTakeTheLock) {
  auto rank_one = open(1, 2);
  auto creator = open(0, 2);
  auto id = creator->create_snapshot(1, {});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  std::vector<TensorData> shard;
  shard.push_back(byte_tensor("w", 1));
  auto saved = rank_one->save_rank(*id, std::move(shard));
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  auto second_creator = open(0, 2);
  expect_refused(second_creator->core().hold_writer_lock());
  rank_one.reset();
  auto reopened_rank_one = open(1, 2);
  expect_refused(reopened_rank_one->core().hold_writer_lock());
}

}  // namespace
}  // namespace tarnwick
