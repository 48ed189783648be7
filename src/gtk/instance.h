// One program per user in every environment: the first one listens on a socket in the user's
// private runtime folder; a later launch asks it to reopen, or to perform an action, and ends. This
// works with or without a session bus, beside the bus name the application also holds. The line a
// launch writes and its answer are shell/instance.h's; here they are heard on the GTK main loop.
#pragma once

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/instance.h"

namespace orvel::gtk {

// Where the socket of the application `id` lives for this user; nullopt when no private folder
// can be found or the path is too long for a socket.
std::optional<std::filesystem::path> instance_socket_path(const std::string& id);

enum class Handover {
  NoneRunning,  // no program answers: this one goes on
  Reopened,     // the running program reopened: this one ends
  Unanswered,   // a program holds the socket but does not answer
};
// Asks the program listening at `path`, if any, to reopen, or to perform `action` when given
// (a name of letters, digits and dashes).
Handover hand_over(const std::filesystem::path& path,
                   const std::optional<std::string>& action = std::nullopt);

// What a later launch asks for: nullopt to reopen, else the action it names.
using LaunchRequest = shell::LaunchAsk;

// Listens at `path` on the main loop and runs `on_launch` for each launch that asks.
class InstanceListener {
 public:
  static std::unique_ptr<InstanceListener> start(const std::filesystem::path& path,
                                                 std::function<void(LaunchRequest)> on_launch);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  InstanceListener(int fd, std::filesystem::path path,
                   std::function<void(LaunchRequest)> on_launch);
  static gboolean accept_cb(gint fd, GIOCondition, gpointer self) noexcept;

  int fd_;
  guint source_ = 0;
  std::filesystem::path path_;
  std::function<void(LaunchRequest)> on_launch_;
};

}  // namespace orvel::gtk
