// The advisory lock that makes one manager the only writer of a store: two writers would each
// rewrite "manifest.json" from their own copy and drop the other's snapshots.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "runtime/error.h"

namespace tarnwick {

// An exclusive `flock` on "manifest.lock" at the store root, held until destroyed. The lock
// belongs to the open file description, so two managers of one process exclude each other just
// as two processes do; the holder writes its process id into the file for a refused writer to
// name. Readers never touch the file, and the file is never removed (removing it would let a
// second writer lock a new file while the first still holds the old one). A forked child closes
// its copy of the descriptor as it starts, so it never holds its parent's lock.
class StoreLock {
 public:
  static constexpr std::string_view kFileName = "manifest.lock";

  // Takes the lock without waiting. Storage error naming the store and the holder's process id
  // when another writer holds it; Io error when the lock file cannot be opened.
  [[nodiscard]] static Result<std::unique_ptr<StoreLock>> acquire(const std::filesystem::path& root);

  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // In a forked child: drops the child's copy of the descriptor, leaving the lock to the parent.
  void forget_in_child();

 private:
  explicit StoreLock(int fd);

  int fd_;
};

}  // namespace tarnwick
