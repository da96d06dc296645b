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
    EXPECT_NE(message.find("close that manager first, or open this one read-only"), std::string::npos) << message;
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

// Rank 0 is the store's writer from its opening until it is closed: a second rank 0 is refused
// at its opening, naming the holder; a reader still reads everything; once the first closes, the
// next writer opens and keeps what the first recorded.
TEST_F(StoreLockTest, SecondWriterIsRefusedAtOpeningReadersAreNotAndClosingHandsOver) {
  auto writer = open();
  const Uuid first_id = Uuid::random_v4();
  ASSERT_TRUE(writer->save(first_id, 1, {byte_tensor("w", 1)}, {}).has_value());
  ASSERT_TRUE(writer->pin(1).value());

  auto second = Coordinator::open(storage_, CoordinatorConfig{});
  expect_refused(second ? Status{} : Status(fail(second.error())));

  auto reader = Coordinator::open_read_only(storage_, 0);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto latest = (*reader)->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, first_id);
  EXPECT_EQ((*reader)->pinned_steps(), std::vector<std::uint64_t>{1});

  ASSERT_TRUE(writer->save(Uuid::random_v4(), 3, {byte_tensor("w", 3)}, {}).has_value()) << "the writer goes on";
  writer.reset();
  auto next = open();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->save(Uuid::random_v4(), 4, {byte_tensor("w", 4)}, {}).has_value());
  std::vector<std::uint64_t> steps;
  for (const SnapshotInfo& info : next->list_snapshots()) steps.push_back(info.step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 3, 4})) << "the first writer's snapshots are kept";
}

// The lock is held from the opening, before any change, and released by close(), after which
// the closed coordinator changes nothing more.
TEST_F(StoreLockTest, HeldFromOpeningUntilClosed) {
  auto writer = open();
  expect_refused(fail(StoreLock::acquire(scratch_.path()).error()));
  ASSERT_TRUE(writer->close().has_value());
  EXPECT_TRUE(StoreLock::acquire(scratch_.path()).has_value()) << "close() let the store go";
  auto saved = writer->save(Uuid::random_v4(), 1, {byte_tensor("w", 1)}, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Invalid configuration: The manager is closed; nothing in the store can be changed");
  EXPECT_TRUE(writer->close().has_value()) << "closing again does nothing";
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
  CoordinatorConfig second_creator;
  second_creator.world_size = 2;
  auto refused = Coordinator::open(storage_, second_creator);
  expect_refused(refused ? Status{} : Status(fail(refused.error())));
  rank_one.reset();
  auto reopened_rank_one = open(1, 2);
  ASSERT_NE(reopened_rank_one, nullptr) << "another rank opens beside the writer";
  expect_refused(reopened_rank_one->core().hold_writer_lock());
}

}  // namespace
}  // namespace tarnwick
