#include "coordinator/own_rounds.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace tarnwick {
namespace {

// Held across a fork, so that a forked child finds the registry whole and its mutex free.
struct OwnRounds {
  OwnRounds() {
    ::pthread_atfork([] { own_rounds().mutex.lock(); }, [] { own_rounds().mutex.unlock(); },
                     [] { own_rounds().mutex.unlock(); });
  }
  std::mutex mutex;
  std::unordered_map<Uuid, pid_t> creator;  // round -> the process that created it

  static OwnRounds& own_rounds() {
    static OwnRounds* rounds = new OwnRounds();  // never destroyed: managers may close during exit
    return *rounds;
  }
};

OwnRounds& own_rounds() { return OwnRounds::own_rounds(); }

}  // namespace

void note_own_round(const Uuid& id) {
  OwnRounds& rounds = own_rounds();
  std::lock_guard lock(rounds.mutex);
  rounds.creator[id] = ::getpid();
}

void forget_own_round(const Uuid& id) {
  OwnRounds& rounds = own_rounds();
  std::lock_guard lock(rounds.mutex);
  rounds.creator.erase(id);
}

bool is_own_round(const Uuid& id) {
  OwnRounds& rounds = own_rounds();
  std::lock_guard lock(rounds.mutex);
  auto found = rounds.creator.find(id);
  return found != rounds.creator.end() && found->second == ::getpid();
}

}  // namespace tarnwick
