#include "gtk/instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

// A folder only this user can reach.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> instance_socket_path(const std::string& id) {
  std::filesystem::path dir;
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dir = runtime;
  } else {
    // No runtime folder: one of our own under /tmp, made private and checked to be ours.
    dir = std::filesystem::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  if (!private_folder(dir)) return std::nullopt;
  std::filesystem::path path = dir / (id + ".instance");
  if (!shell::socket_path_fits(path)) return std::nullopt;
  return path;
}

Handover hand_over(const std::filesystem::path& path, const std::optional<std::string>& action) {
  if (action && !shell::plain_action_name(*action)) return Handover::Unanswered;
  switch (shell::ask_running(path, action)) {
    case shell::Asked::Answered:
      return Handover::Reopened;
    case shell::Asked::Unanswered:
      return Handover::Unanswered;
    case shell::Asked::NoneListening:
      break;
  }
  return Handover::NoneRunning;
}

std::unique_ptr<InstanceListener> InstanceListener::start(
    const std::filesystem::path& path, std::function<void(LaunchRequest)> on_launch) {
  // Nobody answered there (hand_over said so): what is left is a dead program's socket.
  std::string why;
  const int fd = shell::listen_at(path, why);
  if (fd < 0) {
    diag("later launches are not heard: " + why);
    return nullptr;
  }
  // The main loop accepts until none is left waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<InstanceListener>(new InstanceListener(fd, path, std::move(on_launch)));
}

InstanceListener::InstanceListener(int fd, std::filesystem::path path,
                                   std::function<void(LaunchRequest)> on_launch)
    : fd_(fd), path_(std::move(path)), on_launch_(std::move(on_launch)) {
  source_ = g_unix_fd_add(fd_, G_IO_IN, accept_cb, this);
}

InstanceListener::~InstanceListener() {
  if (source_) g_source_remove(source_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

gboolean InstanceListener::accept_cb(gint fd, GIOCondition, gpointer self) noexcept {
  auto* listener = static_cast<InstanceListener*>(self);
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    guarded("a later launch", [&] { shell::hear_launch(client, listener->on_launch_); });
    ::close(client);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace orvel::gtk
