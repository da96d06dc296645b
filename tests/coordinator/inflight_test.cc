/*
 * Checks InFlight's per-id bookkeeping and the unlink_snapshots deleter that consults it. Pins
 * count readers per id and are dropped by their guards. A claim is refused while any of its ids is
 * read, and marks its ids doomed until its guard goes. Save-base pins and claimed ids are listed
 * by kept_from_retention. The unlink tests write packs into a scratch LocalStorage, run the
 * deleter with stderr captured, and check what is left on disk. BackgroundUnlink runs the deleter
 * on its own thread, so a test can release pins while it waits.
 */
#include "coordinator/inflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// ---- Pins and claims ------------------------------------------------------------------------

class InFlightTest : public ::testing::Test {
 protected:
  // Each test gets its own InFlight and three fresh random ids, so no count or doom carries over
  // between tests.
  std::shared_ptr<InFlight> inflight_ = InFlight::create();
  const Uuid delta_ = Uuid::random_v4();
  const Uuid base_ = Uuid::random_v4();
  const Uuid other_ = Uuid::random_v4();
};

// Readers are counted, not flagged: with two pins on delta_, dropping one leaves 1 reader, and a
// claim is granted only once the count reaches 0.
TEST_F(InFlightTest, PinsAreCountedPerIdAndReleasedOnceEach) {
  std::optional<PinGuard> first = inflight_->pin({delta_});
  std::optional<PinGuard> second = inflight_->pin({delta_});
  EXPECT_EQ(inflight_->readers_of(delta_), 2u);

  first.reset();
  EXPECT_EQ(inflight_->readers_of(delta_), 1u);
  EXPECT_FALSE(inflight_->claim({delta_})) << "still pinned by the second load";

  second.reset();
  EXPECT_EQ(inflight_->readers_of(delta_), 0u);
  // The returned optional is a temporary, so the granted claim is released again at the end of
  // this statement.
  EXPECT_TRUE(inflight_->claim({delta_}));
}

// One pin listing base_ twice adds 2 to its count, and the guard's scope exit takes both away.
TEST_F(InFlightTest, DuplicateIdsInOnePinCountTwiceAndReleaseTogether) {
  {
    PinGuard guard = inflight_->pin({base_, base_});
    EXPECT_EQ(inflight_->readers_of(base_), 2u);
  }
  EXPECT_EQ(inflight_->readers_of(base_), 0u);
}

TEST_F(InFlightTest, ClaimIsRefusedWhilePinnedAndAllowedForOtherIds) {
  std::optional<PinGuard> load = inflight_->pin({delta_, base_});  // a load of a delta pins its base too
  EXPECT_FALSE(inflight_->claim({delta_}));
  EXPECT_FALSE(inflight_->claim({base_}));
  // A claim is all or nothing: other_ is free but base_ is read, so the claim is refused and
  // other_ stays undoomed.
  EXPECT_FALSE(inflight_->claim({other_, base_}));
  EXPECT_FALSE(inflight_->is_doomed(other_)) << "a refused claim marks nothing";

  std::optional<ClaimGuard> claim = inflight_->claim({other_});
  ASSERT_TRUE(claim);
  EXPECT_TRUE(inflight_->is_doomed(other_));

  load.reset();
  EXPECT_TRUE(inflight_->claim({delta_, base_}));
}

TEST_F(InFlightTest, ReleasedClaimIsNoLongerDoomed) {
  std::optional<ClaimGuard> claim = inflight_->claim({base_, delta_});
  ASSERT_TRUE(claim);
  EXPECT_TRUE(inflight_->is_doomed(base_));
  EXPECT_TRUE(inflight_->is_doomed(delta_));
  EXPECT_FALSE(inflight_->is_doomed(other_));
  claim.reset();
  EXPECT_FALSE(inflight_->is_doomed(base_));
  EXPECT_FALSE(inflight_->is_doomed(delta_));
}

// A claim does not block readers: a pin on a doomed id is counted while the id stays doomed, which
// is why a deleter holding a claim must still wait.
TEST_F(InFlightTest, PinningADoomedSnapshotSucceeds) {
  std::optional<ClaimGuard> claim = inflight_->claim({base_});
  ASSERT_TRUE(claim);
  PinGuard pin = inflight_->pin({base_});
  EXPECT_EQ(inflight_->readers_of(base_), 1u);
  EXPECT_TRUE(inflight_->is_doomed(base_));
}

TEST_F(InFlightTest, MovedPinGuardReleasesOnlyOnce) {
  PinGuard held = inflight_->pin({base_});
  PinGuard replaced = inflight_->pin({other_});
  // Move assignment must drop the target's own pin first; otherwise other_ would keep a reader
  // that no guard owns.
  replaced = std::move(held);  // drops the pin on other_, takes over the pin on base_
  EXPECT_EQ(inflight_->readers_of(other_), 0u);
  EXPECT_EQ(inflight_->readers_of(base_), 1u);
  {
    // Move construction transfers the pin, so the count stays at 1 rather than 2, and only the
    // last owner's scope exit releases it.
    PinGuard moved(std::move(replaced));
    EXPECT_EQ(inflight_->readers_of(base_), 1u);
  }
  EXPECT_EQ(inflight_->readers_of(base_), 0u);
}

TEST_F(InFlightTest, SaveBasePinsAreListedUntilReleasedAndCountAsReaders) {
  std::optional<PinGuard> first = inflight_->pin_save_base(base_);
  std::optional<PinGuard> second = inflight_->pin_save_base(base_);
  PinGuard load = inflight_->pin({other_});
  // Two save-base pins on the same id list it once, and a load's pin on other_ is not listed.
  EXPECT_THAT(inflight_->kept_from_retention(), ElementsAre(base_)) << "a load's pin is no save base";
  EXPECT_EQ(inflight_->readers_of(base_), 2u);
  EXPECT_FALSE(inflight_->claim({base_}));

  first.reset();
  EXPECT_THAT(inflight_->kept_from_retention(), ElementsAre(base_)) << "the second save still encodes against it";
  PinGuard moved = std::move(*second);
  // Destroying the moved-from guard must release nothing: base_ is still listed, and its count is
  // untouched.
  second.reset();
  EXPECT_THAT(inflight_->kept_from_retention(), ElementsAre(base_)) << "moving the guard keeps its kind";
  // release() drops the pin without destroying the guard.
  moved.release();
  EXPECT_THAT(inflight_->kept_from_retention(), IsEmpty());
  EXPECT_EQ(inflight_->readers_of(base_), 0u);
}

TEST_F(InFlightTest, ClaimedSnapshotsAreKeptFromRetentionUntilTheClaimIsReleased) {
  std::optional<ClaimGuard> claim = inflight_->claim({other_});
  ASSERT_TRUE(claim);
  PinGuard save = inflight_->pin_save_base(base_);
  // Unordered, since the tests do not fix the listing order of claimed and save-base ids.
  EXPECT_THAT(inflight_->kept_from_retention(), UnorderedElementsAre(base_, other_));
  claim.reset();
  EXPECT_THAT(inflight_->kept_from_retention(), ElementsAre(base_));
}

// ---- Unlinking ------------------------------------------------------------------------------

// A store with snapshots whose pack files exist on disk.
class UnlinkTest : public ::testing::Test {
 protected:
  // A snapshot with one pack per listed rank, each written at its pack key.
  Snapshot stored_snapshot(std::vector<std::uint32_t> ranks) {
    // Finalized, with each rank's pack actually written, so deletion can be checked on disk.
    Snapshot snapshot;
    snapshot.id = Uuid::random_v4();
    snapshot.finalized = true;
    for (const std::uint32_t rank : ranks) {
      RankEntry entry;
      entry.rank = rank;
      entry.pack_file = rank_pack_key(snapshot.id, rank);
      write(*entry.pack_file);
      snapshot.ranks.emplace(rank, std::move(entry));
    }
    return snapshot;
  }

  void write(const std::string& key) { ASSERT_TRUE(storage_.put(key, as_bytes("pack bytes"))); }
  // Looks at the real filesystem under the scratch root, independent of what the storage reports.
  bool exists(const std::string& key) const { return fs::exists(scratch_.path() / key); }
  // A snapshot counts as gone only when its directory itself has been removed, not merely its
  // files.
  bool exists(const Snapshot& snapshot) const { return exists(snapshot_prefix(snapshot.id)); }

  // Runs unlink_snapshots and returns what it printed.
  std::string unlink(std::span<const Snapshot> snapshots, std::chrono::seconds wait) {
    ::testing::internal::CaptureStderr();
    // Empty captured output means the deleter printed no warning.
    unlink_snapshots(storage_, *inflight_, snapshots, wait);
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before storage_, and members are built in declaration order, so the scratch path
  // exists before storage_ is constructed on it.
  testing::ScratchDir scratch_;
  LocalStorage storage_{scratch_.path()};
  std::shared_ptr<InFlight> inflight_ = InFlight::create();
};

// Nothing is pinned, so the 30s wait is never used and both directories go.
TEST_F(UnlinkTest, DeletesPacksAndDirectories) {
  const Snapshot snapshots[] = {stored_snapshot({0, 1}), stored_snapshot({0})};
  EXPECT_EQ(unlink(snapshots, 30s), "");
  for (const Snapshot& snapshot : snapshots) EXPECT_FALSE(exists(snapshot)) << snapshot.id.to_string();
}

TEST_F(UnlinkTest, DeletesTensorFilesNamedByTheirEntries) {
  Snapshot snapshot = stored_snapshot({0});
  TensorEntry tensor;
  tensor.name = "weight";
  tensor.filename = snapshot_prefix(snapshot.id) + "/weight.bin";
  write(*tensor.filename);
  snapshot.ranks.at(0).tensors.push_back(tensor);

  EXPECT_EQ(unlink(std::span(&snapshot, 1), 30s), "");
  EXPECT_FALSE(exists(snapshot));
}

TEST_F(UnlinkTest, RecordsForTheRemoteStayUntilForgotten) {
  const Snapshot snapshots[] = {stored_snapshot({0}), stored_snapshot({0})};
  // Records are written under kRemoteDeletesPrefix; the temporary file written next to them must
  // not be read as a record.
  ASSERT_TRUE(PendingDeletes(true).record(storage_, snapshots));
  write(std::string(kRemoteDeletesPrefix) + "/.tmpAbC123");  // an interrupted record names nothing
  EXPECT_EQ(unlink(snapshots, 30s), "");
  auto recorded = PendingDeletes::recorded(storage_);
  ASSERT_TRUE(recorded);
  EXPECT_THAT(*recorded, UnorderedElementsAre(snapshots[0].id, snapshots[1].id)) << "unlinking keeps the records";

  // forget removes only the named snapshot's record.
  ASSERT_TRUE(PendingDeletes::forget(storage_, snapshots[0].id));
  EXPECT_THAT(PendingDeletes::recorded(storage_).value(), ElementsAre(snapshots[1].id));
}

TEST_F(UnlinkTest, WithoutRemoteNothingIsRecorded) {
  const Snapshot snapshot = stored_snapshot({0, 1});
  // Without a remote, record reports success yet writes nothing, not even the prefix directory.
  ASSERT_TRUE(PendingDeletes(false).record(storage_, std::span(&snapshot, 1)));
  EXPECT_FALSE(exists(std::string(kRemoteDeletesPrefix)));
  EXPECT_THAT(PendingDeletes::recorded(storage_).value(), IsEmpty());
}

TEST_F(UnlinkTest, EmptyListReturnsAtOncePrintingNothing) {
  const Snapshot pinned = stored_snapshot({0});
  PinGuard pin = inflight_->pin({pinned.id});
  // An hour's wait would stall the test if the deleter waited at all; the unrelated pin has no
  // bearing on an empty list.
  EXPECT_EQ(unlink({}, 3600s), "");
  EXPECT_TRUE(exists(pinned));
}

TEST_F(UnlinkTest, StrayFileKeepsTheSnapshotDirectory) {
  const Snapshot snapshot = stored_snapshot({0});
  // A file the record does not name is kept, and since the directory is not empty, it stays too.
  const std::string stray = snapshot_prefix(snapshot.id) + "/.rank_1.pack.tmp";
  write(stray);
  EXPECT_EQ(unlink(std::span(&snapshot, 1), 30s), "");
  EXPECT_FALSE(exists(*snapshot.ranks.at(0).pack_file));
  EXPECT_TRUE(exists(stray));
}

TEST_F(UnlinkTest, ATemporaryFileOfAKilledWriteInsideGoesWithTheDirectory) {
  const Snapshot snapshot = stored_snapshot({0});
  // Unlike the stray above, a ".tmp"-prefixed file inside goes, and the directory with it.
  write(snapshot_prefix(snapshot.id) + "/.tmpAbC123");  // the dropped marker's write, killed
  EXPECT_EQ(unlink(std::span(&snapshot, 1), 30s), "");
  EXPECT_FALSE(exists(snapshot));
}

TEST_F(UnlinkTest, KeyTheStoreRefusesIsSkippedAndTheRestDeleted) {
  Snapshot snapshot = stored_snapshot({1});
  RankEntry hostile;
  // A key outside the store root: it is skipped without a warning, and rank 1's pack and the
  // directory are still removed.
  hostile.pack_file = "../outside.pack";
  snapshot.ranks.emplace(0, hostile);
  EXPECT_EQ(unlink(std::span(&snapshot, 1), 30s), "");
  EXPECT_FALSE(exists(snapshot));
}

// What a damaged or hostile record may name instead of its own files.
struct ForeignKeyCase {
  const char* name;
  // Decides whether the foreign key is added as a new rank 0 pack entry or as a tensor file of
  // rank 1.
  bool as_pack;  // named as the rank's pack, or as a tensor's own file
  // Builds the foreign key from the dropped snapshot's id and the surviving snapshot's id.
  std::string (*key)(const Uuid& own, const Uuid& other);
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ForeignKeyCase& c, std::ostream* os) { *os << c.name; }

class ForeignKey : public UnlinkTest, public ::testing::WithParamInterface<ForeignKeyCase> {};

// Deleting a snapshot touches only keys below its own directory, whatever its record names.
TEST_P(ForeignKey, IsLeftAloneWhileTheSnapshotsOwnFilesGo) {
  const Snapshot other = stored_snapshot({0});
  Snapshot dropped = stored_snapshot({1});
  // The manifest and pins files exist beforehand, so their survival is a real check.
  write(std::string(kManifestKey));
  write(std::string(kPinsKey));
  const std::string foreign = GetParam().key(dropped.id, other.id);
  if (GetParam().as_pack) {
    RankEntry hostile;
    hostile.pack_file = foreign;
    dropped.ranks.emplace(0, hostile);
  } else {
    TensorEntry tensor;
    tensor.name = "weight";
    tensor.filename = foreign;
    dropped.ranks.at(1).tensors.push_back(tensor);
  }

  EXPECT_EQ(unlink(std::span(&dropped, 1), 30s), "");
  EXPECT_FALSE(exists(dropped));
  EXPECT_TRUE(exists(std::string(kManifestKey)));
  EXPECT_TRUE(exists(std::string(kPinsKey)));
  EXPECT_TRUE(exists(*other.ranks.at(0).pack_file));
}

std::string manifest_key(const Uuid&, const Uuid&) { return std::string(kManifestKey); }
std::string pins_key(const Uuid&, const Uuid&) { return std::string(kPinsKey); }
std::string other_pack(const Uuid&, const Uuid& other) { return rank_pack_key(other, 0); }
// Textually below the dropped snapshot's directory, but ".." resolves it to the other snapshot's
// rank 0 pack.
std::string through_parent(const Uuid& own, const Uuid& other) {
  return snapshot_prefix(own) + "/../" + other.to_string() + "/rank_0.pack";
}
// Names the dropped snapshot's own directory as a file; the directory must still go, and nothing
// outside it.
std::string own_directory_itself(const Uuid& own, const Uuid&) { return snapshot_prefix(own) + "/"; }

INSTANTIATE_TEST_SUITE_P(
    Unlink, ForeignKey,
    ::testing::Values(ForeignKeyCase{"ManifestAsPack", true, manifest_key},
                      ForeignKeyCase{"PinsAsPack", true, pins_key},
                      ForeignKeyCase{"OtherSnapshotsPackAsPack", true, other_pack},
                      ForeignKeyCase{"ManifestAsTensorFile", false, manifest_key},
                      ForeignKeyCase{"PinsAsTensorFile", false, pins_key},
                      ForeignKeyCase{"OtherSnapshotsPackAsTensorFile", false, other_pack},
                      ForeignKeyCase{"ThroughTheParentDirectory", true, through_parent},
                      ForeignKeyCase{"OwnDirectoryItself", false, own_directory_itself}),
    [](const auto& info) { return std::string(info.param.name); });

struct StillReadCase {
  const char* name;
  // How many snapshots are passed to the deleter; the first `pinned` of them are read throughout.
  std::size_t snapshots;
  std::size_t pinned;
  // The exact stderr expected, newline included.
  const char* warning;
};

class StillRead : public UnlinkTest, public ::testing::WithParamInterface<StillReadCase> {};

TEST_P(StillRead, WarnsAndLeavesEveryFileWhenTheWaitRunsOut) {
  std::vector<Snapshot> snapshots;
  for (std::size_t i = 0; i < GetParam().snapshots; ++i) snapshots.push_back(stored_snapshot({0}));
  std::vector<Uuid> pinned_ids;
  for (std::size_t i = 0; i < GetParam().pinned; ++i) pinned_ids.push_back(snapshots[i].id);
  PinGuard load = inflight_->pin(pinned_ids);

  // The pin is never released, so the 1s wait runs out. For OneOfTwoPinned, 2 snapshots with 1
  // pinned, the warning counts 2, and the unpinned pack below stays as well.
  EXPECT_EQ(unlink(snapshots, 1s), GetParam().warning);
  for (const Snapshot& snapshot : snapshots) EXPECT_TRUE(exists(*snapshot.ranks.at(0).pack_file));
}

INSTANTIATE_TEST_SUITE_P(
    Unlink, StillRead,
    ::testing::Values(StillReadCase{"OnePinned", 1, 1,
                                    "[Tarnwick] 1 dropped snapshot(s) are still being read after 1s; leaving their "
                                    "files rather than unlinking under the reader\n"},
                      StillReadCase{"OneOfTwoPinned", 2, 1,
                                    "[Tarnwick] 2 dropped snapshot(s) are still being read after 1s; leaving their "
                                    "files rather than unlinking under the reader\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs unlink_snapshots on its own thread with a deadline far beyond the test's own pace, so
// that finishing at all before the deadline shows that a pin release woke it.
class BackgroundUnlink {
 public:
  // The tests require the deleter to finish within half of this, 60s, which only a pin release can
  // explain.
  static constexpr std::chrono::seconds kDeadline = 120s;

  // start_, snapshots_ and done_ are declared before thread_, so they are set before the thread
  // starts reading them.
  BackgroundUnlink(const StorageBackend& storage, InFlight& inflight, std::vector<Snapshot> snapshots)
      : snapshots_(std::move(snapshots)), thread_([this, &storage, &inflight] {
          unlink_snapshots(storage, inflight, snapshots_, kDeadline);
          done_ = true;
        }) {}
  // Joins when a failed assertion skipped join(); destroying a joinable std::thread would call
  // std::terminate.
  ~BackgroundUnlink() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() const { return done_; }
  // Waits for the deleter; returns how long it ran.
  std::chrono::steady_clock::duration join() {
    thread_.join();
    // Measured from construction, so the 200ms sleeps before the last release are included.
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<Snapshot> snapshots_;
  // Atomic because the test thread reads it while the deleter thread sets it.
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST_F(UnlinkTest, WaitingDeleterProceedsAsSoonAsTheLastPinIsReleased) {
  const Snapshot delta = stored_snapshot({0});
  const Snapshot base = stored_snapshot({0});
  std::optional<PinGuard> delta_reader = inflight_->pin({delta.id});
  std::optional<PinGuard> base_reader = inflight_->pin({base.id});

  BackgroundUnlink deleter(storage_, *inflight_, {delta, base});
  // Time for a deleter that ignored the pins to delete; a slow start only makes this pass.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(deleter.done());
  EXPECT_TRUE(exists(delta));

  // Each of the two snapshots is pinned by its own guard, so this release leaves delta_ still
  // read.
  base_reader.reset();  // wakes the deleter, which finds the delta still read
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(deleter.done());
  EXPECT_TRUE(exists(delta));
  // Nothing is deleted while any listed snapshot is read, not even the base that is now free.
  EXPECT_TRUE(exists(base));

  delta_reader.reset();
  // 60s is far beyond the test's own pace, so finishing before then shows that the release woke
  // the deleter rather than the deadline.
  EXPECT_LT(deleter.join(), BackgroundUnlink::kDeadline / 2);
  EXPECT_FALSE(exists(delta));
  EXPECT_FALSE(exists(base));
}

TEST_F(UnlinkTest, DeleterHoldingAClaimWaitsForAPinTakenAfterIt) {
  const Snapshot doomed = stored_snapshot({0});
  std::optional<ClaimGuard> claim = inflight_->claim({doomed.id});
  ASSERT_TRUE(claim);
  // Pinned after the claim; the pin is still granted (see PinningADoomedSnapshotSucceeds), and the
  // deleter must wait for it.
  std::optional<PinGuard> late_reader = inflight_->pin({doomed.id});

  BackgroundUnlink deleter(storage_, *inflight_, {doomed});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(deleter.done());
  EXPECT_TRUE(exists(doomed));

  late_reader.reset();
  EXPECT_LT(deleter.join(), BackgroundUnlink::kDeadline / 2);
  EXPECT_FALSE(exists(doomed));
}

}  // namespace
}  // namespace tarnwick
