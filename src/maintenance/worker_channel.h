// What the background workers share with their callers: an unbounded first-in-first-out channel
// from any number of senders to one worker, and the one-shot reply a caller waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick {

// The answer to one request, handed from the worker to the caller waiting for it.
template <class Answer>
class Reply {
 public:
  enum class Wait { Answered, Abandoned, TimedOut };

  void answer(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
    }
    settled_.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    settled_.notify_all();
  }
  // Blocks until the answer arrives or the worker drops the request unanswered.
  Wait wait() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return settled(); });
    return answer_ ? Wait::Answered : Wait::Abandoned;
  }
  // The same, giving up once `limit` has passed.
  Wait wait_for(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!settled_.wait_for(lock, limit, [&] { return settled(); })) return Wait::TimedOut;
    return answer_ ? Wait::Answered : Wait::Abandoned;
  }
  Answer take() {
    std::lock_guard lock(mutex_);
    return std::move(*answer_);
  }

 private:
  bool settled() const { return answer_.has_value() || abandoned_; }

  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<Answer> answer_;
  bool abandoned_ = false;
};

// The worker's end of a reply, empty when nobody waits: a request dropped without an answer (the
// worker died, or its queue went with it) tells the waiting caller so at once.
template <class Answer>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<Reply<Answer>> reply) : reply_(std::move(reply)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (reply_) reply_->abandon();
  }
  explicit operator bool() const { return reply_ != nullptr; }
  void send(Answer answer) { std::exchange(reply_, nullptr)->answer(std::move(answer)); }

 private:
  std::shared_ptr<Reply<Answer>> reply_;
};

template <class Command>
class WorkerChannel {
 public:
  // False once the worker has gone; the command is dropped.
  bool send(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(command));
    }
    arrived_.notify_one();
    return true;
  }
  // The next command; nothing once the senders are gone and every command was taken.
  std::optional<Command> receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
    if (queue_.empty()) return std::nullopt;
    Command command = std::move(queue_.front());
    queue_.pop_front();
    return command;
  }
  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    arrived_.notify_all();
  }
  // The worker leaves: commands still queued are dropped (their waiting callers told, as their
  // reply senders go), and so are those sent later.
  void close_receiver() {
    std::deque<Command> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Command> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace tarnwick
