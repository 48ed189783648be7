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
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "shell/shell.h"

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

// A small worker pool for the asynchronous commands.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned workers = 2);
  ~AsyncRuntime();
  void spawn(std::function<void()> task);
  // Waits until every queued and running task has finished (tests and orderly shutdown).
  void drain();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  unsigned busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class App {
 public:
  App(shell::Shell& shell, Config config);
  ~App();

  shell::Shell& shell() { return shell_; }
  const Config& config() const { return config_; }

  // Diagnostics: single lines starting "[orvel] ", on standard error unless redirected.
  void diag(const std::string& line);
  std::function<void(const std::string&)> diag_sink;

  // Runs `task` on the main thread after `delay`, from a short-lived thread of its own.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;

  std::optional<TrayMenu> tray_menu;
  std::unique_ptr<PendingUpdate> pending_update;
  AsyncRuntime& runtime() { return *runtime_; }

 private:
  shell::Shell& shell_;
  Config config_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

}  // namespace orvel
