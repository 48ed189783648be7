// The release found by the last update check, kept for the install that may follow.
#pragma once

#include <memory>
#include <mutex>

namespace orvel {
namespace updater {
struct Release;
}

struct PendingUpdate {
  std::mutex mutex;
  std::shared_ptr<const updater::Release> release;  // empty: nothing found yet
};

}  // namespace orvel
