#include "gtk/instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

// A launch writes one line: "reopen", or "action NAME".
constexpr std::string_view kAsk = "reopen\n";
constexpr std::string_view kActionAsk = "action ";
constexpr std::string_view kAnswer = "ok\n";
constexpr int kAnswerWaitMs = 5000;
constexpr std::size_t kLongestAsk = 64;

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestAsk - kActionAsk.size() - 1) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// The request in `line` (one whole line), or false when it is none.
bool parse_ask(std::string_view line, LaunchRequest& out) {
  if (line == kAsk) {
    out = std::nullopt;
    return true;
  }
  if (!line.starts_with(kActionAsk) || !line.ends_with('\n')) return false;
  std::string_view name = line.substr(kActionAsk.size(), line.size() - kActionAsk.size() - 1);
  if (!plain_name(name)) return false;
  out = std::string(name);
  return true;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The other end belongs to this user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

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
  sockaddr_un address{};
  if (!fill_address(path, address)) return std::nullopt;
  return path;
}

Handover hand_over(const std::filesystem::path& path, const std::optional<std::string>& action) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return Handover::NoneRunning;
  const std::string ask = action ? std::string(kActionAsk) + *action + "\n" : std::string(kAsk);
  if (action && !plain_name(*action)) return Handover::Unanswered;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::NoneRunning;
  Handover result = Handover::NoneRunning;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    result = Handover::Unanswered;
    if (peer_is_us(fd) &&
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      pollfd p{fd, POLLIN, 0};
      char answer[8] = {};
      if (::poll(&p, 1, kAnswerWaitMs) == 1 &&
          ::recv(fd, answer, sizeof answer - 1, 0) == static_cast<ssize_t>(kAnswer.size()) &&
          kAnswer == answer)
        result = Handover::Reopened;
    }
  }
  ::close(fd);
  return result;
}

std::unique_ptr<InstanceListener> InstanceListener::start(
    const std::filesystem::path& path, std::function<void(LaunchRequest)> on_launch) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // Nobody answered there (hand_over said so): what is left is a dead program's socket.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    diag("cannot listen for later launches at " + path.string() + ": " + std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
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
    // A launch writes its one line at once; one that does not within a moment is dropped.
    char line[kLongestAsk + 1] = {};
    pollfd p{client, POLLIN, 0};
    ssize_t got = 0;
    if (peer_is_us(client) && ::poll(&p, 1, 1000) == 1) got = ::recv(client, line, kLongestAsk, 0);
    LaunchRequest request;
    if (got > 0 && parse_ask(std::string_view(line, static_cast<std::size_t>(got)), request)) {
      guarded("a later launch", [&] { listener->on_launch_(request); });
      (void)::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace orvel::gtk
