#include "shell/stop.h"

#include <algorithm>

namespace orvel {

bool StopSource::request_stop() {
  std::lock_guard lock(state_->mutex);
  if (state_->requested.exchange(true)) return false;
  // Held while the callbacks run, so that a callback being destroyed on another thread waits
  // for its run to end. A callback must not destroy itself or register another.
  for (auto& [id, fn] : state_->callbacks) fn();
  state_->callbacks.clear();
  return true;
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> fn) {
  if (!token.state_) return;
  {
    std::lock_guard lock(token.state_->mutex);
    if (!token.state_->requested.load()) {
      state_ = token.state_;
      id_ = ++state_->next_id;
      state_->callbacks.emplace_back(id_, std::move(fn));
      return;
    }
  }
  fn();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace orvel
