#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "coordinator/store_fixture.h"
#include "coordinator/own_rounds.h"
#include "formats/pack.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::same_tensors;
using testing::shard;

class MultiRankTest : public testing::StoreTest {
 protected:
  // Creates a snapshot on `creator` and saves every given rank's shard into it.
  Uuid write_ranks(Coordinator& creator, std::span<Coordinator* const> ranks, std::uint64_t step) {
    auto id = creator.create_snapshot(step, {{"step", std::to_string(step)}});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    for (std::size_t r = 0; r < ranks.size(); ++r) {
      auto saved = ranks[r]->save_rank(*id, shard(ranks[r]->core().config().rank, step));
      EXPECT_TRUE(saved.has_value()) << saved.error().message();
    }
    return *id;
  }
  static Manifest manifest_on_disk(const StorageBackend& storage) {
    auto bytes = storage.get(kManifestKey);
    EXPECT_TRUE(bytes.has_value());
    auto manifest = read_manifest(*bytes);
    EXPECT_TRUE(manifest.has_value());
    return *manifest;
  }
};

TEST_F(MultiRankTest, FinalizesOnlyOnceEveryRankHasSaved) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  auto id = rank0->create_snapshot(5, {{"epoch", "1"}});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(rank0->list_snapshots().empty()) << "an unfinalized snapshot is never listed";
  ASSERT_TRUE(rank0->save_rank(*id, shard(0, 5)).has_value());

  auto early = rank0->finalize_snapshot(*id);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(),
            "Invalid configuration: Cannot finalize: only 1/2 ranks have saved; missing rank(s) 1");
  EXPECT_FALSE(manifest_on_disk(*plain_).snapshots.at(0).finalized) << "a failed finalization changes nothing";

  ASSERT_TRUE(rank1->save_rank(*id, shard(1, 5)).has_value());
  ASSERT_TRUE(rank0->finalize_snapshot(*id).has_value());
  ASSERT_TRUE(rank0->finalize_snapshot(*id).has_value()) << "finalizing again succeeds";
  const Manifest on_disk = manifest_on_disk(*plain_);
  const Snapshot& record = on_disk.snapshots.at(0);
  EXPECT_TRUE(record.finalized);
  EXPECT_EQ(recorded_ranks(record), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(snapshot_files(record).at(1), rank_pack_key(*id, 1));
  EXPECT_EQ(record.metadata.at("epoch"), "1");

  auto infos = rank0->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].ranks, 2u);
  auto loaded = rank0->load(*id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(same_tensors(*loaded, shard(0, 5)));
}

// The second snapshot is a delta against the first; each rank encodes against its own base rank
// and reads its own shard back.
TEST_F(MultiRankTest, LaterSnapshotIsADeltaPerRank) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  Uuid first = write_ranks(*rank0, ranks, 1);
  ASSERT_TRUE(rank0->finalize_snapshot(first).has_value());
  Uuid second = write_ranks(*rank0, ranks, 2);
  ASSERT_TRUE(rank0->finalize_snapshot(second).has_value());

  auto infos = rank0->list_snapshots();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[1].is_delta);
  EXPECT_GT(infos[1].delta_tensors, 0u);
  for (std::uint32_t r = 0; r < 2; ++r) {
    auto loaded = ranks[r]->load(second);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(r, 2))) << "rank " << r;
  }
}

enum class Read { Load, LoadTensors, Describe };

class ReadAfterAnotherProcessFinalized : public MultiRankTest, public ::testing::WithParamInterface<Read> {};

// Rank 1 read the manifest before rank 0 finalized; its read of its own shard finds the
// snapshot all the same, without reopening the store.
TEST_P(ReadAfterAnotherProcessFinalized, FindsTheSnapshot) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  Uuid id = write_ranks(*rank0, ranks, 7);
  ASSERT_TRUE(rank0->finalize_snapshot(id).has_value());

  const std::vector<TensorData> expected = shard(1, 7);
  switch (GetParam()) {
    case Read::Load: {
      auto loaded = rank1->load(id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_TRUE(same_tensors(*loaded, expected));
      break;
    }
    case Read::LoadTensors: {
      auto loaded = rank1->load_tensors(id, std::vector<std::string>{"w"});
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      ASSERT_EQ(loaded->size(), 1u);
      EXPECT_EQ((*loaded)[0].second, expected[0].data);
      break;
    }
    case Read::Describe: {
      auto described = rank1->describe(id);
      ASSERT_TRUE(described.has_value()) << described.error().message();
      EXPECT_EQ(described->rank, 1u);
      EXPECT_EQ(described->ranks, 2u);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadAfterAnotherProcessFinalized,
                         ::testing::Values(Read::Load, Read::LoadTensors, Read::Describe),
                         [](const auto& info) {
                           switch (info.param) {
                             case Read::Load: return "Load";
                             case Read::LoadTensors: return "LoadTensors";
                             case Read::Describe: return "Describe";
                           }
                           return "";
                         });

// What a rank asks that depends on the latest snapshot, or on which snapshots exist.
enum class Ask { LoadLatest, DescribeLatest, ListSnapshots, PinnedSteps };

class AskAfterAnotherProcessFinalized : public MultiRankTest, public ::testing::WithParamInterface<Ask> {
 protected:
  // The step `rank` answers with, for a store whose latest snapshot rank 0 pinned.
  static std::uint64_t answer(Coordinator& rank, Ask ask) {
    switch (ask) {
      case Ask::LoadLatest: {
        auto loaded = rank.load_latest();
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        return loaded ? rank.describe(loaded->first)->step : 0;
      }
      case Ask::DescribeLatest: {
        auto described = rank.describe_latest();
        EXPECT_TRUE(described.has_value()) << described.error().message();
        return described ? described->step : 0;
      }
      case Ask::ListSnapshots: {
        auto infos = rank.list_snapshots();
        return infos.empty() ? 0 : infos.back().step;
      }
      case Ask::PinnedSteps: {
        auto steps = rank.pinned_steps();
        return steps.empty() ? 0 : steps.back();
      }
    }
    return 0;
  }
};

// Rank 1 opened its manager before rank 0 finalized any snapshot. After every finalization it
// names the snapshot rank 0 just finalized, as rank 0 does, having read "manifest.json" once for
// it; asked again, it reads nothing, since the file has not changed.
TEST_P(AskAfterAnotherProcessFinalized, EveryRankNamesTheSameSnapshotReadingTheManifestOnlyWhenItChanged) {
  auto rank1 = open(config(2, 1));
  auto rank0 = open(config(2, 0), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  for (std::uint64_t step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    Uuid id = write_ranks(*rank0, ranks, step);
    ASSERT_TRUE(rank0->finalize_snapshot(id).has_value());
    ASSERT_TRUE(rank0->pin(step).value());

    const std::uint64_t reads = storage_->reads_of(kManifestKey);
    EXPECT_EQ(answer(*rank1, GetParam()), step);
    EXPECT_EQ(answer(*rank0, GetParam()), step);
    EXPECT_EQ(storage_->reads_of(kManifestKey), reads + 1);
    EXPECT_EQ(answer(*rank1, GetParam()), step);
    EXPECT_EQ(storage_->reads_of(kManifestKey), reads + 1) << "an unchanged manifest is not read again";
  }
}

INSTANTIATE_TEST_SUITE_P(Asks, AskAfterAnotherProcessFinalized,
                         ::testing::Values(Ask::LoadLatest, Ask::DescribeLatest, Ask::ListSnapshots, Ask::PinnedSteps),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ask::LoadLatest: return "LoadLatest";
                             case Ask::DescribeLatest: return "DescribeLatest";
                             case Ask::ListSnapshots: return "ListSnapshots";
                             case Ask::PinnedSteps: return "PinnedSteps";
                           }
                           return "";
                         });

// A rank's save reads the manifest for a snapshot that rank 0 created since its last read, and
// not again while the file stays as it is.
TEST_F(MultiRankTest, RankSaveReadsTheManifestOnlyWhenItChanged) {
  auto rank1 = open(config(2, 1));
  auto rank0 = open(config(2, 0), /*wrapped=*/false);
  for (std::uint64_t step = 1; step <= 2; ++step) {
    auto id = rank0->create_snapshot(step, {});
    ASSERT_TRUE(id.has_value());
    // Format 3: the rank reads the snapshot's own record and no byte of the manifest.
    const std::uint64_t reads = storage_->reads_of(kManifestKey) + (testing::test_format_version() == 3 ? 0 : 1);
    ASSERT_TRUE(rank1->save_rank(*id, shard(1, step)).has_value());
    EXPECT_EQ(storage_->reads_of(kManifestKey), reads);
    ASSERT_TRUE(rank1->save_rank(*id, shard(1, step)).has_value()) << "a rank may write its pack again";
    EXPECT_EQ(storage_->reads_of(kManifestKey), reads);
    ASSERT_TRUE(rank0->save_rank(*id, shard(0, step)).has_value());
    ASSERT_TRUE(rank0->finalize_snapshot(*id).has_value());
  }
}

// The process that writes the manifest never reads its own writes back: creating, finalizing,
// saving, pinning and every question about the latest snapshot leave "manifest.json" unread.
TEST_F(MultiRankTest, TheWriterNeverReadsItsOwnWritesBack) {
  auto writer = open(config(1, 0));
  Coordinator* ranks[] = {writer.get()};
  ASSERT_TRUE(writer->save(Uuid::random_v4(), 1, shard(0, 1), {}).has_value());
  const std::uint64_t reads = storage_->reads_of(kManifestKey);

  for (std::uint64_t step = 2; step <= 4; ++step) {
    ASSERT_TRUE(writer->save(Uuid::random_v4(), step, shard(0, step), {}).has_value());
    Uuid id = write_ranks(*writer, ranks, step * 10);
    ASSERT_TRUE(writer->finalize_snapshot(id).has_value());
    ASSERT_TRUE(writer->pin(step).value());
    ASSERT_TRUE(writer->unpin(step).value());
    EXPECT_EQ(writer->describe_latest()->step, step * 10);
    EXPECT_EQ(*writer->core().latest_id(), id);
    EXPECT_EQ(writer->list_snapshots().back().id, id);
    EXPECT_TRUE(writer->pinned_steps().empty());
  }
  EXPECT_EQ(storage_->reads_of(kManifestKey), reads);
}

TEST_F(MultiRankTest, ReadOfASnapshotNobodyWroteStillFails) {
  auto rank1 = open(config(2, 1));
  Uuid unknown = Uuid::random_v4();
  auto loaded = rank1->load(unknown);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "Checkpoint not found: Snapshot " + unknown.to_string());
}

TEST_F(MultiRankTest, RankSaveOfAnUnknownSnapshotFails) {
  auto rank1 = open(config(2, 1));
  Uuid unknown = Uuid::random_v4();
  auto saved = rank1->save_rank(unknown, shard(1, 1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Checkpoint not found: Snapshot " + unknown.to_string());
  EXPECT_FALSE(fs::exists(snapshot_dir(unknown)));
}

// Finalizing reads each pack's 32-byte header and its descriptor, never its data region.
TEST_F(MultiRankTest, FinalizeReadsOnlyHeadersAndDescriptors) {
  constexpr std::uint32_t kWorld = 4;
  std::vector<std::unique_ptr<Coordinator>> ranks;
  std::vector<Coordinator*> pointers;
  for (std::uint32_t r = 0; r < kWorld; ++r) {
    ranks.push_back(open(config(kWorld, r), /*wrapped=*/r == 0));
    pointers.push_back(ranks.back().get());
  }
  Uuid id = write_ranks(*ranks[0], pointers, 1);
  const std::uint64_t before = storage_->bytes_read_of(".pack");
  ASSERT_TRUE(ranks[0]->finalize_snapshot(id).has_value());
  const std::uint64_t read = storage_->bytes_read_of(".pack") - before;

  std::uint64_t headers_and_descriptors = 0;
  std::uint64_t pack_bytes = 0;
  for (std::uint32_t r = 0; r < kWorld; ++r) {
    auto header = decode_pack_header(*plain_->get_range(rank_pack_key(id, r), 0, kPackHeaderSize));
    ASSERT_TRUE(header.has_value());
    headers_and_descriptors += kPackHeaderSize + header->descriptor_length;
    pack_bytes += fs::file_size(root() / rank_pack_key(id, r));
  }
  EXPECT_EQ(read, headers_and_descriptors);
  EXPECT_LT(read * 20, pack_bytes) << "the data regions stay unread";
}

// A finalized snapshot's packs are recorded with their hashes, so a rank's save into it would
// break every later load: it is refused, naming the snapshot, before anything is written.
TEST_F(MultiRankTest, SaveIntoAFinalizedSnapshotIsRefused) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  Uuid id = write_ranks(*rank0, ranks, 1);
  ASSERT_TRUE(rank0->finalize_snapshot(id).has_value());
  const std::vector<fs::path> files_before{fs::directory_iterator(snapshot_dir(id)), {}};
  const Bytes pack_before = *plain_->get(rank_pack_key(id, 1));

  auto saved = rank1->save_rank(id, shard(1, 2));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_NE(saved.error().message().find("Snapshot " + id.to_string() + " is already finalized"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(snapshot_dir(id)), {}).size(), files_before.size());
  EXPECT_EQ(*plain_->get(rank_pack_key(id, 1)), pack_before);
  for (Coordinator* rank : ranks) {
    auto loaded = rank->load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(rank->core().config().rank, 1)));
  }
}

// Finalizing records ranks 0 to world_size - 1, each from its own pack: a rank outside the job,
// a pack at another rank's name or a rank that has not saved is refused with what it is.
enum class RankSet { MissingRank, RankOutsideTheJob, PackAtAnotherRanksName };

struct RankSetCase {
  RankSet rank_set;
  std::string expected;  // with {dir} filled in
};

class FinalizeChecksTheRankSet : public MultiRankTest, public ::testing::WithParamInterface<RankSetCase> {};

TEST_P(FinalizeChecksTheRankSet, WithItsMessage) {
  // Opened before the store has a manifest, the only way a rank of another job size gets in.
  std::unique_ptr<Coordinator> outsider;
  if (GetParam().rank_set == RankSet::RankOutsideTheJob) outsider = open(config(6, 5), /*wrapped=*/false);
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  auto id = rank0->create_snapshot(1, {});
  ASSERT_TRUE(id.has_value());
  switch (GetParam().rank_set) {
    case RankSet::MissingRank:
      ASSERT_TRUE(rank1->save_rank(*id, shard(1, 1)).has_value());
      break;
    case RankSet::RankOutsideTheJob:
      ASSERT_TRUE(rank0->save_rank(*id, shard(0, 1)).has_value());
      if (testing::test_format_version() == 3) {
        // The round's own record says how many ranks it has: the outsider is refused at once, and
        // a pack put there by hand is refused at finalization.
        auto refused = outsider->save_rank(*id, shard(5, 1));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(),
                  "Invalid configuration: rank 5 is outside snapshot " + id->to_string() +
                      ", which was created for 2 rank(s) (0 to 1): save into a snapshot created by this job's rank 0");
        fs::copy_file(root() / rank_pack_key(*id, 0), root() / rank_pack_key(*id, 5));
      } else {
        ASSERT_TRUE(outsider->save_rank(*id, shard(5, 1)).has_value());
      }
      break;
    case RankSet::PackAtAnotherRanksName:
      ASSERT_TRUE(rank0->save_rank(*id, shard(0, 1)).has_value());
      fs::copy_file(root() / rank_pack_key(*id, 0), root() / rank_pack_key(*id, 1));
      break;
  }
  auto finalized = rank0->finalize_snapshot(*id);
  ASSERT_FALSE(finalized.has_value());
  std::string expected = GetParam().expected;
  if (testing::test_format_version() == 3 && GetParam().rank_set == RankSet::RankOutsideTheJob) {
    // Format 3 reads only the packs at its ranks' keys, and looks at the other names.
    expected = "Invalid configuration: Cannot finalize: {dir}/rank_5.pack is not the pack of any of the 2 rank(s) of "
               "snapshot " + id->to_string() + " (ranks 0 to 1)";
  }
  for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
    expected.replace(at, 5, snapshot_prefix(*id));
  }
  EXPECT_EQ(finalized.error().message(), expected);
  EXPECT_FALSE(manifest_on_disk(*plain_).snapshots.back().finalized) << "a failed finalization changes nothing";
  EXPECT_TRUE(rank0->list_snapshots().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalizeChecksTheRankSet,
    ::testing::Values(
        RankSetCase{RankSet::MissingRank,
                    "Invalid configuration: Cannot finalize: only 1/2 ranks have saved; missing rank(s) 0"},
        RankSetCase{RankSet::RankOutsideTheJob,
                    "Invalid configuration: Cannot finalize: {dir}/rank_5.pack holds rank 5, outside world_size 2 "
                    "(ranks 0 to 1)"},
        RankSetCase{RankSet::PackAtAnotherRanksName,
                    "Storage backend error: Cannot finalize: {dir}/rank_1.pack holds the pack of rank 0, whose pack "
                    "is {dir}/rank_0.pack"}),
    [](const auto& info) {
      switch (info.param.rank_set) {
        case RankSet::MissingRank: return "MissingRank";
        case RankSet::RankOutsideTheJob: return "RankOutsideTheJob";
        case RankSet::PackAtAnotherRanksName: return "PackAtAnotherRanksName";
      }
      return "";
    });

// A store keeps the number of ranks that wrote it: an opening with another world size, as a
// writer or as a rank, is refused naming both numbers, and the store stays as it was.
TEST_F(MultiRankTest, OpeningWithAnotherWorldSizeIsRefused) {
  {
    auto rank0 = open(config(2, 0));
    auto rank1 = open(config(2, 1), /*wrapped=*/false);
    Coordinator* ranks[] = {rank0.get(), rank1.get()};
    ASSERT_TRUE(rank0->finalize_snapshot(write_ranks(*rank0, ranks, 1)).has_value());
  }
  const Bytes manifest_before = *plain_->get(kManifestKey);
  for (const auto& [world_size, rank] : {std::pair{1u, 0u}, std::pair{3u, 0u}, std::pair{3u, 2u}}) {
    auto opened = Coordinator::open(storage_, config(world_size, rank));
    ASSERT_FALSE(opened.has_value()) << world_size << "/" << rank;
    EXPECT_EQ(opened.error().message(),
              "Invalid configuration: the store " + root().string() +
                  " was written by a job of world_size 2, and this manager has world_size " +
                  std::to_string(world_size) +
                  ": run the job with world_size 2 to resume it (reopening a store cannot change its world size)");
  }
  EXPECT_EQ(*plain_->get(kManifestKey), manifest_before);
  auto resumed = open(config(2, 0));
  ASSERT_NE(resumed, nullptr) << "a refused writer's opening left the store unlocked";
  EXPECT_EQ(resumed->list_snapshots().size(), 1u);
}

// A job of another world size opens the store only by opting in. The store keeps its world size
// until that job finalizes a snapshot, then takes the job's: its latest snapshot's. The new rank,
// which the base lacks, stores its tensors in full; every rank of either snapshot stays readable
// by number.
TEST_F(MultiRankTest, AJobOfAnotherWorldSizeOptsInAndTheStoreFollowsItsLatestSnapshot) {
  Uuid first;
  {
    auto rank0 = open(config(2, 0));
    auto rank1 = open(config(2, 1), /*wrapped=*/false);
    Coordinator* ranks[] = {rank0.get(), rank1.get()};
    first = write_ranks(*rank0, ranks, 1);
    ASSERT_TRUE(rank0->finalize_snapshot(first).has_value());
  }
  auto grown = [](std::uint32_t rank) {
    CoordinatorConfig opted_in = config(3, rank);
    opted_in.allow_world_size_change = true;
    return opted_in;
  };
  std::vector<std::unique_ptr<Coordinator>> owned;
  for (std::uint32_t r = 0; r < 3; ++r) owned.push_back(open(grown(r), /*wrapped=*/r == 0));
  ASSERT_TRUE(owned[2] != nullptr);
  EXPECT_EQ(manifest_on_disk(*plain_).world_size, 2u) << "nothing of the new job is finalized yet";
  ASSERT_TRUE(open(config(2, 1), /*wrapped=*/false) != nullptr) << "the store is still a two-rank store";

  Coordinator* ranks[] = {owned[0].get(), owned[1].get(), owned[2].get()};
  Uuid second = write_ranks(*owned[0], ranks, 2);
  ASSERT_TRUE(owned[0]->finalize_snapshot(second).has_value());
  EXPECT_EQ(manifest_on_disk(*plain_).world_size, 3u);
  auto rank_2 = owned[2]->describe(second);
  ASSERT_TRUE(rank_2.has_value()) << rank_2.error().message();
  for (const auto& tensor : rank_2->tensors) EXPECT_EQ(tensor.storage, TensorStorage::Full) << tensor.name;
  EXPECT_NE(owned[0]->describe(second)->tensors.at(0).storage, TensorStorage::Full) << "rank 0 has a base";
  for (std::uint32_t r = 0; r < 3; ++r) {
    auto loaded = owned[r]->load(second);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(r, 2))) << "rank " << r;
  }
  const std::vector<std::string> names{"w", "b"};
  auto plan = owned[2]->plan_load_tensors(first, names, 1u);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  LoadedTensors old_rank_1;
  for (const PlannedTensor& planned : plan->tensors()) old_rank_1.emplace_back(planned.name, Bytes(planned.size));
  std::vector<MutableByteView> views;
  for (auto& [name, bytes] : old_rank_1) views.emplace_back(bytes);
  ASSERT_TRUE(owned[2]->core().load_into(*plan, views).has_value());
  EXPECT_TRUE(same_tensors(old_rank_1, shard(1, 1)));
  EXPECT_FALSE(owned[0]->plan_load_tensors(first, names, 2u).has_value()) << "the first snapshot has no rank 2";
  owned.clear();

  auto refused = Coordinator::open(storage_, config(2, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("world_size 3, and this manager has world_size 2"), std::string::npos);
  EXPECT_TRUE(open(config(3, 0)) != nullptr);
}

// A job that shrank to one rank saves without rounds; its first save makes the store its own as a
// finalized round would.
TEST_F(MultiRankTest, AOneRankJobThatOptedInTakesTheStoreWithItsFirstSave) {
  {
    auto rank0 = open(config(2, 0));
    auto rank1 = open(config(2, 1), /*wrapped=*/false);
    Coordinator* ranks[] = {rank0.get(), rank1.get()};
    ASSERT_TRUE(rank0->finalize_snapshot(write_ranks(*rank0, ranks, 1)).has_value());
  }
  {
    CoordinatorConfig shrunk = config(1, 0);
    shrunk.allow_world_size_change = true;
    auto single = open(shrunk);
    EXPECT_EQ(manifest_on_disk(*plain_).world_size, 2u);
    ASSERT_TRUE(single->save(Uuid::random_v4(), 2, shard(0, 2), {}).has_value());
    EXPECT_EQ(manifest_on_disk(*plain_).world_size, 1u);
  }
  EXPECT_TRUE(open(config(1, 0)) != nullptr) << "the store is now a one-rank store";
}

TEST_F(MultiRankTest, RankOutsideTheWorldSizeIsRefusedBeforeTouchingTheStore) {
  for (const auto& [world_size, rank] : {std::pair{2u, 2u}, std::pair{1u, 3u}, std::pair{0u, 0u}}) {
    auto opened = Coordinator::open(storage_, config(world_size, rank));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "Invalid configuration: rank " + std::to_string(rank) +
                                            " is outside world_size " + std::to_string(world_size) +
                                            ": the ranks of a job run from 0 to world_size - 1");
  }
  EXPECT_TRUE(fs::is_empty(root()));
}

enum class Damage { ForeignPack, TruncatedDescriptor, NoHeader, NotAPack };

struct DamageCase {
  Damage damage;
  std::string expected;  // with {key}, {id} and {other} filled in
};

class FinalizeRefusesDamagedPacks : public MultiRankTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FinalizeRefusesDamagedPacks, WithItsMessage) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  Uuid other = write_ranks(*rank0, ranks, 1);
  auto id = rank0->create_snapshot(2, {});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rank0->save_rank(*id, shard(0, 2)).has_value());
  ASSERT_TRUE(rank1->save_rank(*id, shard(1, 2)).has_value());

  const fs::path rank1_pack = root() / rank_pack_key(*id, 1);
  switch (GetParam().damage) {
    case Damage::ForeignPack:
      fs::copy_file(root() / rank_pack_key(other, 1), rank1_pack, fs::copy_options::overwrite_existing);
      break;
    case Damage::TruncatedDescriptor: {
      auto header = decode_pack_header(*plain_->get_range(rank_pack_key(*id, 1), 0, kPackHeaderSize));
      fs::resize_file(rank1_pack, header->descriptor_offset + header->descriptor_length / 2);
      break;
    }
    case Damage::NoHeader:
      fs::resize_file(rank1_pack, 20);
      break;
    case Damage::NotAPack:
      fs::rename(rank1_pack, root() / ("snapshots/" + id->to_string() + "/rank_1.pack.old"));
      break;
  }
  auto finalized = rank0->finalize_snapshot(*id);
  ASSERT_FALSE(finalized.has_value());
  std::string expected = GetParam().expected;
  auto fill = [&](std::string_view name, const std::string& value) {
    for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
      expected.replace(at, name.size(), value);
    }
  };
  fill("{key}", rank_pack_key(*id, 1));
  fill("{id}", id->to_string());
  fill("{other}", other.to_string());
  EXPECT_EQ(finalized.error().message(), expected);
  EXPECT_FALSE(manifest_on_disk(*plain_).snapshots.back().finalized);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, FinalizeRefusesDamagedPacks,
    ::testing::Values(
        DamageCase{Damage::ForeignPack, "Storage backend error: {key} belongs to snapshot {other}, not {id}"},
        DamageCase{Damage::TruncatedDescriptor,
                   "Storage backend error: {key} is truncated: the rank that wrote it did not finish"},
        DamageCase{Damage::NoHeader, "Storage backend error: {key} has no pack header"},
        // A file that does not end in ".pack" is not a rank's pack: rank 1 counts as missing.
        DamageCase{Damage::NotAPack,
                   "Invalid configuration: Cannot finalize: only 1/2 ranks have saved; missing rank(s) 1"}),
    [](const auto& info) {
      switch (info.param.damage) {
        case Damage::ForeignPack: return "ForeignPack";
        case Damage::TruncatedDescriptor: return "TruncatedDescriptor";
        case Damage::NoHeader: return "NoHeader";
        case Damage::NotAPack: return "NotAPack";
      }
      return "";
    });

TEST_F(MultiRankTest, ListingErrorFailsTheFinalization) {
  SKIP_WHERE_ENTRIES_LIVE_IN_PACKS();
  auto rank0 = open(config(1, 0));
  Coordinator* ranks[] = {rank0.get()};
  Uuid id = write_ranks(*rank0, ranks, 1);
  storage_->set_fault([](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    if (op == "list") return TarnwickError::storage("listing refused");
    return std::nullopt;
  });
  auto finalized = rank0->finalize_snapshot(id);
  storage_->set_fault(nullptr);
  ASSERT_FALSE(finalized.has_value());
  EXPECT_EQ(finalized.error().message(), "Storage backend error: listing refused");
  EXPECT_TRUE(rank0->list_snapshots().empty());
}

// A creating process whose view of the manifest predates another process's finalized snapshot
// must not write that snapshot out of the store when it creates its own. (Only a rank other than
// 0 can hold such a view: rank 0 is the writer from its opening on.)
TEST_F(MultiRankTest, CreateKeepsWhatAnotherProcessFinalized) {
  auto stale = open(config(2, 1));
  auto other = open(config(2, 0), /*wrapped=*/false);
  Coordinator* ranks[] = {other.get(), stale.get()};
  Uuid finalized_elsewhere = write_ranks(*other, ranks, 1);
  ASSERT_TRUE(other->finalize_snapshot(finalized_elsewhere).has_value());
  other.reset();  // one writer at a time: the other process is done with the store

  auto created = stale->create_snapshot(2, {});
  ASSERT_TRUE(created.has_value());
  const Manifest on_disk = manifest_on_disk(*plain_);
  ASSERT_EQ(on_disk.snapshots.size(), 2u);
  EXPECT_EQ(on_disk.snapshots[0].id, finalized_elsewhere);
  EXPECT_TRUE(on_disk.snapshots[0].finalized);
  EXPECT_EQ(on_disk.snapshots[1].id, *created);
  EXPECT_EQ(on_disk.snapshots[1].base_snapshot_id, finalized_elsewhere) << "the base is chosen from the fresh view";
}

// Snapshots created out of step order (a job that rolled back): retention keeps the one created
// last, which is the latest, not the one with the highest step nor the one finalized last.
TEST_F(MultiRankTest, RetentionKeepsTheNewestWrite) {
  CoordinatorConfig settings = config(1, 0);
  settings.retention.max_total_snapshots = 1;
  auto creator = open(settings);
  Coordinator* ranks[] = {creator.get()};
  Uuid higher_step = write_ranks(*creator, ranks, 20);
  Uuid lower_step = write_ranks(*creator, ranks, 10);
  ASSERT_TRUE(creator->finalize_snapshot(higher_step).has_value());
  ASSERT_TRUE(creator->finalize_snapshot(lower_step).has_value());

  auto infos = creator->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, lower_step);
  EXPECT_EQ(*creator->core().latest_id(), lower_step);
  EXPECT_FALSE(fs::exists(snapshot_dir(higher_step)));
}

// A pack at a rank's key that the snapshot's record does not count (a rank outside the job left
// it) is never a base: the grown job's new rank stores its tensors in full, and its snapshot loads.
TEST_F(MultiRankTest, ABaseIsNeverTakenFromARankItsRecordLacks) {
  if (testing::test_format_version() != 3) GTEST_SKIP() << "a format-2 base's ranks are its manifest entries";
  Uuid first;
  {
    auto rank0 = open(config(2, 0));
    auto rank1 = open(config(2, 1), /*wrapped=*/false);
    Coordinator* ranks[] = {rank0.get(), rank1.get()};
    first = write_ranks(*rank0, ranks, 1);
    ASSERT_TRUE(rank0->finalize_snapshot(first).has_value());
  }
  fs::copy_file(root() / rank_pack_key(first, 1), root() / rank_pack_key(first, 2));
  std::vector<std::unique_ptr<Coordinator>> grown;
  for (std::uint32_t r = 0; r < 3; ++r) {
    CoordinatorConfig opted_in = config(3, r);
    opted_in.allow_world_size_change = true;
    grown.push_back(open(opted_in, /*wrapped=*/r == 0));
  }
  Coordinator* ranks[] = {grown[0].get(), grown[1].get(), grown[2].get()};
  Uuid second = write_ranks(*grown[0], ranks, 2);
  ASSERT_TRUE(grown[0]->finalize_snapshot(second).has_value());
  auto rank_2 = grown[2]->describe(second);
  ASSERT_TRUE(rank_2.has_value()) << rank_2.error().message();
  for (const auto& tensor : rank_2->tensors) EXPECT_EQ(tensor.storage, TensorStorage::Full) << tensor.name;
  auto loaded = grown[2]->load(second);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(same_tensors(*loaded, shard(2, 2)));
}

// A round that this job gave up on is settled on request: finalized when every rank's pack is
// whole, else taken out with its files.
TEST_F(MultiRankTest, SettlingARoundFinalizesItOrRemovesIt) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  Uuid whole = write_ranks(*rank0, ranks, 1);
  ::testing::internal::CaptureStderr();
  auto completed = rank0->settle_round(whole);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[Tarnwick] Completed snapshot " +
                                                                    whole.to_string()));
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  EXPECT_TRUE(*completed);
  for (Coordinator* rank : ranks) {
    auto loaded = rank->load(whole);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(rank->core().config().rank, 1)));
  }
  auto again = rank0->settle_round(whole);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("is already finalized"), std::string::npos);

  auto partial = rank0->create_snapshot(2, {});
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE(rank1->save_rank(*partial, shard(1, 2)).has_value());
  ::testing::internal::CaptureStderr();
  auto discarded = rank0->settle_round(*partial);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tarnwick] Discarded snapshot " + partial->to_string() +
                " (step 2), a round this job left open, and its files: rank(s) 0 of 2 never saved their pack\n");
  ASSERT_TRUE(discarded.has_value()) << discarded.error().message();
  EXPECT_FALSE(*discarded);
  EXPECT_FALSE(fs::exists(snapshot_dir(*partial)));
  EXPECT_EQ(manifest_on_disk(*plain_).snapshots.size(), 1u);
  EXPECT_EQ(rank0->settle_round(*partial).error().kind(), ErrorKind::CheckpointNotFound);
}

// A chosen snapshot goes with its files, unless something still needs it: its pinned step, a
// delta on it, or a save in progress; each refusal names it and changes nothing.
TEST_F(MultiRankTest, RemovingASnapshotIsRefusedWhileSomethingNeedsIt) {
  auto writer = open(config(1, 0));
  Coordinator* ranks[] = {writer.get()};
  Uuid full = write_ranks(*writer, ranks, 1);
  ASSERT_TRUE(writer->finalize_snapshot(full).has_value());
  Uuid delta = write_ranks(*writer, ranks, 2);
  ASSERT_TRUE(writer->finalize_snapshot(delta).has_value());
  ASSERT_EQ(manifest_on_disk(*plain_).snapshots.at(1).base_snapshot_id, full);

  auto needed = writer->remove_snapshot(full);
  ASSERT_FALSE(needed.has_value());
  EXPECT_EQ(needed.error().message(), "Invalid configuration: Cannot remove snapshot " + full.to_string() +
                                          " (step 1): snapshot " + delta.to_string() +
                                          " (step 2) is a delta on it and needs it");
  ASSERT_TRUE(*writer->pin(2));
  auto pinned = writer->remove_snapshot(delta);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().message(), "Invalid configuration: Cannot remove snapshot " + delta.to_string() +
                                          " (step 2): its step is pinned; unpin step 2 first");
  {
    auto base_in_use = writer->core().inflight()->pin_save_base(full);
    ASSERT_TRUE(*writer->unpin(2));
    ASSERT_TRUE(writer->remove_snapshot(delta).has_value());
    auto in_use = writer->remove_snapshot(full);
    ASSERT_FALSE(in_use.has_value());
    EXPECT_NE(in_use.error().message().find("a save or a merge in progress reads it"), std::string::npos);
  }
  ASSERT_TRUE(writer->remove_snapshot(full).has_value());
  EXPECT_TRUE(writer->list_snapshots().empty());
  EXPECT_TRUE(manifest_on_disk(*plain_).snapshots.empty());
  EXPECT_FALSE(fs::exists(snapshot_dir(full)));
  EXPECT_FALSE(fs::exists(snapshot_dir(delta)));
  EXPECT_EQ(writer->remove_snapshot(full).error().kind(), ErrorKind::CheckpointNotFound);
}

}  // namespace
}  // namespace tarnwick
