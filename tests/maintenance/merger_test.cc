/*
 * Exercises the delta merger that a coordinator runs on its own thread. Each test opens the store
 * through open_running, which captures the store's shared merge state in store_ and starts either
 * the merger the product would start or one with explicit MergerSettings. Tests then save, trigger
 * merges through saves, merge_now or close, and judge the result from list_snapshots, snapshot
 * directories on disk and bit-exact loads. Background work is awaited by polling with eventually.
 * Forced merges are held off by pins taken through store_.inflight. A parameterised suite instead
 * runs merges by hand, with the fixture's never-merging merger.
 */
#include "maintenance/merger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "coordinator/store_lock.h"
#include "maintenance/full_merge.h"
#include "maintenance/merge_fixture.h"
#include "maintenance/stride_merge.h"

namespace tarnwick {
namespace {

using std::chrono::seconds;

// Adds a merger that really merges, and a polling helper, to the fixture's filesystem store and
// fault-injecting storage.
class MergerTest : public MergeFixture {
 protected:
  // Opens the store with the merger the product starts, or with one given `settings`.
  std::unique_ptr<Coordinator> open_running(CoordinatorConfig config, std::optional<MergerSettings> settings = {}) {
    // The starter stores the merge state in store_ before starting anything, so that tests can
    // later pin snapshots, lock the manifest or run merges through it.
    WorkerStarters starters{.merger = [&](const WorkerContext& context) -> Result<std::unique_ptr<MergeFollower>> {
      store_ = merge_store_of(context);
      // With no settings the merger is derived from the context as in the product, so config
      // fields such as merge_stride and merge_max_chain decide when it merges.
      if (!settings) return DeltaMerger::start_for(context);
      // A failure from start leaves the lambda as its error, and the coordinator sees it as a
      // failed merger start.
      TW_ASSIGN_OR_RETURN(auto merger, DeltaMerger::start(store_, *settings));
      // The concrete merger is returned through the MergeFollower interface that the starter
      // signature requires.
      return std::unique_ptr<MergeFollower>(std::move(merger));
    }};
    // storage_ is the fault-injecting wrapper, so a test can make later storage calls of the
    // running merger fail.
    auto opened = Coordinator::open(storage_, std::move(config), starters);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::move(*opened);
  }

  // Waits for the merger thread to reach what `done` tests; false after a minute.
  template <class Condition>
  bool eventually(Condition done) {
    // 6000 rounds of 10 ms give the one-minute limit; a condition that never holds costs that
    // whole minute.
    for (int i = 0; i < 6000; ++i) {
      // The condition is tested before the first sleep, so a state that is already reached returns
      // at once.
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(MergerTest, WithoutAStrideThereIsNoMergerAndMergeNowDoesNothing) {
  // With no stride at all, the coordinator has no merger object, and merge_now reports success
  // without touching the three saved snapshots.
  CoordinatorConfig config = config_with();
  // reset empties the optional stride; that is what leaves the coordinator without a merger,
  // unlike a numeric stride.
  config.merge_stride.reset();
  auto coordinator = open_running(config);
  EXPECT_EQ(coordinator->core().merger(), nullptr);
  for (std::uint64_t step = 1; step <= 3; ++step) save(*coordinator, step);
  EXPECT_TRUE(coordinator->merge_now().has_value());
  EXPECT_EQ(coordinator->list_snapshots().size(), 3u);
}

TEST_F(MergerTest, StrideMergeFollowsTheSaves) {
  // Stride 3 with four saves: step 1 is the full snapshot and steps 2 to 4 form a three-delta
  // window that the merger folds into one snapshot.
  CoordinatorConfig config = config_with();
  config.merge_stride = 3;
  auto coordinator = open_running(config);
  std::vector<Uuid> ids;
  for (std::uint64_t step = 1; step <= 4; ++step) ids.push_back(save(*coordinator, step));
  // The manifest is written first, the dropped snapshots' files deleted after.
  ASSERT_TRUE(eventually([&] {
    // The list shrinks before the files go, so the wait must also check both directories, or it
    // could pass while the deletions are still pending.
    return coordinator->list_snapshots().size() == 2 && !directory_exists(ids[1]) && !directory_exists(ids[2]);
  }));
  // The folded result carries the id of the newest delta it replaced (step 4), and it loads as
  // step 4's state.
  EXPECT_EQ(coordinator->list_snapshots()[1].id, ids[3]);
  expect_state(*coordinator, ids[3], 4);
}

TEST_F(MergerTest, ALongChainIsFoldedAutomatically) {
  // Stride 20 is never reached by 11 saves, so only the chain limit can trigger a merge: one full
  // snapshot plus 10 deltas reaches merge_max_chain 10 and folds into one full snapshot at step
  // 11.
  CoordinatorConfig config = config_with();
  config.merge_stride = 20;
  config.merge_max_chain = 10;
  auto coordinator = open_running(config);
  for (std::uint64_t step = 1; step <= 11; ++step) save(*coordinator, step);
  ASSERT_TRUE(eventually([&] { return coordinator->list_snapshots().size() == 1; }));
  auto infos = coordinator->list_snapshots();
  EXPECT_EQ(infos[0].step, 11u);
  EXPECT_EQ(infos[0].metadata.at("full_merge"), "true");
  EXPECT_EQ(infos[0].metadata.at("merged_deltas"), "10");
  expect_state(*coordinator, infos[0].id, 11);
}

TEST_F(MergerTest, MergeNowFoldsAndAnswers) {
  // Stride 100 keeps the merger idle, so only merge_now folds here.
  CoordinatorConfig config = config_with();
  config.merge_stride = 100;
  auto coordinator = open_running(config);
  // With nothing saved there is no full snapshot to fold onto, and merge_now answers not_found
  // instead of succeeding.
  EXPECT_EQ(coordinator->merge_now().error(), TarnwickError::not_found("No full snapshot"));
  for (std::uint64_t step = 1; step <= 3; ++step) save(*coordinator, step);
  auto merged = coordinator->merge_now();
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  auto infos = coordinator->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  expect_state(*coordinator, infos[0].id, 3);
  // A second merge_now, with a chain of length zero, succeeds without change.
  EXPECT_TRUE(coordinator->merge_now().has_value()) << "nothing to merge is success";
  EXPECT_TRUE(coordinator->flush().has_value()) << "the merger is alive";
}

TEST_F(MergerTest, ForcedMergeStandsDownWhenReadersOutlastItsBudget) {
  // The forced merge may wait for readers for at most the 1 s budget; pinning step 2 stands in for
  // a reader that never lets go.
  auto coordinator = open_running(config_with(), MergerSettings{.stride = 100, .forced_budget = seconds(1)});
  save(*coordinator, 1);
  Uuid read = save(*coordinator, 2);
  // The guard holds the pin until the end of the test, which is longer than the budget.
  PinGuard reader = store_.inflight->pin({read});
  auto merged = coordinator->merge_now();
  ASSERT_FALSE(merged.has_value());
  // The expected message contains runs of 42 spaces between its phrases, and they are reproduced
  // exactly.
  const std::string gap(42, ' ');
  EXPECT_EQ(merged.error(), TarnwickError::storage("Forced merge stood down after 1s: the snapshots it" + gap +
                                                   "would fold are still being read, or a rank never" + gap +
                                                   "finalized one of them"));
  // Standing down leaves both snapshots listed, and nothing is folded.
  EXPECT_EQ(coordinator->list_snapshots().size(), 2u);
}

TEST_F(MergerTest, ForcedMergeGoesAheadOnceTheReaderLetsGo) {
  // The 60 s budget outlasts the 300 ms pin, so merge_now blocks until the pin is released and
  // then folds both snapshots into one.
  auto coordinator = open_running(config_with(), MergerSettings{.stride = 100, .forced_budget = seconds(60)});
  save(*coordinator, 1);
  Uuid read = save(*coordinator, 2);
  // The pin is held in an optional, so the release thread can drop it with reset while the main
  // thread is blocked in merge_now.
  std::optional<PinGuard> reader(store_.inflight->pin({read}));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  auto merged = coordinator->merge_now();
  // Joined before the assertions, so the thread never outlives the optional it resets.
  release.join();
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(coordinator->list_snapshots().size(), 1u);
}

TEST_F(MergerTest, AnAnswerThatComesTooLateIsReportedAsWedged) {
  // The 3 s reader budget is longer than the 1 s answer wait, so merge_now gives up on the
  // merger's answer while the merger itself is still waiting on the pin.
  auto coordinator = open_running(
      config_with(), MergerSettings{.stride = 100, .forced_budget = seconds(3), .answer_wait = seconds(1)});
  save(*coordinator, 1);
  Uuid read = save(*coordinator, 2);
  {
    PinGuard reader = store_.inflight->pin({read});
    auto merged = coordinator->merge_now();
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), TarnwickError::storage("Forced merge did not answer within 1s; the merger thread is" +
                                                     std::string(18, ' ') +
                                                     "wedged. The snapshots are unmerged, and still readable"));
  }
  // gone() being false shows the merger survived the late answer; it was not torn down.
  EXPECT_FALSE(coordinator->core().merger()->gone());
  EXPECT_TRUE(coordinator->flush().has_value());
}

// Background failures go to standard error, one line each, and the merger carries on.
TEST_F(MergerTest, StrideMergeErrorsArePrintedAndTheMergerCarriesOn) {
  // Stride 1 makes save 2 start a stride merge. The fault is installed only after save 1, so only
  // the work that follows it reads the manifest and fails.
  CoordinatorConfig config = config_with();
  config.merge_stride = 1;
  auto coordinator = open_running(config);
  save(*coordinator, 1);
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    // Only reads of manifest.json fail; writes and other keys pass through, so the merge fails
    // while the save succeeds.
    if (op == "get" && key == "manifest.json") return TarnwickError::storage("unreachable");
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  save(*coordinator, 2);
  auto merged = coordinator->merge_now();  // queued behind the stride step, so it also waits for it
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The fault is cleared before the checks, so the next merge_now can read the manifest and fold.
  storage_->set_fault(nullptr);
  EXPECT_EQ(merged.error(), TarnwickError::storage("unreachable"));
  EXPECT_EQ(printed, "[Tarnwick merger] stride merge error: Storage backend error: unreachable\n");
  EXPECT_TRUE(coordinator->merge_now().has_value());
  EXPECT_EQ(coordinator->list_snapshots().size(), 1u);
}

// Dropping the manager waits for the merge in progress; it completes before the drop returns.
TEST_F(MergerTest, ShutdownFinishesTheMergeInProgress) {
  // max_chain 3 with four saves gives one full snapshot and three deltas, which starts a full
  // merge. The coordinator is destroyed right after that, inside the block.
  CoordinatorConfig config = config_with();
  config.merge_stride = 100;
  config.merge_max_chain = 3;
  {
    auto coordinator = open_running(config);
    for (std::uint64_t step = 1; step <= 4; ++step) save(*coordinator, step);
  }
  // Reopened without starters, only to read what the dropped coordinator left. One snapshot with
  // merged_deltas 3 and a single directory show that the merge had finished and cleaned up before
  // destruction returned.
  auto reopened = Coordinator::open(storage_, config_with());
  ASSERT_TRUE(reopened.has_value());
  auto infos = (*reopened)->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].metadata.at("merged_deltas"), "3");
  EXPECT_EQ(snapshot_directories(), 1u);
}

// Closing hands the store over only once the merge in progress is done: until then the writer
// lock stays held, so that no other writer can record snapshots the merge would then remove.
TEST_F(MergerTest, CloseKeepsTheStoreUntilTheMergeInProgressIsDone) {
  // The same chain of three deltas. The merged pack's upload is held back so that close runs while
  // the merge is still writing.
  CoordinatorConfig config = config_with();
  config.merge_stride = 100;
  config.merge_max_chain = 3;
  auto coordinator = open_running(config);
  std::set<std::string> saved;
  // Each save's directory prefix is recorded, so the fault can tell the saved snapshots' packs
  // from the merged one.
  for (std::uint64_t step = 1; step <= 3; ++step) saved.insert(snapshot_prefix(save(*coordinator, step)));
  // The fourth id is chosen in advance, so its prefix is in saved before its save writes a pack,
  // and that pack is not held.
  const Uuid fourth = Uuid::random_v4();
  saved.insert(snapshot_prefix(fourth));
  // The merged snapshot's pack, the only one not saved here, is held back until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool merging = false;
  bool go_on = false;
  storage_->set_fault([&](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    // The prefix is the key up to its last slash; for a pack under snapshots/<id>/, that is the
    // snapshot's own directory.
    const std::string prefix(key.substr(0, key.rfind('/')));
    if (op != "put_parts" || !key.ends_with(".pack") || saved.contains(prefix)) return std::nullopt;
    std::unique_lock lock(mutex);
    merging = true;
    changed.notify_all();
    // The wait releases the mutex while blocked, so the test thread can see merging and later set
    // go_on.
    changed.wait(lock, [&] { return go_on; });
    return std::nullopt;
  });
  // The chain reaches 3 deltas: a full merge starts.
  ASSERT_TRUE(coordinator->save(fourth, 4, state_at(4), {}).has_value());
  {
    std::unique_lock lock(mutex);
    // The test waits up to 60 s for the merge to reach its pack write before closing, so that
    // close certainly overlaps the merge.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return merging; }));
  }
  // close is run on another thread because it is expected to block until the held upload is let
  // go.
  std::thread closing([&] { EXPECT_TRUE(coordinator->close().has_value()); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool handed_over = false;
  // For one second the test tries to take the store's writer lock; any success means that close
  // released the store mid-merge.
  while (!handed_over && std::chrono::steady_clock::now() < until) {
    handed_over = StoreLock::acquire(root_).has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(handed_over) << "the store was let go while the merge was still writing";
  {
    // go_on is set under the mutex, so the waiting predicate cannot miss the change.
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  closing.join();
  // The fault is cleared only after close returns, so every write of the merge went through the
  // wrapper.
  storage_->set_fault(nullptr);
  // Once close has returned, the lock is free to take.
  EXPECT_TRUE(StoreLock::acquire(root_).has_value());
  auto reopened = Coordinator::open(storage_, config_with());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto infos = (*reopened)->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].metadata.at("merged_deltas"), "3");
}

// The user's pins hold the merger off: whatever sequence of saves, merges and retention runs, a
// pinned snapshot stays listed and loads bit-exact, and every listed snapshot loads as saved.
// Ops: 's' save, 'p' save and pin that step, 'm' full merge, 'r' stride merge (stride 2).
struct PinSequence {
  // Becomes the test's name in the instantiation below.
  const char* name;
  // A NUL-terminated string of op letters, run left to right.
  const char* ops;
};

// Parameterised over PinSequence. It uses the fixture's open, whose merger never merges, so every
// merge is one the sequence asks for.
class PinsHoldTheMergerOff : public MergerTest, public ::testing::WithParamInterface<PinSequence> {};

TEST_P(PinsHoldTheMergerOff, PinnedStepsStayLoadable) {
  // At most two full snapshots and three deltas each are kept, a full snapshot is forced only
  // every 5000 steps (never within these sequences), and no rollback snapshots are kept, so
  // retention and the explicit merges decide alone what is dropped.
  CoordinatorConfig config = config_with();
  config.retention = {.max_full_snapshots = 2, .max_deltas_per_full = 3, .full_snapshot_every_steps = 5000};
  config.lineage = {.rollback_interval_steps = 10000, .max_rollback_snapshots = 0};
  auto coordinator = open(config);
  std::map<std::uint64_t, Uuid> pinned;
  std::uint64_t step = 0;
  for (const char* op = GetParam().ops; *op; ++op) {
    // Records the op's index and letter, so a failing check names the op after which it failed.
    SCOPED_TRACE(std::string("after op ") + std::to_string(op - GetParam().ops) + " '" + *op + "'");
    switch (*op) {
      case 's':
      case 'p': {
        // Steps start at 1; the step is incremented before the save.
        Uuid id = save(*coordinator, ++step);
        if (*op == 'p') {
          // value() makes a failed pin an error, and the assertion requires that the pin returned
          // true.
          ASSERT_TRUE(coordinator->pin(step).value());
          pinned.emplace(step, id);
        }
        break;
      }
      case 'm': {
        // A full merge run directly on the shared state, waiting at most 5 s.
        auto merged = do_full_merge_within(store_, seconds(5));
        ASSERT_TRUE(merged.has_value()) << merged.error().message();
        const auto listed = snapshots();
        // The newest listed snapshot must have no base. A full merge next to pinned snapshots adds
        // a new full snapshot; it does not rewrite the pinned chain.
        EXPECT_FALSE(listed.back().base_snapshot_id) << "the merged snapshot is written beside the pinned ones";
        break;
      }
      case 'r': {
        // A single stride step with stride 2, run on the shared state with a 5 s wait.
        auto stepped = run_stride_step(store_, 2, 100, seconds(5));
        ASSERT_TRUE(stepped.has_value()) << stepped.error().message();
        break;
      }
    }
    // After every op, each listed snapshot must load as the state saved at its step, and each
    // pinned id must still be listed.
    const auto listed = snapshots();
    std::set<Uuid> listed_ids;
    for (const auto& snapshot : listed) {
      listed_ids.insert(snapshot.id);
      expect_state(*coordinator, snapshot.id, snapshot.step);
    }
    for (const auto& [pinned_step, id] : pinned) {
      EXPECT_TRUE(listed_ids.contains(id)) << "pinned step " << pinned_step << " left the manifest";
    }
  }
}

// Each sequence is named by its PinSequence name, so a failure names the scenario rather than an
// index.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PinsHoldTheMergerOff,
    ::testing::Values(PinSequence{"PinnedDeltaInTheStrideWindow", "spssr"},
                      PinSequence{"PinnedDeltaKeepsItsBaseThroughAFullMerge", "spssm"},
                      PinSequence{"PinnedBase", "psssm"},
                      PinSequence{"PinnedNewestDelta", "ssspm"},
                      PinSequence{"TwoPinsOneChain", "spspmrm"},
                      PinSequence{"PinnedChainOutlivesRetentionAndLaterMerges", "spssssssssssssm"},
                      PinSequence{"MixedRun", "spsmssrpssmsssssrmsss"},
                      PinSequence{"MergeEveryOtherSave", "smpmsmsmpmsmsm"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
