#include "maintenance/remote_sync.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <ranges>
#include <system_error>
#include <utility>
#include <vector>

#include "coordinator/retention.h"
#include "coordinator/store_lock.h"
#include "formats/manifest.h"
#include "formats/uuid.h"
#include "maintenance/worker_channel.h"
#include "runtime/pool.h"

namespace tarnwick {

// The answer to one sync_now: nothing on success, the failure's text otherwise.
using SyncReply = Reply<std::optional<std::string>>;

struct SyncCommand {
  enum class Kind { Prefix, Now, Shutdown };
  Kind kind;
  std::string prefix;  // Prefix only
  ReplySender<std::optional<std::string>> reply;  // Now only
};

// A class rather than an alias, so that the header can name it before SyncCommand exists.
class SyncChannel : public WorkerChannel<SyncCommand> {};

namespace {

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A prefix that names one object rather than a directory: no "/" and a ".", as "manifest.json".
bool names_one_object(std::string_view prefix) {
  return prefix.find('/') == std::string_view::npos && prefix.find('.') != std::string_view::npos;
}

// Objects are copied a piece at a time, so that a pack of many gigabytes costs a few pieces of
// memory rather than its whole size; an object that fits in one piece goes in one write.
constexpr std::uint64_t kCopyPiece = std::uint64_t{16} << 20;

Status copy_one(const StorageBackend& source, const StorageBackend& destination, std::string_view key) {
  TW_ASSIGN_OR_RETURN(Bytes piece, source.get_range(key, 0, kCopyPiece));
  if (piece.size() < kCopyPiece) return destination.put(key, piece);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<ObjectWriter> writer, destination.open_writer(key));
  std::uint64_t offset = 0;
  while (!piece.empty()) {
    const ByteView parts[] = {piece};
    TW_RETURN_IF_ERROR(writer->append(parts));
    if (piece.size() < kCopyPiece) break;
    offset += piece.size();
    TW_ASSIGN_OR_RETURN(piece, source.get_range(key, offset, kCopyPiece));
  }
  return writer->commit();
}

// Whether a listed key is copied; a Remote key that could escape the store is an error.
Result<bool> admitted(std::string_view key, KeySource keys) {
  if (keys == KeySource::Local) return key != StoreLock::kFileName && !is_dropped_marker_key(key);
  TW_RETURN_IF_ERROR(check_remote_key(key));
  if (is_store_key(key)) return true;
  print_line("[Tarnwick sync] Skipping " + quoted(key) + ": not a key this store writes\n");
  return false;
}

// Every key the manifest names, checked as keys from a bucket are.
Status check_manifest_keys(const Manifest& manifest) {
  for (const Snapshot& snapshot : manifest.snapshots) {
    for (const auto& [rank, entry] : snapshot.ranks) {
      if (entry.pack_file) TW_RETURN_IF_ERROR(check_remote_key(*entry.pack_file));
      for (const TensorEntry& tensor : entry.tensors) {
        if (tensor.filename) TW_RETURN_IF_ERROR(check_remote_key(*tensor.filename));
      }
    }
  }
  return {};
}

// A failed existence check counts as missing.
bool present(const StorageBackend& storage, std::string_view key) {
  Result<bool> exists = storage.exists(key);
  return exists && *exists;
}

// Whether a failed copy failed because the key left the source after it was listed, as the
// files of a snapshot that retention or a merge drops meanwhile do: nothing is left to copy.
// A failed existence check does not count as gone.
bool vanished_from(const StorageBackend& source, std::string_view key, const TarnwickError& error) {
  if (error.kind() != ErrorKind::CheckpointNotFound) return false;
  Result<bool> exists = source.exists(key);
  return exists && !*exists;
}

bool files_arrived(const StorageBackend& local, const Snapshot& snapshot) {
  for (const auto& [rank, entry] : snapshot.ranks) {
    if (entry.pack_file && !present(local, *entry.pack_file)) return false;
    for (const TensorEntry& tensor : entry.tensors) {
      if (tensor.filename && !present(local, *tensor.filename)) return false;
    }
  }
  return true;
}

class SyncWorker {
 public:
  SyncWorker(std::shared_ptr<SyncChannel> channel, StorageHandle local, StorageHandle remote,
             std::shared_ptr<PendingDeletes> pending, std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        pending_(std::move(pending)),
        gone_(std::move(gone)) {}

  void run() {
    try {
      serve();
    } catch (...) {
      gone_->store(true);  // a failure outside any guarded sync: nothing answers any more
    }
    channel_->close_receiver();
  }

 private:
  void serve() {
    while (true) {
      std::optional<SyncCommand> command = channel_->receive();
      if (!command) {
        gone_->store(true);
        return;
      }
      switch (command->kind) {
        case SyncCommand::Kind::Shutdown:
          return;
        case SyncCommand::Kind::Prefix:
          sync_one_prefix(command->prefix);
          break;
        case SyncCommand::Kind::Now:
          command->reply.send(sync_everything());
          break;
      }
    }
  }

  void sync_one_prefix(const std::string& prefix) {
    try {
      Status copied = sync_prefix_skipping(*local_, *remote_, prefix, std::nullopt);
      if (!copied) print_line("[Tarnwick sync] Error syncing '" + prefix + "': " + copied.error().message() + "\n");
      apply_deletes(*remote_, *pending_);
    } catch (...) {
      print_line("[Tarnwick sync] Syncing '" + prefix + "' panicked: " + panic_message(std::current_exception()) +
                 "\n");
    }
  }

  // Everything but the manifest, then the manifest only if all of that arrived, then the
  // deletions whatever happened. Nothing on success, the failure's text otherwise.
  std::optional<std::string> sync_everything() {
    try {
      Status copied = sync_prefix_skipping(*local_, *remote_, "", kManifestKey);
      if (copied) copied = sync_prefix_skipping(*local_, *remote_, kManifestKey, std::nullopt);
      apply_deletes(*remote_, *pending_);
      if (!copied) return copied.error().message();
      return std::nullopt;
    } catch (...) {
      return "sync thread panicked: " + panic_message(std::current_exception());
    }
  }

  std::shared_ptr<SyncChannel> channel_;
  StorageHandle local_;
  StorageHandle remote_;
  std::shared_ptr<PendingDeletes> pending_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace

Status check_remote_key(std::string_view key) {
  const auto refuse = [&](std::string_view reason) {
    return fail(TarnwickError::storage("refusing remote key " + quoted(key) + ": " + std::string(reason)));
  };
  if (key.find('\0') != std::string_view::npos) return refuse("it contains a NUL byte");
  if (key.find('\\') != std::string_view::npos) return refuse("it contains a backslash");
  if (key.starts_with('/')) return refuse("it is an absolute path");
  // A folder marker ("dir/") ends in "/"; its one empty last component is not a path step.
  std::string_view path = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  if (path.empty()) return refuse("it is empty");
  for (auto piece : path | std::views::split('/')) {
    const std::string_view component(piece.begin(), piece.end());
    if (component.empty()) return refuse("it has an empty component");
    if (component == "." || component == "..") return refuse("it has a \"" + std::string(component) + "\" component");
  }
  return {};
}

bool is_store_key(std::string_view key) {
  if (key == kManifestKey || key == kPinsKey) return true;
  constexpr std::string_view kSnapshots = "snapshots/";
  if (!key.starts_with(kSnapshots)) return false;
  const std::string_view rest = key.substr(kSnapshots.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !Uuid::parse(rest.substr(0, slash))) return false;
  const std::string_view name = rest.substr(slash + 1);
  return !name.empty() && name.find('/') == std::string_view::npos;
}

Status sync_prefix_skipping(const StorageBackend& source, const StorageBackend& destination, std::string_view prefix,
                            std::optional<std::string_view> leave_out, KeySource keys) {
  if (names_one_object(prefix)) {
    Result<Bytes> bytes = source.get(prefix);
    if (!bytes) {
      if (bytes.error().kind() == ErrorKind::CheckpointNotFound) return {};
      return fail(bytes.error());
    }
    return destination.put(prefix, *bytes);
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> listed, source.list(prefix));
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;
  for (const std::string& key : listed) {
    if (leave_out && key == *leave_out) continue;
    TW_ASSIGN_OR_RETURN(const bool wanted, admitted(key, keys));
    if (!wanted) continue;
    if (present(destination, key)) {
      ++skipped;
      continue;
    }
    if (Status sent = copy_one(source, destination, key); !sent) {
      if (!vanished_from(source, key, sent.error())) return sent;
      continue;
    }
    ++copied;
  }
  if (copied > 0) {
    print_line("[Tarnwick sync] Copied " + std::to_string(copied) + " files, skipped " + std::to_string(skipped) +
               " (prefix: '" + std::string(prefix) + "')\n");
  }
  return {};
}

void apply_deletes(const StorageBackend& remote, PendingDeletes& pending) {
  const std::vector<std::string> keys = pending.take_all();
  std::size_t failed = 0;
  for (const std::string& key : keys) failed += !remote.delete_object(key).has_value();
  if (failed > 0) {
    print_line("[Tarnwick sync] " + std::to_string(failed) + " of " + std::to_string(keys.size()) +
               " deleted checkpoints could not be removed from the remote; they are unreferenced but still billed\n");
  }
}

Result<std::optional<Manifest>> restore_store(const StorageBackend& remote, const StorageBackend& local) {
  // The manifest's keys are checked before anything is copied, and the manifest lands last:
  // until it does, the local store lists nothing whose files are still on their way, and what
  // did arrive is only unrecorded directories that the next opening's recovery examines.
  Result<Bytes> manifest_bytes = remote.get(kManifestKey);
  if (!manifest_bytes) {
    if (manifest_bytes.error().kind() == ErrorKind::CheckpointNotFound) return std::nullopt;
    return fail(manifest_bytes.error());
  }
  TW_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(*manifest_bytes));
  TW_RETURN_IF_ERROR(check_manifest_keys(manifest));

  TW_RETURN_IF_ERROR(sync_prefix_skipping(remote, local, "", kManifestKey, KeySource::Remote));

  const std::size_t listed = manifest.snapshots.size();
  std::erase_if(manifest.snapshots, [&](const Snapshot& snapshot) { return !files_arrived(local, snapshot); });
  if (const std::size_t dropped = listed - manifest.snapshots.size(); dropped > 0) {
    print_line("[Tarnwick] " + std::to_string(dropped) + " snapshot(s) named by the remote manifest" +
               std::string(18, ' ') + "did not arrive with it and were left out; resuming from what did.\n");
    TW_RETURN_IF_ERROR(persist_manifest(local, manifest));
  } else {
    TW_RETURN_IF_ERROR(local.put(kManifestKey, *manifest_bytes));
  }
  return std::optional<Manifest>(std::move(manifest));
}

RemoteSyncer::RemoteSyncer(std::shared_ptr<SyncChannel> channel, std::uint64_t every_n_saves)
    : tx_(std::move(channel)), gone_(std::make_shared<std::atomic<bool>>(false)), every_n_saves_(every_n_saves) {}

Result<std::unique_ptr<RemoteSyncer>> RemoteSyncer::start(StorageHandle local, StorageHandle remote,
                                                          std::shared_ptr<PendingDeletes> pending,
                                                          std::uint64_t every_n_saves) {
  auto channel = std::make_shared<SyncChannel>();
  std::unique_ptr<RemoteSyncer> syncer(new RemoteSyncer(channel, every_n_saves));
  auto worker =
      std::make_unique<SyncWorker>(channel, std::move(local), std::move(remote), std::move(pending), syncer->gone_);
  try {
    syncer->handle_ = std::thread([worker = std::move(worker)] {
      // Thread names are limited to 15 characters by the kernel.
      pthread_setname_np(pthread_self(), "tarnwick-remote");
      worker->run();
    });
  } catch (const std::system_error& e) {
    return fail(TarnwickError::storage(std::string("Failed to spawn remote sync thread: ") + e.what()));
  }
  return syncer;
}

Result<std::unique_ptr<SyncFollower>> RemoteSyncer::start_for(const WorkerContext& context) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<RemoteSyncer> syncer,
                      start(context.storage, context.config.remote, context.pending_deletes,
                            context.config.sync_every_n_saves.value_or(0)));
  return std::unique_ptr<SyncFollower>(std::move(syncer));
}

RemoteSyncer::~RemoteSyncer() {
  {
    std::lock_guard lock(tx_mutex_);
    if (tx_) {
      (void)tx_->send({SyncCommand::Kind::Shutdown, {}, {}});
      tx_->close_senders();
      tx_.reset();
    }
  }
  if (handle_.joinable()) handle_.join();
}

void RemoteSyncer::notify_save() {
  if (every_n_saves_ == 0) return;
  const std::uint64_t count = save_count_.fetch_add(1) + 1;
  if (count % every_n_saves_ != 0) return;
  std::lock_guard lock(tx_mutex_);
  if (!tx_) return;
  // The snapshots' files before the manifest that names them.
  if (!tx_->send({SyncCommand::Kind::Prefix, "snapshots", {}}) ||
      !tx_->send({SyncCommand::Kind::Prefix, std::string(kManifestKey), {}})) {
    gone_->store(true);
  }
}

Status RemoteSyncer::sync_now() {
  auto reply = std::make_shared<SyncReply>();
  {
    std::lock_guard lock(tx_mutex_);
    if (!tx_) return {};
    if (!tx_->send({SyncCommand::Kind::Now, {}, ReplySender<std::optional<std::string>>(reply)})) {
      gone_->store(true);
      return fail(TarnwickError::storage("Remote sync thread is gone; nothing was synced"));
    }
  }
  if (reply->wait() == SyncReply::Wait::Abandoned) {
    gone_->store(true);
    return fail(TarnwickError::storage(
        "Remote sync thread stopped before reporting; data may not have reached the remote"));
  }
  if (std::optional<std::string> failure = reply->take()) {
    return fail(TarnwickError::storage("Remote sync failed: " + *failure));
  }
  return {};
}

Status RemoteSyncer::sync_prefix(std::string prefix) {
  std::lock_guard lock(tx_mutex_);
  if (!tx_) return {};
  if (!tx_->send({SyncCommand::Kind::Prefix, std::move(prefix), {}})) {
    gone_->store(true);
    return fail(TarnwickError::storage("Remote sync thread is gone; nothing was queued"));
  }
  return {};
}

}  // namespace tarnwick
