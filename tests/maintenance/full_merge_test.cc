#include "maintenance/full_merge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>

#include "coordinator/retention.h"
#include "coordinator/store_fixture.h"
#include "maintenance/merge_fixture.h"

namespace tarnwick {
namespace {

using std::chrono::seconds;

class FullMergeTest : public MergeFixture {};

const TensorDescription& described(const SnapshotDescription& description, std::string_view name) {
  auto it = std::find_if(description.tensors.begin(), description.tensors.end(),
                         [&](const auto& t) { return t.name == name; });
  EXPECT_NE(it, description.tensors.end()) << name;
  return *it;
}

TEST_F(FullMergeTest, FoldsTheBaseAndItsDeltasIntoOneFullSnapshot) {
  auto coordinator = open(config_with());
  std::vector<Uuid> folded;
  for (std::uint64_t step = 1; step <= 4; ++step) folded.push_back(save(*coordinator, step));
  ASSERT_EQ(described(*coordinator->describe(folded.back()), "frozen").storage, TensorStorage::Skipped);

  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, MergeOutcome::Merged);

  auto infos = coordinator->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].step, 4u);
  EXPECT_FALSE(infos[0].is_delta);
  EXPECT_EQ(infos[0].metadata, (Metadata{{"step", "4"}, {"full_merge", "true"}, {"merged_deltas", "3"}}));
  auto description = coordinator->describe(infos[0].id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(described(*description, "tied").storage, TensorStorage::Alias);
  EXPECT_EQ(described(*description, "tied").alias_of, "w");
  EXPECT_EQ(described(*description, "frozen").storage, TensorStorage::Full) << "a skipped tensor holds the base's bytes";
  EXPECT_EQ(described(*description, "w").storage, TensorStorage::Full);
  expect_state(*coordinator, infos[0].id, 4);

  for (const auto& id : folded) EXPECT_FALSE(directory_exists(id)) << id.to_string();
  EXPECT_EQ(snapshot_directories(), 1u);
  // The store goes on: the next save is a delta of the merged snapshot.
  Uuid next = save(*coordinator, 5);
  EXPECT_EQ(coordinator->describe(next)->base_snapshot_id, infos[0].id);
  expect_state(*coordinator, next, 5);
}

// A job saves 100 (full), 150, 200 (full again) and rolls back to 100, going on with 110 and 120
// as deltas of 200. Merging 200's chain leaves 100 and 150 of the abandoned run beside the merged
// snapshot of step 120, which holds the newest write and stays the latest.
TEST_F(FullMergeTest, AfterARollbackTheMergedSnapshotStaysTheLatest) {
  CoordinatorConfig config = config_with();
  config.retention.full_snapshot_every_steps = 100;
  auto coordinator = open(config);
  for (std::uint64_t step : {100, 150, 200, 110, 120}) save(*coordinator, step);
  ASSERT_EQ(snapshots()[3].base_snapshot_id, snapshots()[2].id) << "110 is a delta of 200";

  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(*outcome, MergeOutcome::Merged);

  std::vector<std::uint64_t> steps;
  for (const auto& info : coordinator->list_snapshots()) steps.push_back(info.step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{100, 150, 120}));
  auto latest = coordinator->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(coordinator->describe(latest->first)->step, 120u);
  expect_state(*coordinator, latest->first, 120);
  // The next save bases on the merged snapshot, and a reopened store names the same latest.
  Uuid next = save(*coordinator, 130);
  EXPECT_EQ(coordinator->describe(next)->base_snapshot_id, latest->first);
  coordinator.reset();
  coordinator = open(config);
  EXPECT_EQ(coordinator->describe_latest()->step, 130u);
}

TEST_F(FullMergeTest, WithoutAFullSnapshotItFails) {
  auto coordinator = open(config_with());
  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), TarnwickError::not_found("No full snapshot"));
}

TEST_F(FullMergeTest, ABaseWithoutDeltasHasNothingToMerge) {
  auto coordinator = open(config_with());
  save(*coordinator, 1);
  const auto before = snapshots();
  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, MergeOutcome::NothingToMerge);
  EXPECT_EQ(snapshots(), before);
  EXPECT_EQ(snapshot_directories(), 1u);
}

TEST_F(FullMergeTest, StandsDownWhileASnapshotToFoldIsRead) {
  auto coordinator = open(config_with());
  save(*coordinator, 1);
  Uuid read = save(*coordinator, 2);
  save(*coordinator, 3);
  const auto before = snapshots();
  {
    PinGuard reader = store_.inflight->pin({read});
    auto outcome = do_full_merge_within(store_, seconds(5));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, MergeOutcome::StoodDown);
  }
  EXPECT_EQ(snapshots(), before);
  EXPECT_EQ(snapshot_directories(), 3u) << "nothing was written";
  EXPECT_EQ(do_full_merge_within(store_, seconds(5)).value(), MergeOutcome::Merged);
}

TEST_F(FullMergeTest, StandsDownWhileADeltaOfTheBaseIsNotFinalized) {
  auto coordinator = open(config_with());
  save(*coordinator, 1);
  save(*coordinator, 2);
  Uuid pending = save(*coordinator, 3);
  {
    auto lock = store_.lock_manifest();
    for (auto& snapshot : lock->snapshots) snapshot.finalized = snapshot.id != pending;
    ASSERT_TRUE(persist_manifest(*storage_, *lock).has_value());
  }
  EXPECT_EQ(do_full_merge_within(store_, seconds(5)).value(), MergeOutcome::StoodDown);
  EXPECT_EQ(snapshot_directories(), 3u);
}

// A pack that cannot be written ends the merge with that error and leaves the manifest and every
// snapshot as they were.
TEST_F(FullMergeTest, AFailedPackWriteChangesNothingListed) {
  auto coordinator = open(config_with());
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 3; ++step) ids.push_back(save(*coordinator, step));
  const auto before = snapshots();
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key.ends_with(".pack")) return TarnwickError::storage("disk full");
    return std::nullopt;
  });
  auto outcome = do_full_merge_within(store_, seconds(5));
  storage_->set_fault(nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), TarnwickError::storage("disk full"));
  EXPECT_EQ(snapshots(), before);
  for (std::uint64_t step = 1; step <= 3; ++step) expect_state(*coordinator, ids[step - 1], step);
  EXPECT_FALSE(store_.inflight->is_doomed(ids[0])) << "the claim went with the merge";
}

// Bytes damaged on disk fail the merge instead of being folded into a new full snapshot whose
// hashes would then vouch for them.
TEST_F(FullMergeTest, DamagedBytesFailTheMerge) {
  SKIP_WHERE_ENTRIES_LIVE_IN_PACKS();
  // Uncompressed, so that the damage reaches the raw bytes rather than failing decompression.
  auto coordinator = open(config_with(CompressionAlgo::none()));
  save(*coordinator, 1);
  Uuid damaged = save(*coordinator, 2);
  const auto listed = snapshots();
  const auto& tensors = listed.back().ranks.at(0).tensors;
  const TensorEntry& entry =
      *std::find_if(tensors.begin(), tensors.end(), [](const TensorEntry& e) { return e.name == "w"; });
  {
    std::fstream pack(root_ / rank_pack_key(damaged, 0), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekp(static_cast<std::streamoff>(entry.offset + 5));
    pack.put('\x5a');
  }
  const auto before = snapshots();
  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(snapshots(), before);
}

// What loads also merges, and what fails to load fails the merge: the merger reads every tensor
// through the loader's decoder and stored-bytes lookup, with the loader's checks. Each case edits
// one entry of the newest delta's record the way an older writer or damage could have left it.
struct RecordEdit {
  const char* name;
  const char* tensor;
  void (*edit)(TensorEntry& entry, const fs::path& root, const Uuid& snapshot);
  bool loads;
};

class WhatLoadsAlsoMerges : public MergeFixture, public ::testing::WithParamInterface<RecordEdit> {};

TEST_P(WhatLoadsAlsoMerges, AndNothingElse) {
  SKIP_WHERE_ENTRIES_LIVE_IN_PACKS();
  const RecordEdit& edit = GetParam();
  auto coordinator = open(config_with());
  for (std::uint64_t step = 1; step <= 3; ++step) save(*coordinator, step);
  {
    auto lock = store_.lock_manifest();
    Snapshot& newest = lock->snapshots.back();
    for (TensorEntry& entry : newest.ranks.at(0).tensors) {
      if (entry.name == edit.tensor) edit.edit(entry, root_, newest.id);
    }
    ASSERT_TRUE(persist_manifest(*storage_, *lock).has_value());
  }
  const Uuid newest = snapshots().back().id;
  auto loaded = coordinator->load(newest);
  ASSERT_EQ(loaded.has_value(), edit.loads) << (loaded ? "" : loaded.error().message());
  const auto before = snapshots();

  auto outcome = do_full_merge_within(store_, seconds(5));
  if (!edit.loads) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), loaded.error()) << "the merge fails as the load does";
    EXPECT_EQ(snapshots(), before);
    return;
  }
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(*outcome, MergeOutcome::Merged);
  const Uuid merged = snapshots().back().id;
  auto reloaded = coordinator->load(merged);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(*reloaded, *loaded);
  expect_state(*coordinator, merged, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Records, WhatLoadsAlsoMerges,
    ::testing::Values(
        // Hash texts of another form than hash_hex's are not checked on Full entries.
        RecordEdit{"UpperCaseHashOnAFullEntry", "opt/step",
                   [](TensorEntry& entry, const fs::path&, const Uuid&) {
                     for (char& c : entry.hash_raw) c = static_cast<char>(std::toupper(c));
                   },
                   true},
        // An entry of a pack is read from the pack, whatever else it names.
        RecordEdit{"PackBeforeAStrayFileName", "opt/step",
                   [](TensorEntry& entry, const fs::path& root, const Uuid& snapshot) {
                     const std::string stray = snapshot_prefix(snapshot) + "/stray";
                     std::ofstream(root / stray, std::ios::binary) << "not the tensor's bytes";
                     entry.filename = stray;
                   },
                   true},
        // An alias that does not match its target fails the load, and so the merge.
        RecordEdit{"AliasWhoseHashDiffersFromItsTarget", "tied",
                   [](TensorEntry& entry, const fs::path&, const Uuid&) { entry.hash_raw = std::string(32, '0'); },
                   false},
        RecordEdit{"AliasOfATensorNotInTheSnapshot", "tied",
                   [](TensorEntry& entry, const fs::path&, const Uuid&) { entry.alias_of = "gone"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The merger decodes each stored tensor with the compression its snapshot records and encodes
// the merged snapshot with its own: a store written under one setting and merged under another
// reads back bit-exact.
struct CompressionChange {
  const char* name;
  CompressionAlgo written;
  CompressionAlgo merged;
};

class MergeUnderAnotherCompression : public MergeFixture, public ::testing::WithParamInterface<CompressionChange> {};

TEST_P(MergeUnderAnotherCompression, LoadsBitExact) {
  const CompressionChange& change = GetParam();
  {
    auto writer = open(config_with(change.written));
    for (std::uint64_t step = 1; step <= 4; ++step) save(*writer, step);
  }
  auto merger = open(config_with(change.merged));
  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(*outcome, MergeOutcome::Merged);
  const auto listed = snapshots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].compression, change.merged);
  expect_state(*merger, listed[0].id, 4);
  // And again from a fresh opening, as the next run of the job would read it.
  merger.reset();
  auto reader = open(config_with(change.written));
  expect_state(*reader, listed[0].id, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MergeUnderAnotherCompression,
    ::testing::Values(CompressionChange{"StoredRawMergedZstd", CompressionAlgo::none(), CompressionAlgo::zstd(3)},
                      CompressionChange{"StoredZstdMergedRaw", CompressionAlgo::zstd(3), CompressionAlgo::none()},
                      CompressionChange{"Level1MergedAt19", CompressionAlgo::zstd(1), CompressionAlgo::zstd(19)}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process (here a second coordinator on the same directory) records a delta after this
// one last read the manifest: the merge sees it, folds it, and never writes the older view back.
TEST_F(FullMergeTest, SeesWhatAnotherProcessRecordedMeanwhile) {
  auto coordinator = open(config_with());
  save(*coordinator, 1);
  save(*coordinator, 2);
  MergeStore own = store_;
  own.hold_writer_lock = nullptr;  // merges without the lock the closed coordinator gave up
  coordinator->core().close();     // steps aside, as a closed manager does
  {
    CoordinatorConfig other_config = config_with();
    other_config.merge_stride.reset();
    auto other = Coordinator::open(storage_, other_config);
    ASSERT_TRUE(other.has_value());
    save(**other, 3);
  }
  auto outcome = do_full_merge_within(own, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(*outcome, MergeOutcome::Merged);

  auto reopened = Coordinator::open(storage_, config_with());
  ASSERT_TRUE(reopened.has_value());
  auto infos = (*reopened)->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].step, 3u);
  EXPECT_EQ(infos[0].metadata.at("merged_deltas"), "2");
  expect_state(**reopened, infos[0].id, 3);
}

// A job of 4 ranks wrote the full snapshot, a job of 2 ranks its deltas: the merged snapshot holds
// the newest delta's state, its two ranks, and none of the base's ranks 2 and 3, so that the
// store stays a two-rank store.
TEST_F(FullMergeTest, FoldsIntoTheNewestDeltasRanksWhenTheWorldSizeChanged) {
  auto rank_config = [](std::uint32_t world_size, std::uint32_t rank) {
    CoordinatorConfig config = config_with();
    config.world_size = world_size;
    config.rank = rank;
    config.allow_world_size_change = true;
    if (rank != 0) config.merge_stride.reset();
    return config;
  };
  auto rank_tensors = [](std::uint32_t rank, std::uint64_t step) {
    std::vector<TensorData> tensors = state_at(step);
    tensors.push_back(testing::float_tensor("rank", 256, rank));
    return tensors;
  };
  auto write = [&](std::vector<std::unique_ptr<Coordinator>>& ranks, std::uint64_t step) {
    auto id = ranks[0]->create_snapshot(step, {});
    ASSERT_TRUE(id.has_value()) << id.error().message();
    for (std::uint32_t r = 0; r < ranks.size(); ++r) {
      ASSERT_TRUE(ranks[r]->save_rank(*id, rank_tensors(r, step)).has_value());
    }
    ASSERT_TRUE(ranks[0]->finalize_snapshot(*id).has_value());
  };
  auto job = [&](std::uint32_t world_size) {
    std::vector<std::unique_ptr<Coordinator>> ranks;
    ranks.push_back(open(rank_config(world_size, 0)));
    for (std::uint32_t r = 1; r < world_size; ++r) {
      auto opened = Coordinator::open(storage_, rank_config(world_size, r));
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      ranks.push_back(std::move(*opened));
    }
    return ranks;
  };
  {
    auto four = job(4);
    write(four, 1);
  }
  auto two = job(2);
  write(two, 2);
  write(two, 3);
  ASSERT_EQ(snapshots().size(), 3u);

  auto outcome = do_full_merge_within(store_, seconds(5));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_EQ(*outcome, MergeOutcome::Merged);
  auto infos = two[0]->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].ranks, 2u);
  for (std::uint32_t r = 0; r < 2; ++r) {
    auto loaded = two[r]->load(infos[0].id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(testing::same_tensors(*loaded, rank_tensors(r, 3))) << "rank " << r;
  }
  two.clear();
  CoordinatorConfig plain = config_with();
  plain.world_size = 2;
  auto reopened = Coordinator::open(storage_, plain);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
}

}  // namespace
}  // namespace tarnwick
