/*
 * Tests copying a local store to a remote backend and restoring from it. The fixture backs both
 * sides with scratch directories: the remote is reached through a FaultStorage that injects errors
 * and counts calls and reads, while remote_plain_ and the has-checks look at the remote directly,
 * bypassing faults and counters. Coordinators are opened with the syncer and restore starters.
 * Tests save rank shards, sync with sync_now or automatically, wipe the local directory as if a
 * disk were lost, and then restore_from_remote. Other tests check that drop records carry remote
 * deletions across restarts, that the manifest is sent only after every file it names, that remote
 * keys are classified and refused before anything is written, and that large objects are copied a
 * piece at a time.
 */
#include "maintenance/remote_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "codec/random_bytes.h"
#include "coordinator/fault_storage.h"
#include "coordinator/store_fixture.h"
#include "coordinator/store_lock.h"
#include "runtime/pool.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using testing::FaultStorage;
using testing::ScratchDir;
using testing::shard;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// A real backend standing in for a bucket that also holds objects this store never wrote: its
// listing shows the extra keys, and reading one returns its bytes.
class BucketWithExtraKeys final : public StorageBackend {
 public:
  // extra maps each extra key to its content. Only get, exists and list see the extra keys;
  // writes, range reads and deletions go to the inner backend alone.
  BucketWithExtraKeys(StorageHandle inner, std::map<std::string, std::string> extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}

  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    return inner_->put_parts(key, parts);
  }
  Result<Bytes> get(std::string_view key) const override {
    // An extra key shadows an inner object of the same name.
    if (auto it = extra_.find(std::string(key)); it != extra_.end()) {
      return to_bytes(std::string_view(it->second));
    }
    return inner_->get(key);
  }
  // Range reads are never served from the extras, so copying an extra key would read from the
  // inner backend.
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    return inner_->get_range(key, offset, length);
  }
  Result<bool> exists(std::string_view key) const override {
    if (extra_.contains(std::string(key))) return true;
    return inner_->exists(key);
  }
  Status delete_object(std::string_view key) const override { return inner_->delete_object(key); }
  Status remove_dir(std::string_view prefix) const override { return inner_->remove_dir(prefix); }
  Result<std::vector<std::string>> list(std::string_view prefix) const override {
    TW_ASSIGN_OR_RETURN(std::vector<std::string> keys, inner_->list(prefix));
    // Extra keys are appended to every listing, whatever prefix was asked for.
    for (const auto& [key, bytes] : extra_) keys.push_back(key);
    return keys;
  }

 private:
  StorageHandle inner_;
  std::map<std::string, std::string> extra_;
};

// A local store and a second local directory as its remote, reached through the fault wrapper.
class RemoteSyncTest : public ::testing::Test {
 protected:
  // local_dir_ and remote_dir_ are declared before the backends, so they are built first and their
  // paths exist when the backends are made.
  RemoteSyncTest()
      : local_(std::make_shared<LocalStorage>(local_dir_.path())),
        remote_plain_(std::make_shared<LocalStorage>(remote_dir_.path())),
        remote_(std::make_shared<FaultStorage>(remote_plain_)) {}

  // Every config sets sync_every_n_saves to 0; tests sync through sync_now, and those that want
  // automatic syncs set a positive count.
  CoordinatorConfig config(std::uint32_t world_size = 1, std::uint32_t rank = 0) const {
    CoordinatorConfig config;
    config.async_save = false;
    config.world_size = world_size;
    config.rank = rank;
    config.lineage.max_rollback_snapshots = 0;
    config.remote = remote_;
    config.sync_every_n_saves = 0;
    return config;
  }

  // local overrides the fixture's local store, for a second machine or a store without a remote. A
  // failed open is recorded and yields nullptr.
  std::unique_ptr<Coordinator> open(CoordinatorConfig config, StorageHandle local = nullptr) {
    // The restore starter is what gives restore_from_remote something to run; the syncer starter
    // runs sync_now and automatic syncs.
    WorkerStarters starters{.syncer = &RemoteSyncer::start_for, .restore = &restore_store};
    auto opened = Coordinator::open(local ? local : local_, std::move(config), starters);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  // Saves the shard of rank 0 at `step`; the id of the new snapshot.
  Uuid save(Coordinator& coordinator, std::uint64_t step) {
    const Uuid id = Uuid::random_v4();
    // Every save writes rank 0's shard for the step, so expect_loads can rebuild the expected
    // tensors from the step alone.
    EXPECT_TRUE(coordinator.save(id, step, shard(0, step), {}).has_value());
    return id;
  }

  // Everything of the local store gone, as on a machine that lost its disk.
  void wipe_local() {
    // Removes the contents but keeps the directory itself, so local_ still points at an existing
    // root.
    for (const auto& entry : fs::directory_iterator(local_dir_.path())) fs::remove_all(entry.path());
  }

  // Reads the remote directory directly, so these checks are neither counted nor faulted.
  bool remote_has(const std::string& key) const { return fs::exists(remote_dir_.path() / key); }
  bool local_has(const std::string& key) const { return fs::exists(local_dir_.path() / key); }
  std::size_t remote_objects() const {
    // Lists every key; a failed listing counts as zero objects.
    auto listed = remote_plain_->list("");
    return listed ? listed->size() : 0;
  }
  // A missing or unreadable manifest is recorded as a failure, and an empty Manifest is returned
  // so that the caller can go on.
  Manifest remote_manifest() const {
    auto bytes = remote_plain_->get(kManifestKey);
    EXPECT_TRUE(bytes.has_value());
    auto manifest = read_manifest(bytes ? *bytes : Bytes{});
    EXPECT_TRUE(manifest.has_value());
    return manifest ? *manifest : Manifest{};
  }
  // The remote's manifest without the record of `id` (whose files stay), as after a drop whose
  // remote deletion never happened.
  void unlist_remotely(const Uuid& id) {
    // Rewritten through remote_plain_, so the change is neither faulted nor counted as a remote
    // call.
    Manifest manifest = remote_manifest();
    std::erase_if(manifest.snapshots, [&](const Snapshot& snapshot) { return snapshot.id == id; });
    auto text = write_manifest(manifest);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(remote_plain_->put(kManifestKey, as_bytes(*text)).has_value());
  }
  std::vector<Uuid> listed_ids(Coordinator& coordinator) {
    std::vector<Uuid> ids;
    for (const SnapshotInfo& info : coordinator.list_snapshots()) ids.push_back(info.id);
    return ids;
  }

  void expect_loads(Coordinator& coordinator, const std::vector<std::pair<Uuid, std::uint64_t>>& saved) {
    for (const auto& [id, step] : saved) {
      auto loaded = coordinator.load(id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      // Each snapshot must load to exactly the shard saved at its step.
      EXPECT_TRUE(testing::same_tensors(*loaded, shard(0, step))) << "step " << step;
    }
  }

  ScratchDir local_dir_;
  ScratchDir remote_dir_;
  std::shared_ptr<LocalStorage> local_;
  std::shared_ptr<LocalStorage> remote_plain_;
  std::shared_ptr<FaultStorage> remote_;
};

TEST_F(RemoteSyncTest, SyncedStoreRestoresOnAWipedMachineBitExact) {
  std::vector<std::pair<Uuid, std::uint64_t>> saved;
  {
    // With sync_every_n_saves 0, the remote receives nothing until sync_now.
    auto coordinator = open(config());
    EXPECT_NE(coordinator->core().syncer(), nullptr);
    for (std::uint64_t step = 1; step <= 3; ++step) saved.emplace_back(save(*coordinator, step), step);
    auto synced = coordinator->sync_now();
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
  }
  EXPECT_EQ(remote_manifest().snapshots.size(), 3u);
  // The store lock file is never uploaded, so a restore elsewhere does not inherit a held lock.
  EXPECT_FALSE(remote_has(std::string(StoreLock::kFileName))) << "the lock belongs to the machine, not the store";
  wipe_local();

  auto fresh = open(config());
  // Before the restore, the wiped machine sees an empty store.
  EXPECT_TRUE(fresh->list_snapshots().empty());
  auto restored = fresh->restore_from_remote();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  // true means that something was restored; an empty remote answers false.
  EXPECT_TRUE(*restored);
  ASSERT_EQ(fresh->list_snapshots().size(), 3u);
  expect_loads(*fresh, saved);
  // The restored store is an ordinary store: the next save is a delta of the restored base.
  const Uuid next = save(*fresh, 4);
  // A base on the next save shows that the restored chain is used as an ordinary local chain.
  EXPECT_TRUE(fresh->describe(next)->base_snapshot_id.has_value());
}

TEST_F(RemoteSyncTest, RepeatedSyncChecksEachObjectOnceAndUploadsOnlyTheManifest) {
  // A second sync with nothing new is measured against the counters taken after the first.
  auto coordinator = open(config());
  for (std::uint64_t step = 1; step <= 3; ++step) save(*coordinator, step);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  const std::size_t objects = remote_objects();
  const std::uint64_t exists_before = remote_->calls_of("exists");
  const std::uint64_t puts_before = remote_->calls_of("put_parts");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(coordinator->sync_now().has_value());
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // The manifest is always resent, so it gets no existence check: with N objects on the remote,
  // N-1 exists calls.
  EXPECT_EQ(remote_->calls_of("exists") - exists_before, objects - 1) << "one check per object but the manifest";
  EXPECT_EQ(remote_->calls_of("put_parts") - puts_before, 1u) << "only the manifest is sent again";
  // Nothing copied means that the syncer prints no copy report.
  EXPECT_THAT(diagnostics, Not(HasSubstr("Copied"))) << "nothing copied, nothing printed";
}

TEST_F(RemoteSyncTest, SavesQueueASyncEveryNthSave) {
  // With a count of 2, the second save queues a sync and the third does not.
  CoordinatorConfig every_two = config();
  every_two.sync_every_n_saves = 2;
  {
    auto coordinator = open(every_two);
    save(*coordinator, 1);
    save(*coordinator, 2);
    bool synced = false;
    // Polls for up to a minute (6000 rounds of 10 ms), because the queued sync runs in the
    // background.
    for (int i = 0; i < 6000 && !synced; ++i) {
      synced = remote_has(std::string(kManifestKey)) && remote_manifest().snapshots.size() == 2;
      if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(synced) << "the 2nd save queues a sync";
    save(*coordinator, 3);
  }  // shutdown carries out every queued sync first
  // Shutdown runs the queued syncs, yet the remote still lists two snapshots, so save 3 queued
  // nothing.
  EXPECT_EQ(remote_manifest().snapshots.size(), 2u) << "the 3rd save queues none";
}

TEST_F(RemoteSyncTest, RetentionDeletionsReachTheRemote) {
  // One full snapshot kept, no deltas, and a full snapshot at every step, so save 2 makes save 1's
  // snapshot fall out of retention.
  CoordinatorConfig one_kept = config();
  one_kept.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 1};
  auto coordinator = open(one_kept);
  const Uuid first = save(*coordinator, 1);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  ASSERT_TRUE(remote_has(rank_pack_key(first, 0)));
  save(*coordinator, 2);
  ASSERT_EQ(coordinator->list_snapshots().size(), 1u) << "retention dropped the first snapshot";
  ASSERT_TRUE(coordinator->sync_now().has_value());
  // The sync after the drop removes the dropped snapshot's pack from the remote and lists only the
  // survivor.
  EXPECT_FALSE(remote_has(rank_pack_key(first, 0)));
  EXPECT_EQ(remote_manifest().snapshots.size(), 1u);
}

TEST_F(RemoteSyncTest, RefusedRemoteDeletionIsReportedAndTriedAgainByTheNextSync) {
  CoordinatorConfig one_kept = config();
  one_kept.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 1};
  auto coordinator = open(one_kept);
  const Uuid first = save(*coordinator, 1);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  // Every remote deletion is refused, while uploads still succeed.
  remote_->set_fault([](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    if (op == "delete_object") return TarnwickError::storage("access denied");
    return std::nullopt;
  });
  save(*coordinator, 2);
  ::testing::internal::CaptureStderr();
  // A refused deletion is reported on stderr; the sync itself still succeeds.
  ASSERT_TRUE(coordinator->sync_now().has_value()) << "a failed deletion does not fail the sync";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[Tarnwick sync] 1 of 1 dropped snapshot(s) could not be removed from the remote; they are "
                        "unreferenced and still billed until a later sync removes them\n"));
  EXPECT_TRUE(remote_has(rank_pack_key(first, 0)));

  remote_->set_fault(nullptr);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  EXPECT_FALSE(remote_has(rank_pack_key(first, 0)));
  // Once the remote copy is gone, the local drop record for it is removed too.
  EXPECT_FALSE(local_has(remote_delete_key(first))) << "the record goes once the remote holds nothing of it";
}

// A drop reaches the remote through a record in the store, so it survives the manager that
// made it, with automatic syncs or only sync_now.
class DropAcrossARestart : public RemoteSyncTest, public ::testing::WithParamInterface<std::uint64_t> {};

// Runs with 0 and 1000. Two saves never reach 1000, so in both cases the drop is still unsent when
// the coordinator closes, and only the reopened coordinator's sync_now can send it.
TEST_P(DropAcrossARestart, ReachesTheRemoteAtTheNextSync) {
  CoordinatorConfig one_kept = config();
  one_kept.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 1};
  one_kept.sync_every_n_saves = GetParam();
  Uuid first;
  Uuid second;
  {
    auto coordinator = open(one_kept);
    first = save(*coordinator, 1);
    ASSERT_TRUE(coordinator->sync_now().has_value());
    second = save(*coordinator, 2);
    ASSERT_EQ(listed_ids(*coordinator), std::vector<Uuid>{second}) << "retention dropped the first snapshot";
  }  // closed before any sync
  ASSERT_TRUE(remote_has(rank_pack_key(first, 0)));
  auto reopened = open(one_kept);
  ASSERT_TRUE(reopened->sync_now().has_value());
  EXPECT_FALSE(remote_has(rank_pack_key(first, 0)));
  // The directory of the dropped snapshot is gone as well, not only its pack.
  EXPECT_FALSE(remote_has(snapshot_prefix(first)));
  EXPECT_TRUE(remote_has(rank_pack_key(second, 0)));
  // The drop record in the local store is cleared once the remote deletion succeeds.
  EXPECT_FALSE(local_has(remote_delete_key(first)));
}

INSTANTIATE_TEST_SUITE_P(SyncEvery, DropAcrossARestart, ::testing::Values(std::uint64_t{0}, std::uint64_t{1000}));

// Only a record of a drop deletes anything remotely: a store that merely lacks the remote's
// snapshots (a machine that has not restored yet) leaves them alone, and a snapshot that the
// uploaded manifest still names stays whatever its record says.
TEST_F(RemoteSyncTest, SnapshotsAStoreLacksOrStillListsAreNeverDeletedRemotely) {
  // Two snapshots are synced, and then the local disk is wiped, so the fresh store lacks both.
  std::vector<Uuid> synced;
  {
    auto coordinator = open(config());
    synced = {save(*coordinator, 1), save(*coordinator, 2)};
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  wipe_local();
  auto fresh = open(config());
  const Uuid own = save(*fresh, 3);
  // Only the id is set; that is what the drop record keys on.
  const Snapshot listed{.id = own};
  // A drop record is written straight into the local store for a snapshot that the fresh store
  // still lists.
  ASSERT_TRUE(PendingDeletes(true).record(*local_, std::span(&listed, 1)));  // a record left by a failed drop
  ASSERT_TRUE(fresh->sync_now().has_value());
  // Neither snapshot that the fresh store merely lacks is deleted, and neither is the one its
  // uploaded manifest names, despite the record.
  for (const Uuid& id : synced) EXPECT_TRUE(remote_has(rank_pack_key(id, 0))) << id.to_string();
  EXPECT_TRUE(remote_has(rank_pack_key(own, 0)));
}

TEST_F(RemoteSyncTest, FailedObjectCopyIsReportedAndTheManifestStaysBehind) {
  auto coordinator = open(config());
  save(*coordinator, 1);
  // Only pack uploads fail, so the check below shows that the manifest upload is held back rather
  // than failing itself.
  remote_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key.ends_with(".pack")) return TarnwickError::storage("bucket unreachable");
    return std::nullopt;
  });
  auto synced = coordinator->sync_now();
  ASSERT_FALSE(synced.has_value());
  // The remote error is nested inside the sync's own storage error.
  EXPECT_EQ(synced.error().message(), "Storage backend error: Remote sync failed: Storage backend error: bucket unreachable");
  // The manifest is sent only after every file, so a failed pack leaves no manifest on the remote
  // that names a missing file.
  EXPECT_FALSE(remote_has(std::string(kManifestKey)));

  remote_->set_fault(nullptr);
  // The next sync without the fault uploads the pack and then the manifest.
  ASSERT_TRUE(coordinator->sync_now().has_value()) << "the next sync resumes";
  EXPECT_EQ(remote_manifest().snapshots.size(), 1u);
}

// Automatic syncs go as sync_now does: one pass that sends the manifest only after every file.
TEST_F(RemoteSyncTest, AutomaticSyncWhosePackUploadFailedSendsNoManifest) {
  CoordinatorConfig every_save = config();
  // Each save queues a sync; stderr is captured before opening, so the report from the queued sync
  // is caught when closing runs it.
  every_save.sync_every_n_saves = 1;
  remote_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key.ends_with(".pack")) return TarnwickError::storage("bucket unreachable");
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  {
    auto coordinator = open(every_save);
    save(*coordinator, 1);
  }  // closing carries out the queued sync
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[Tarnwick sync] Error syncing the store: Storage backend error: bucket unreachable\n"));
  // As with sync_now, the failed pack keeps the manifest from being sent.
  EXPECT_FALSE(remote_has(std::string(kManifestKey)));
}

// A save lands while the sync copies (here, at its first upload), and a write of an earlier
// snapshot's directory is still in progress: the remote gets the manifest the sync read, with
// every file it names, and never the temporary file.
TEST_F(RemoteSyncTest, SyncBesideASaveSendsTheManifestItReadAndNoTemporaryFile) {
  auto coordinator = open(config());
  const Uuid first = save(*coordinator, 1);
  // A file written directly under the first snapshot's directory stands for a write that is still
  // in progress.
  const std::string in_progress = snapshot_prefix(first) + "/.tmpAbC123";
  ASSERT_TRUE(local_->put(in_progress, as_bytes("half of a file")).has_value());
  std::optional<Uuid> saved_meanwhile;
  remote_->set_fault([&](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    // On the first remote upload, a second save is made. It writes only to local_, which is not
    // wrapped, so the fault does not fire for it, and the optional makes sure it happens once.
    if (op == "put_parts" && !saved_meanwhile) saved_meanwhile = save(*coordinator, 2);
    return std::nullopt;
  });
  ASSERT_TRUE(coordinator->sync_now().has_value());
  ASSERT_TRUE(saved_meanwhile.has_value());
  // Every pack named by the uploaded manifest is on the remote, whether or not that manifest
  // includes the save made during the sync.
  for (const Snapshot& snapshot : remote_manifest().snapshots) {
    for (const auto& [rank, entry] : snapshot.ranks) EXPECT_TRUE(remote_has(*entry.pack_file)) << *entry.pack_file;
  }
  EXPECT_FALSE(remote_has(in_progress));

  remote_->set_fault(nullptr);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  // The save made during the first sync goes out with the next sync.
  EXPECT_EQ(remote_manifest().snapshots.size(), 2u) << "the next sync takes the later save along";
  EXPECT_FALSE(remote_has(in_progress));
}

TEST_F(RemoteSyncTest, UnexpectedFailureInASyncIsReportedAndTheSyncerCarriesOn) {
  auto coordinator = open(config());
  save(*coordinator, 1);
  remote_->set_fault([](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    // A thrown exception, not an error value, stands for an unexpected failure inside the sync.
    if (op == "put_parts") throw std::runtime_error("boom");
    return std::nullopt;
  });
  auto synced = coordinator->sync_now();
  ASSERT_FALSE(synced.has_value());
  // The exception surfaces as an error from sync_now, with its message kept.
  EXPECT_EQ(synced.error().message(), "Storage backend error: Remote sync failed: sync thread panicked: boom");
  // flush still succeeds, so the syncer thread survives the throw.
  EXPECT_TRUE(coordinator->flush().has_value()) << "the syncer is still there";

  remote_->set_fault(nullptr);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  EXPECT_EQ(remote_manifest().snapshots.size(), 1u);
}

TEST_F(RemoteSyncTest, SnapshotMissingRemotelyIsDroppedAtRestore) {
  std::vector<std::pair<Uuid, std::uint64_t>> saved;
  {
    auto coordinator = open(config());
    for (std::uint64_t step = 1; step <= 3; ++step) saved.emplace_back(save(*coordinator, step), step);
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  // The last delta's pack never made it (its base stays, so the others still load).
  ASSERT_TRUE(remote_plain_->delete_object(rank_pack_key(saved[2].first, 0)).has_value());
  wipe_local();

  auto fresh = open(config());
  ::testing::internal::CaptureStderr();
  auto restored = fresh->restore_from_remote();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(*restored);
  EXPECT_THAT(diagnostics, HasSubstr("[Tarnwick] 1 snapshot(s) named by the remote manifest" + std::string(18, ' ') +
                                     "did not arrive with it and were left out; resuming from what did.\n"));
  // Of the three snapshots, the two whose files arrived are restored.
  EXPECT_EQ(fresh->list_snapshots().size(), 2u);
  auto on_disk = read_manifest(*local_->get(kManifestKey));
  ASSERT_TRUE(on_disk.has_value());
  // The local manifest on disk is also reduced to the two snapshots, so a reopen does not list the
  // missing one.
  EXPECT_EQ(on_disk->snapshots.size(), 2u) << "the reduced manifest is written locally";
  // The step-3 entry is removed from saved, so only the restored snapshots are load-checked.
  saved.pop_back();
  expect_loads(*fresh, saved);
}

TEST_F(RemoteSyncTest, RestoreWithNothingToRestoreReturnsFalse) {
  auto coordinator = open(config());
  auto restored = coordinator->restore_from_remote();
  ASSERT_TRUE(restored.has_value());
  // An empty remote makes restore_from_remote answer false, with no error.
  EXPECT_FALSE(*restored) << "empty bucket";

  CoordinatorConfig no_remote = config();
  // No remote and no sync count: the coordinator gets no syncer.
  no_remote.remote = nullptr;
  no_remote.sync_every_n_saves.reset();
  ScratchDir other;
  auto without = open(no_remote, std::make_shared<LocalStorage>(other.path()));
  EXPECT_EQ(without->core().syncer(), nullptr);
  save(*without, 1);
  // Without a remote, sync_now, sync_prefix and restore all succeed and do nothing.
  EXPECT_TRUE(without->sync_now().has_value());
  EXPECT_TRUE(without->sync_prefix("snapshots").has_value());
  restored = without->restore_from_remote();
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(*restored);
  EXPECT_EQ(without->list_snapshots().size(), 1u) << "nothing changed";
}

// The store is ahead of the remote (a save not synced yet) and the remote holds a snapshot that
// another machine added: the restore keeps the one, adds the other, and orders them as written.
TEST_F(RemoteSyncTest, RestoreAddsWhatTheRemoteHasAndKeepsEveryLocalSnapshot) {
  std::vector<std::pair<Uuid, std::uint64_t>> saved;
  {
    auto coordinator = open(config());
    saved.emplace_back(save(*coordinator, 1), 1);
    ASSERT_TRUE(coordinator->sync_now().has_value());
    saved.emplace_back(save(*coordinator, 2), 2);  // local only
  }
  {
    ScratchDir elsewhere;
    // A second machine restores from the remote, adds step 3 and syncs it, so the remote now holds
    // steps 1 and 3 but not the local-only step 2.
    auto other = open(config(), std::make_shared<LocalStorage>(elsewhere.path()));
    ASSERT_TRUE(other->restore_from_remote().value_or(false));
    saved.emplace_back(save(*other, 3), 3);  // remote only, written after the local save
    ASSERT_TRUE(other->sync_now().has_value());
  }

  auto coordinator = open(config());
  ::testing::internal::CaptureStderr();
  auto restored = coordinator->restore_from_remote();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(*restored);
  // The report counts one snapshot added from the remote (step 3) and one local-only snapshot kept
  // (step 2).
  EXPECT_EQ(diagnostics,
            "[Tarnwick] Restored 1 snapshot(s) from the remote; 1 snapshot(s) exist only locally and were kept\n");
  // The union is ordered as the snapshots were written, 1, 2, 3, so the remote-only step 3 becomes
  // the latest.
  const std::vector<Uuid> in_write_order = {saved[0].first, saved[1].first, saved[2].first};
  EXPECT_EQ(listed_ids(*coordinator), in_write_order);
  EXPECT_EQ(coordinator->core().latest_id().value(), saved[2].first);
  expect_loads(*coordinator, saved);

  // A repeated restore is measured by reads under snapshots/; everything is already local, so it
  // downloads none.
  const std::uint64_t reads = remote_->reads_of("snapshots/");
  ASSERT_TRUE(coordinator->restore_from_remote().has_value());
  EXPECT_EQ(remote_->reads_of("snapshots/"), reads) << "a second restore downloads no snapshot file";
  // The coordinator is closed before the same store is opened again.
  coordinator.reset();
  auto reopened = open(config());
  EXPECT_EQ(listed_ids(*reopened), in_write_order) << "the union is what the store holds on disk";
}

TEST_F(RemoteSyncTest, RestoredDeltaWhoseBaseDidNotArriveIsLeftOut) {
  CoordinatorConfig every_two = config();
  // A full snapshot every 2 steps: steps 1 and 3 are full and steps 2 and 4 are deltas, so step
  // 4's base is step 3.
  every_two.retention.full_snapshot_every_steps = 2;
  std::vector<std::pair<Uuid, std::uint64_t>> saved;
  {
    auto coordinator = open(every_two);
    for (std::uint64_t step = 1; step <= 4; ++step) saved.emplace_back(save(*coordinator, step), step);
    ASSERT_TRUE(coordinator->sync_now().has_value());
    ASSERT_EQ(coordinator->describe(saved[3].first)->base_snapshot_id, saved[2].first);
  }
  // Step 3 leaves only the remote manifest, while its files stay, so step 4 arrives without its
  // base.
  unlist_remotely(saved[2].first);  // the base of the newest delta
  wipe_local();

  auto fresh = open(every_two);
  ::testing::internal::CaptureStderr();
  auto restored = fresh->restore_from_remote();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  // Only step 4 is counted as left out; step 3 was never named by the manifest that the restore
  // read.
  EXPECT_THAT(diagnostics, HasSubstr("[Tarnwick] 1 snapshot(s) named by the remote manifest" + std::string(18, ' ') +
                                     "did not arrive with it and were left out; resuming from what did.\n"));
  // Steps 1 and 2 remain, so load_latest resumes from step 2 and loads its shard exactly.
  EXPECT_EQ(listed_ids(*fresh), (std::vector<Uuid>{saved[0].first, saved[1].first}));
  auto latest = fresh->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, saved[1].first);
  EXPECT_TRUE(testing::same_tensors(latest->second, shard(0, 2)));
}

// The remote still holds the files of a snapshot its manifest no longer names (a drop whose
// remote deletion was lost): the restore leaves them there, so that the next opening's recovery
// cannot bring the snapshot back.
TEST_F(RemoteSyncTest, RestoreFetchesOnlyWhatTheRemoteManifestNames) {
  std::vector<Uuid> ids;
  {
    auto coordinator = open(config());
    for (std::uint64_t step = 1; step <= 3; ++step) ids.push_back(save(*coordinator, step));
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  // The remote manifest drops step 3, while its files stay on the remote.
  unlist_remotely(ids[2]);
  wipe_local();

  {
    auto fresh = open(config());
    ASSERT_TRUE(fresh->restore_from_remote().value_or(false));
  }
  // No read touches step 3's prefix, so its files never reach the local disk.
  EXPECT_EQ(remote_->reads_of(snapshot_prefix(ids[2])), 0u);
  EXPECT_FALSE(local_has(snapshot_prefix(ids[2])));
  auto reopened = open(config());
  // The reopen, whose recovery scans local files, finds nothing of step 3 and lists only steps 1
  // and 2.
  EXPECT_EQ(listed_ids(*reopened), (std::vector<Uuid>{ids[0], ids[1]}));
}

// What this store dropped and has not yet deleted remotely does not come back with a restore.
TEST_F(RemoteSyncTest, RestoreLeavesOutWhatTheStoreDroppedItself) {
  CoordinatorConfig one_kept = config();
  one_kept.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 1};
  auto coordinator = open(one_kept);
  const Uuid first = save(*coordinator, 1);
  ASSERT_TRUE(coordinator->sync_now().has_value());
  const Uuid second = save(*coordinator, 2);  // drops the first, not synced
  // The restore returns true, but the local drop record keeps step 1 out, even though the remote
  // still names it.
  ASSERT_TRUE(coordinator->restore_from_remote().value_or(false));
  EXPECT_EQ(listed_ids(*coordinator), std::vector<Uuid>{second});
  // The dropped snapshot's pack is not downloaded again.
  EXPECT_FALSE(local_has(rank_pack_key(first, 0)));
}

TEST_F(RemoteSyncTest, MultiRankStoreSyncsAndRestores) {
  Uuid id;
  {
    // Two coordinators on the same local store, one per rank of a world of 2.
    auto rank0 = open(config(2, 0));
    auto rank1 = open(config(2, 1));
    // Rank 0 creates the snapshot; each rank writes its own shard; rank 0 finalizes and syncs both
    // ranks' packs.
    auto created = rank0->create_snapshot(7, {});
    ASSERT_TRUE(created.has_value());
    id = *created;
    ASSERT_TRUE(rank0->save_rank(id, shard(0, 7)).has_value());
    ASSERT_TRUE(rank1->save_rank(id, shard(1, 7)).has_value());
    ASSERT_TRUE(rank0->finalize_snapshot(id).has_value());
    ASSERT_TRUE(rank0->sync_now().has_value());
  }
  EXPECT_TRUE(remote_has(rank_pack_key(id, 1)));
  wipe_local();

  auto rank0 = open(config(2, 0));
  auto restored = rank0->restore_from_remote();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  ASSERT_TRUE(*restored);
  // Rank 1 is opened only after rank 0's restore, so it finds the restored files already on disk.
  auto rank1 = open(config(2, 1));  // opened after the restore, as a second process would be
  for (auto [coordinator, rank] : {std::pair{rank0.get(), 0u}, std::pair{rank1.get(), 1u}}) {
    auto loaded = coordinator->load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(testing::same_tensors(*loaded, shard(rank, 7))) << "rank " << rank;
  }
}

// Keys a bucket may hold that would lead out of the store, or nowhere, once joined to its root.
const std::vector<std::string> kHostileKeys = {
    "/etc/tarnwick-escape",
    "../tarnwick-escape",
    "snapshots/../../tarnwick-escape",
    "snapshots/./x.pack",
    "snapshots//x.pack",
    "snapshots\\..\\tarnwick-escape",
    std::string("snapshots/x\0.pack", 17),
};

// Parameterised over kHostileKeys.
class HostileKeyTest : public RemoteSyncTest, public ::testing::WithParamInterface<std::string> {};

// A bucket's other keys (folder markers, stray files, keys that would lead anywhere) are never read:
// the restore asks only for what the remote manifest names.
TEST_P(HostileKeyTest, KeyTheRemoteManifestDoesNotNameIsNeverFetched) {
  {
    auto coordinator = open(config());
    save(*coordinator, 1);
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  wipe_local();
  // The bucket lists the hostile key, a folder marker, a directory marker and a stray file. The
  // restore still brings back one snapshot and fetches none of these keys.
  auto bucket = std::make_shared<BucketWithExtraKeys>(
      remote_plain_, std::map<std::string, std::string>{
                         {GetParam(), "owned"}, {"snapshots/", ""}, {"dir/", ""}, {"notes.txt", "hello"}});
  CoordinatorConfig from_bucket = config();
  from_bucket.remote = bucket;
  auto coordinator = open(from_bucket);
  auto restored = coordinator->restore_from_remote();
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(coordinator->list_snapshots().size(), 1u);
  // A key such as ../tarnwick-escape would land beside the local directory, so its parent is
  // checked.
  EXPECT_FALSE(fs::exists(local_dir_.path().parent_path() / "tarnwick-escape"));
  EXPECT_FALSE(fs::exists("/etc/tarnwick-escape"));
  EXPECT_FALSE(local_has("notes.txt"));
  EXPECT_FALSE(local_has("dir"));
}

TEST_P(HostileKeyTest, KeyNamedByTheRemoteManifestIsRefusedBeforeTheManifestLands) {
  Uuid id;
  {
    auto coordinator = open(config());
    id = save(*coordinator, 1);
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  Manifest hostile = remote_manifest();
  // at() throws if the snapshot or rank 0 entry is absent. The hostile key replaces rank 0's pack
  // file in the manifest that the restore will read.
  hostile.snapshots.at(0).ranks.at(0).pack_file = GetParam();
  auto text = write_manifest(hostile);
  ASSERT_TRUE(text.has_value());
  // Uploaded through remote_plain_, so the hostile manifest is stored as written.
  ASSERT_TRUE(remote_plain_->put(kManifestKey, as_bytes(*text)).has_value());
  wipe_local();

  auto coordinator = open(config());
  auto restored = coordinator->restore_from_remote();
  ASSERT_FALSE(restored.has_value());
  EXPECT_THAT(restored.error().message(), HasSubstr("refusing remote key " + tarnwick::quoted(GetParam())));
  // The key is checked before the manifest is written locally, so a refused manifest leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(local_dir_.path() / kManifestKey)) << "the hostile manifest never reached the disk";
  EXPECT_FALSE(fs::exists(local_dir_.path() / "snapshots")) << "nothing was fetched for it";
}

INSTANTIATE_TEST_SUITE_P(Keys, HostileKeyTest, ::testing::ValuesIn(kHostileKeys));

// Keys that stay inside the store but not inside the naming snapshot's own directory.
class ForeignNamedKeyTest : public RemoteSyncTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ForeignNamedKeyTest, IsRefusedBeforeAnythingIsWritten) {
  {
    auto coordinator = open(config());
    save(*coordinator, 1);
    ASSERT_TRUE(coordinator->sync_now().has_value());
  }
  Manifest foreign = remote_manifest();
  // The named key is well-formed and inside the store, but is not a file of the snapshot that
  // names it.
  foreign.snapshots.at(0).ranks.at(0).pack_file = GetParam();
  auto text = write_manifest(foreign);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(remote_plain_->put(kManifestKey, as_bytes(*text)).has_value());
  wipe_local();

  auto coordinator = open(config());
  auto restored = coordinator->restore_from_remote();
  ASSERT_FALSE(restored.has_value());
  EXPECT_THAT(restored.error().message(), HasSubstr("refusing remote key " + tarnwick::quoted(GetParam()) +
                                                    ": it is not a file of snapshot"));
  // Nothing is written: no manifest, no pins and no snapshots directory.
  EXPECT_FALSE(local_has(std::string(kManifestKey)));
  EXPECT_FALSE(local_has(std::string(kPinsKey)));
  EXPECT_FALSE(local_has("snapshots"));
}

// Two top-level store files, and a pack under a fixed snapshot id rather than the one the save
// produced.
INSTANTIATE_TEST_SUITE_P(Keys, ForeignNamedKeyTest,
                         ::testing::Values("manifest.json", "pins.json",
                                           "snapshots/0f8fad5b-d9cb-469f-a165-70867728950e/rank_0.pack"));

// safe is whether check_remote_key accepts the key; ours is whether is_store_key claims it as a
// file of this store.
struct KeyCase {
  std::string key;
  bool safe;
  bool ours;
};

// gtest prints each parameter through this hook, so a failing case shows the key through
// tarnwick::quoted rather than the struct's raw bytes.
void PrintTo(const KeyCase& key_case, std::ostream* out) { *out << tarnwick::quoted(key_case.key); }

class KeyRulesTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRulesTest, ClassifiesKeys) {
  EXPECT_EQ(check_remote_key(GetParam().key).has_value(), GetParam().safe);
  EXPECT_EQ(is_store_key(GetParam().key), GetParam().ours);
}

// A key can be safe and still not ours: a non-UUID directory, a nested path, a trailing slash, or
// a stray top-level file. A temporary file inside a snapshot directory counts as ours. Empty keys,
// absolute keys, dot segments, doubled slashes, backslashes and NUL bytes are unsafe, and never
// ours.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyRulesTest,
    ::testing::Values(KeyCase{"manifest.json", true, true}, KeyCase{"pins.json", true, true},
                      KeyCase{"snapshots/0f8fad5b-d9cb-469f-a165-70867728950e/rank_3.pack", true, true},
                      KeyCase{"snapshots/0f8fad5b-d9cb-469f-a165-70867728950e/.tmpAbC123", true, true},
                      KeyCase{"snapshots/not-a-uuid/rank_0.pack", true, false},
                      KeyCase{"snapshots/0f8fad5b-d9cb-469f-a165-70867728950e/deeper/rank_0.pack", true, false},
                      KeyCase{"snapshots/0f8fad5b-d9cb-469f-a165-70867728950e/", true, false},
                      KeyCase{"dir/", true, false}, KeyCase{"notes.txt", true, false},
                      KeyCase{"manifest.lock", true, false}, KeyCase{"", false, false},
                      KeyCase{"/manifest.json", false, false}, KeyCase{"a/../manifest.json", false, false},
                      KeyCase{"./manifest.json", false, false}, KeyCase{"a//b", false, false},
                      KeyCase{"a\\b", false, false}, KeyCase{std::string("a\0b", 3), false, false},
                      KeyCase{"//", false, false}));

TEST_F(RemoteSyncTest, SinglePrefixSyncAlwaysSendsTheKeyAndDirectoriesOnlyWhatIsMissing) {
  auto coordinator = open(config());
  const Uuid first = save(*coordinator, 1);
  // Syncing a single key uploads it even when the remote already has it, so two calls make two
  // put_parts.
  ASSERT_TRUE(sync_prefix_skipping(*local_, *remote_, kManifestKey).has_value());
  ASSERT_TRUE(sync_prefix_skipping(*local_, *remote_, kManifestKey).has_value());
  EXPECT_EQ(remote_->calls_of("put_parts"), 2u) << "the manifest is sent even when the remote has it";

  const Uuid second = save(*coordinator, 2);
  // A directory prefix copies only what is under it, so step 1's pack is not uploaded.
  ASSERT_TRUE(sync_prefix_skipping(*local_, *remote_, snapshot_prefix(second)).has_value());
  EXPECT_TRUE(remote_has(rank_pack_key(second, 0)));
  EXPECT_FALSE(remote_has(rank_pack_key(first, 0))) << "only the named directory is synced";
}

// Retention or a merge may delete a listed snapshot's files before the syncer copies them: that
// key is passed over and the rest still goes. A key the source still has but cannot read fails
// the sync.
TEST_F(RemoteSyncTest, KeyDeletedAfterListingIsPassedOverAndUnreadableKeyFailsTheSync) {
  auto coordinator = open(config());
  const Uuid gone = save(*coordinator, 1);
  const Uuid kept = save(*coordinator, 2);
  const std::string gone_pack = rank_pack_key(gone, 0);
  // The wrapper lets the test act at the moment each local read happens.
  auto local = std::make_shared<FaultStorage>(local_);
  local->set_fault([&](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    // The file is deleted just as its read starts, as if retention or a merge had removed it after
    // listing. The read then goes ahead against the missing file.
    if (op == "get_range" && key == gone_pack) fs::remove(local_dir_.path() / gone_pack);
    return std::nullopt;
  });
  // The sync passes over the vanished pack and still copies the kept one.
  Status synced = sync_prefix_skipping(*local, *remote_, "snapshots");
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_TRUE(remote_has(rank_pack_key(kept, 0)));
  EXPECT_FALSE(remote_has(gone_pack));

  const Uuid unreadable = save(*coordinator, 3);
  local->set_fault([&](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    // This time the read fails while the file still exists, and that makes the sync fail.
    if (op == "get_range" && key == rank_pack_key(unreadable, 0)) return TarnwickError::not_found("flaky read");
    return std::nullopt;
  });
  EXPECT_FALSE(sync_prefix_skipping(*local, *remote_, "snapshots").has_value());
}

// Objects around the copy piece of 16 MiB: below it, exactly one and two pieces, and past two
// (whole blocks, since the local backend pads what it writes to its block).
class LargeObjectCopyTest : public RemoteSyncTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(LargeObjectCopyTest, GoesBothWaysBitExactAPieceAtATime) {
  // 16 << 20 is 16,777,216 bytes, the largest single read that either copy may make.
  constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
  const std::string key = rank_pack_key(Uuid::random_v4(), 0);
  // The size doubles as the random seed, so each size gets its own content.
  const Bytes bytes = testing::random_bytes(GetParam(), GetParam());
  ASSERT_TRUE(local_->put(key, bytes).has_value());
  // Only the wrapped handle counts reads, so the upload reads go through it, while the put above
  // went through local_ directly.
  auto local = std::make_shared<FaultStorage>(local_);

  const std::string keys[] = {key};
  ASSERT_TRUE(copy_missing(*local, *remote_, keys).has_value());
  auto on_remote = remote_plain_->get(key);
  ASSERT_TRUE(on_remote.has_value());
  EXPECT_TRUE(*on_remote == bytes);
  // At 33,558,528 bytes (32 MiB plus 4096), this bound needs at least three reads.
  EXPECT_LE(local->largest_read_of(key), kPiece) << "the upload read the object whole";

  wipe_local();
  // The download goes the other way, from the wrapped remote into the wiped local store, under the
  // same per-read bound.
  ASSERT_TRUE(copy_missing(*remote_, *local, keys).has_value());
  auto restored = local_->get(key);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(*restored == bytes);
  EXPECT_LE(remote_->largest_read_of(key), kPiece) << "the download read the object whole";
}

// Empty, just under one piece, exactly one piece, exactly two pieces, and 4096 bytes past two
// pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeObjectCopyTest,
                         ::testing::Values(std::uint64_t{0}, (std::uint64_t{16} << 20) - 4096,
                                           std::uint64_t{16} << 20, std::uint64_t{32} << 20,
                                           (std::uint64_t{32} << 20) + 4096));

}  // namespace
}  // namespace tarnwick
