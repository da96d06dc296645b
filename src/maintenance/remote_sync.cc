#include "maintenance/remote_sync.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ranges>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "formats/manifest.h"
#include "formats/uuid.h"
#include "maintenance/worker_channel.h"
#include "runtime/pool.h"
#include "runtime/profile.h"

namespace tarnwick {

// The answer to one sync_now: nothing on success, the failure's text otherwise.
using SyncReply = Reply<std::optional<std::string>>;

struct SyncCommand {
  enum class Kind { Prefix, Whole, Shutdown };
  Kind kind;
  std::string prefix;  // Prefix only
  ReplySender<std::optional<std::string>> reply;  // Whole only, when a caller waits for it
};

// A class rather than an alias, so that the header can name it before SyncCommand exists.
class SyncChannel : public WorkerChannel<SyncCommand> {};

namespace {

// How many times a whole sync reads the manifest again after a file it names left the store
// (retention or a merge dropped it meanwhile) before it leaves the rest to the next sync.
constexpr int kManifestReads = 5;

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

// The last component of a key.
std::string_view name_of(std::string_view key) { return key.substr(key.rfind('/') + 1); }

// Whether a key of this store's own listing goes to the remote: never the lock, a record for the
// remote, a dropped marker (those only mean something on this machine) or a temporary file (a
// write still in progress, or one a killed writer left).
bool sent_to_remote(std::string_view key) {
  return is_store_key(key) && !is_dropped_marker_key(key) && !is_temporary_name(name_of(key));
}

std::vector<std::string> files_of(std::span<const Snapshot> snapshots) {
  std::vector<std::string> files;
  for (const Snapshot& snapshot : snapshots) {
    for (std::string& file : snapshot_files(snapshot)) files.push_back(std::move(file));
  }
  return files;
}

// Every key a manifest from the remote names must be a file directly inside its own snapshot's
// directory, which is where this store writes them: anything else could reach beyond the store,
// or overwrite another snapshot's file or the manifest.
Status check_manifest_keys(const Manifest& manifest) {
  for (const Snapshot& snapshot : manifest.snapshots) {
    const std::string directory = snapshot_prefix(snapshot.id) + "/";
    for (const std::string& key : snapshot_files(snapshot)) {
      TW_RETURN_IF_ERROR(check_remote_key(key));
      if (!key.starts_with(directory) || !is_store_key(key)) {
        return fail(TarnwickError::storage("refusing remote key " + tarnwick::quoted(key) +
                                           ": it is not a file of snapshot " + snapshot.id.to_string()));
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

// Whether a failed copy failed because the key is not (or no longer) in the source, as the files
// of a snapshot that retention or a merge drops meanwhile are. A failed existence check does
// not count as gone.
bool vanished_from(const StorageBackend& source, std::string_view key, const TarnwickError& error) {
  if (error.kind() != ErrorKind::CheckpointNotFound) return false;
  Result<bool> exists = source.exists(key);
  return exists && !*exists;
}

// Whether the success lines are wanted: TARNWICK_SYNC_VERBOSE, read once per process at the
// first sync that copied something. Failures are printed whatever it says.
bool verbose() {
  static const bool on = profile::switch_from(std::getenv("TARNWICK_SYNC_VERBOSE"));
  return on;
}

void report_copied(std::uint64_t copied, std::uint64_t skipped, std::string_view what) {
  if (copied == 0 || !verbose()) return;
  print_line("[Tarnwick sync] Copied " + std::to_string(copied) + " files, skipped " + std::to_string(skipped) + " (" +
             std::string(what) + ")\n");
}

// The bytes of `key`, or nothing when the store does not have it.
Result<std::optional<Bytes>> read_if_there(const StorageBackend& storage, std::string_view key) {
  Result<Bytes> bytes = storage.get(key);
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  if (bytes.error().kind() == ErrorKind::CheckpointNotFound) return std::nullopt;
  return fail(std::move(bytes).error());
}

// Deletes every object of snapshot `id` from the remote; whether none is left.
bool delete_remote_snapshot(const StorageBackend& remote, const Uuid& id) {
  const std::string directory = snapshot_prefix(id);
  Result<std::vector<std::string>> keys = remote.list(directory);
  if (!keys) return false;
  bool all_gone = true;
  for (const std::string& key : *keys) {
    if (key.starts_with(directory + "/")) all_gone &= remote.delete_object(key).has_value();
  }
  (void)remote.remove_dir(directory);  // a remote with directories keeps no empty one
  return all_gone;
}

// Deletes from the remote the snapshots this store recorded as dropped, except any that `sent`
// (the manifest the remote now holds) names, and forgets each record once the remote holds
// nothing of its snapshot. A snapshot the store merely lacks is never touched: only a record
// says that it was dropped here. Failures are reported in one line; their records stay for the
// next sync.
void delete_dropped(const StorageBackend& local, const StorageBackend& remote, const Manifest& sent) {
  Result<std::vector<Uuid>> recorded = PendingDeletes::recorded(local);
  if (!recorded) {
    print_line("[Tarnwick sync] Could not read which dropped snapshots to delete from the remote: " +
               recorded.error().message() + "\n");
    return;
  }
  std::unordered_set<Uuid> named;
  for (const Snapshot& snapshot : sent.snapshots) named.insert(snapshot.id);
  std::size_t due = 0;
  std::size_t failed = 0;
  for (const Uuid& id : *recorded) {
    if (named.contains(id)) continue;
    ++due;
    if (!delete_remote_snapshot(remote, id) || !PendingDeletes::forget(local, id)) ++failed;
  }
  if (failed > 0) {
    print_line("[Tarnwick sync] " + std::to_string(failed) + " of " + std::to_string(due) +
               " dropped snapshot(s) could not be removed from the remote; they are unreferenced and still billed "
               "until a later sync removes them\n");
  }
}

class SyncWorker {
 public:
  SyncWorker(std::shared_ptr<SyncChannel> channel, StorageHandle local, StorageHandle remote,
             std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)), local_(std::move(local)), remote_(std::move(remote)), gone_(std::move(gone)) {}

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
        case SyncCommand::Kind::Whole: {
          std::optional<std::string> failure = sync_guarded();
          if (command->reply) {
            command->reply.send(std::move(failure));
          } else if (failure) {
            print_line("[Tarnwick sync] Error syncing the store: " + *failure + "\n");
          }
          break;
        }
      }
    }
  }

  void sync_one_prefix(const std::string& prefix) {
    try {
      Status copied = sync_prefix_skipping(*local_, *remote_, prefix);
      if (!copied) print_line("[Tarnwick sync] Error syncing '" + prefix + "': " + copied.error().message() + "\n");
    } catch (...) {
      print_line("[Tarnwick sync] Syncing '" + prefix + "' panicked: " + panic_message(std::current_exception()) +
                 "\n");
    }
  }

  // A whole sync; nothing on success, the failure's text otherwise.
  std::optional<std::string> sync_guarded() {
    try {
      if (Status synced = sync_whole(); !synced) return synced.error().message();
      return std::nullopt;
    } catch (...) {
      return "sync thread panicked: " + panic_message(std::current_exception());
    }
  }

  // The manifest is read first, and exactly the files it names follow it to the remote, then the
  // pins when they changed, then that same manifest text: the remote's manifest never names a
  // file the remote lacks, whatever the store wrote meanwhile. Deletions come last, once the
  // remote's manifest no longer names what they delete.
  Status sync_whole() {
    for (int read = 1;; ++read) {
      TW_ASSIGN_OR_RETURN(const std::optional<Bytes> text, read_if_there(*local_, kManifestKey));
      if (!text) return {};  // nothing saved yet
      Result<Manifest> manifest = read_manifest(*text);
      if (!manifest) return fail(std::move(manifest).error().with_context("in " + std::string(kManifestKey)));
      TW_ASSIGN_OR_RETURN(const CopyOutcome copied, copy_missing(*local_, *remote_, files_of(manifest->snapshots)));
      report_copied(copied.copied, copied.skipped, "the files manifest.json names");
      if (!copied.missing.empty()) {
        // Dropped since the manifest was read: a newer manifest no longer names it.
        if (read < kManifestReads) continue;
        return fail(TarnwickError::storage(std::string(kManifestKey) + " names " + copied.missing.front() +
                                           ", which is not in the local store"));
      }
      TW_RETURN_IF_ERROR(send_if_changed(kPinsKey, pins_sent_));
      TW_RETURN_IF_ERROR(send_if_changed(kKeepKey, keep_sent_));
      TW_RETURN_IF_ERROR(remote_->put(kManifestKey, *text));
      delete_dropped(*local_, *remote_, *manifest);
      return {};
    }
  }

  // "pins.json" and "keep.json" change in place, so an existence check cannot tell whether the
  // remote's copy is current: each is sent whenever it differs from what this syncer sent last
  // (once after a start).
  Status send_if_changed(std::string_view key, std::optional<Bytes>& sent) {
    TW_ASSIGN_OR_RETURN(std::optional<Bytes> bytes, read_if_there(*local_, key));
    if (!bytes || bytes == sent) return {};
    TW_RETURN_IF_ERROR(remote_->put(key, *bytes));
    sent = std::move(bytes);
    return {};
  }

  std::shared_ptr<SyncChannel> channel_;
  StorageHandle local_;
  StorageHandle remote_;
  std::shared_ptr<std::atomic<bool>> gone_;
  std::optional<Bytes> pins_sent_;
  std::optional<Bytes> keep_sent_;
};

}  // namespace

Result<CopyOutcome> copy_missing(const StorageBackend& source, const StorageBackend& destination,
                                 std::span<const std::string> keys) {
  CopyOutcome outcome;
  for (const std::string& key : keys) {
    if (present(destination, key)) {
      ++outcome.skipped;
      continue;
    }
    if (Status sent = copy_one(source, destination, key); !sent) {
      if (!vanished_from(source, key, sent.error())) return fail(std::move(sent).error());
      outcome.missing.push_back(key);
      continue;
    }
    ++outcome.copied;
  }
  return outcome;
}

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
  if (key == kManifestKey || key == kPinsKey || key == kKeepKey) return true;
  constexpr std::string_view kSnapshots = "snapshots/";
  if (!key.starts_with(kSnapshots)) return false;
  const std::string_view rest = key.substr(kSnapshots.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !Uuid::parse(rest.substr(0, slash))) return false;
  const std::string_view name = rest.substr(slash + 1);
  return !name.empty() && name.find('/') == std::string_view::npos;
}

Status sync_prefix_skipping(const StorageBackend& source, const StorageBackend& destination,
                            std::string_view prefix) {
  if (names_one_object(prefix)) {
    TW_ASSIGN_OR_RETURN(const std::optional<Bytes> bytes, read_if_there(source, prefix));
    if (!bytes) return {};
    return destination.put(prefix, *bytes);
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> listed, source.list(prefix));
  std::erase_if(listed, [](const std::string& key) { return !sent_to_remote(key); });
  TW_ASSIGN_OR_RETURN(const CopyOutcome copied, copy_missing(source, destination, listed));
  report_copied(copied.copied, copied.skipped, "prefix: '" + std::string(prefix) + "'");
  return {};
}

Result<std::optional<RemoteCopy>> restore_store(const StorageBackend& remote, const StorageBackend& local,
                                                const Manifest& local_manifest) {
  TW_ASSIGN_OR_RETURN(const std::optional<Bytes> text, read_if_there(remote, kManifestKey));
  if (!text) return std::nullopt;
  Result<Manifest> manifest = read_manifest(*text);
  if (!manifest) return fail(std::move(manifest).error().with_context("in the remote's " + std::string(kManifestKey)));
  TW_RETURN_IF_ERROR(check_manifest_keys(*manifest));

  // What the store lists stays as it is, and what it dropped itself stays dropped.
  TW_ASSIGN_OR_RETURN(const std::vector<Uuid> dropped_here, PendingDeletes::recorded(local));
  std::unordered_set<Uuid> not_wanted(dropped_here.begin(), dropped_here.end());
  for (const Snapshot& snapshot : local_manifest.snapshots) not_wanted.insert(snapshot.id);
  std::vector<Snapshot> wanted;
  for (const Snapshot& snapshot : manifest->snapshots) {
    if (!not_wanted.contains(snapshot.id)) wanted.push_back(snapshot);
  }

  std::vector<std::string> keys = files_of(wanted);
  keys.emplace_back(kPinsKey);
  keys.emplace_back(kKeepKey);
  TW_ASSIGN_OR_RETURN(const CopyOutcome copied, copy_missing(remote, local, keys));

  const std::unordered_set<std::string> missing(copied.missing.begin(), copied.missing.end());
  RemoteCopy copy{.remote = std::move(*manifest)};
  for (Snapshot& snapshot : wanted) {
    const std::vector<std::string> files = snapshot_files(snapshot);
    if (std::any_of(files.begin(), files.end(), [&](const std::string& file) { return missing.contains(file); })) {
      ++copy.incomplete;
    } else {
      copy.arrived.push_back(std::move(snapshot));
    }
  }
  return std::optional<RemoteCopy>(std::move(copy));
}

RemoteSyncer::RemoteSyncer(std::shared_ptr<SyncChannel> channel, std::uint64_t every_n_saves)
    : tx_(std::move(channel)), gone_(std::make_shared<std::atomic<bool>>(false)), every_n_saves_(every_n_saves) {}

Result<std::unique_ptr<RemoteSyncer>> RemoteSyncer::start(StorageHandle local, StorageHandle remote,
                                                          std::uint64_t every_n_saves) {
  auto channel = std::make_shared<SyncChannel>();
  std::unique_ptr<RemoteSyncer> syncer(new RemoteSyncer(channel, every_n_saves));
  auto worker = std::make_unique<SyncWorker>(channel, std::move(local), std::move(remote), syncer->gone_);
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
                      start(context.storage, context.config.remote, context.config.sync_every_n_saves.value_or(0)));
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
  if (!tx_->send({SyncCommand::Kind::Whole, {}, {}})) gone_->store(true);
}

Status RemoteSyncer::sync_now() {
  auto reply = std::make_shared<SyncReply>();
  {
    std::lock_guard lock(tx_mutex_);
    if (!tx_) return {};
    if (!tx_->send({SyncCommand::Kind::Whole, {}, ReplySender<std::optional<std::string>>(reply)})) {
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
