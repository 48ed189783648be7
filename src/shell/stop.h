// A request to stop, shared between the thread that asks and the threads that watch: the
// application asks once when it quits, and transfers and installs in flight end at once. The
// same meaning as the standard library's stop source, token and callback, which Apple's libc++
// does not offer for macOS 13.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvel {

namespace detail {
struct StopState {
  std::atomic<bool> requested{false};
  std::mutex mutex;  // held while callbacks are added, removed or run
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};
}  // namespace detail

// Tells whether a stop was requested. A default one can never be stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const noexcept { return state_ && state_->requested.load(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}
  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const noexcept { return state_->requested.load(); }
  // Runs every registered callback once, on this thread; false when a stop was already asked.
  bool request_stop();

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `fn` when a stop is requested, or at once when it already was. Once the destructor
// returns, `fn` is not running and will not run.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace orvel
