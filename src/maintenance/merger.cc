/*
 * Runs the delta merger as a worker thread fed by a command channel. DeltaMerger is the caller's
 * side: it sends Notify after saves, FullMerge from merge_now, and Shutdown from its destructor,
 * each under tx_mutex_. MergeWorker takes commands one at a time. Notify runs a stride step and
 * then thinning. FullMerge runs a forced merge, then thins everything due, and answers through the
 * reply if one was given. Both sides share the gone_ flag, which is set when a send fails, the
 * channel ends without Shutdown, the worker throws outside a job, or a reply is abandoned.
 */
#include "maintenance/merger.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "maintenance/full_merge.h"
#include "maintenance/worker_channel.h"
#include "maintenance/stride_merge.h"
#include "maintenance/thinning.h"

namespace tarnwick {

using MergeReply = Reply<Status>;

struct MergeCommand {
  enum class Kind { Notify, FullMerge, Shutdown };
  // reply is empty for Notify and Shutdown.
  Kind kind;
  ReplySender<Status> reply;  // FullMerge only, and only when someone waits
};

// A class rather than an alias, so that the header can name it before MergeCommand exists.
class MergeChannel : public WorkerChannel<MergeCommand> {};

namespace {

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Runs `job` on the merger's own thread (it waits for locks and readers, so it never runs inside
// the worker pool; its data-parallel loops go there); an unexpected failure comes back as its text.
template <class Job>
std::expected<std::invoke_result_t<Job&>, std::string> run_job(Job& job) {
  // An exception inside one job becomes an error value, so a single failing merge does not end the
  // thread.
  try {
    return job();
  } catch (...) {
    return std::unexpected(panic_message(std::current_exception()));
  }
}

TarnwickError stood_down(std::chrono::seconds budget) {
  const std::string gap(42, ' ');
  return TarnwickError::storage("Forced merge stood down after " + std::to_string(budget.count()) +
                                "s: the snapshots it" + gap + "would fold are still being read, or a rank never" +
                                gap + "finalized one of them");
}

class MergeWorker {
 public:
  MergeWorker(std::shared_ptr<MergeChannel> channel, MergeStore store, MergerSettings settings,
              std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)), store_(std::move(store)), settings_(settings), gone_(std::move(gone)) {}

  void run() {
    try {
      serve();
    } catch (...) {
      gone_->store(true);  // a failure outside any job: nothing answers any more
    }
    // Closes the receiving end on every exit path, including after a thrown failure.
    channel_->close_receiver();
  }

 private:
  void serve() {
    while (true) {
      std::optional<MergeCommand> command = channel_->receive();
      // The channel ended without a Shutdown command, which counts as the merger being gone.
      if (!command) {
        gone_->store(true);
        return;
      }
      switch (command->kind) {
        case MergeCommand::Kind::Shutdown:
          return;
        case MergeCommand::Kind::Notify:
          // With merges disabled, a save only triggers thinning.
          if (settings_.merges) stride_step();
          thin_step();
          break;
        case MergeCommand::Kind::FullMerge: {
          // Thinning runs only after the merge succeeded. The reply carries the first failure.
          Status result = settings_.merges ? forced_merge() : Status{};
          if (result) result = thin_all_due();
          // Without a waiting caller, a failure goes to stderr and is not lost silently.
          if (command->reply) {
            command->reply.send(std::move(result));
          } else if (!result) {
            print_line("[Tarnwick merger] full merge error: " + result.error().message() + "\n");
          }
          break;
        }
      }
    }
  }

  void stride_step() {
    auto job = [&] { return run_stride_step(store_, settings_.stride, settings_.max_chain, settings_.reader_wait); };
    auto done = run_job(job);
    if (!done) {
      print_line("[Tarnwick merger] stride merge panicked: " + done.error() + "\n");
    } else if (!*done) {
      print_line("[Tarnwick merger] stride merge error: " + done->error().message() + "\n");
    }
  }

  // Thins what is due now; what stands down waits for the next save.
  void thin_step() {
    // Keeps thinning while each call thins something. NothingDue and StoodDown both end the loop,
    // and any error is printed and stops it.
    while (true) {
      auto job = [&] { return thin_next(store_, settings_.reader_wait); };
      auto done = run_job(job);
      if (!done) {
        print_line("[Tarnwick merger] thinning panicked: " + done.error() + "\n");
        return;
      }
      if (!*done) {
        print_line("[Tarnwick merger] thinning error: " + done->error().message() + "\n");
        return;
      }
      if (**done != ThinOutcome::Thinned) return;
    }
  }

  // Thins everything due, retrying what stands down as forced_merge does, within its budget.
  Status thin_all_due() {
    using Clock = std::chrono::steady_clock;
    // One deadline covers every retry, so the total time stays within forced_budget.
    const Clock::time_point deadline = Clock::now() + settings_.forced_budget;
    while (true) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return fail(TarnwickError::storage("Thinning stood down after " +
                                           std::to_string(settings_.forced_budget.count()) +
                                           "s: a snapshot due is still being read"));
      }
      // Passes the remaining time rounded up to whole seconds. For example, 2.3 s left becomes 3
      // s, so a fraction under a second is never passed as zero.
      auto job = [&] { return thin_next(store_, std::chrono::ceil<std::chrono::seconds>(left)); };
      auto done = run_job(job);
      if (!done) return fail(TarnwickError::storage("Thinning panicked: " + done.error()));
      if (!*done) return fail(done->error());
      if (**done == ThinOutcome::NothingDue) return {};
      if (**done == ThinOutcome::StoodDown) {
        // Waits at most one second, or less when the deadline is nearer. The next pass returns the
        // timeout error once the deadline is reached. A Thinned outcome loops at once with no
        // wait.
        store_.inflight->wait_for_release(std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now()));
      }
    }
  }

  // Retries a merge that stands down, about once a second and sooner when a reader lets go,
  // until the budget is spent.
  Status forced_merge() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + settings_.forced_budget;
    while (true) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail(stood_down(settings_.forced_budget));
      auto job = [&] { return do_full_merge_within(store_, std::chrono::ceil<std::chrono::seconds>(left)); };
      auto done = run_job(job);
      if (!done) return fail(TarnwickError::storage("Forced merge panicked: " + done.error()));
      if (!*done) return fail(done->error());
      // Any outcome other than StoodDown ends the retries as a success.
      if (**done != MergeOutcome::StoodDown) return {};
      store_.inflight->wait_for_release(
          std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now()));
    }
  }

  std::shared_ptr<MergeChannel> channel_;
  MergeStore store_;
  MergerSettings settings_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace

DeltaMerger::DeltaMerger(std::shared_ptr<MergeChannel> channel, std::chrono::seconds answer_wait)
    : tx_(std::move(channel)), gone_(std::make_shared<std::atomic<bool>>(false)), answer_wait_(answer_wait) {}

Result<std::unique_ptr<DeltaMerger>> DeltaMerger::start(MergeStore store, MergerSettings settings) {
  auto channel = std::make_shared<MergeChannel>();
  // Built with new because the constructor is private.
  std::unique_ptr<DeltaMerger> merger(new DeltaMerger(channel, settings.answer_wait));
  // The worker receives the merger's own gone_ pointer, so both sides read and set one flag.
  auto worker = std::make_unique<MergeWorker>(channel, std::move(store), settings, merger->gone_);
  try {
    merger->handle_ = std::thread([worker = std::move(worker)] {
      // Thread names are limited to 15 characters by the kernel.
      pthread_setname_np(pthread_self(), "tarnwick-bg-mer");
      worker->run();
    });
  } catch (const std::system_error& e) {
    // When the thread cannot be created, the merger is destroyed. Its destructor still sends
    // Shutdown, but handle_ is not joinable, so it does not join.
    return fail(TarnwickError::storage(std::string("Failed to spawn merger thread: ") + e.what()));
  }
  return merger;
}

Result<std::unique_ptr<MergeFollower>> DeltaMerger::start_for(const WorkerContext& context) {
  // Merging is on only when a merge stride is configured. Otherwise stride is 1 but unused, and
  // the worker only thins.
  MergerSettings settings{.merges = context.config.merge_stride.has_value(),
                          .stride = context.config.merge_stride.value_or(1),
                          .max_chain = context.config.merge_max_chain};
  TW_ASSIGN_OR_RETURN(std::unique_ptr<DeltaMerger> merger, start(merge_store_of(context), settings));
  return std::unique_ptr<MergeFollower>(std::move(merger));
}

DeltaMerger::~DeltaMerger() {
  {
    std::lock_guard lock(tx_mutex_);
    if (tx_) {
      (void)tx_->send({MergeCommand::Kind::Shutdown, {}});
      tx_->close_senders();
      tx_.reset();
    }
  }
  // The join happens after the lock is released. Callers waiting on tx_mutex_ then get in, find
  // tx_ empty, and return.
  if (handle_.joinable()) handle_.join();
}

void DeltaMerger::notify_save() {
  std::lock_guard lock(tx_mutex_);
  // A refused send marks the merger gone. Nothing else reports it to the caller.
  if (tx_ && !tx_->send({MergeCommand::Kind::Notify, {}})) gone_->store(true);
}

Status DeltaMerger::merge_now() {
  auto reply = std::make_shared<MergeReply>();
  {
    std::lock_guard lock(tx_mutex_);
    // After shutdown, merge_now returns success without merging.
    if (!tx_) return {};
    if (!tx_->send({MergeCommand::Kind::FullMerge, ReplySender<Status>(reply)})) {
      gone_->store(true);
      return fail(TarnwickError::storage("The merger thread is gone; nothing was merged"));
    }
  }
  // Waits at most answer_wait_. A timeout falls through to the "wedged" error below.
  switch (reply->wait_for(answer_wait_)) {
    case MergeReply::Wait::Answered:
      return reply->take();
    // The reply will never come, so the worker is treated as dead.
    case MergeReply::Wait::Abandoned:
      gone_->store(true);
      return fail(TarnwickError::storage(
          "The merger thread died mid-merge; the snapshots are unmerged, and still readable"));
    case MergeReply::Wait::TimedOut:
      break;
  }
  return fail(TarnwickError::storage("Forced merge did not answer within " + std::to_string(answer_wait_.count()) +
                                     "s; the merger thread is" + std::string(18, ' ') +
                                     "wedged. The snapshots are unmerged, and still readable"));
}

}  // namespace tarnwick
