// Saves whose id was returned must load: the base a delta is encoded against stays while the
// save runs, and a base that is gone or damaged is replaced by a full snapshot.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "coordinator/coordinator.h"
#include "coordinator/fault_storage.h"
#include "coordinator/float_tensors.h"
#include "formats/pack.h"
#include "storage/scratch_dir.h"
#include "store_format.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::FaultStorage;
using testing::float_tensor;
using testing::perturbed;

// A one-way signal between two threads. The wait is bounded only so that a broken build fails
// instead of hanging; no result depends on how long anything takes.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::minutes(5), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class SaveTest : public ::testing::Test {
 protected:
  std::unique_ptr<Coordinator> open(CoordinatorConfig config) {
    config.format_version = tarnwick::testing::test_format_version();
    auto opened = Coordinator::open(storage_, std::move(config));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  static CoordinatorConfig sync_config() {
    CoordinatorConfig config;
    config.async_save = false;
    return config;
  }
  // Retention keeps one full snapshot (its deltas with it) and no rollback lineage.
  static CoordinatorConfig one_full_snapshot_config() {
    CoordinatorConfig config = sync_config();
    config.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 5, .full_snapshot_every_steps = 100};
    config.lineage.max_rollback_snapshots = 0;
    return config;
  }
  static Uuid save(Coordinator& coordinator, std::uint64_t step, std::vector<TensorData> tensors) {
    const Uuid id = Uuid::random_v4();
    auto saved = coordinator.save(id, step, std::move(tensors), {});
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    auto flushed = coordinator.flush();
    EXPECT_TRUE(flushed.has_value()) << flushed.error().message();
    return id;
  }
  static void expect_loads(Coordinator& coordinator, const Uuid& id, const std::vector<TensorData>& expected) {
    auto loaded = coordinator.load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->size(), expected.size());
    for (const TensorData& tensor : expected) {
      auto it = std::find_if(loaded->begin(), loaded->end(), [&](const auto& l) { return l.first == tensor.name; });
      ASSERT_NE(it, loaded->end()) << tensor.name;
      EXPECT_TRUE(it->second == tensor.data) << tensor.name << " differs";
    }
  }
  static std::optional<Uuid> base_of(Coordinator& coordinator, const Uuid& id) {
    auto description = coordinator.describe(id);
    EXPECT_TRUE(description.has_value()) << description.error().message();
    return description ? description->base_snapshot_id : std::nullopt;
  }
  fs::path pack_path(const Uuid& id) const { return scratch_.path() / rank_pack_key(id, 0); }

  testing::ScratchDir scratch_;
  std::shared_ptr<FaultStorage> storage_ = std::make_shared<FaultStorage>(std::make_shared<LocalStorage>(scratch_.path()));
};

// Save A chooses the full snapshot F as its base; while A encodes, save B (a full save) runs
// retention, whose caps would drop F since no recorded delta depends on it yet. F must stay
// until A has recorded its delta, or A's returned id could never be loaded. A's pack write is
// held back until B has made its retention decision, so the interleaving is the same every run.
TEST_F(SaveTest, RetentionKeepsTheBaseOfASaveInProgress) {
  auto coordinator = open(one_full_snapshot_config());
  const std::vector<TensorData> first{float_tensor("w", 1 << 14, 1)};
  const Uuid base = save(*coordinator, 0, first);

  const Uuid delta = Uuid::random_v4();
  const std::string delta_pack = rank_pack_key(delta, 0);
  Gate delta_writing;
  Gate full_recorded;
  storage_->set_fault([&](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op != "put_parts") return std::nullopt;
    if (key == delta_pack) {
      delta_writing.open();
      if (!full_recorded.wait()) return TarnwickError::io("the full save never reached its manifest write");
    } else if (key == kManifestKey && delta_writing.is_open()) {
      full_recorded.open();  // the full save's retention has decided what it drops
    }
    return std::nullopt;
  });

  const std::vector<TensorData> second{perturbed(first[0])};
  Status delta_saved;
  std::thread delta_save([&] { delta_saved = coordinator->save(delta, 1, second, {}); });
  const bool delta_started = delta_writing.wait();
  if (delta_started) save(*coordinator, 1000, {float_tensor("w", 1 << 14, 2)});
  delta_save.join();
  ASSERT_TRUE(delta_started) << "the delta save never wrote its pack";
  ASSERT_TRUE(delta_saved.has_value()) << delta_saved.error().message();

  EXPECT_EQ(base_of(*coordinator, delta), base);
  EXPECT_TRUE(fs::exists(pack_path(base))) << "the base of a recorded delta was deleted";
  expect_loads(*coordinator, delta, second);
  auto latest = coordinator->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, delta);
}

// A merge claims the snapshots it folds and reads their packs while saves go on. A save whose
// retention would drop one of them (here the full cap, with a newer full snapshot saved) leaves
// it alone until the claim is released, instead of deleting the files under the merge.
TEST_F(SaveTest, RetentionLeavesWhatAMergeHasClaimed) {
  auto coordinator = open(one_full_snapshot_config());
  const std::vector<TensorData> first{float_tensor("w", 1 << 14, 1)};
  const Uuid claimed = save(*coordinator, 0, first);
  std::optional<ClaimGuard> claim = coordinator->core().inflight()->claim({claimed});
  ASSERT_TRUE(claim);

  save(*coordinator, 100, {float_tensor("w", 1 << 14, 2)});
  EXPECT_TRUE(fs::exists(pack_path(claimed))) << "retention deleted a pack a merge is reading";
  expect_loads(*coordinator, claimed, first);

  claim.reset();
  save(*coordinator, 200, {float_tensor("w", 1 << 14, 3)});
  EXPECT_FALSE(coordinator->describe(claimed).has_value()) << "released, the old full snapshot goes";
  EXPECT_FALSE(fs::exists(pack_path(claimed)));
}

enum class Damage { MissingPack, FlippedByte };

struct DamagedBaseCase {
  const char* name;
  Damage damage;
  bool reopen;  // a new coordinator, which has neither written nor checked the base
  bool async;
  const char* reason;  // part of the diagnostic that says why the base cannot serve
};

void PrintTo(const DamagedBaseCase& c, std::ostream* os) { *os << c.name; }

class DamagedBase : public SaveTest, public ::testing::WithParamInterface<DamagedBaseCase> {
 protected:
  void damage(const Uuid& base) {
    const fs::path pack = pack_path(base);
    if (GetParam().damage == Damage::MissingPack) {
      ASSERT_TRUE(fs::remove(pack));
      return;
    }
    // The first stored byte of the first tensor, which the next save would skip as unchanged.
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    file.seekg(static_cast<std::streamoff>(kPackHeaderSize));
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    file.seekp(static_cast<std::streamoff>(kPackHeaderSize));
    file.write(&byte, 1);
    ASSERT_TRUE(file.good());
  }
};

// A base whose pack is gone or damaged cannot serve deltas: the save writes a full snapshot,
// says so once on standard error naming the base, and every id returned loads. The snapshot
// written instead is the base of the saves after it.
TEST_P(DamagedBase, SaveWritesAFullSnapshotInstead) {
  CoordinatorConfig config = sync_config();
  config.async_save = GetParam().async;
  auto coordinator = open(config);
  const std::vector<TensorData> first{float_tensor("a", 1 << 14, 1), float_tensor("b", 1 << 14, 2)};
  const Uuid base = save(*coordinator, 1, first);
  if (GetParam().reopen) {
    coordinator.reset();
    coordinator = open(config);
  }
  damage(base);

  const std::vector<TensorData> second{first[0], perturbed(first[1])};
  ::testing::internal::CaptureStderr();
  const Uuid replacement = save(*coordinator, 2, second);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(base_of(*coordinator, replacement), std::nullopt) << "written in full";
  expect_loads(*coordinator, replacement, second);
  EXPECT_TRUE(said.starts_with("[Tarnwick] Base snapshot " + base.to_string() + " (step 1) cannot serve as a delta "
                               "base: "))
      << said;
  EXPECT_NE(said.find(GetParam().reason), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("; writing a full snapshot instead\n")) << said;

  const std::vector<TensorData> third{first[0], perturbed(second[1])};
  ::testing::internal::CaptureStderr();
  const Uuid next = save(*coordinator, 3, third);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "said once";
  EXPECT_EQ(base_of(*coordinator, next), replacement);
  expect_loads(*coordinator, next, third);
}

INSTANTIATE_TEST_SUITE_P(
    Base, DamagedBase,
    ::testing::Values(
        DamagedBaseCase{"MissingPack", Damage::MissingPack, false, false, "Checkpoint not found: snapshots/"},
        DamagedBaseCase{"MissingPackAfterReopen", Damage::MissingPack, true, false, "Checkpoint not found: snapshots/"},
        DamagedBaseCase{"MissingPackAsync", Damage::MissingPack, false, true, "Checkpoint not found: snapshots/"},
        DamagedBaseCase{"FlippedByteAfterReopen", Damage::FlippedByte, true, false,
                        "Integrity check failed: expected "},
        DamagedBaseCase{"FlippedByteAfterReopenAsync", Damage::FlippedByte, true, true,
                        "Integrity check failed: expected "}),
    [](const auto& info) { return std::string(info.param.name); });

// A base this coordinator did not write is read whole once, to check its stored bytes; later
// saves against it only look that its pack is still there.
TEST_F(SaveTest, ForeignBaseIsCheckedInFullOnce) {
  CoordinatorConfig config = sync_config();
  config.keep_base_in_memory = false;
  const std::vector<TensorData> first{float_tensor("a", 1 << 14, 1)};
  Uuid base;
  {
    auto writer = open(config);
    base = save(*writer, 1, first);
  }
  auto coordinator = open(config);
  const std::string base_pack = rank_pack_key(base, 0);
  const std::uint64_t before = storage_->reads_of(base_pack);
  save(*coordinator, 2, first);  // unchanged: skipped, so only the check reads the base
  const std::uint64_t after_first = storage_->reads_of(base_pack);
  save(*coordinator, 3, first);
  EXPECT_GT(after_first, before) << "the first delta save reads the foreign base";
  EXPECT_EQ(storage_->reads_of(base_pack), after_first) << "and the second does not read it again";
}

}  // namespace
}  // namespace tarnwick
