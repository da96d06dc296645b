// The remote syncer: the "tarnwick-remote-sync" thread that mirrors the store to a remote
// backend. It copies what the remote lacks (snapshot files before the manifest that names them),
// always re-sends the manifest, and deletes remotely what was deleted locally. The same copy
// routine, run the other way, restores a store from the remote.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "coordinator/coordinator.h"
#include "coordinator/inflight.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// Where the keys of a copy come from, which decides how far they are trusted.
enum class KeySource {
  // This store's own listing: every key is copied, except the lock file and the dropped
  // markers, which only mean something on this machine.
  Local,
  // A remote listing: keys are data, not paths. A key that could reach outside the store is
  // refused, and one that this store would never have written is skipped with a line.
  Remote,
};

// Copies from `source` to `destination`. A prefix without "/" that contains a "." names one
// object, which is copied whenever the source has it; any other prefix is listed, and every
// object below it that the destination lacks is copied, except `leave_out`. Stops at the first
// failed read or write; what was copied stays.
[[nodiscard]] Status sync_prefix_skipping(const StorageBackend& source, const StorageBackend& destination,
                                          std::string_view prefix, std::optional<std::string_view> leave_out,
                                          KeySource keys = KeySource::Local);

// Deletes remotely the keys queued by local deletions; failures are counted and reported in one
// line, and not queued again.
void apply_deletes(const StorageBackend& remote, PendingDeletes& pending);

// A Storage error naming `key` when it is absolute, has an empty, "." or ".." component, or holds
// a backslash or a NUL byte: such a key, taken from a bucket, could name something outside the
// store once joined to its root.
[[nodiscard]] Status check_remote_key(std::string_view key);

// Whether this store could have written `key`: the manifest, the pins, or a file directly inside
// a snapshot's directory.
bool is_store_key(std::string_view key);

// Steps of restore_from_remote after the saver has settled: the remote manifest is read and its
// keys checked, every object the local store lacks is copied, and the manifest is written last,
// without (and with a warning about) the snapshots whose files did not all arrive. A restore that
// fails on the way leaves no manifest naming files that are not there.
[[nodiscard]] Result<std::optional<Manifest>> restore_store(const StorageBackend& remote,
                                                            const StorageBackend& local);

class SyncChannel;

class RemoteSyncer final : public SyncFollower {
 public:
  // Starts the worker thread; "Failed to spawn remote sync thread: ..." when the system refuses it.
  // `every_n_saves` 0 never syncs after saves; sync_now and sync_prefix still work.
  [[nodiscard]] static Result<std::unique_ptr<RemoteSyncer>> start(StorageHandle local, StorageHandle remote,
                                                                   std::shared_ptr<PendingDeletes> pending,
                                                                   std::uint64_t every_n_saves);
  // The syncer of a store opened with a remote and a sync interval, as the opening starts it.
  [[nodiscard]] static Result<std::unique_ptr<SyncFollower>> start_for(const WorkerContext& context);
  // Sends Shutdown and joins the worker, which first carries out the commands sent before it.
  ~RemoteSyncer() override;

  // Every `every_n_saves`-th call queues a sync of the snapshots, then of the manifest.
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
