// A storage wrapper for walking faults through an operation: every call that reaches it (and
// every append, overwrite and commit of the writers it hands out) is one numbered step of a
// counter shared by all wrappers of a test, and the chosen step fails or stops the process.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage.h"

namespace tarnwick::testing {

class StepCounter {
 public:
  enum class Action {
    Fail,  // the call returns an Io error without reaching the backend
    Stop,  // `on_stop` runs (by default the process ends at once, as a killed one would)
  };
  static constexpr int kStoppedExitCode = 86;

  // Counts from now on and acts on step `target` (1-based; 0 acts on none).
  void arm(std::uint64_t target, Action action, std::function<void()> on_stop = {}) {
    std::lock_guard lock(mutex_);
    target_ = target;
    action_ = action;
    on_stop_ = std::move(on_stop);
    steps_ = 0;
    counting_ = true;
  }
  // Stops counting; later calls pass untouched.
  void disarm() { counting_ = false; }

  // One step; an error when it is the one to fail.
  std::optional<TarnwickError> step(std::string_view op, std::string_view key) {
    if (!counting_) return std::nullopt;
    std::function<void()> on_stop;
    {
      std::lock_guard lock(mutex_);
      if (++steps_ != target_) return std::nullopt;
      acted_on_ = std::string(op) + " " + std::string(key);
      if (action_ == Action::Fail) return TarnwickError::io("injected failure of " + acted_on_);
      on_stop = on_stop_;
    }
    if (on_stop) on_stop();
    ::_exit(kStoppedExitCode);
  }

  std::uint64_t steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // "op key" of the step acted on, empty before it.
  std::string acted_on() const {
    std::lock_guard lock(mutex_);
    return acted_on_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> counting_{false};
  std::uint64_t steps_ = 0;
  std::uint64_t target_ = 0;
  Action action_ = Action::Fail;
  std::function<void()> on_stop_;
  std::string acted_on_;
};

class StepWriter final : public ObjectWriter {
 public:
  StepWriter(std::unique_ptr<ObjectWriter> inner, std::shared_ptr<StepCounter> counter, std::string key)
      : inner_(std::move(inner)), counter_(std::move(counter)), key_(std::move(key)) {}

  Status append(std::span<const ByteView> parts) override {
    if (auto error = counter_->step("append", key_)) return fail(*error);
    return inner_->append(parts);
  }
  Status overwrite(std::uint64_t offset, ByteView bytes) override {
    if (auto error = counter_->step("overwrite", key_)) return fail(*error);
    return inner_->overwrite(offset, bytes);
  }
  Status commit() override {
    if (auto error = counter_->step("commit", key_)) return fail(*error);
    return inner_->commit();
  }

 private:
  std::unique_ptr<ObjectWriter> inner_;
  std::shared_ptr<StepCounter> counter_;
  std::string key_;
};

class StepStorage final : public StorageBackend {
 public:
  StepStorage(StorageHandle inner, std::shared_ptr<StepCounter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}

  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    if (auto error = counter_->step("put_parts", key)) return fail(*error);
    return inner_->put_parts(key, parts);
  }
  Result<std::unique_ptr<ObjectWriter>> open_writer(std::string_view key) const override {
    if (auto error = counter_->step("open_writer", key)) return fail(*error);
    TW_ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, inner_->open_writer(key));
    return std::unique_ptr<ObjectWriter>(new StepWriter(std::move(writer), counter_, std::string(key)));
  }
  Result<Bytes> get(std::string_view key) const override {
    if (auto error = counter_->step("get", key)) return fail(*error);
    return inner_->get(key);
  }
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    if (auto error = counter_->step("get_range", key)) return fail(*error);
    return inner_->get_range(key, offset, length);
  }
  Result<std::size_t> read_range_into(std::string_view key, std::uint64_t offset,
                                      MutableByteView into) const override {
    if (auto error = counter_->step("read_range_into", key)) return fail(*error);
    return inner_->read_range_into(key, offset, into);
  }
  Result<bool> exists(std::string_view key) const override {
    if (auto error = counter_->step("exists", key)) return fail(*error);
    return inner_->exists(key);
  }
  // Looking a version up or asking where a change leads are no steps: neither changes anything
  // nor fails.
  std::optional<std::string> version(std::string_view key) const override { return inner_->version(key); }
  bool changes_stay_inside(std::string_view prefix) const override { return inner_->changes_stay_inside(prefix); }
  Status delete_object(std::string_view key) const override {
    if (auto error = counter_->step("delete_object", key)) return fail(*error);
    return inner_->delete_object(key);
  }
  Status remove_dir(std::string_view prefix) const override {
    if (auto error = counter_->step("remove_dir", prefix)) return fail(*error);
    return inner_->remove_dir(prefix);
  }
  Result<std::vector<std::string>> list(std::string_view prefix) const override {
    if (auto error = counter_->step("list", prefix)) return fail(*error);
    return inner_->list(prefix);
  }
  Result<std::vector<ListedChild>> list_children(std::string_view prefix) const override {
    if (auto error = counter_->step("list_children", prefix)) return fail(*error);
    return inner_->list_children(prefix);
  }
  std::optional<std::filesystem::path> local_root() const override { return inner_->local_root(); }

 private:
  StorageHandle inner_;
  std::shared_ptr<StepCounter> counter_;
};

}  // namespace tarnwick::testing
