// The one way the engine touches bytes at rest: whole objects addressed by "/"-separated keys
// relative to the store root, and the local filesystem backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/error.h"

namespace tarnwick {

// One object written piece by piece. Nothing of it is visible until `commit` replaces the object
// atomically; a writer released without a successful commit leaves no trace.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  // Appends the parts, back to back, after what was appended before.
  [[nodiscard]] virtual Status append(std::span<const ByteView> parts) = 0;
  // Replaces bytes already appended, for a header that is known only at the end.
  [[nodiscard]] virtual Status overwrite(std::uint64_t offset, ByteView bytes) = 0;
  [[nodiscard]] virtual Status commit() = 0;
};

// One entry directly below a listed prefix.
struct ListedChild {
  std::string name;
  bool is_directory = false;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Writes `bytes` as the whole object `key`, replacing any previous object atomically.
  [[nodiscard]] Status put(std::string_view key, ByteView bytes) const {
    ByteView parts[] = {bytes};
    return put_parts(key, parts);
  }
  // Writes the parts back to back as one object, atomically.
  [[nodiscard]] virtual Status put_parts(std::string_view key, std::span<const ByteView> parts) const = 0;
  // A writer for an object whose pieces arrive over time (a pack written while its tensors are
  // still being encoded). By default the pieces are collected in memory and handed to
  // put_parts on commit; backends that can stream override it. The backend must outlive it.
  [[nodiscard]] virtual Result<std::unique_ptr<ObjectWriter>> open_writer(std::string_view key) const;
  // The whole object; CheckpointNotFound(key) when it does not exist.
  [[nodiscard]] virtual Result<Bytes> get(std::string_view key) const = 0;
  // At most `length` bytes from `offset`; shorter when the object ends first.
  [[nodiscard]] virtual Result<Bytes> get_range(std::string_view key, std::uint64_t offset,
                                                std::uint64_t length) const = 0;
  // get_range written into `into` (at most into.size() bytes from `offset`); the number of bytes
  // read, fewer when the object ends first. By default a get_range copied over; backends that
  // can read in place override it, so that a load reads straight into its own buffers.
  [[nodiscard]] virtual Result<std::size_t> read_range_into(std::string_view key, std::uint64_t offset,
                                                            MutableByteView into) const;
  [[nodiscard]] virtual Result<bool> exists(std::string_view key) const = 0;
  // A token that changes whenever the object is replaced, found without reading the object, so
  // that a reader can tell cheaply whether an object it read before is still the same. Nothing
  // when the backend cannot tell that cheaply or the object cannot be looked up: the caller then
  // reads the object. Objects are only ever replaced whole (see put_parts).
  virtual std::optional<std::string> version(std::string_view key) const;
  // Removes the object; a missing object is success.
  [[nodiscard]] virtual Status delete_object(std::string_view key) const = 0;
  // Removes the directory behind `prefix` when it is empty; fails only for a prefix that the
  // backend refuses to change (as every operation does).
  [[nodiscard]] virtual Status remove_dir(std::string_view prefix) const = 0;
  // Whether changing what lies below `prefix` stays inside the store. Changing operations refuse
  // a key that does not; retention and recovery ask first, to leave such a snapshot alone. By
  // default every key does.
  virtual bool changes_stay_inside(std::string_view prefix) const;
  // Every object below `prefix`, as keys relative to the root, in no particular order.
  [[nodiscard]] virtual Result<std::vector<std::string>> list(std::string_view prefix) const = 0;
  // The directory on this machine that holds the objects, where writers of the store take
  // their advisory lock; none for a store that is not a local directory.
  virtual std::optional<std::filesystem::path> local_root() const { return std::nullopt; }
  // The objects and directories directly below `prefix`, one level deep, in no particular order;
  // nothing when the prefix does not exist. By default derived from `list`, so a backend without
  // real directories reports a name as a directory exactly when objects lie below it; the local
  // backend also reports directories that hold nothing, which `list` never shows.
  [[nodiscard]] virtual Result<std::vector<ListedChild>> list_children(std::string_view prefix) const;
};

using StorageHandle = std::shared_ptr<const StorageBackend>;

// Refuses a key or prefix that could name something outside the store root once joined to it:
// an absolute path, a ".." component, or a NUL byte (which the OS would silently cut short).
// Keys reach the backends from documents that another process or a bucket may have written.
[[nodiscard]] Status check_key(std::string_view key);

// Objects as files under `root`. Every write goes to a fresh temporary file beside the target,
// is padded with zero bytes to a multiple of `block_size`, flushed, and renamed over the
// target, so a reader sees either the old object or the whole new one. Files are created with
// mode 0666 and directories with 0777, less the process umask, as other tools create them.
//
// Reads follow symbolic links. Changes (writes, deletions, directory removals) reach their
// target's directory by walking down from the root one directory at a time without following
// links, and refuse a key whose way passes through one: a link inside the store (a snapshot
// directory moved to another disk and linked back) may lead anywhere, and nothing outside the
// store may be deleted or written. The root itself may be a link.
class LocalStorage final : public StorageBackend {
 public:
  static constexpr std::uint64_t kBlockSize = 4096;

  // A `block_size` of 0 turns padding off.
  explicit LocalStorage(std::filesystem::path root, std::uint64_t block_size = kBlockSize)
      : root_(std::move(root)), block_size_(block_size) {}

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t block_size() const { return block_size_; }

  [[nodiscard]] Status put_parts(std::string_view key, std::span<const ByteView> parts) const override;
  // Streams the pieces into the temporary file; commit pads, flushes and renames it into place.
  [[nodiscard]] Result<std::unique_ptr<ObjectWriter>> open_writer(std::string_view key) const override;
  [[nodiscard]] Result<Bytes> get(std::string_view key) const override;
  [[nodiscard]] Result<Bytes> get_range(std::string_view key, std::uint64_t offset,
                                        std::uint64_t length) const override;
  [[nodiscard]] Result<std::size_t> read_range_into(std::string_view key, std::uint64_t offset,
                                                    MutableByteView into) const override;
  [[nodiscard]] Result<bool> exists(std::string_view key) const override;
  // The file's device, inode, size and modification and change times to the nanosecond: a write
  // renames a new file into place, so every write changes at least the inode.
  std::optional<std::string> version(std::string_view key) const override;
  [[nodiscard]] Status delete_object(std::string_view key) const override;
  [[nodiscard]] Status remove_dir(std::string_view prefix) const override;
  bool changes_stay_inside(std::string_view prefix) const override;
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view prefix) const override;
  std::optional<std::filesystem::path> local_root() const override { return root_; }
  [[nodiscard]] Result<std::vector<ListedChild>> list_children(std::string_view prefix) const override;

 private:
  std::filesystem::path path_of(std::string_view key) const { return root_ / std::filesystem::path(key); }

  std::filesystem::path root_;
  std::uint64_t block_size_;
};

// Whether `name` (one path component) has the form of the temporary files this store writes
// beside their targets: ".tmp" followed by 6 characters from [A-Za-z0-9]. One left behind
// means a writer was killed before it could rename or remove it.
bool is_temporary_name(std::string_view name);

// Flushes a directory's entries to the device; failures are ignored.
void sync_dir(const std::filesystem::path& path);

// Told after each flush that makes bytes durable, so that a test can work out what a power loss
// at any moment would keep: `path` is the name a file had when its data was flushed, or a
// directory whose entries were. Process-wide; none by default.
class FlushObserver {
 public:
  virtual ~FlushObserver() = default;
  virtual void file_flushed(const std::filesystem::path& path) = 0;
  virtual void directory_flushed(const std::filesystem::path& path) = 0;
};
void set_flush_observer(FlushObserver* observer);

// Whether files and directories are flushed to the device: TARNWICK_FSYNC, read once per
// process at the first call.
bool fsync_enabled();

// The switch for one value of TARNWICK_FSYNC (nullptr when unset): off only for exactly "0" or
// "false".
bool fsync_switch_from(const char* value);

}  // namespace tarnwick
