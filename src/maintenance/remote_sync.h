// The remote syncer: the "tarnwick-remote-sync" thread that mirrors the store to a remote
// backend. A sync reads the manifest first, copies the files it names that the remote lacks and
// the pins when they changed, then sends that same manifest, and then deletes remotely what this
// store dropped. The same copy routine, run the other way, restores a store from the remote.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/inflight.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// What a copy between two backends did: objects copied, objects the destination already held,
// and keys the source did not have (in the order asked for).
struct CopyOutcome {
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> missing;
};

// Copies every key of `keys` that `destination` lacks from `source`, a piece at a time. A key the
// source does not have is listed as missing; any other failed read or write stops the copy with
// its error (what was copied stays).
[[nodiscard]] Result<CopyOutcome> copy_missing(const StorageBackend& source, const StorageBackend& destination,
                                               std::span<const std::string> keys);

// Copies from `source` to `destination`. A prefix without "/" that contains a "." names one
// object, which is copied whenever the source has it; any other prefix is listed, and every
// object of this store below it that the destination lacks is copied (never the lock, a dropped
// marker, a record for the remote or a temporary file). Stops at the first failed read or write;
// what was copied stays.
[[nodiscard]] Status sync_prefix_skipping(const StorageBackend& source, const StorageBackend& destination,
                                          std::string_view prefix);

// A Storage error naming `key` when it is absolute, has an empty, "." or ".." component, or holds
// a backslash or a NUL byte: such a key, taken from a bucket, could name something outside the
// store once joined to its root.
[[nodiscard]] Status check_remote_key(std::string_view key);

// Whether this store could have written `key`: the manifest, the pins, or a file directly inside
// a snapshot's directory.
bool is_store_key(std::string_view key);

// The copying half of restore_from_remote, run after the saver has settled: the remote manifest is
// read and every key it names checked (before anything is written), then the files of the
// remote's snapshots that `local_manifest` does not list and the store has not dropped itself are
// copied, with "pins.json" and "keep.json" when the store has none. The coordinator writes the
// manifest after.
[[nodiscard]] Result<std::optional<RemoteCopy>> restore_store(const StorageBackend& remote,
                                                              const StorageBackend& local,
                                                              const Manifest& local_manifest);

class SyncChannel;

class RemoteSyncer final : public SyncFollower {
 public:
  // Starts the worker thread; "Failed to spawn remote sync thread: ..." when the system refuses it.
  // `every_n_saves` 0 never syncs after saves; sync_now and sync_prefix still work.
  [[nodiscard]] static Result<std::unique_ptr<RemoteSyncer>> start(StorageHandle local, StorageHandle remote,
                                                                   std::uint64_t every_n_saves);
  // The syncer of a store opened with a remote and a sync interval, as the opening starts it.
  [[nodiscard]] static Result<std::unique_ptr<SyncFollower>> start_for(const WorkerContext& context);
  // Sends Shutdown and joins the worker, which first carries out the commands sent before it.
  ~RemoteSyncer() override;

  // Every `every_n_saves`-th call queues a whole sync, the one sync_now waits for.
  void notify_save() override;
  bool gone() const override { return gone_->load(); }
  std::string gone_description() const override { return "remote syncer (nothing is reaching the remote store)"; }
  [[nodiscard]] Status sync_now() override;
  [[nodiscard]] Status sync_prefix(std::string prefix) override;

 private:
  RemoteSyncer(std::shared_ptr<SyncChannel> channel, std::uint64_t every_n_saves);

  std::mutex tx_mutex_;
  std::shared_ptr<SyncChannel> tx_;  // emptied at shutdown
  std::shared_ptr<std::atomic<bool>> gone_;
  std::thread handle_;
  std::atomic<std::uint64_t> save_count_{0};
  const std::uint64_t every_n_saves_;
};

}  // namespace tarnwick
