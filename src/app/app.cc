#include "app/app.h"

#include "app/update.h"

namespace orvel {

std::atomic<bool> AWAY_FOR_FULL_SCREEN{false};

AsyncRuntime::AsyncRuntime(unsigned max_workers) : max_workers_(max_workers ? max_workers : 1) {}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < max_workers_)
      threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

void AsyncRuntime::drain() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

bool AsyncRuntime::drain_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, limit, [this] { return queue_.empty() && busy_ == 0; });
}

void AsyncRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // what it captured goes before the pool says it is idle
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }
}

App::App(shell::Shell& shell, Config config)
    : pending_update(std::make_unique<PendingUpdate>()),
      shell_(shell),
      config_(std::move(config)),
      runtime_(std::make_unique<AsyncRuntime>()) {}

App::~App() {
  stop_.request_stop();
  runtime_.reset();
}

}  // namespace orvel
