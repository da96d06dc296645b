/*
 * Runs single-rank saves on one background thread, one save at a time. submit waits under mutex_
 * until no save is busy, reports and clears any stored failure, and otherwise queues the job and
 * sets busy_. run pops the job and calls Core::save_sync outside the lock, then clears busy_ and
 * records any failure together with its step. Every wait goes through the one condition variable
 * changed_, which is notified after each change of busy_, closed_ or jobs_. The destructor waits
 * for idle, sets closed_ and joins the thread.
 */
#include "coordinator/saver.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "coordinator/coordinator.h"
#include "runtime/profile.h"

namespace tarnwick {

Result<std::unique_ptr<AsyncSaver>> AsyncSaver::start(std::shared_ptr<Core> core) {
  std::unique_ptr<AsyncSaver> saver(new AsyncSaver(std::move(core)));
  try {
    // The thread holds a raw pointer rather than ownership; the destructor joins the thread before
    // the saver's members are destroyed.
    saver->thread_ = std::thread([raw = saver.get()] {
      // Thread names are limited to 15 characters by the kernel.
      pthread_setname_np(pthread_self(), "tarnwick-async-");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return fail(TarnwickError::storage(std::string("Failed to spawn tarnwick-async-saver thread: ") + e.what()));
  }
  return saver;
}

AsyncSaver::~AsyncSaver() {
  // Waiting first lets a save already in flight finish. run returns only once closed_ is set and
  // jobs_ is empty, so the join below does not cut a queued save short.
  wait_idle();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status AsyncSaver::submit(SaveJob job) {
  auto started = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (closed_) return fail(TarnwickError::storage("Background saver is shut down"));
  // busy_ stays true from the push below until run has finished the save, so at most one job is
  // queued or running at any time.
  changed_.wait(lock, [&] { return !busy_; });
  auto waited = std::chrono::steady_clock::now() - started;
  last_queue_wait_ns_.store(static_cast<std::uint64_t>(std::chrono::nanoseconds(waited).count()));
  if (last_error_) {
    // A failure is reported once: exchange clears it. The job passed to this call is dropped, and
    // the caller must submit it again.
    std::string message = std::exchange(last_error_, std::nullopt).value();
    return fail(TarnwickError::storage("Background save failed: " + message + "; this call saved nothing: step " +
                                       std::to_string(job.step) + " was not saved either"));
  }
  if (closed_) return fail(TarnwickError::storage("Background saver channel closed"));
  busy_ = true;
  jobs_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();

  std::string line = profile::queue_wait_line(std::chrono::nanoseconds(waited));
  if (!line.empty()) std::fputs(line.c_str(), stderr);
  return {};
}

void AsyncSaver::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

std::optional<std::string> AsyncSaver::take_error() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  return std::exchange(last_error_, std::nullopt);
}

void AsyncSaver::run() {
  for (;;) {
    SaveJob job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // Reached with an empty queue only when closed_ is set, because the wait above wakes for
      // nothing else.
      if (jobs_.empty()) return;  // closed and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::optional<std::string> failure;
    try {
      auto saved = core_->save_sync(job.id, job.step, std::move(job.tensors), std::move(job.metadata));
      if (!saved) failure = saved.error().message();
    } catch (...) {
      failure = "save thread panicked: " + panic_message(std::current_exception());
    }
    {
      std::lock_guard lock(mutex_);
      // busy_ is cleared and the failure stored under the same lock, so a waiter woken by busy_ ==
      // false also sees last_error_.
      busy_ = false;
      if (failure) last_error_ = *failure + " (step " + std::to_string(job.step) + " was not saved)";
    }
    changed_.notify_all();
  }
}

}  // namespace tarnwick
