// Walks every storage step of the store's operations: each step in turn fails, or the process
// stops right before it, or the power goes out there; afterwards the store must reopen, every
// snapshot its manifest lists must load bit for bit, nothing half-written may sit under a final
// name, and a later save must succeed.
//
// Every operation and every check runs in a forked child: a stopped run is a real process that
// ended, and the parent never starts the worker pool, whose threads a fork would not carry over.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/step_storage.h"
#include "coordinator/store_fixture.h"
#include "formats/manifest.h"
#include "maintenance/merge_store.h"
#include "maintenance/merger.h"
#include "maintenance/remote_sync.h"
#include "maintenance/stride_merge.h"
#include "storage/scratch_dir.h"
#include "storage/storage.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::shard;
using testing::StepCounter;
using testing::StepStorage;

// ---- Child processes -------------------------------------------------------------------------

// What a child hands back through memory shared with the parent.
struct ChildReport {
  std::uint64_t steps = 0;   // storage steps the operation made
  int operation_failed = 0;  // whether the operation reported an error
  char acted_on[512] = {};   // the step that was failed
  char text[16384] = {};     // what went wrong, empty when nothing did
};

void copy_text(char* to, std::size_t capacity, const std::string& text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

std::string tail_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

struct ChildOutcome {
  bool stopped = false;  // ended with StepCounter::kStoppedExitCode
  std::string failure;   // empty when the body returned nothing to report
  ChildReport report;
};

// Runs `body` in a forked child with standard error going to `log`; the body returns what went
// wrong, or nothing. Flushing is off unless the body turns it on before the first write: a
// stopped process loses nothing the page cache holds, and only the power-loss runs need it.
ChildOutcome run_child(const std::function<std::string(ChildReport&)>& body, const fs::path& log) {
  void* memory = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {.failure = "mmap failed"};
  auto* shared = new (memory) ChildReport();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::setenv("TARNWICK_FSYNC", "0", 1);
    const std::string failure = body(*shared);
    copy_text(shared->text, sizeof(shared->text), failure);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ChildOutcome outcome;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    outcome.failure = "fork or wait failed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == StepCounter::kStoppedExitCode) {
    outcome.stopped = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    outcome.failure = shared->text;
  } else {
    outcome.failure = "child ended abnormally (status " + std::to_string(status) + "); its log ends:\n" + tail_of(log);
  }
  outcome.report = *shared;
  ::munmap(memory, sizeof(ChildReport));
  return outcome;
}

// ---- The store and its checks ----------------------------------------------------------------

Result<std::unique_ptr<Coordinator>> open_plain(const fs::path& dir, std::uint32_t world_size, std::uint32_t rank) {
  return Coordinator::open(std::make_shared<LocalStorage>(dir), testing::plain_config(world_size, rank));
}

// Saves step `step` as every rank would: one save, or create, save_rank per rank and finalize.
Status save_step(std::vector<Coordinator*> ranks, std::uint64_t step) {
  if (ranks.size() == 1) return ranks[0]->save(Uuid::random_v4(), step, shard(0, step), {});
  TW_ASSIGN_OR_RETURN(const Uuid id, ranks[0]->create_snapshot(step, {}));
  for (std::uint32_t r = 0; r < ranks.size(); ++r) TW_RETURN_IF_ERROR(ranks[r]->save_rank(id, shard(r, step)));
  return ranks[0]->finalize_snapshot(id);
}

// The steps the coordinator lists, in manifest order.
std::vector<std::uint64_t> listed_steps(Coordinator& coordinator) {
  std::vector<std::uint64_t> steps;
  for (const SnapshotInfo& info : coordinator.list_snapshots()) steps.push_back(info.step);
  return steps;
}

std::string steps_text(const std::vector<std::uint64_t>& steps) {
  std::string text = "[";
  for (std::uint64_t step : steps) text += (text.size() > 1 ? "," : "") + std::to_string(step);
  return text + "]";
}

// What an interrupted writer left behind that the opening's recovery should have removed:
// temporary files, and directories of snapshots the manifest does not name. A temporary file in
// the directory of a listed snapshot that is not finalized yet stays: a rank may be writing its
// pack there.
std::string leftovers(const fs::path& dir) {
  std::string found;
  std::set<std::string> listed;
  std::set<std::string> open_for_ranks;
  if (auto bytes = LocalStorage(dir).get(kManifestKey)) {
    if (auto manifest = read_manifest(*bytes)) {
      for (const Snapshot& snapshot : manifest->snapshots) {
        listed.insert(snapshot.id.to_string());
        if (!snapshot.finalized) open_for_ranks.insert(snapshot.id.to_string());
      }
    }
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), dir);
    std::vector<std::string> pieces(relative.begin(), relative.end());
    const bool in_snapshot = pieces.size() >= 2 && pieces[0] == "snapshots";
    if (in_snapshot && pieces.size() == 2 && !listed.contains(pieces[1])) {
      found += " unlisted snapshot directory " + relative.string() + ";";
    }
    const bool writable = in_snapshot && pieces.size() == 3 && open_for_ranks.contains(pieces[1]);
    if (is_temporary_name(it->path().filename().string()) && !writable) {
      found += " temporary file " + relative.string() + ";";
    }
  }
  return found;
}

// Everything the store of `dir` must still be after whatever happened to it: it opens (recovery
// included), every listed snapshot loads bit for bit for every rank, nothing is left over, and a
// new snapshot saves and loads. `lossy` accepts a listed snapshot that fails to load with an
// error, for a store whose writes were never flushed.
std::string check_store(const fs::path& dir, std::uint32_t world_size, bool lossy = false) {
  std::vector<std::unique_ptr<Coordinator>> ranks;
  for (std::uint32_t r = 0; r < world_size; ++r) {
    auto opened = open_plain(dir, world_size, r);
    if (!opened) return "the store does not open as rank " + std::to_string(r) + ": " + opened.error().message();
    ranks.push_back(std::move(*opened));
  }
  std::string problems;
  std::string lost;
  for (const SnapshotInfo& info : ranks[0]->list_snapshots()) {
    for (std::uint32_t r = 0; r < world_size; ++r) {
      auto loaded = ranks[r]->load(info.id);
      const std::string where = "snapshot at step " + std::to_string(info.step) + " rank " + std::to_string(r);
      if (!loaded) {
        (lossy ? lost : problems) += " " + where + " does not load: " + loaded.error().message() + ";";
      } else if (!testing::same_tensors(*loaded, shard(r, info.step))) {
        problems += " " + where + " loads different bytes;";
      }
    }
  }
  if (lossy && !lost.empty()) std::fprintf(stderr, "lost:%s\n", lost.c_str());
  problems += leftovers(dir);
  std::vector<Coordinator*> raw;
  for (auto& rank : ranks) raw.push_back(rank.get());
  constexpr std::uint64_t kLaterStep = 1000;
  if (Status saved = save_step(raw, kLaterStep); !saved) {
    problems += " a later save fails: " + saved.error().message() + ";";
  } else {
    auto latest = ranks[0]->load_latest();
    if (!latest || !testing::same_tensors(latest->second, shard(0, kLaterStep))) {
      problems += " the later save does not load back;";
    }
  }
  return problems.empty() ? "" : dir.filename().string() + ":" + problems;
}

// ---- The operations --------------------------------------------------------------------------

// What an operation runs on: the wrapped store (and remote), and the calls that bracket the
// operation proper, so that only its own storage steps are counted.
struct Walk {
  fs::path local_dir;
  fs::path remote_dir;
  StorageHandle local;
  StorageHandle remote;
  std::function<void()> begin;
  std::function<void()> end;
};

struct Operation {
  std::string name;
  std::uint32_t world_size = 1;
  bool has_remote = false;
  // Builds the store (and remote) the operation starts from, on plain storage.
  std::function<Status(const fs::path& local, const fs::path& remote)> prepare;
  // Opens what it needs on the walk's storage, calls begin, runs the operation, calls end.
  std::function<Status(Walk&)> run;
  // What a reported success must have left in place; empty when it did.
  std::function<std::string(const fs::path& local, const fs::path& remote)> effect;
};

// Saves `steps` in turn on a fresh store of `config` in `dir`.
Status prepare_steps(const fs::path& dir, CoordinatorConfig config, std::vector<std::uint64_t> steps) {
  std::vector<std::unique_ptr<Coordinator>> ranks;
  for (std::uint32_t r = 0; r < config.world_size; ++r) {
    CoordinatorConfig rank_config = config;
    rank_config.rank = r;
    TW_ASSIGN_OR_RETURN(auto opened, Coordinator::open(std::make_shared<LocalStorage>(dir), rank_config));
    ranks.push_back(std::move(opened));
  }
  std::vector<Coordinator*> raw;
  for (auto& rank : ranks) raw.push_back(rank.get());
  for (std::uint64_t step : steps) TW_RETURN_IF_ERROR(save_step(raw, step));
  return {};
}

// A store whose every snapshot is full.
CoordinatorConfig all_full(std::uint64_t max_full = 5) {
  CoordinatorConfig config = testing::plain_config(1, 0);
  config.retention.full_snapshot_every_steps = 1;
  config.retention.max_full_snapshots = max_full;
  return config;
}

// Whether the store in `dir` lists exactly `expected`, as `what` should have left it.
std::string expect_steps(const fs::path& dir, std::uint32_t world_size, const std::vector<std::uint64_t>& expected,
                         const std::string& what) {
  auto opened = open_plain(dir, world_size, 0);
  if (!opened) return what + " succeeded, but the store does not open: " + opened.error().message();
  const auto steps = listed_steps(**opened);
  if (steps != expected) return what + " succeeded, but the store lists " + steps_text(steps) + ", not " + steps_text(expected);
  return "";
}

// A coordinator whose merger never merges on its own; `store` reaches the merges' view.
Result<std::unique_ptr<Coordinator>> open_with_merger(StorageHandle storage, MergeStore& store) {
  CoordinatorConfig config = testing::plain_config(1, 0);
  config.merge_stride = 1;
  WorkerStarters starters{.merger = [&store](const WorkerContext& context) -> Result<std::unique_ptr<MergeFollower>> {
    store = merge_store_of(context);
    constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
    TW_ASSIGN_OR_RETURN(auto merger, DeltaMerger::start(store, {.stride = kNever, .max_chain = kNever}));
    return std::unique_ptr<MergeFollower>(std::move(merger));
  }};
  return Coordinator::open(std::move(storage), std::move(config), starters);
}

Result<std::unique_ptr<Coordinator>> open_with_remote(StorageHandle local, StorageHandle remote) {
  CoordinatorConfig config = testing::plain_config(1, 0);
  config.remote = std::move(remote);
  config.sync_every_n_saves = 0;
  WorkerStarters starters{.syncer = &RemoteSyncer::start_for, .restore = &restore_store};
  return Coordinator::open(std::move(local), std::move(config), starters);
}

// One synchronous save of `step` on a single-rank store.
std::function<Status(Walk&)> save_of_step(std::uint64_t step) {
  return [step](Walk& walk) -> Status {
    TW_ASSIGN_OR_RETURN(auto coordinator, Coordinator::open(walk.local, testing::plain_config(1, 0)));
    walk.begin();
    Status saved = coordinator->save(Uuid::random_v4(), step, shard(0, step), {});
    walk.end();
    return saved;
  };
}

Status first_error(Status a, Status b) { return a ? b : a; }

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back({.name = "full_save",
                 .prepare = [](const fs::path& local, const fs::path&) { return prepare_steps(local, all_full(), {1}); },
                 .run = save_of_step(2),
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 1, {1, 2}, "the save"); }});
  ops.push_back({.name = "delta_save",
                 .prepare = [](const fs::path& local, const fs::path&) { return prepare_steps(local, testing::plain_config(1, 0), {1}); },
                 .run = ops[0].run,
                 .effect = ops[0].effect});
  ops.push_back({.name = "async_save",
                 .prepare = ops[1].prepare,
                 .run = [](Walk& walk) -> Status {
                   CoordinatorConfig config = testing::plain_config(1, 0);
                   config.async_save = true;
                   TW_ASSIGN_OR_RETURN(auto coordinator, Coordinator::open(walk.local, config));
                   walk.begin();
                   Status queued = coordinator->save(Uuid::random_v4(), 2, shard(0, 2), {});
                   Status flushed = coordinator->flush();
                   walk.end();
                   return first_error(queued, flushed);
                 },
                 .effect = ops[0].effect});
  ops.push_back({.name = "multi_rank_save",
                 .world_size = 2,
                 .prepare = [](const fs::path& local, const fs::path&) { return prepare_steps(local, testing::plain_config(2, 0), {1}); },
                 .run = [](Walk& walk) -> Status {
                   TW_ASSIGN_OR_RETURN(auto rank0, Coordinator::open(walk.local, testing::plain_config(2, 0)));
                   TW_ASSIGN_OR_RETURN(auto rank1, Coordinator::open(walk.local, testing::plain_config(2, 1)));
                   walk.begin();
                   Status saved = save_step({rank0.get(), rank1.get()}, 2);
                   walk.end();
                   return saved;
                 },
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 2, {1, 2}, "the multi-rank save"); }});
  const auto four_steps = [](const fs::path& local, const fs::path&) { return prepare_steps(local, testing::plain_config(1, 0), {1, 2, 3, 4}); };
  ops.push_back({.name = "stride_merge",
                 .prepare = four_steps,
                 .run = [](Walk& walk) -> Status {
                   MergeStore store;
                   TW_ASSIGN_OR_RETURN(auto coordinator, open_with_merger(walk.local, store));
                   walk.begin();
                   Status merged = run_stride_step(store, 2, 100, std::chrono::seconds(1));
                   walk.end();
                   return merged;
                 },
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 1, {1, 4}, "the stride merge"); }});
  ops.push_back({.name = "full_merge",
                 .prepare = four_steps,
                 .run = [](Walk& walk) -> Status {
                   MergeStore store;
                   TW_ASSIGN_OR_RETURN(auto coordinator, open_with_merger(walk.local, store));
                   walk.begin();
                   Status merged = coordinator->merge_now();
                   walk.end();
                   return merged;
                 },
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 1, {4}, "the full merge"); }});
  ops.push_back({.name = "retention",
                 .prepare = [](const fs::path& local, const fs::path&) { return prepare_steps(local, all_full(2), {1, 2}); },
                 .run = save_of_step(3),
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 1, {2, 3}, "the pruning save"); }});
  ops.push_back({.name = "pin",
                 .prepare = [](const fs::path& local, const fs::path&) { return prepare_steps(local, testing::plain_config(1, 0), {1, 2}); },
                 .run = [](Walk& walk) -> Status {
                   TW_ASSIGN_OR_RETURN(auto coordinator, Coordinator::open(walk.local, testing::plain_config(1, 0)));
                   walk.begin();
                   Result<bool> pinned = coordinator->pin(1);
                   walk.end();
                   if (!pinned) return fail(pinned.error());
                   if (!*pinned) return fail(TarnwickError::io("pin found no snapshot at step 1"));
                   return {};
                 },
                 .effect = [](const fs::path& local, const fs::path&) -> std::string {
                   auto opened = open_plain(local, 1, 0);
                   if (!opened) return "the pin succeeded, but the store does not open";
                   const auto pinned = (*opened)->pinned_steps();
                   if (pinned != std::vector<std::uint64_t>{1}) return "the pin succeeded, but the pins are " + steps_text(pinned);
                   return "";
                 }});
  ops.push_back({.name = "sync",
                 .has_remote = true,
                 .prepare = ops[7].prepare,
                 .run = [](Walk& walk) -> Status {
                   TW_ASSIGN_OR_RETURN(auto coordinator, open_with_remote(walk.local, walk.remote));
                   walk.begin();
                   Status synced = coordinator->sync_now();
                   walk.end();
                   return synced;
                 },
                 .effect = [](const fs::path&, const fs::path& remote) { return expect_steps(remote, 1, {1, 2}, "the sync"); }});
  ops.push_back({.name = "restore",
                 .has_remote = true,
                 .prepare = [](const fs::path& local, const fs::path& remote) -> Status {
                   TW_RETURN_IF_ERROR(prepare_steps(local, testing::plain_config(1, 0), {1, 2}));
                   {
                     TW_ASSIGN_OR_RETURN(auto coordinator, open_with_remote(std::make_shared<LocalStorage>(local),
                                                                            std::make_shared<LocalStorage>(remote)));
                     TW_RETURN_IF_ERROR(coordinator->sync_now());
                   }
                   for (const auto& entry : fs::directory_iterator(local)) fs::remove_all(entry.path());
                   return {};
                 },
                 .run = [](Walk& walk) -> Status {
                   TW_ASSIGN_OR_RETURN(auto coordinator, open_with_remote(walk.local, walk.remote));
                   walk.begin();
                   Result<bool> restored = coordinator->restore_from_remote();
                   walk.end();
                   if (!restored) return fail(restored.error());
                   if (!*restored) return fail(TarnwickError::io("the restore found nothing"));
                   return {};
                 },
                 .effect = [](const fs::path& local, const fs::path&) { return expect_steps(local, 1, {1, 2}, "the restore"); }});
  return ops;
}

const Operation& operation_named(const std::string& name) {
  static const std::vector<Operation> all = operations();
  for (const Operation& op : all) {
    if (op.name == name) return op;
  }
  std::abort();
}

// ---- Failing or stopping each step -----------------------------------------------------------

// The directories of one walk: the prepared store, and the copy one step works on.
struct Dirs {
  fs::path local;
  fs::path remote;
};

Dirs dirs_under(const fs::path& root) {
  Dirs dirs{root / "local", root / "remote"};
  fs::create_directories(dirs.local);
  fs::create_directories(dirs.remote);
  return dirs;
}

// A copy of `prepared` under `root`, for one run of an operation.
Dirs copy_of(const Dirs& prepared, const fs::path& root) {
  const Dirs dirs{root / "local", root / "remote"};
  fs::create_directories(root);
  fs::copy(prepared.local, dirs.local, fs::copy_options::recursive);
  fs::copy(prepared.remote, dirs.remote, fs::copy_options::recursive);
  return dirs;
}

// Builds the store `op` starts from in `dirs`; what went wrong, or nothing.
std::string prepared_store(const Operation& op, const Dirs& dirs) {
  Status made = op.prepare(dirs.local, dirs.remote);
  return made ? "" : "preparing the store fails: " + made.error().message();
}

// Runs `op` in a child on wrapped copies of `dirs`, acting on step `target` (0: none).
ChildOutcome run_operation(const Operation& op, const Dirs& dirs, std::uint64_t target, StepCounter::Action action,
                           const fs::path& log, std::function<void(Walk&, StepCounter&)> extra_setup = {}) {
  return run_child(
      [&](ChildReport& report) -> std::string {
        auto counter = std::make_shared<StepCounter>();
        Walk walk{.local_dir = dirs.local,
                  .remote_dir = dirs.remote,
                  .local = std::make_shared<StepStorage>(std::make_shared<LocalStorage>(dirs.local), counter),
                  .remote = std::make_shared<StepStorage>(std::make_shared<LocalStorage>(dirs.remote), counter)};
        walk.begin = [&] { counter->arm(target, action); };
        walk.end = [&] {
          report.steps = counter->steps();
          counter->disarm();
        };
        if (extra_setup) extra_setup(walk, *counter);
        Status status = op.run(walk);
        report.operation_failed = status ? 0 : 1;
        copy_text(report.acted_on, sizeof(report.acted_on), counter->acted_on());
        if (target == 0 && !status) return "the clean run fails: " + status.error().message();
        return "";
      },
      log);
}

// The store, and the remote as a store of its own, after a step went wrong.
std::string check_after(const Operation& op, const Dirs& dirs) {
  std::string problems = check_store(dirs.local, op.world_size);
  if (op.has_remote) problems += check_store(dirs.remote, 1);
  return problems;
}

enum class Mode { Fail, Stop };

struct WalkCase {
  std::string operation;
  Mode mode;
};

void PrintTo(const WalkCase& walk_case, std::ostream* out) {
  *out << walk_case.operation << (walk_case.mode == Mode::Fail ? " failing" : " stopping") << " each step";
}

std::string case_name(const ::testing::TestParamInfo<WalkCase>& info) {
  return info.param.operation + (info.param.mode == Mode::Fail ? "_fail" : "_stop");
}

class FaultWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FaultWalkTest, EveryStepFailedOrStoppedLeavesASoundStore) {
  const Operation& op = operation_named(GetParam().operation);
  const bool stop = GetParam().mode == Mode::Stop;
  ScratchDir scratch;
  const fs::path log = scratch.path() / "children.log";
  const Dirs prepared = dirs_under(scratch.path() / "prepared");
  ChildOutcome made = run_child([&](ChildReport&) { return prepared_store(op, prepared); }, log);
  ASSERT_EQ(made.failure, "");

  const auto fresh_copy = [&](const std::string& name) { return copy_of(prepared, scratch.path() / name); };
  const Dirs clean_dirs = fresh_copy("clean");
  ChildOutcome clean = run_operation(op, clean_dirs, 0, StepCounter::Action::Fail, log);
  ASSERT_EQ(clean.failure, "");
  const std::uint64_t total = clean.report.steps;
  ASSERT_GT(total, 0u);

  std::uint64_t surfaced = 0;
  std::map<std::string, int> absorbed;
  for (std::uint64_t n = 1; n <= total; ++n) {
    const Dirs dirs = fresh_copy("step-" + std::to_string(n));
    ChildOutcome ran = run_operation(op, dirs, n, stop ? StepCounter::Action::Stop : StepCounter::Action::Fail, log);
    const std::string acted_on = ran.report.acted_on;
    SCOPED_TRACE(op.name + " step " + std::to_string(n) + " of " + std::to_string(total) + " (" + acted_on + ")");
    ASSERT_EQ(ran.failure, "");
    if (stop) {
      EXPECT_TRUE(ran.stopped) << "the run never reached the step";
    } else {
      ASSERT_FALSE(ran.stopped);
      if (ran.report.operation_failed) {
        ++surfaced;
      } else {
        ++absorbed[acted_on.substr(0, acted_on.find(' '))];
        // A step whose failure the operation absorbed must not have cost what it reported done.
        ChildOutcome effect = run_child([&](ChildReport&) { return op.effect(dirs.local, dirs.remote); }, log);
        EXPECT_EQ(effect.failure, "");
      }
    }
    ChildOutcome checked = run_child([&](ChildReport&) { return check_after(op, dirs); }, log);
    EXPECT_EQ(checked.failure, "");
    fs::remove_all(dirs.local.parent_path());
  }
  std::string absorbed_text;
  for (const auto& [name, count] : absorbed) absorbed_text += " " + name + "=" + std::to_string(count);
  std::cout << "[walk] " << op.name << (stop ? " stop" : " fail") << ": " << total << " steps";
  if (!stop) std::cout << ", " << surfaced << " failures reported, absorbed:" << (absorbed_text.empty() ? " none" : absorbed_text);
  std::cout << std::endl;
}

std::vector<WalkCase> walk_cases() {
  std::vector<WalkCase> cases;
  for (const char* name : {"full_save", "delta_save", "async_save", "multi_rank_save", "stride_merge", "full_merge",
                           "retention", "pin", "sync", "restore"}) {
    cases.push_back({name, Mode::Fail});
    cases.push_back({name, Mode::Stop});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultWalkTest, ::testing::ValuesIn(walk_cases()), case_name);

// ---- Power loss --------------------------------------------------------------------------------

// Remembers, per directory and per file, what the last flush made durable, starting from the
// store as it was when `start` ran, and writes out the store a power loss would leave: the
// directory entries as last flushed (renames and removals since undone), each file with the
// data of its last flush or empty. With `metadata_survives` the entries are taken as they are
// now instead, as a filesystem that journals its metadata but never had the data flushed.
class PowerLossModel final : public FlushObserver {
 public:
  PowerLossModel(fs::path root, StepCounter& counter, bool metadata_survives)
      : root_(std::move(root)), counter_(counter), metadata_survives_(metadata_survives) {}

  void start() {
    std::lock_guard lock(mutex_);
    record_tree(root_);
  }

  void file_flushed(const fs::path& path) override {
    (void)counter_.step("flush", fs::relative(path, root_).string());  // the moment just before
    std::lock_guard lock(mutex_);
    record_file(path);
  }
  void directory_flushed(const fs::path& path) override {
    (void)counter_.step("flush_dir", fs::relative(path, root_).string());
    std::lock_guard lock(mutex_);
    record_directory(path);
  }

  void write_survivors(const fs::path& out) {
    std::lock_guard lock(mutex_);
    fs::create_directories(out);
    write_directory(inode_of(root_), root_, out);
  }

 private:
  struct Entry {
    ino_t inode;
    bool is_directory;
  };
  using Entries = std::map<std::string, Entry>;

  static ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
  }
  static Entries entries_of(const fs::path& directory) {
    Entries entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
      entries[entry.path().filename().string()] = {inode_of(entry.path()), entry.is_directory()};
    }
    return entries;
  }
  void record_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    data_[inode_of(path)] = bytes.str();
  }
  void record_directory(const fs::path& path) { durable_entries_[inode_of(path)] = entries_of(path); }
  void record_tree(const fs::path& directory) {
    record_directory(directory);
    for (const auto& [name, entry] : entries_of(directory)) {
      if (entry.is_directory) record_tree(directory / name);
      else record_file(directory / name);
    }
  }
  // `live` is where the directory is now, for the entries that survive by their metadata alone.
  void write_directory(ino_t inode, const fs::path& live, const fs::path& out) {
    Entries entries;
    if (metadata_survives_) {
      entries = entries_of(live);
    } else if (auto it = durable_entries_.find(inode); it != durable_entries_.end()) {
      entries = it->second;
    }
    for (const auto& [name, entry] : entries) {
      if (entry.is_directory) {
        fs::create_directories(out / name);
        write_directory(entry.inode, live / name, out / name);
        continue;
      }
      std::ofstream file(out / name, std::ios::binary);
      if (auto data = data_.find(entry.inode); data != data_.end()) file << data->second;
    }
  }

  const fs::path root_;
  StepCounter& counter_;
  const bool metadata_survives_;
  std::mutex mutex_;
  std::map<ino_t, Entries> durable_entries_;
  std::map<ino_t, std::string> data_;
};

struct PowerLossCase {
  std::string operation;
  bool flushing;
  std::uint64_t kept_step;  // a step whose content the store must keep through the operation
};

void PrintTo(const PowerLossCase& power_case, std::ostream* out) {
  *out << power_case.operation << (power_case.flushing ? " with" : " without") << " flushing";
}

std::string power_case_name(const ::testing::TestParamInfo<PowerLossCase>& info) {
  return info.param.operation + (info.param.flushing ? "_flushed" : "_unflushed");
}

// Runs `op` in a child with flushing on or off, the power going out at moment `target` (a storage
// step or a flush; 0: never); what survives is written to `image`.
ChildOutcome run_until_power_loss(const Operation& op, const Dirs& dirs, std::uint64_t target, bool flushing,
                                  const fs::path& image, const fs::path& log) {
  return run_child(
      [&](ChildReport& report) -> std::string {
        ::setenv("TARNWICK_FSYNC", flushing ? "1" : "0", 1);
        if (fsync_enabled() != flushing) return "the flush switch was read before this process set it";
        auto counter = std::make_shared<StepCounter>();
        PowerLossModel model(dirs.local, *counter, !flushing);
        set_flush_observer(&model);
        Walk walk{.local_dir = dirs.local,
                  .remote_dir = dirs.remote,
                  .local = std::make_shared<StepStorage>(std::make_shared<LocalStorage>(dirs.local), counter),
                  .remote = std::make_shared<StepStorage>(std::make_shared<LocalStorage>(dirs.remote), counter)};
        walk.begin = [&] {
          model.start();
          counter->arm(target, StepCounter::Action::Stop, [&] { model.write_survivors(image); });
        };
        walk.end = [&] {
          report.steps = counter->steps();
          (void)counter->step("returned", "");  // the moment right after the operation returned
          counter->disarm();
        };
        Status status = op.run(walk);
        set_flush_observer(nullptr);
        if (!status) return "the run fails: " + status.error().message();
        return "";
      },
      log);
}

class PowerLossTest : public ::testing::TestWithParam<PowerLossCase> {};

TEST_P(PowerLossTest, EveryMomentLeavesWhatTheManifestLists) {
  const Operation& op = operation_named(GetParam().operation);
  const bool flushing = GetParam().flushing;
  ScratchDir scratch;
  const fs::path log = scratch.path() / "children.log";
  const Dirs prepared = dirs_under(scratch.path() / "prepared");
  ChildOutcome made = run_child([&](ChildReport&) { return prepared_store(op, prepared); }, log);
  ASSERT_EQ(made.failure, "");
  const auto fresh_copy = [&](const std::string& name) { return copy_of(prepared, scratch.path() / name); };
  ChildOutcome clean = run_until_power_loss(op, fresh_copy("clean"), 0, flushing, scratch.path() / "unused", log);
  ASSERT_EQ(clean.failure, "");
  const std::uint64_t moments = clean.report.steps + 1;  // and the moment after it returned

  for (std::uint64_t n = 1; n <= moments; ++n) {
    const Dirs dirs = fresh_copy("moment-" + std::to_string(n));
    const fs::path image = dirs.local.parent_path() / "after";
    ChildOutcome ran = run_until_power_loss(op, dirs, n, flushing, image, log);
    SCOPED_TRACE(op.name + " moment " + std::to_string(n) + " of " + std::to_string(moments));
    ASSERT_EQ(ran.failure, "");
    ASSERT_TRUE(ran.stopped) << "the run never reached the moment";
    ChildOutcome checked = run_child(
        [&](ChildReport&) -> std::string {
          // What the operation reported done survives once it has returned.
          std::string problems = flushing && n == moments ? op.effect(image, dirs.remote) : "";
          problems += check_store(image, op.world_size, /*lossy=*/!flushing);
          if (!flushing) return problems;
          // The later save of check_store is listed too; the step kept must be among the rest.
          auto opened = open_plain(image, op.world_size, 0);
          if (!opened) return problems;
          const auto steps = listed_steps(**opened);
          if (std::find(steps.begin(), steps.end(), GetParam().kept_step) == steps.end()) {
            problems += " step " + std::to_string(GetParam().kept_step) + " is gone, listed: " + steps_text(steps);
          }
          return problems;
        },
        log);
    EXPECT_EQ(checked.failure, "");
    fs::remove_all(dirs.local.parent_path());
  }
  std::cout << "[power loss] " << op.name << (flushing ? " flushed" : " unflushed") << ": " << moments << " moments"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerLossTest,
                         ::testing::Values(PowerLossCase{"delta_save", true, 1}, PowerLossCase{"delta_save", false, 1},
                                           PowerLossCase{"multi_rank_save", true, 1},
                                           PowerLossCase{"multi_rank_save", false, 1},
                                           PowerLossCase{"full_merge", true, 4}, PowerLossCase{"full_merge", false, 4}),
                         power_case_name);

}  // namespace
}  // namespace tarnwick
