#include "coordinator/store_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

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

// Every lock this process holds. A forked child shares the open file descriptions of its
// parent, and a flock belongs to the description: a child that kept its copies (a data loader's
// worker, forked while the writer was open) would hold the store after the parent closed it. So
// the child closes its copies as it starts; the registry's mutex is held across the fork, so the
// child never sees it half-changed.
class HeldLocks {
 public:
  static HeldLocks& instance() {
    static HeldLocks* held = new HeldLocks();  // never destroyed: forks may happen during exit
    return *held;
  }

  void add(StoreLock* lock) {
    std::lock_guard guard(mutex_);
    locks_.insert(lock);
  }
  void remove(StoreLock* lock) {
    std::lock_guard guard(mutex_);
    locks_.erase(lock);
  }

 private:
  HeldLocks() { ::pthread_atfork(&before_fork, &in_parent, &in_child); }

  static void before_fork() { instance().mutex_.lock(); }
  static void in_parent() { instance().mutex_.unlock(); }
  static void in_child() {
    HeldLocks& held = instance();
    for (StoreLock* lock : held.locks_) lock->forget_in_child();
    held.locks_.clear();
    held.mutex_.unlock();
  }

  std::mutex mutex_;
  std::unordered_set<StoreLock*> locks_;
};

}  // namespace

StoreLock::StoreLock(int fd) : fd_(fd) { HeldLocks::instance().add(this); }

void StoreLock::forget_in_child() {
  ::close(fd_);  // the parent's description keeps the lock
  fd_ = -1;
}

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

StoreLock::~StoreLock() {
  HeldLocks::instance().remove(this);
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace tarnwick
