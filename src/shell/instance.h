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
#include <string_view>
#include <thread>

namespace orvel::shell {

// What a later launch asks of the running program: nullopt to reopen, else the action it names
// (letters, digits and dashes).
using LaunchAsk = std::optional<std::string>;

// The wire between a later launch and the running program, for the server below and for the GTK
// backend, which listens on its main loop: the launch writes one line, "reopen" or "action NAME",
// and the program answers "ok" once it has taken it.

// Whether `name` can be asked for: letters, digits and dashes, few enough for the one line.
bool plain_action_name(std::string_view name);

// Whether `path` fits a Unix socket's address.
bool socket_path_fits(const std::filesystem::path& path);

// A close-on-exec socket listening at `path`, where whatever was there (a dead program's socket:
// the caller made sure none answers) is replaced; -1 with `why` when it cannot.
int listen_at(const std::filesystem::path& path, std::string& why);

enum class Asked {
  Answered,       // the running program took `ask`
  NoneListening,  // nobody listens at the path
  Unanswered,     // a program listens but does not answer
};
// Hands `ask` (an action, when given, that is plain_action_name) to the program listening at
// `path` and waits for its answer.
Asked ask_running(const std::filesystem::path& path, const LaunchAsk& ask);

// Hears the launch on `client`, accepted from listen_at's socket: reads its one line, runs
// `on_ask` for what it asks (reporting what that throws) and answers. A line that asks nothing
// is neither acted on nor answered. The caller closes `client`.
void hear_launch(int client, const std::function<void(LaunchAsk)>& on_ask);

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
