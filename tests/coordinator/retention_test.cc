/*
 * Checks retention: apply_retention and plan_retention pick which snapshots to drop under caps on
 * fulls, deltas per full and total, while lineage, pins, bases, in-use ids, the newest snapshots
 * and history keeping protect others. The pins file and keep.json that feed those choices are also
 * checked: read_pins, sync_pins, set_pinned and pinned_steps, parsing and rewriting, and
 * unreadable input stopping retention before the manifest changes. The fixture builds manifests by
 * hand, in memory, on a LocalStorage in a scratch directory, with ids drawn from a counter so each
 * run is the same. retain() runs apply_retention as a save would and returns what it removed,
 * while manifest_ is pruned in place.
 */
#include "coordinator/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

std::vector<std::uint64_t> steps_of(const std::vector<Snapshot>& snapshots) {
  std::vector<std::uint64_t> steps;
  for (const Snapshot& snapshot : snapshots) steps.push_back(snapshot.step);
  return steps;
}

// A store in a fresh directory and a manifest whose snapshots are built by hand. Snapshots are
// finalized unless a test says otherwise; deltas name their base by its step.
class RetentionTest : public ::testing::Test {
 protected:
  // Returns a reference into manifest_.snapshots so a test can adjust the new snapshot at once,
  // for example with .pinned = true.
  Snapshot& add_full(std::uint64_t step) { return add(step, std::nullopt); }

  // When several snapshots share base_step, the last one added is the base; if none does, the test
  // fails and the snapshot is added as a full.
  Snapshot& add_delta(std::uint64_t step, std::uint64_t base_step) {
    const Snapshot* base = nullptr;
    for (const Snapshot& snapshot : manifest_.snapshots) {
      if (snapshot.step == base_step) base = &snapshot;
    }
    EXPECT_NE(base, nullptr) << "no snapshot at step " << base_step;
    return add(step, base ? std::optional(base->id) : std::nullopt);
  }

  // Stores the text as given, so tests can write malformed or oddly spaced files.
  void write(std::string_view key, std::string_view text) { ASSERT_TRUE(storage_.put(key, as_bytes(text))); }

  // The object's text without the backend's zero padding; nothing when it does not exist.
  std::optional<std::string> stored(std::string_view key) const {
    Result<Bytes> bytes = storage_.get(key);
    if (!bytes) {
      // Anything other than a missing object fails the test, so a read error is never taken for
      // absence.
      EXPECT_EQ(bytes.error().kind(), ErrorKind::CheckpointNotFound) << bytes.error().message();
      return std::nullopt;
    }
    std::string text(as_text(*bytes));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  // Parses manifest.json as retention wrote it; if it is missing or unreadable, the test fails and
  // an empty Manifest is returned so callers can still compare.
  Manifest persisted() const {
    Result<Bytes> bytes = storage_.get(kManifestKey);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return {};
    Result<Manifest> manifest = read_manifest(*bytes);
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest.value_or(Manifest{});
  }

  // Passes no in-use ids, and fails the test if retention returns an error.
  std::vector<Snapshot> retain() {
    Result<std::vector<Snapshot>> removed = apply_retention(manifest_, storage_, no_remote_);
    EXPECT_TRUE(removed) << removed.error().message();
    return removed.value_or(std::vector<Snapshot>{});
  }

  testing::ScratchDir scratch_;
  LocalStorage storage_{scratch_.path()};
  const PendingDeletes no_remote_{false};
  Manifest manifest_;

 private:
  // Every id is all zero but its last octet, which counts up from 1, so ids stay distinct for up
  // to 255 snapshots per test and are the same on every run.
  Snapshot& add(std::uint64_t step, std::optional<Uuid> base) {
    Uuid::Octets octets{};
    octets[15] = ++ids_drawn_;
    Snapshot snapshot;
    snapshot.id = Uuid(octets);
    snapshot.step = step;
    snapshot.base_snapshot_id = base;
    snapshot.finalized = true;
    manifest_.snapshots.push_back(snapshot);
    // The reference stays valid only until the next push_back, which may reallocate the vector.
    return manifest_.snapshots.back();
  }

  std::uint8_t ids_drawn_ = 0;
};

// Empty when the plan records no reason for this snapshot.
std::vector<std::string> reason_texts(const RetentionPlan& plan, const Snapshot& snapshot) {
  std::vector<std::string> texts;
  auto found = plan.kept_for.find(snapshot.id);
  if (found == plan.kept_for.end()) return texts;
  for (KeepReason reason : found->second) texts.emplace_back(keep_reason_text(reason));
  return texts;
}

// ---- Caps and lineage -----------------------------------------------------------------------

TEST_F(RetentionTest, FullCapRemovesTheOldestFullTogetherWithItsDeltas) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 1};
  // F1 D1 F2 D2 F3, retention after every save as the saver runs it.
  add_full(1);
  // Retention runs after every save, as the saver runs it, so each step shows that the caps are
  // not exceeded yet.
  EXPECT_THAT(retain(), IsEmpty());
  add_delta(2, 1);
  EXPECT_THAT(retain(), IsEmpty());
  add_full(3);
  EXPECT_THAT(retain(), IsEmpty());
  add_delta(4, 3);
  EXPECT_THAT(retain(), IsEmpty());
  add_full(5);
  // The third full exceeds the cap of two, so the oldest full goes together with the delta that
  // depends on it.
  EXPECT_THAT(steps_of(retain()), ElementsAre(1, 2));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(3, 4, 5));
}

// A save in progress has chosen the oldest full as its base but not yet recorded its delta:
// neither cap may take it, though nothing recorded depends on it.
TEST_F(RetentionTest, BaseOfASaveInProgressIsKept) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 5, .max_total_snapshots = 1};
  // Lineage is switched off so that only the in-use id can protect step 1.
  manifest_.lineage = {.rollback_interval_steps = 0, .max_rollback_snapshots = 0};
  const Uuid in_use = add_full(1).id;
  add_full(1000);
  Result<std::vector<Snapshot>> removed = apply_retention(manifest_, storage_, no_remote_, std::span(&in_use, 1));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_THAT(*removed, IsEmpty());
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 1000));
  // Without the in-use id, step 1 is the oldest full beyond the cap and goes.
  EXPECT_THAT(steps_of(retain()), ElementsAre(1)) << "once the save is done the cap applies again";
}

TEST_F(RetentionTest, TotalCapRemovesDeltasBeforeTheFullTheyDependOn) {
  manifest_.retention = {.max_full_snapshots = 5, .max_deltas_per_full = 10, .max_total_snapshots = 3};
  add_full(10);       // F_a
  add_delta(11, 10);  // D1
  add_delta(12, 10);  // D2
  add_full(20);       // F_b
  add_delta(21, 20);  // D3
  // Five finalized snapshots against a limit of three: two go, and the deltas of step 10 go before
  // the full they depend on.
  EXPECT_THAT(steps_of(retain()), ElementsAre(11, 12));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(10, 20, 21));
}

TEST_F(RetentionTest, TotalCapWithoutExplicitValueAllowsEachFullItsDeltas) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 1};
  manifest_.lineage = {.rollback_interval_steps = 1, .max_rollback_snapshots = 3};  // keeps every full
  add_full(1);
  add_delta(2, 1);
  add_delta(3, 1);
  add_full(4);
  add_delta(5, 4);
  add_delta(6, 4);
  // Limit 2 * (1 + 1) = 4 of the six; the fulls are lineage, so the two oldest deltas go.
  EXPECT_THAT(steps_of(retain()), ElementsAre(2, 3));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 4, 5, 6));
}

// The interval is 10000 and lineage keeps at most three, so the newest multiples 20000, 30000 and
// 40000 stay; 10000 is a multiple but the fourth newest.
TEST_F(RetentionTest, LineageKeepsTheNewestFullsOnTheRollbackInterval) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  manifest_.lineage = {.rollback_interval_steps = 10000, .max_rollback_snapshots = 3};
  add_full(10000);
  add_full(15000);  // off the interval: never lineage
  add_full(20000);
  add_full(30000);
  add_full(40000);
  EXPECT_THAT(steps_of(retain()), ElementsAre(10000, 15000));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(20000, 30000, 40000));
}

TEST_F(RetentionTest, LineageCountsOnlyFinalizedFulls) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  manifest_.lineage = {.rollback_interval_steps = 100, .max_rollback_snapshots = 1};
  add_full(100);
  add_full(200);
  add_delta(300, 200);
  add_full(400).finalized = false;  // a multi-rank snapshot still being written
  // The lineage snapshot is 200, not the unfinalized 400; 200 also carries the newest delta.
  EXPECT_THAT(steps_of(retain()), ElementsAre(100));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(200, 300, 400));
}

// The full cap of one keeps step 4 as the newest; step 1 stays as the base of the pinned delta, so
// step 3 is the full that goes.
TEST_F(RetentionTest, PinnedDeltaKeepsItsBaseEvenAsTheOldestFull) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1);
  add_delta(2, 1).pinned = true;
  add_full(3);
  add_full(4);
  EXPECT_THAT(steps_of(retain()), ElementsAre(3));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 2, 4));
}

TEST_F(RetentionTest, UnfinalizedSnapshotsAreNeitherCountedNorRemovedByTheTotalCap) {
  manifest_.retention = {.max_full_snapshots = 10, .max_deltas_per_full = 10, .max_total_snapshots = 2};
  add_full(1);
  add_full(2).finalized = false;
  add_delta(3, 1);
  add_delta(4, 2).finalized = false;
  add_full(5);
  // Three finalized against a limit of two: only the delta goes. Counting the unfinalized ones
  // would also take the full at step 1 once its delta is gone.
  EXPECT_THAT(steps_of(retain()), ElementsAre(3));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 2, 4, 5));
}

// The pins keep steps 1 and 2 and step 3 is the newest, so nothing goes although three snapshots
// stand against limits of one.
TEST_F(RetentionTest, ProtectedSnapshotsMayKeepTheStoreAboveItsCaps) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .max_total_snapshots = 1};
  add_full(1).pinned = true;
  add_full(2).pinned = true;
  add_full(3);
  EXPECT_THAT(retain(), IsEmpty());
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 2, 3));
}

// One parameter of HugePolicy: a name for the instance and a policy whose limit arithmetic
// overflows 64 bits.
struct HugePolicyCase {
  const char* name;
  RetentionPolicy retention;
};

class HugePolicy : public RetentionTest, public ::testing::WithParamInterface<HugePolicyCase> {};

// A limit of max_full * (max_deltas + 1) that wrapped round would prune a store that asked for
// no pruning at all.
TEST_P(HugePolicy, LimitSaturatesInsteadOfWrapping) {
  // With wrapping, kMaxU64 + 1 would give 0 in the first case, and (2^63) * 2 would give 0 in the
  // second; either limit of zero would prune the three snapshots.
  manifest_.retention = GetParam().retention;
  add_full(1);
  add_delta(2, 1);
  add_full(3);
  EXPECT_THAT(retain(), IsEmpty());
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 2, 3));
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Retention, HugePolicy,
    ::testing::Values(HugePolicyCase{"DeltasPlusOneOverflows",
                                     {.max_full_snapshots = 2, .max_deltas_per_full = kMaxU64}},
                      HugePolicyCase{"ProductOverflows",
                                     {.max_full_snapshots = kMaxU64 / 2 + 1, .max_deltas_per_full = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The snapshot the triggering save just wrote ---------------------------------------------

struct NewestCase {
  const char* name;
  RetentionPolicy retention;
  // When set, a delta on step 2 is added after it, so the newest snapshot is a delta and step 2 is
  // its base.
  bool newest_is_delta;
};

class NewestSnapshot : public RetentionTest, public ::testing::WithParamInterface<NewestCase> {};

// With every older full kept (here by a pin), the oldest unkept full is the one just written,
// or the base of the delta just written; the full cap must take neither.
TEST_P(NewestSnapshot, SurvivesTheFullCapWhenEveryOlderFullIsKept) {
  manifest_.retention = GetParam().retention;
  add_full(1).pinned = true;
  add_full(2);
  if (GetParam().newest_is_delta) add_delta(3, 2);
  const std::vector<Snapshot> before = manifest_.snapshots;
  EXPECT_THAT(retain(), IsEmpty());
  // Compares every field, not just the steps, so no flag may change either.
  EXPECT_EQ(manifest_.snapshots, before);
}

INSTANTIATE_TEST_SUITE_P(
    Retention, NewestSnapshot,
    ::testing::Values(NewestCase{"NewestFull", {.max_full_snapshots = 1, .max_deltas_per_full = 0}, false},
                      NewestCase{"NewestDeltaAndItsBase", {.max_full_snapshots = 1, .max_deltas_per_full = 1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, NewestSnapshotSurvivesWhenCapsAreZero) {
  manifest_.retention = {.max_full_snapshots = 0, .max_deltas_per_full = 0, .max_total_snapshots = 0};
  add_full(1);
  add_delta(2, 1);
  add_full(3);
  add_delta(4, 3);
  // Even with every cap at zero, the newest full and its delta stay; only the older pair goes.
  EXPECT_THAT(steps_of(retain()), ElementsAre(1, 2));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(3, 4));
}

// ---- Persisting and pins during retention -----------------------------------------------------

TEST_F(RetentionTest, PersistsTheManifestEvenWhenNothingIsRemoved) {
  manifest_.retention = {.max_full_snapshots = 5, .max_deltas_per_full = 5};
  add_full(1);
  // manifest.json does not exist before retention, so whatever is read afterwards was written by
  // this retention.
  ASSERT_EQ(stored(kManifestKey), std::nullopt);
  EXPECT_THAT(retain(), IsEmpty());
  EXPECT_EQ(persisted(), manifest_);
}

TEST_F(RetentionTest, PersistsTheManifestWithoutTheRemovedSnapshots) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1);
  add_full(2);
  EXPECT_THAT(steps_of(retain()), ElementsAre(1));
  EXPECT_EQ(persisted(), manifest_);
  EXPECT_THAT(steps_of(persisted().snapshots), ElementsAre(2));
}

TEST_F(RetentionTest, PinsFileDecidesWhatIsProtected) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1).pinned = true;  // unpinned by the file
  add_full(2);                // pinned by the file
  add_full(3);
  // The file pins step 2 only, which overrides both flags: step 1 loses its pin and goes, and step
  // 2 keeps its place.
  write(kPinsKey, "[2]");
  EXPECT_THAT(steps_of(retain()), ElementsAre(1));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(2, 3));
  EXPECT_TRUE(persisted().snapshots[0].pinned);
}

TEST_F(RetentionTest, UnreadablePinsStopRetentionBeforeAnythingChanges) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1);
  add_full(2);
  // The string "2" at column 4 makes the pins file unreadable, so retention fails with nothing
  // changed in memory or on disk.
  write(kPinsKey, "[1,\"2\"]");
  const Manifest before = manifest_;
  Result<std::vector<Snapshot>> removed = apply_retention(manifest_, storage_, no_remote_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ErrorKind::Serialization);
  EXPECT_THAT(removed.error().text(), HasSubstr("at line 1 column 4"));
  EXPECT_EQ(manifest_, before);
  EXPECT_EQ(stored(kManifestKey), std::nullopt);
}

TEST_F(RetentionTest, PersistFailureIsReturnedAndTheRemovalsStayInMemory) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1);
  add_full(2);
  // A directory where manifest.json belongs: the rename over it fails.
  std::filesystem::create_directories(scratch_.path() / kManifestKey / "blocker");
  Result<std::vector<Snapshot>> removed = apply_retention(manifest_, storage_, no_remote_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ErrorKind::Storage);
  EXPECT_THAT(removed.error().text(), HasSubstr("manifest.json"));
  // The removal is applied to manifest_ before the write fails, and it is not rolled back.
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(2));
}

TEST_F(RetentionTest, RemoveSnapshotsReturnsListedOnesInManifestOrder) {
  const Uuid first = add_full(1).id;
  add_full(2);
  const Uuid third = add_delta(3, 1).id;
  const Uuid absent = Uuid::random_v4();
  const Uuid ids[] = {third, absent, first};
  // The absent id is ignored, and the result follows manifest order, not the order of the ids
  // passed.
  EXPECT_THAT(steps_of(remove_snapshots(manifest_, ids)), ElementsAre(1, 3));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(2));
}

// ---- The pins file --------------------------------------------------------------------------

struct PinsAccepted {
  const char* name;
  const char* text;
  std::vector<std::uint64_t> steps;
};

class PinsReading : public RetentionTest, public ::testing::WithParamInterface<PinsAccepted> {};

// Order and duplicates are kept as written; spacing and newlines do not matter.
TEST_P(PinsReading, AcceptsAnyArrayOfU64InFileOrder) {
  write(kPinsKey, GetParam().text);
  Result<std::optional<std::vector<std::uint64_t>>> pins = read_pins(storage_);
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_THAT(*pins, Optional(GetParam().steps));
}

INSTANTIATE_TEST_SUITE_P(
    Retention, PinsReading,
    ::testing::Values(PinsAccepted{"Empty", "[]", {}}, PinsAccepted{"Compact", "[100,500]", {100, 500}},
                      PinsAccepted{"SpacedUnorderedDuplicated", "[ 500 , 100 , 100 ]", {500, 100, 100}},
                      PinsAccepted{"Multiline", "[\n  7,\n  0\n]\n", {7, 0}},
                      PinsAccepted{"LargestU64", "[18446744073709551615]", {kMaxU64}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PinsRejected {
  const char* name;
  const char* text;
  const char* message;
};

class PinsRejection : public RetentionTest, public ::testing::WithParamInterface<PinsRejected> {};

TEST_P(PinsRejection, IsASerializationErrorNamingWhereAndTheFile) {
  write(kPinsKey, GetParam().text);
  Result<std::optional<std::vector<std::uint64_t>>> pins = read_pins(storage_);
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().kind(), ErrorKind::Serialization);
  // The message is the parser's text followed by the name of the file it came from.
  EXPECT_EQ(pins.error().message(), "Serialization error: " + std::string(GetParam().message) + " (in pins.json)");
}

INSTANTIATE_TEST_SUITE_P(
    Retention, PinsRejection,
    ::testing::Values(
        PinsRejected{"Object", "{\"steps\":[1]}", "invalid type: map, expected a sequence of u64 at line 1 column 1"},
        PinsRejected{"Negative", "[1,-2]", "invalid value: number `-2`, expected u64 at line 1 column 4"},
        PinsRejected{"Fraction", "[1.5]", "invalid value: number `1.5`, expected u64 at line 1 column 2"},
        PinsRejected{"TooLarge", "[18446744073709551616]",
                     "invalid value: number `18446744073709551616`, expected u64 at line 1 column 2"},
        PinsRejected{"String", "[\n\"1\"]", "invalid type: string \"1\", expected u64 at line 2 column 1"},
        PinsRejected{"Unclosed", "[1,", "expected a JSON value, found `` at line 1 column 4"},
        PinsRejected{"TrailingText", "[1] [2]", "trailing characters at line 1 column 5"},
        PinsRejected{"OnlyPadding", "", "EOF while parsing a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, MissingPinsFileIsNoPinList) {
  Result<std::optional<std::vector<std::uint64_t>>> pins = read_pins(storage_);
  ASSERT_TRUE(pins) << pins.error().message();
  // A missing file is no list at all, which differs from the empty list that [] gives.
  EXPECT_EQ(*pins, std::nullopt);
}

TEST_F(RetentionTest, SyncPinsDerivesFinalizedFlagsFromTheFile) {
  add_full(100).pinned = true;
  add_full(200);
  add_full(300).pinned = true;
  // Unfinalized, and given a pin by the next line so the test can show that the file does not
  // touch its flag.
  add_full(400).finalized = false;  // keeps its own flag either way
  manifest_.snapshots.back().pinned = true;

  ASSERT_TRUE(sync_pins(storage_, manifest_.snapshots));  // no file: nothing changes
  EXPECT_TRUE(manifest_.snapshots[0].pinned);
  EXPECT_FALSE(manifest_.snapshots[1].pinned);

  // Steps 100 and 300 lose their pins and 200 gains one; step 400 keeps its own flag although the
  // file names it.
  write(kPinsKey, "[400,200,200]");
  ASSERT_TRUE(sync_pins(storage_, manifest_.snapshots));
  std::vector<bool> flags;
  for (const Snapshot& snapshot : manifest_.snapshots) flags.push_back(snapshot.pinned);
  EXPECT_THAT(flags, ElementsAre(false, true, false, true));
}

TEST(PinsText, IsCompactWithoutNewline) {
  EXPECT_EQ(pins_text({}), "[]");
  // Fourth value is the largest u64, to show it is printed in full and without a separator after
  // the last number.
  const std::uint64_t steps[] = {0, 100, 500, kMaxU64};
  EXPECT_EQ(pins_text(steps), "[0,100,500,18446744073709551615]");
}

// ---- Pin and unpin --------------------------------------------------------------------------

struct MissingStepCase {
  const char* name;
  const char* pins_before;  // nullptr: no file
};

class PinMissingStep : public RetentionTest, public ::testing::WithParamInterface<MissingStepCase> {};

TEST_P(PinMissingStep, ReturnsFalseAndWritesNothing) {
  add_full(100);
  add_full(200).finalized = false;  // still being written: not pinnable yet
  if (GetParam().pins_before) write(kPinsKey, GetParam().pins_before);
  const Manifest before = manifest_;
  // Step 150 has no snapshot and step 200 is unfinalized; both pinning and unpinning return a
  // false value rather than an error, and nothing is written.
  for (const std::uint64_t step : {150, 200}) {
    EXPECT_THAT(set_pinned(manifest_, storage_, step, true), Optional(false)) << step;
    EXPECT_THAT(set_pinned(manifest_, storage_, step, false), Optional(false)) << step;
  }
  EXPECT_EQ(manifest_, before);
  EXPECT_EQ(stored(kPinsKey), GetParam().pins_before ? std::optional<std::string>(GetParam().pins_before)
                                                     : std::nullopt);
  EXPECT_EQ(stored(kManifestKey), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Retention, PinMissingStep,
                         ::testing::Values(MissingStepCase{"NoPinsFile", nullptr},
                                           MissingStepCase{"PinsFile", "[ 7 ]"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, UnpinWithoutPinsFileStartsFromTheManifestFlags) {
  add_full(100).pinned = true;
  add_full(200);
  // With no file, the list starts from the pinned flags, here [100]; unpinning step 200 removes
  // nothing, yet the file is still written.
  ASSERT_THAT(set_pinned(manifest_, storage_, 200, false), Optional(true));
  EXPECT_EQ(stored(kPinsKey), "[100]");
  EXPECT_EQ(stored(kManifestKey), std::nullopt) << "no flag changed, so nothing to persist";
}

TEST_F(RetentionTest, PinRewritesAnyAcceptedFileInCompactForm) {
  add_full(100);
  add_full(200);
  write(kPinsKey, "[ 500 , 100 , 100 ]");
  // The new list is sorted and free of duplicates: 500, 100, 100 plus 200 becomes 100, 200, 500.
  ASSERT_THAT(set_pinned(manifest_, storage_, 200, true), Optional(true));
  EXPECT_EQ(stored(kPinsKey), "[100,200,500]");
  EXPECT_TRUE(manifest_.snapshots[1].pinned);
  EXPECT_EQ(persisted(), manifest_) << "the flag is persisted before the pins file is written";
}

TEST_F(RetentionTest, UnpinRemovesEveryOccurrenceOfTheStep) {
  add_full(100).pinned = true;
  write(kPinsKey, "[100,300,100]");
  // Both occurrences of 100 are removed, and the manifest flag is cleared and persisted.
  ASSERT_THAT(set_pinned(manifest_, storage_, 100, false), Optional(true));
  EXPECT_EQ(stored(kPinsKey), "[300]");
  EXPECT_FALSE(persisted().snapshots[0].pinned);
}

TEST_F(RetentionTest, PinFlipsOnlyTheLastFinalizedSnapshotOfTheStep) {
  add_full(100);
  add_full(100);
  add_full(100).finalized = false;
  // Three snapshots share step 100; only the last finalized one, at index 1, is pinned.
  ASSERT_THAT(set_pinned(manifest_, storage_, 100, true), Optional(true));
  EXPECT_FALSE(manifest_.snapshots[0].pinned);
  EXPECT_TRUE(manifest_.snapshots[1].pinned);
  EXPECT_FALSE(manifest_.snapshots[2].pinned);
  EXPECT_EQ(stored(kPinsKey), "[100]");
}

TEST_F(RetentionTest, PinFailsOnAnUnreadablePinsFile) {
  add_full(100);
  write(kPinsKey, "[100");
  Result<bool> pinned = set_pinned(manifest_, storage_, 100, true);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), ErrorKind::Serialization);
  // The unreadable file is left exactly as it was, not rewritten.
  EXPECT_EQ(stored(kPinsKey), "[100");
}

TEST_F(RetentionTest, PinnedStepsFollowTheFileWithoutPersisting) {
  add_full(300);
  add_full(100);
  add_full(300);
  add_full(200).finalized = false;
  manifest_.snapshots.back().pinned = true;  // unfinalized: never reported
  write(kPinsKey, "[300,100,200,999]");
  // Unique steps, sorted, of finalized snapshots the file names: two snapshots at 300 give one
  // entry, 999 has no snapshot, and 200 is unfinalized.
  EXPECT_THAT(pinned_steps(manifest_, storage_), ElementsAre(100, 300));
  EXPECT_TRUE(manifest_.snapshots[0].pinned) << "refreshed flags stay in memory";
  EXPECT_EQ(stored(kManifestKey), std::nullopt);
}

TEST_F(RetentionTest, PinnedStepsReportTheFlagsWhenThePinsFileIsUnreadable) {
  add_full(100);
  add_full(200).pinned = true;
  write(kPinsKey, "not json");
  // When the file cannot be read, the pinned flags already in the manifest are reported instead of
  // an error.
  EXPECT_THAT(pinned_steps(manifest_, storage_), ElementsAre(200));
}


// ---- Keeping for history ----------------------------------------------------------------------

// A run of a full every 3 steps with two deltas each, kept by caps of 2 fulls with 2 deltas each:
// every step that is a multiple of 5 stays, with the base its delta needs, and neither counts
// against the caps, which keep six other snapshots as they would without the option: the newest
// ones that are free to go, here with the deltas on the kept full of step 10.
TEST_F(RetentionTest, EveryNStepsKeepsItsStepsAndTheirBasesBesideAFullRecentWindow) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 2};
  manifest_.lineage = {.rollback_interval_steps = 0, .max_rollback_snapshots = 0};
  // keep.json asks to keep every step that is a multiple of 5.
  ASSERT_TRUE(storage_.put(kKeepKey, as_bytes(std::string_view(R"({"keep_every_n_steps":5})"))));
  for (std::uint64_t step = 1; step <= 18; ++step) {
    if (step % 3 == 1) {
      add_full(step);
    } else {
      // A delta's base is the full that opened its group of three: step 6 gives 6 - (5 % 3) = 4.
      add_delta(step, step - (step - 1) % 3);
    }
    retain();
  }
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18));
  add_full(19);
  add_delta(21, 19);
  retain();
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(4, 5, 10, 13, 14, 15, 16, 17, 18, 19, 21))
      << "the oldest deltas free to go make room first";
}

TEST_F(RetentionTest, EverySecondsKeepsTheFirstSnapshotOfEachPeriodInWriteOrder) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  manifest_.lineage = {.rollback_interval_steps = 0, .max_rollback_snapshots = 0};
  ASSERT_TRUE(storage_.put(kKeepKey, as_bytes(std::string_view(R"({"keep_every_seconds":3600})"))));
  const Timestamp start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // A save every 25 minutes: 0, 25, 50, 75, 100, 125 and 150 minutes in.
  for (std::uint64_t step = 0; step < 7; ++step) {
    // Each save is 25 minutes after the one before; the step only orders them.
    add_full(step).created_at = start + std::chrono::minutes(25 * step);
    retain();
  }
  // 0 min; 75 min (the first at least an hour after 0); 150 min (an hour after 75), which is also
  // the newest and counts no more than the others kept for history, so the cap keeps 125 min.
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(0, 3, 5, 6));
}

TEST_F(RetentionTest, EverySurvivorSaysWhyItIsKept) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 1};
  manifest_.lineage = {.rollback_interval_steps = 100, .max_rollback_snapshots = 1};
  add_full(100);
  add_full(140);
  add_delta(150, 140);
  add_full(160).pinned = true;
  add_full(170);
  add_delta(171, 170);
  const Uuid in_use = add_full(172).id;
  add_full(180);
  add_delta(181, 180);
  // Keeping every 75th step protects step 150 alone; step 172 is protected by being in use.
  const RetentionPlan plan = plan_retention(manifest_, KeepPolicy{.every_n_steps = 75}, std::span(&in_use, 1));
  auto reasons = [&](std::size_t i) { return reason_texts(plan, manifest_.snapshots[i]); };
  EXPECT_THAT(reasons(0), ElementsAre("lineage"));
  EXPECT_THAT(reasons(1), ElementsAre("base"));
  EXPECT_THAT(reasons(2), ElementsAre("every_n_steps"));
  EXPECT_THAT(reasons(3), ElementsAre("pinned"));
  EXPECT_THAT(reasons(4), IsEmpty()) << "170 and its delta are the full cap's to drop";
  EXPECT_THAT(reasons(6), ElementsAre("in_use"));
  EXPECT_THAT(reasons(5), IsEmpty());
  EXPECT_THAT(reasons(7), ElementsAre("base"));
  EXPECT_THAT(reasons(8), ElementsAre("newest"));
  std::vector<std::uint64_t> dropped;
  for (const Uuid& id : plan.dropped) {
    for (const Snapshot& snapshot : manifest_.snapshots) {
      if (snapshot.id == id) dropped.push_back(snapshot.step);
    }
  }
  // Only the pair at 170 is dropped; every other snapshot has a reason to stay.
  EXPECT_THAT(dropped, ElementsAre(170, 171));
}

TEST_F(RetentionTest, WithoutAKeepPolicyThePlanIsWhatRetentionDoes) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 1};
  for (std::uint64_t step = 1; step <= 6; ++step) add_full(step);
  const RetentionPlan plan = plan_retention(manifest_, KeepPolicy{});
  const std::vector<Snapshot> removed = retain();
  ASSERT_EQ(plan.dropped.size(), removed.size());
  // The plan and the removal match id by id and in the same order.
  for (std::size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(plan.dropped[i], removed[i].id);
  // Every survivor has at least one reason, so the plan never keeps anything without one.
  for (const Snapshot& snapshot : manifest_.snapshots) EXPECT_THAT(reason_texts(plan, snapshot), Not(IsEmpty()));
}

struct KeepTextCase {
  std::string_view name;
  std::string_view text;
  // Holds the policy the text must parse to, or nothing when the text must be refused.
  std::optional<KeepPolicy> policy;  // nothing: refused
};

class KeepPolicyText : public ::testing::TestWithParam<KeepTextCase> {};

TEST_P(KeepPolicyText, ReadsWhatTheWriterWritesAndRefusesTheRest) {
  Result<KeepPolicy> parsed = parse_keep_policy(as_bytes(GetParam().text));
  if (!GetParam().policy) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_THAT(parsed.error().message(), HasSubstr("keep.json"));
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, *GetParam().policy);
  // Writes the parsed policy back as text and parses that again, which must give the same policy.
  Result<std::string> text = keep_policy_text(*parsed);
  ASSERT_TRUE(text);
  Result<KeepPolicy> again = parse_keep_policy(as_bytes(std::string_view(*text)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeepPolicyText,
    ::testing::Values(KeepTextCase{"both", R"({"keep_every_n_steps":100,"keep_every_seconds":3600})",
                                   KeepPolicy{.every_n_steps = 100, .every_seconds = 3600}},
                      KeepTextCase{"padded", std::string_view("{\"keep_every_seconds\":7}\0\0", 26),
                                   KeepPolicy{.every_seconds = 7}},
                      KeepTextCase{"unknown_key_skipped", R"({"later":[1],"keep_every_n_steps":2})",
                                   KeepPolicy{.every_n_steps = 2}},
                      KeepTextCase{"negative", R"({"keep_every_n_steps":-1})", std::nullopt},
                      KeepTextCase{"repeated", R"({"keep_every_n_steps":1,"keep_every_n_steps":2})", std::nullopt},
                      KeepTextCase{"not_an_object", "[100]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, AKeepRequestChangesOnlyWhatItNamesAndWritesOnlyAChange) {
  // An empty request writes no file at all.
  EXPECT_TRUE(record_keep_request(storage_, KeepRequest{}));
  EXPECT_EQ(stored(kKeepKey), std::nullopt) << "nothing asked, nothing written";
  ASSERT_TRUE(record_keep_request(storage_, KeepRequest{.every_n_steps = 100}));
  ASSERT_TRUE(record_keep_request(storage_, KeepRequest{.every_seconds = 60}));
  Result<KeepPolicy> policy = read_keep_policy(storage_);
  ASSERT_TRUE(policy);
  // Two requests naming different fields merge, each keeping the other's value.
  EXPECT_EQ(*policy, (KeepPolicy{.every_n_steps = 100, .every_seconds = 60}));
  const std::optional<std::string> version = storage_.version(kKeepKey);
  ASSERT_TRUE(record_keep_request(storage_, KeepRequest{.every_n_steps = 100}));
  // A request that changes nothing leaves the object's version as it was, showing it was not
  // rewritten.
  EXPECT_EQ(storage_.version(kKeepKey), version) << "the same policy again is not rewritten";
}

TEST_F(RetentionTest, AnUnreadableKeepPolicyStopsRetentionBeforeAnythingChanges) {
  manifest_.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0};
  add_full(1);
  add_full(2);
  // An unclosed object makes keep.json unreadable; retention then fails, naming the file, before
  // any removal.
  write(kKeepKey, "{");
  Result<std::vector<Snapshot>> removed = apply_retention(manifest_, storage_, no_remote_);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().message(), HasSubstr("keep.json"));
  EXPECT_THAT(steps_of(manifest_.snapshots), ElementsAre(1, 2));
}


TEST_F(RetentionTest, ThinningIsDueOnlyForWhatIsKeptForHistoryAlone) {
  manifest_.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 1};
  manifest_.lineage = {.rollback_interval_steps = 0, .max_rollback_snapshots = 0};
  add_full(10);                                                  // every 10th: due
  add_full(19);
  add_delta(20, 19);                                             // due; its base 19 is not (a base)
  add_full(30).pinned = true;                                    // pinned: never
  add_full(40).metadata[std::string(kThinnedKey)] = "true";      // thinned already
  add_full(50);                                                  // one of the newest two fulls
  add_delta(51, 50);
  add_full(60);                                                  // the newest
  // history_keep gives the patterns that thinning applies; without them nothing is due.
  const KeepPolicy keep{.every_n_steps = 10, .history_keep = {"model/*"}};
  const RetentionPlan plan = plan_retention(manifest_, keep);
  std::vector<std::uint64_t> due;
  for (const Uuid& id : thinning_due(manifest_, keep, plan)) {
    for (const Snapshot& snapshot : manifest_.snapshots) {
      if (snapshot.id == id) due.push_back(snapshot.step);
    }
  }
  // Only snapshots kept for history alone are due: step 10, and delta 20, whose base 19 is kept as
  // a base and not for history.
  EXPECT_THAT(due, ElementsAre(10, 20));
  EXPECT_THAT(thinning_due(manifest_, KeepPolicy{.every_n_steps = 10}, plan), IsEmpty())
      << "no patterns, nothing to thin";
}

}  // namespace
}  // namespace tarnwick
