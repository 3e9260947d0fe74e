#pragma once
// Spawn attributes every program started here shares: signals back to their defaults,
// none blocked, and a session of its own, as a Windows process is not tied to its
// creator's console.
#include <signal.h>
#include <spawn.h>

namespace proc {

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&m_attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* Get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

}  // namespace proc
