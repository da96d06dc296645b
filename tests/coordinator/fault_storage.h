// A storage wrapper for tests: passes every operation to a real backend, counts what it reads,
// and fails (or holds back) the operations a test chooses.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace tarnwick::testing {

class FaultStorage final : public StorageBackend {
 public:
  // Given the operation name ("put_parts", "get", "get_range", "delete_object", "list") and the key,
  // returns an error to fail that call with, or nothing to let it through. It may block.
  using Fault = std::function<std::optional<TarnwickError>(std::string_view op, std::string_view key)>;

  explicit FaultStorage(StorageHandle inner) : inner_(std::move(inner)) {}

  void set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  // How many successful reads (get or get_range) touched a key containing `key_part`.
  std::uint64_t reads_of(std::string_view key_part) const {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    for (const auto& key : read_keys_) count += key.find(key_part) != std::string::npos;
    return count;
  }

  // How many calls of `op` ("exists" included) reached this wrapper so far.
  std::uint64_t calls_of(std::string_view op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  // How many bytes successful reads returned from keys containing `key_part`.
  std::uint64_t bytes_read_of(std::string_view key_part) const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < read_keys_.size(); ++i) {
      if (read_keys_[i].find(key_part) != std::string::npos) total += read_sizes_[i];
    }
    return total;
  }

  // The most bytes one successful read returned from a key containing `key_part`.
  std::uint64_t largest_read_of(std::string_view key_part) const {
    std::lock_guard lock(mutex_);
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < read_keys_.size(); ++i) {
      if (read_keys_[i].find(key_part) != std::string::npos) largest = std::max(largest, read_sizes_[i]);
    }
    return largest;
  }

  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    if (auto error = check("put_parts", key)) return fail(*error);
    return inner_->put_parts(key, parts);
  }
  // A streamed write counts as a put_parts of the same key.
  Result<std::unique_ptr<ObjectWriter>> open_writer(std::string_view key) const override {
    if (auto error = check("put_parts", key)) return fail(*error);
    return inner_->open_writer(key);
  }
  Result<Bytes> get(std::string_view key) const override {
    if (auto error = check("get", key)) return fail(*error);
    return counted(key, inner_->get(key));
  }
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    if (auto error = check("get_range", key)) return fail(*error);
    return counted(key, inner_->get_range(key, offset, length));
  }
  Result<bool> exists(std::string_view key) const override {
    count("exists");  // existence questions are counted, never failed
    return inner_->exists(key);
  }
  std::optional<std::string> version(std::string_view key) const override {
    count("version");  // counted, never failed
    return inner_->version(key);
  }
  Status delete_object(std::string_view key) const override {
    if (auto error = check("delete_object", key)) return fail(*error);
    return inner_->delete_object(key);
  }
  Status remove_dir(std::string_view prefix) const override { return inner_->remove_dir(prefix); }
  bool changes_stay_inside(std::string_view prefix) const override { return inner_->changes_stay_inside(prefix); }
  Result<std::vector<std::string>> list(std::string_view prefix) const override {
    if (auto error = check("list", prefix)) return fail(*error);
    return inner_->list(prefix);
  }
  Result<std::vector<ListedChild>> list_children(std::string_view prefix) const override {
    return inner_->list_children(prefix);
  }
  std::optional<std::filesystem::path> local_root() const override { return inner_->local_root(); }

 private:
  // The fault runs outside the lock, so that it may hold one operation back until others ran.
  std::optional<TarnwickError> check(std::string_view op, std::string_view key) const {
    count(op);
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      fault = fault_;
    }
    return fault ? fault(op, key) : std::nullopt;
  }
  void count(std::string_view op) const {
    std::lock_guard lock(mutex_);
    ++calls_[std::string(op)];
  }
  Result<Bytes> counted(std::string_view key, Result<Bytes> result) const {
    if (result) {
      std::lock_guard lock(mutex_);
      read_keys_.emplace_back(key);
      read_sizes_.push_back(result->size());
    }
    return result;
  }

  StorageHandle inner_;
  mutable std::mutex mutex_;
  Fault fault_;
  mutable std::map<std::string, std::uint64_t, std::less<>> calls_;
  mutable std::vector<std::string> read_keys_;
  mutable std::vector<std::uint64_t> read_sizes_;
};

}  // namespace tarnwick::testing
