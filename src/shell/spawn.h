// Starting another program the way a freshly started one expects: the process ignores SIGTERM and
// SIGINT (it hears them through its event loop instead), and what it ignores a child would inherit.
#pragma once

#include <spawn.h>

namespace orvel {

// posix_spawn attributes that give the child every signal's default action and an empty signal
// mask, so that SIGTERM ends it.
class DefaultSignals {
 public:
  DefaultSignals();
  ~DefaultSignals();
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace orvel
