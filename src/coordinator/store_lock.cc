#include "coordinator/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tarnwick {
namespace {

// The process id the holder wrote into the lock file, as text; "unknown" before it has.
std::string holder_of(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.pop_back();
  if (pid.empty()) return "unknown";
  if (pid == std::to_string(::getpid())) pid += ", this process";
  return pid;
}

// Replaces the file's content with this process's id.
void write_holder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, pid.data(), pid.size(), 0);  // the id only improves a refusal's message
}

}  // namespace

Result<std::unique_ptr<StoreLock>> StoreLock::acquire(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kFileName;
  // Mode 0666 less the umask, as other tools create files. A link in its place is refused rather
  // than followed: the holder truncates and writes the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(TarnwickError::from_errno(errno, "opening the store lock " + path.string()));
  std::unique_ptr<StoreLock> lock(new StoreLock(fd));
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(TarnwickError::storage("the store " + root.string() + " is being written by another manager (process " +
                                         holder_of(fd) + ", which holds " + path.string() +
                                         "); a store has one writer at a time: close that manager first, or open this one "
                                         "read-only to read the store beside it"));
    }
    // A filesystem without flock: writing goes on, unprotected, rather than not at all.
    const std::string line = "[Tarnwick] Cannot lock " + path.string() + " (" +
                             TarnwickError::from_errno(errno).text() +
                             "); a second manager writing this store would not be refused\n";
    std::fputs(line.c_str(), stderr);
    return lock;
  }
  write_holder(fd);
  return lock;
}

StoreLock::~StoreLock() { ::close(fd_); }  // closing the last descriptor releases the lock

}  // namespace tarnwick
