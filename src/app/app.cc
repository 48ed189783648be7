#include "app/app.h"

#include <iostream>

#include "app/update.h"

namespace orvel {

std::atomic<bool> AWAY_FOR_FULL_SCREEN{false};

AsyncRuntime::AsyncRuntime(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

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
  }
  cv_.notify_one();
}

void AsyncRuntime::drain() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void AsyncRuntime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    task();
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    idle_cv_.notify_all();
  }
}

App::App(shell::Shell& shell, Config config)
    : pending_update(std::make_unique<PendingUpdate>()),
      shell_(shell),
      config_(std::move(config)),
      runtime_(std::make_unique<AsyncRuntime>()) {
  after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
    std::thread([this, delay, task = std::move(task)]() mutable {
      std::this_thread::sleep_for(delay);
      (void)shell_.post(std::move(task));
    }).detach();
  };
}

App::~App() = default;

void App::diag(const std::string& line) {
  if (diag_sink) {
    diag_sink(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

}  // namespace orvel
