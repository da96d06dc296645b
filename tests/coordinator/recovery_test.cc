/*
 * Checks what rank 0 of a writer does to the store when it opens it. Snapshot directories that
 * manifest.json does not record are either recovered as finalized records, when their packs are
 * complete and a delta's base is present, or deleted with every file in them, and each outcome
 * prints one line on stderr. The fixture makes such orphans by saving through a Coordinator and
 * then taking the records out of the manifest with forget. reopen then closes the old coordinator
 * before rank 0 opens again, capturing what it prints. Other tests damage packs or the manifest,
 * or make storage operations fail through set_fault, and check the reported lines, the refusal of
 * a second writer, rounds left open by dead writers, and that stopping writes at any point still
 * leaves a loadable store.
 */
#include "coordinator/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "coordinator/own_rounds.h"
#include "coordinator/retention.h"
#include "coordinator/store_fixture.h"
#include "formats/pack.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::same_tensors;
using testing::shard;

// The exact lines printed for one recovered and one discarded snapshot; tests compare the whole
// captured stderr against them, so the wording and the trailing newline both matter.
constexpr std::string_view kRecovered1 =
    "[Tarnwick] Recovered 1 complete checkpoint(s) a previous run wrote but was killed before recording\n";
constexpr std::string_view kDiscarded1 = "[Tarnwick] Discarded 1 incomplete snapshot(s) left by an interrupted run\n";

// Helpers shared by every recovery test; they rely on open, config, plain_, storage_, root and
// snapshot_dir from StoreTest.
class RecoveryTest : public testing::StoreTest {
 protected:
  // The save is checked with EXPECT rather than ASSERT so the test goes on, and the id is returned
  // either way so a failed save shows up later as a missing snapshot.
  Uuid save(Coordinator& coordinator, std::uint64_t step) {
    Uuid id = Uuid::random_v4();
    auto saved = coordinator.save(id, step, shard(0, step), {});
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return id;
  }
  // Takes records out of manifest.json, as if their saves had been killed before recording them.
  void forget(std::initializer_list<Uuid> ids) {
    // Reads and rewrites manifest.json directly through plain_, leaving every directory and pack
    // in place, which is exactly what turns the forgotten snapshots into orphans; the list
    // remove_snapshots returns is not needed.
    auto manifest = read_manifest(*plain_->get(kManifestKey));
    ASSERT_TRUE(manifest.has_value());
    (void)remove_snapshots(*manifest, std::vector<Uuid>(ids));
    ASSERT_TRUE(persist_manifest(*plain_, *manifest).has_value());
  }
  // Opens rank 0 (which recovers) and returns what it printed.
  std::string reopen(std::unique_ptr<Coordinator>& coordinator, std::uint32_t world_size = 1) {
    coordinator.reset();  // the run that wrote the store is over before the next one opens it
    ::testing::internal::CaptureStderr();
    // Only rank 0 recovers, so this always opens rank 0; stderr is captured around the open alone,
    // not around the reset above.
    coordinator = open(config(world_size, 0));
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::uint64_t> listed_steps(Coordinator& coordinator) {
    std::vector<std::uint64_t> steps;
    for (const auto& info : coordinator.list_snapshots()) steps.push_back(info.step);
    return steps;
  }
  // Holds because every snapshot these tests write at rank 0 stores shard(0, step), so a listed
  // step alone says what its tensors must be.
  void expect_loads(Coordinator& coordinator) {
    for (const auto& info : coordinator.list_snapshots()) {
      auto loaded = coordinator.load(info.id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_TRUE(same_tensors(*loaded, shard(0, info.step))) << "step " << info.step;
    }
  }
  void write_file(const fs::path& path, std::string_view text) {
    // Parent directories are created first so a file can be placed inside a snapshot directory
    // that does not exist yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

// Step 2 is saved and then forgotten, so its directory is complete but unrecorded when rank 0
// reopens.
TEST_F(RecoveryTest, UnrecordedFullSnapshotIsRecovered) {
  auto coordinator = open(config(1, 0));
  save(*coordinator, 1);
  Uuid lost = save(*coordinator, 2);
  forget({lost});
  const std::string printed = reopen(coordinator);
  EXPECT_EQ(printed, kRecovered1);
  EXPECT_EQ(listed_steps(*coordinator), (std::vector<std::uint64_t>{1, 2}));
  expect_loads(*coordinator);
  auto on_disk = read_manifest(*plain_->get(kManifestKey));
  ASSERT_EQ(on_disk->snapshots.size(), 2u);
  // Index 1 is the recovered step 2; recovery records it finalized and unpinned.
  EXPECT_TRUE(on_disk->snapshots[1].finalized);
  EXPECT_FALSE(on_disk->snapshots[1].pinned);
  // A second silent reopen shows the recovered record reached manifest.json rather than living
  // only in memory.
  EXPECT_EQ(reopen(coordinator), "") << "the recovered record was persisted";
}

TEST_F(RecoveryTest, DeltaIsRecoveredAfterItsBaseInWriteOrder) {
  auto coordinator = open(config(1, 0));
  Uuid base = save(*coordinator, 1);
  Uuid delta = save(*coordinator, 2);
  save(*coordinator, 3);
  // Forgetting both base and delta makes recovery add the base before the delta, or the delta's
  // base would not be found.
  forget({base, delta});
  const std::string printed = reopen(coordinator);
  EXPECT_EQ(printed,
            "[Tarnwick] Recovered 2 complete checkpoint(s) a previous run wrote but was killed before recording\n");
  // Step 3 stayed recorded, yet it lists after the two recovered ones, so recovered records are
  // placed in write order among the recorded ones rather than appended.
  EXPECT_EQ(listed_steps(*coordinator), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(coordinator->list_snapshots()[1].is_delta);
  expect_loads(*coordinator);
}

// A job that rolled back (saved 100 and 200, resumed from 100) and was killed while recording
// 130: the recovered snapshot is its newest write, so it is the latest, whatever its step.
TEST_F(RecoveryTest, AfterARollbackTheRecoveredSnapshotIsTheLatest) {
  auto coordinator = open(config(1, 0));
  save(*coordinator, 100);
  save(*coordinator, 200);
  save(*coordinator, 110);
  Uuid lost = save(*coordinator, 130);
  forget({lost});
  EXPECT_EQ(reopen(coordinator), kRecovered1);
  // The listing follows write order, not step order: 130 comes last although 200 is larger.
  EXPECT_EQ(listed_steps(*coordinator), (std::vector<std::uint64_t>{100, 200, 110, 130}));
  auto latest = coordinator->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, lost);
  EXPECT_TRUE(same_tensors(latest->second, shard(0, 130)));
  EXPECT_EQ(coordinator->describe_latest()->step, 130u);
}

TEST_F(RecoveryTest, DeltaWithoutItsBaseIsDiscarded) {
  auto coordinator = open(config(1, 0));
  Uuid base = save(*coordinator, 1);
  Uuid delta = save(*coordinator, 2);
  forget({base, delta});
  // Deleting the base's directory leaves the delta naming a base that is neither recorded nor
  // recoverable, so only the delta is counted, as one discard.
  fs::remove_all(snapshot_dir(base));
  EXPECT_EQ(reopen(coordinator), kDiscarded1);
  EXPECT_TRUE(coordinator->list_snapshots().empty());
  EXPECT_FALSE(fs::exists(snapshot_dir(delta)));
}

// While another manager writes the store, a directory it has not recorded yet is a save in
// progress, not an orphan: a second writer's opening is refused before it recovers anything.
TEST_F(RecoveryTest, StoreBeingWrittenIsNotRecovered) {
  auto writer = open(config(1, 0));
  save(*writer, 1);
  Uuid in_progress = save(*writer, 2);
  forget({in_progress});
  ::testing::internal::CaptureStderr();
  // Calls Coordinator::open directly, with the first writer still open, so the refusal can be
  // inspected as an error instead of a coordinator.
  auto second = Coordinator::open(storage_, config(1, 0));
  // Empty stderr shows the refusal came before any recovery line could be printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("is being written by another manager"), std::string::npos)
      << second.error().message();
  EXPECT_TRUE(fs::exists(snapshot_dir(in_progress)));
  // Only step 1 remains recorded: the refused opening neither recorded the in-progress save nor
  // deleted it.
  EXPECT_EQ(read_manifest(*plain_->get(kManifestKey))->snapshots.size(), 1u) << "nothing was recorded";
}

// Four ways a snapshot's directory can stop being a complete snapshot; each is applied by the
// switch in the test below.
enum class Fault { TruncatedDescriptor, CorruptedByte, ForeignDescriptor, OnlyATemporaryFile };

class IncompleteDirectory : public RecoveryTest, public ::testing::WithParamInterface<Fault> {};

// Whatever makes the directory incomplete, it is deleted with every file in it.
TEST_P(IncompleteDirectory, IsDiscardedWithAllItsFiles) {
  auto coordinator = open(config(1, 0));
  save(*coordinator, 1);
  Uuid lost = save(*coordinator, 2);
  forget({lost});
  fs::path directory = snapshot_dir(lost);
  const fs::path pack = root() / rank_pack_key(lost, 0);
  // Reads only the header range of rank 0's pack, to learn where its descriptor sits.
  auto header = decode_pack_header(*plain_->get_range(rank_pack_key(lost, 0), 0, kPackHeaderSize));
  switch (GetParam()) {
    case Fault::TruncatedDescriptor:
      // Cuts the pack one byte short of the descriptor's end; a descriptor at offset 4096 of
      // length 300 would leave 4395 bytes.
      fs::resize_file(pack, header->descriptor_offset + header->descriptor_length - 1);
      break;
    case Fault::CorruptedByte: {
      // Opened for reading and writing so the single put overwrites one byte without truncating
      // the rest of the file.
      std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(kPackHeaderSize + 10);
      file.put('\x5a');
      break;
    }
    case Fault::ForeignDescriptor:
      // Moves the whole directory under a new random id, so the pack inside describes a snapshot
      // other than the one its directory names.
      directory = root() / "snapshots" / Uuid::random_v4().to_string();
      fs::rename(snapshot_dir(lost), directory);
      break;
    case Fault::OnlyATemporaryFile:
      // Leaves the directory with nothing but the temporary file written below.
      fs::remove(pack);
      break;
  }
  // Every case also gets a stray temporary file, so the test covers deleting files that are not
  // packs.
  write_file(directory / ".tmpAbC123", "half a pack");
  EXPECT_EQ(reopen(coordinator), kDiscarded1);
  EXPECT_EQ(listed_steps(*coordinator), std::vector<std::uint64_t>{1});
  std::size_t directories = 0;
  // Counts whatever sits under snapshots/; only step 1's directory may be left.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "snapshots")) ++directories;
  EXPECT_EQ(directories, 1u) << "only the recorded snapshot's directory is left";
}

INSTANTIATE_TEST_SUITE_P(Faults, IncompleteDirectory,
                         ::testing::Values(Fault::TruncatedDescriptor, Fault::CorruptedByte, Fault::ForeignDescriptor,
                                           Fault::OnlyATemporaryFile),
                         [](const auto& info) {
                           switch (info.param) {
                             case Fault::TruncatedDescriptor: return "TruncatedDescriptor";
                             case Fault::CorruptedByte: return "CorruptedByte";
                             case Fault::ForeignDescriptor: return "ForeignDescriptor";
                             case Fault::OnlyATemporaryFile: return "OnlyATemporaryFile";
                           }
                           return "";
                         });

// A directory whose name is not an id, and a plain file, both sit under snapshots/ and must
// survive recovery untouched.
TEST_F(RecoveryTest, DirectoriesThatAreNotSnapshotIdsAreLeftAlone) {
  write_file(root() / "snapshots" / "notes" / "rank_0.pack", "not a pack");
  write_file(root() / "snapshots" / "readme.txt", "hello");
  // Starts null; reopen resets it harmlessly and opens rank 0 on a store that has no manifest yet.
  std::unique_ptr<Coordinator> coordinator;
  EXPECT_EQ(reopen(coordinator), "");
  EXPECT_TRUE(fs::exists(root() / "snapshots" / "notes" / "rank_0.pack"));
  EXPECT_TRUE(fs::exists(root() / "snapshots" / "readme.txt"));
}

TEST_F(RecoveryTest, OnlyRankZeroRecovers) {
  auto coordinator = open(config(2, 0));
  Uuid lost = save(*coordinator, 1);
  forget({lost});
  ::testing::internal::CaptureStderr();
  // Rank 1 of two opens the store holding the orphan: it prints nothing, lists nothing and leaves
  // the directory alone.
  auto rank1 = open(config(2, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rank1->list_snapshots().empty());
  EXPECT_TRUE(fs::exists(snapshot_dir(lost)));
}

// The parameter is how many of the two ranks save a pack: 1 or 2.
class MultiRankOrphan : public RecoveryTest, public ::testing::WithParamInterface<std::uint32_t> {};

// A multi-rank snapshot whose record never reached the manifest: recovered finalized when every
// rank's pack is there, discarded otherwise.
TEST_P(MultiRankOrphan, IsRecoveredOnlyWithEveryRank) {
  const std::uint32_t ranks_saved = GetParam();
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  // Rank 0 records the snapshot at step 4, then each rank that saves writes its own shard's pack.
  auto id = rank0->create_snapshot(4, {});
  ASSERT_TRUE(id.has_value());
  Coordinator* ranks[] = {rank0.get(), rank1.get()};
  // With one rank saved, only rank 0's pack exists, so the orphan lacks rank 1.
  for (std::uint32_t r = 0; r < ranks_saved; ++r) ASSERT_TRUE(ranks[r]->save_rank(*id, shard(r, 4)).has_value());
  forget({*id});
  // Rank 1 is closed so that only the reopened rank 0 is open while recovery runs.
  rank1.reset();
  const std::string printed = reopen(rank0, 2);
  if (ranks_saved == 2) {
    EXPECT_EQ(printed, kRecovered1);
    ASSERT_EQ(rank0->list_snapshots().size(), 1u);
    // The recovered record's rank count of 2 comes from the packs, since its manifest record was
    // forgotten.
    EXPECT_EQ(rank0->list_snapshots()[0].ranks, 2u);
    auto loaded = rank0->load(*id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(0, 4)));
  } else {
    EXPECT_EQ(printed, kDiscarded1);
    EXPECT_TRUE(rank0->list_snapshots().empty());
    EXPECT_FALSE(fs::exists(snapshot_dir(*id)));
  }
}

INSTANTIATE_TEST_SUITE_P(RanksSaved, MultiRankOrphan, ::testing::Values(1u, 2u));

// Two packs of a two-rank snapshot do not make it complete when one is of a rank outside the
// job (rank 5 of 2, as an older version let a misconfigured process write): rank 1 is missing.
TEST_F(RecoveryTest, OrphanWithARankOutsideItsJobIsDiscarded) {
  auto rank0 = open(config(2, 0));
  auto id = rank0->create_snapshot(4, {});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rank0->save_rank(*id, shard(0, 4)).has_value());
  // A copy of the record create_snapshot wrote, taken before forget removes it, used to assemble
  // the extra pack.
  const Manifest recorded = *read_manifest(*plain_->get(kManifestKey));
  // Builds a pack for rank 5 under rank 5's key and puts it straight through plain_, so the
  // directory ends up holding two packs, but not rank 1's.
  auto outside = assemble_pack(recorded.snapshots.at(0), 2, 5, rank_pack_key(*id, 5), {});
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  ASSERT_TRUE(plain_->put_parts(rank_pack_key(*id, 5), outside->parts()).has_value());
  forget({*id});
  EXPECT_EQ(reopen(rank0, 2), kDiscarded1);
  EXPECT_TRUE(rank0->list_snapshots().empty());
  EXPECT_FALSE(fs::exists(snapshot_dir(*id)));
}

// The snapshot was created and rank 0 saved its pack, but it stays recorded, so recovery must
// leave both its pack and its unfinalized record alone.
TEST_F(RecoveryTest, CreatedButUnfinalizedSnapshotIsNoOrphan) {
  auto rank0 = open(config(2, 0));
  auto id = rank0->create_snapshot(4, {});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rank0->save_rank(*id, shard(0, 4)).has_value());
  EXPECT_EQ(reopen(rank0, 2), "");
  EXPECT_TRUE(fs::exists(root() / rank_pack_key(*id, 0)));
  auto manifest = read_manifest(*plain_->get(kManifestKey));
  ASSERT_EQ(manifest->snapshots.size(), 1u);
  EXPECT_FALSE(manifest->snapshots[0].finalized);
}

// What a writer killed before its first byte or before its rename leaves: an empty snapshot
// directory, a temporary file at the root. Neither names data; both go silently. Files that
// merely look similar stay.
TEST_F(RecoveryTest, EmptyDirectoriesAndRootTemporariesAreRemoved) {
  auto coordinator = open(config(2, 0));
  // Recorded through create_snapshot yet without any directory; one is created empty below and
  // must survive.
  auto created = coordinator->create_snapshot(1, {});
  ASSERT_TRUE(created.has_value());
  // An id never recorded anywhere, so its empty directory is removed without a printed line.
  const Uuid empty = Uuid::random_v4();
  fs::create_directories(snapshot_dir(empty));
  fs::create_directories(snapshot_dir(*created));
  fs::create_directories(root() / "snapshots" / "scratch");
  // A root temporary of the shape the other test also uses: .tmp followed by six letters or
  // digits. The kept names below differ from it in length, in where .tmp stands, or by a hyphen.
  write_file(root() / ".tmpQ7x9Za", "half a manifest");
  for (std::string_view keep : {".tmpQ7x9", ".tmpQ7x9Za1", "notes.tmp", ".tmp-7x9Za"}) {
    write_file(root() / keep, "user file");
  }
  EXPECT_EQ(reopen(coordinator, 2), "");
  EXPECT_FALSE(fs::exists(snapshot_dir(empty)));
  EXPECT_FALSE(fs::exists(root() / ".tmpQ7x9Za"));
  EXPECT_TRUE(fs::exists(snapshot_dir(*created))) << "a recorded snapshot's directory is kept, empty or not";
  EXPECT_TRUE(fs::exists(root() / "snapshots" / "scratch"));
  for (std::string_view keep : {".tmpQ7x9", ".tmpQ7x9Za1", "notes.tmp", ".tmp-7x9Za"}) {
    EXPECT_TRUE(fs::exists(root() / keep)) << keep;
  }
}

TEST_F(RecoveryTest, FailedDeletesAndPersistAreReported) {
  auto coordinator = open(config(1, 0));
  Uuid kept = save(*coordinator, 1);
  Uuid broken = save(*coordinator, 2);
  // Both snapshots become orphans; step 1 stays complete, and step 2's pack is then cut to 40
  // bytes so it must be discarded.
  forget({kept, broken});
  fs::resize_file(root() / rank_pack_key(broken, 0), 40);
  // The callback sees each storage operation's name and key; returning an error fails that call.
  // Here every delete fails, and so does the manifest write.
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "delete_object" || (op == "put_parts" && key == kManifestKey)) return TarnwickError::io("disk gone");
    return std::nullopt;
  });
  const std::string printed = reopen(coordinator);
  storage_->set_fault(nullptr);
  // The failed delete is reported while the broken orphan is handled, then both counts, then the
  // failed persist, which comes last because the manifest is written after recovery is done.
  EXPECT_EQ(printed, "[Tarnwick] Could not delete orphaned " + rank_pack_key(broken, 0) +
                         ": IO error: disk gone\n" + std::string(kRecovered1) + std::string(kDiscarded1) +
                         "[Tarnwick] Could not persist recovered snapshots: IO error: disk gone\n");
  // The recovered step 1 is listed although writing the manifest failed.
  EXPECT_EQ(listed_steps(*coordinator), std::vector<std::uint64_t>{1}) << "kept in memory all the same";
  EXPECT_TRUE(fs::exists(root() / rank_pack_key(broken, 0)));
}

TEST_F(RecoveryTest, UnlistableStoreIsReportedAndStillOpens) {
  auto coordinator = open(config(1, 0));
  Uuid lost = save(*coordinator, 1);
  forget({lost});
  // Listing fails, so recovery cannot tell what is an orphan.
  storage_->set_fault([](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    if (op == "list") return TarnwickError::io("permission denied");
    return std::nullopt;
  });
  EXPECT_EQ(reopen(coordinator), "[Tarnwick] Could not list snapshots: IO error: permission denied\n");
  storage_->set_fault(nullptr);
  ASSERT_NE(coordinator, nullptr);
  // The unlisted orphan is neither recovered nor deleted, and the store still opens with nothing
  // listed.
  EXPECT_TRUE(coordinator->list_snapshots().empty());
  EXPECT_TRUE(fs::exists(snapshot_dir(lost))) << "nothing is deleted without a listing";
}

// A multi-rank round that an earlier writer created and never finalized (its rank 0 was killed,
// its save failed) is settled by the next writer's opening: completed when every rank's pack is
// whole, else discarded with its files; one line says which. A round of this process is left to it.
enum class LeftOpen { EveryRankSaved, RankMissing, PackDamaged, BaseGone, ThisProcesssRound };

// One parameter of RoundLeftOpen: how the round was left and the line its settling prints.
struct LeftOpenCase {
  LeftOpen how;
  const char* line;  // what the opening prints, with {round} filled in; empty for nothing
};

class RoundLeftOpen : public RecoveryTest, public ::testing::WithParamInterface<LeftOpenCase> {};

TEST_P(RoundLeftOpen, IsSettledByTheNextWriter) {
  auto rank0 = open(config(2, 0));
  auto rank1 = open(config(2, 1), /*wrapped=*/false);
  std::optional<Uuid> base;
  // Only BaseGone first writes a finalized two-rank snapshot at step 1, so the round made next has
  // a base that can later go.
  if (GetParam().how == LeftOpen::BaseGone) {
    auto first = rank0->create_snapshot(1, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(rank0->save_rank(*first, shard(0, 1)).has_value());
    ASSERT_TRUE(rank1->save_rank(*first, shard(1, 1)).has_value());
    ASSERT_TRUE(rank0->finalize_snapshot(*first).has_value());
    base = *first;
  }
  // The metadata is checked after completion to show the completed record keeps what
  // create_snapshot recorded.
  auto round = rank0->create_snapshot(2, {{"epoch", "3"}});
  ASSERT_TRUE(round.has_value());
  ASSERT_TRUE(rank1->save_rank(*round, shard(1, 2)).has_value());
  // Rank 1 saves first; rank 0 saves in every case but RankMissing, which is why that line names
  // rank 0 as missing.
  if (GetParam().how != LeftOpen::RankMissing) ASSERT_TRUE(rank0->save_rank(*round, shard(0, 2)).has_value());
  if (GetParam().how == LeftOpen::PackDamaged) {
    const fs::path pack = root() / rank_pack_key(*round, 1);
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte of rank 1's pack at offset 40.
    file.seekp(40);
    file.put('\x7f');
  }
  if (GetParam().how == LeftOpen::BaseGone) {
    auto manifest = read_manifest(*plain_->get(kManifestKey));
    ASSERT_TRUE(manifest.has_value());
    (void)remove_snapshots(*manifest, std::vector<Uuid>{*base});
    ASSERT_TRUE(persist_manifest(*plain_, *manifest).has_value());
    fs::remove_all(snapshot_dir(*base));
  }
  // The process that created the round is gone, unless the round is this process's own.
  if (GetParam().how != LeftOpen::ThisProcesssRound) forget_own_round(*round);
  // Rank 1 is closed before rank 0 reopens, so no other coordinator is open during settling.
  rank1.reset();

  const std::string printed = reopen(rank0, 2);
  std::string line = GetParam().line;
  if (auto at = line.find("{round}"); at != std::string::npos) {
    // Replaces the seven characters of {round} with the description the settling line uses.
    line.replace(at, 7, "snapshot " + round->to_string() + " (step 2), a round an earlier writer left open");
  }
  if (line.empty()) {
    EXPECT_EQ(printed, "");
  } else {
    // PackDamaged and BaseGone give only the start of the line, since the rest depends on what was
    // found, so a prefix match is used.
    EXPECT_TRUE(printed.starts_with(line)) << printed;
  }
  const Manifest on_disk = *read_manifest(*plain_->get(kManifestKey));
  const auto record = std::find_if(on_disk.snapshots.begin(), on_disk.snapshots.end(),
                                   [&](const Snapshot& s) { return s.id == *round; });
  switch (GetParam().how) {
    case LeftOpen::EveryRankSaved: {
      ASSERT_NE(record, on_disk.snapshots.end());
      EXPECT_TRUE(record->finalized);
      EXPECT_EQ(record->metadata.at("epoch"), "3");
      // Rank 1 is opened again to load its own shard; each rank compares against the shard of its
      // own rank at step 2.
      auto other_rank = open(config(2, 1), /*wrapped=*/false);
      for (Coordinator* rank : {rank0.get(), other_rank.get()}) {
        auto loaded = rank->load(*round);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_TRUE(same_tensors(*loaded, shard(rank->core().config().rank, 2)));
      }
      // A second silent reopen shows the completion was persisted and is not repeated.
      EXPECT_EQ(reopen(rank0, 2), "") << "settled once";
      break;
    }
    case LeftOpen::ThisProcesssRound:
      ASSERT_NE(record, on_disk.snapshots.end());
      EXPECT_FALSE(record->finalized);
      // The round stays recorded and unfinalized, and this process can still finalize it once rank
      // 0 has reopened.
      ASSERT_TRUE(rank0->finalize_snapshot(*round).has_value()) << "this process finalizes it after reopening";
      break;
    default:
      EXPECT_EQ(record, on_disk.snapshots.end());
      EXPECT_FALSE(fs::exists(snapshot_dir(*round)));
      EXPECT_TRUE(rank0->list_snapshots().empty());
      EXPECT_EQ(reopen(rank0, 2), "");
  }
  // Called in every case, including ThisProcesssRound, where the round was still registered as
  // this process's own.
  forget_own_round(*round);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundLeftOpen,
    ::testing::Values(
        LeftOpenCase{LeftOpen::EveryRankSaved, "[Tarnwick] Completed {round}: every rank's pack is whole\n"},
        LeftOpenCase{LeftOpen::RankMissing,
                     "[Tarnwick] Discarded {round}, and its files: rank(s) 0 of 2 never saved their pack\n"},
        LeftOpenCase{LeftOpen::PackDamaged, "[Tarnwick] Discarded {round}, and its files: the pack of rank 1 is damaged"},
        LeftOpenCase{LeftOpen::BaseGone, "[Tarnwick] Discarded {round}, and its files: its base "},
        LeftOpenCase{LeftOpen::ThisProcesssRound, ""}),
    [](const auto& info) {
      switch (info.param.how) {
        case LeftOpen::EveryRankSaved: return "EveryRankSaved";
        case LeftOpen::RankMissing: return "RankMissing";
        case LeftOpen::PackDamaged: return "PackDamaged";
        case LeftOpen::BaseGone: return "BaseGone";
        case LeftOpen::ThisProcesssRound: return "ThisProcesssRound";
      }
      return "";
    });

// A manifest that cannot be read (a disk that lost part of its last write) is rebuilt from the
// packs by the writer's opening, keeping the damaged text; one of a newer format is refused as it
// is, never rebuilt into an older one.
TEST_F(RecoveryTest, DamagedManifestIsRebuiltFromThePacks) {
  auto coordinator = open(config(1, 0));
  save(*coordinator, 1);
  save(*coordinator, 2);
  coordinator.reset();
  const Bytes whole = *plain_->get(kManifestKey);
  // Keeps the first 200 bytes of a valid manifest, which the parser rejects, as a disk might leave
  // it.
  const std::string damaged(reinterpret_cast<const char*>(whole.data()), 200);
  write_file(root() / "manifest.json", damaged);

  const std::string printed = reopen(coordinator);
  // The first line carries the serialization error that made the manifest unreadable.
  EXPECT_TRUE(printed.starts_with("[Tarnwick] manifest.json cannot be read (Serialization error:")) << printed;
  EXPECT_NE(printed.find("the damaged file is kept as manifest.json.damaged"), std::string::npos) << printed;
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(listed_steps(*coordinator), (std::vector<std::uint64_t>{1, 2}));
  expect_loads(*coordinator);
  std::ifstream kept(root() / "manifest.json.damaged", std::ios::binary);
  std::string kept_text((std::istreambuf_iterator<char>(kept)), {});
  // Checks that the kept copy begins with exactly the damaged text.
  EXPECT_EQ(kept_text.substr(0, damaged.size()), damaged);
  // A silent reopen shows the rebuilt manifest was written to the store and not only used in
  // memory.
  EXPECT_EQ(reopen(coordinator), "") << "the rebuilt manifest was written";

  coordinator.reset();
  // A truncated manifest naming a newer format: opening must fail with a serialization error and
  // leave the file exactly as written.
  const std::string newer = "{\"format_version\": 9, \"world_size\": 1, \"snapshots\": [";
  write_file(root() / "manifest.json", newer);
  auto refused = Coordinator::open(storage_, config(1, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Serialization);
  std::ifstream after(root() / "manifest.json", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), newer) << "left as it was";
}

// A run whose writes stop for good at every possible write, in turn: whatever it left, the next
// opening lists only snapshots that load bit-exact, and recovery leaves no unrecorded directory.
TEST_F(RecoveryTest, StoppingAtEveryWriteLeavesALoadableStore) {
  // Each pass starts from an empty root and moves the first failing write one later, covering
  // every point at which the run can stop.
  for (int stop_at = 1;; ++stop_at) {
    SCOPED_TRACE("writes stop at write " + std::to_string(stop_at));
    fs::remove_all(root());
    fs::create_directories(root());
    int writes = 0;
    storage_->set_fault([&](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
      if (op != "put_parts") return std::nullopt;
      // writes counts every attempted put_parts; from the stop_at-th on, each one fails, as if the
      // process had stopped writing for good.
      if (++writes >= stop_at) return TarnwickError::io("stopped");
      return std::nullopt;
    });
    {
      auto run = open(config(1, 0));
      for (std::uint64_t step = 1; step <= 3; ++step) {
        // Saves steps 1 to 3 until one fails, then tries a created, saved and finalized round at
        // step 4 with whatever the store holds by then.
        if (!run->save(Uuid::random_v4(), step, shard(0, step), {})) break;
      }
      if (auto id = run->create_snapshot(4, {})) {
        if (run->save_rank(*id, shard(0, 4))) (void)run->finalize_snapshot(*id);
      }
    }
    storage_->set_fault(nullptr);
    std::unique_ptr<Coordinator> reopened;
    // What recovery prints is not checked here, only what the store holds afterwards.
    reopen(reopened);
    expect_loads(*reopened);
    // A missing manifest becomes empty bytes, which fail to parse, so any directory left behind
    // fails the check below.
    auto manifest = read_manifest(plain_->get(kManifestKey).value_or(Bytes{}));
    // The error_code form lets a store with no snapshots directory yield no entries instead of
    // throwing.
    std::error_code no_directory;
    for (const auto& entry : fs::directory_iterator(root() / "snapshots", no_directory)) {
      const auto id = Uuid::parse(entry.path().filename().string());
      ASSERT_TRUE(id && manifest && std::any_of(manifest->snapshots.begin(), manifest->snapshots.end(),
                                                [&](const Snapshot& s) { return s.id == *id; }))
          << entry.path();
    }
    // writes counts attempts; when the run made fewer than stop_at, none failed, so later passes
    // would repeat this one. A run of 9 writes ends the loop at stop_at 10.
    if (writes < stop_at) break;  // the whole run fit before the stop: every moment is covered
  }
}

}  // namespace
}  // namespace tarnwick
