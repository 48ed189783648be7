// The application handle every operation takes: the shell, the configuration and the state the
// application manages. Windows are never kept here; operations look them up by label.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/config.h"
#include "shell/shell.h"
#include "shell/stop.h"

namespace orvel {

// True while the application switched itself to Accessory because the active Space does not hold
// the visible dashboard. Touched only through exchange.
extern std::atomic<bool> AWAY_FOR_FULL_SCREEN;

struct TrayMenu {
  std::shared_ptr<shell::MenuItemHandle> line;
  std::shared_ptr<shell::MenuItemHandle> primary;
  std::shared_ptr<shell::MenuItemHandle> stop;
};

struct PendingUpdate;  // app/update.h

// How long a quit waits for what the workers are doing to end (an administrator prompt, an
// install's clean-up) before the process goes.
inline constexpr std::chrono::milliseconds kQuitGrace{450};

// The worker pool of the asynchronous commands. A task that finds every worker busy gets a new
// one (up to a bound), so one stalled call never holds up the next; workers start on first use.
class AsyncRuntime {
 public:
  static constexpr unsigned kMaxWorkers = 16;
  explicit AsyncRuntime(unsigned max_workers = kMaxWorkers);
  // Waits for every queued and running task.
  ~AsyncRuntime();
  void spawn(std::function<void()> task);
  // Waits until every queued and running task has finished (tests and benchmarks).
  void drain();
  // The same for at most `limit`; true when everything finished.
  bool drain_for(std::chrono::milliseconds limit);

 private:
  void work();
  const unsigned max_workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  unsigned busy_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class App {
 public:
  App(shell::Shell& shell, Config config);
  // Stops what the workers are doing and waits for them.
  ~App();

  shell::Shell& shell() { return shell_; }
  const Config& config() const { return config_; }

  // Requested once the application is quitting: transfers end and nothing more is installed.
  StopToken stopping() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  std::optional<TrayMenu> tray_menu;
  // The display the pill was last seen on (main thread only).
  std::optional<shell::Monitor> pill_display;
  std::unique_ptr<PendingUpdate> pending_update;
  AsyncRuntime& runtime() { return *runtime_; }

 private:
  shell::Shell& shell_;
  Config config_;
  StopSource stop_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

}  // namespace orvel
