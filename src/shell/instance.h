// One program per user, however it was started (a launchd agent or login item bypasses the
// system's own single-instance rule): the first process holds an flock'ed lock file in the
// application's data folder and listens on a Unix socket beside it; a later launch hands its
// request over the socket and ends. Plain POSIX, for macOS and Linux alike.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orvel::shell {

// What a later launch asks of the running program: nullopt to reopen, else the action it names
// (letters, digits and dashes).
using LaunchAsk = std::optional<std::string>;

// The running program's side: holds the lock, and hears each later launch on a thread of its own.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Listens at `socket` for the holder of the lock `lock_fd` (which it closes at the end, as
  // it does on failure); nullptr with `why` when it cannot.
  static std::unique_ptr<InstanceServer> listen(int lock_fd, const std::filesystem::path& socket,
                                                std::function<void(LaunchAsk)> on_ask,
                                                std::string& why);

 private:
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket,
                 std::function<void(LaunchAsk)> on_ask);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_;
  std::function<void(LaunchAsk)> on_ask_;
  std::thread thread_;
};

struct InstanceClaim {
  enum class Outcome {
    Primary,      // this process is the one: `server` hears later launches
    HandedOver,   // the running program took the request: this one ends
    Unanswered,   // a program holds the lock but does not answer
    Unavailable,  // no lock or socket can be had here: this process goes on alone
  };
  Outcome outcome = Outcome::Unavailable;
  std::unique_ptr<InstanceServer> server;
  std::string why;  // for Unanswered and Unavailable
};

// Claims the single instance in `folder` (made, private, when missing). When another process
// holds it, `ask` is handed to it. `on_ask` runs on the server's thread for each later launch.
InstanceClaim claim_instance(const std::filesystem::path& folder, const LaunchAsk& ask,
                             std::function<void(LaunchAsk)> on_ask);

}  // namespace orvel::shell
