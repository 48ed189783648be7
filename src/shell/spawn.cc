#include "shell/spawn.h"

#include <signal.h>

namespace orvel {

DefaultSignals::DefaultSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  // Their action cannot be changed: naming them would only fail the spawn on some systems.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(&attr_,
                           static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

DefaultSignals::~DefaultSignals() {
  posix_spawnattr_destroy(&attr_);
}

}  // namespace orvel
