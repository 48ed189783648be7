/*
 * Decides by a non-blocking file lock whether this process becomes the running program or passes
 * its request to the one holding the lock. claim_instance loops: with the lock it builds an
 * InstanceServer, which keeps the lock descriptor for life; without it, it tries ask_running until
 * there is an answer, a refusal or the deadline. On the other side the server's thread sits in
 * serve, accepts one launch at a time and runs the handler through hear_launch before answering.
 * The lock must be held before listen_at is called, because that call removes whatever socket is
 * at the path.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>

#include "shell/diag.h"

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

// A launch writes one line: "reopen", or "action NAME"; the program answers "ok".
constexpr std::string_view kReopen = "reopen\n";
constexpr std::string_view kAction = "action ";
constexpr std::string_view kAnswer = "ok\n";
// Whole line, newline included. After "action " (7) and the newline (1), 56 characters remain for
// the name, which is the limit plain_action_name applies.
constexpr std::size_t kLongestAsk = 64;
// How long a later launch waits for the running program: to finish starting (the lock is taken
// before the socket listens), and then to answer.
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr int kAnswerWaitMs = 5000;

bool parse_ask(std::string_view line, LaunchAsk& out) {
  if (line == kReopen) {
    out = std::nullopt;
    return true;
  }
  if (!line.starts_with(kAction) || !line.ends_with('\n')) return false;
  // For "action show-all\n", 16 characters, this takes 16 - 7 - 1 = 8 from offset 7: "show-all".
  // The two checks above guarantee at least 8 characters, so the subtraction cannot wrap; "action
  // \n" gives an empty name, refused next.
  const std::string_view name = line.substr(kAction.size(), line.size() - kAction.size() - 1);
  if (!plain_action_name(name)) return false;
  out = std::string(name);
  return true;
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A length equal to the array's is refused too, since the copy below includes the terminating
  // zero.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A descriptor no program this one starts inherits (macOS has no SOCK_CLOEXEC).
int close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int stream_socket() {
  const int fd = close_on_exec(::socket(AF_UNIX, SOCK_STREAM, 0));
#ifdef SO_NOSIGPIPE
  // macOS: a peer gone mid-answer is an error, not SIGPIPE (it has no MSG_NOSIGNAL).
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

// Makes one send and returns its count, which may be short or -1; ask_running compares it with the
// line's length.
ssize_t send_all(int fd, std::string_view text) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
#else
  return ::send(fd, text.data(), text.size(), 0);
#endif
}

// The other end runs as this user.
bool peer_is_us(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::getuid();
#else
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
#endif
}

}  // namespace

bool plain_action_name(std::string_view name) {
  // An empty name is refused here, as the loop below would let it through.
  if (name.empty() || name.size() > kLongestAsk - kAction.size() - 1) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

bool socket_path_fits(const fs::path& path) {
  sockaddr_un address{};
  return fill_address(path, address);
}

int listen_at(const fs::path& path, std::string& why) {
  sockaddr_un address{};
  // A path too long for the address and a failed socket call both end as -1, so they share one
  // message.
  const int fd = fill_address(path, address) ? stream_socket() : -1;
  if (fd < 0) {
    why = "no socket at " + path.string();
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    why = "cannot listen at " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Asked ask_running(const fs::path& path, const LaunchAsk& ask) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return Asked::NoneListening;
  const int fd = stream_socket();
  if (fd < 0) return Asked::NoneListening;
  const std::string line = ask ? std::string(kAction) + *ask + "\n" : std::string(kReopen);
  Asked result = Asked::NoneListening;
  // A failed connect, whether the socket file is absent or its program is gone, leaves
  // NoneListening, which claim_instance retries. Once connected, any later failure counts as
  // Unanswered, which it does not retry.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    result = Asked::Unanswered;
    if (peer_is_us(fd) && send_all(fd, line) == static_cast<ssize_t>(line.size())) {
      pollfd p{fd, POLLIN, 0};
      char answer[8] = {};
      // The buffer is zeroed and recv leaves its last byte alone, so the answer can be compared as
      // a C string.
      if (::poll(&p, 1, kAnswerWaitMs) == 1 &&
          ::recv(fd, answer, sizeof answer - 1, 0) == static_cast<ssize_t>(kAnswer.size()) &&
          kAnswer == answer)
        result = Asked::Answered;
    }
  }
  ::close(fd);
  return result;
}

void hear_launch(int client, const std::function<void(LaunchAsk)>& on_ask) {
  // A launch writes its one line at once; one that does not within a moment is dropped.
  char line[kLongestAsk + 1] = {};
  pollfd p{client, POLLIN, 0};
  ssize_t got = 0;
  if (peer_is_us(client) && ::poll(&p, 1, 1000) == 1) got = ::recv(client, line, kLongestAsk, 0);
  LaunchAsk ask;
  // The test on got comes first: -1 cast to size_t would give a huge length. Returning here sends
  // nothing, so the launch sees the connection close and reports Unanswered.
  if (got <= 0 || !parse_ask(std::string_view(line, static_cast<std::size_t>(got)), ask)) return;
  try {
    // Runs before the answer goes out, so a handler that takes longer than kAnswerWaitMs makes the
    // launch report Unanswered. One that throws is still answered, as the request was taken.
    on_ask(ask);
  } catch (const std::exception& e) {
    diag(std::string("a later launch: ") + e.what());
  } catch (...) {
    diag("a later launch");
  }
  (void)send_all(client, kAnswer);
}

std::unique_ptr<InstanceServer> InstanceServer::listen(int lock_fd, const fs::path& socket,
                                                       std::function<void(LaunchAsk)> on_ask,
                                                       std::string& why) {
  // The lock is ours: a socket left there is a dead program's.
  const int fd = listen_at(socket, why);
  // The lock descriptor belongs to this function from the call on, so failure closes it, which
  // also frees the lock.
  if (fd < 0) {
    ::close(lock_fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(lock_fd, fd, socket, std::move(on_ask)));
}

InstanceServer::InstanceServer(int lock_fd, int listen_fd, fs::path socket,
                               std::function<void(LaunchAsk)> on_ask)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      socket_(std::move(socket)),
      on_ask_(std::move(on_ask)) {
  // The pipe must exist before the thread starts, as serve reads wake_ without any locking.
  if (::pipe(wake_) == 0) {
    close_on_exec(wake_[0]);
    close_on_exec(wake_[1]);
  }
  thread_ = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The thread has to be finished before the descriptors it polls are closed below. If it is
  // inside hear_launch, this waits for the handler to return.
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_.c_str());
  ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  // Last: a launch that finds the lock free finds no socket either, and becomes the program.
  ::close(lock_fd_);
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked ahead of the listening socket, so a shutdown wins over a launch that arrives at the
    // same moment.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = close_on_exec(::accept(listen_fd_, nullptr, nullptr));
    if (client < 0) continue;
    hear_launch(client, on_ask_);
    ::close(client);
  }
}

InstanceClaim claim_instance(const fs::path& folder, const LaunchAsk& ask,
                             std::function<void(LaunchAsk)> on_ask) {
  InstanceClaim claim;
  // Checked before anything is locked, so a bad name is refused even when no other program runs;
  // the outcome stays Unavailable.
  if (ask && !plain_action_name(*ask)) {
    claim.why = "no such action: " + *ask;
    return claim;
  }
  std::error_code ec;
  // The error is not read here: if the folder cannot be made, opening the lock file below fails
  // and gives the reason.
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  const fs::path lock = folder / "instance.lock";
  const fs::path socket = folder / "instance.sock";
  // Without this check a held lock would have the loop below retry until its deadline, because
  // ask_running reports an overlong path as NoneListening.
  if (!socket_path_fits(socket)) {
    claim.why = "the path " + socket.string() + " is too long for a socket";
    return claim;
  }
  const auto until = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    // Close-on-exec matters for the lock: an inherited descriptor shares the same flock, so a
    // child outliving this program would keep it held.
    const int fd = close_on_exec(::open(lock.c_str(), O_RDWR | O_CREAT, 0600));
    if (fd < 0) {
      claim.why = "cannot open " + lock.string() + ": " + std::strerror(errno);
      return claim;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Moving on_ask inside the loop is sound because this branch returns. The server now owns
      // fd, or listen has already closed it.
      claim.server = InstanceServer::listen(fd, socket, std::move(on_ask), claim.why);
      claim.outcome =
          claim.server ? InstanceClaim::Outcome::Primary : InstanceClaim::Outcome::Unavailable;
      return claim;
    }
    // Saved at once, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
      claim.why = "cannot lock " + lock.string() + ": " + std::strerror(error);
      return claim;
    }
    // Held: the running program answers, or is still starting (its socket not yet there), or is
    // ending (the lock about to be free: then this launch becomes the program).
    const Asked asked = ask_running(socket, ask);
    if (asked == Asked::Answered) {
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      return claim;
    }
    // Unanswered ends the loop right away: the request may already have been received, and sending
    // it again could run it twice. NoneListening is retried every 50 ms until the deadline,
    // roughly 100 tries in 5 seconds.
    if (asked == Asked::Unanswered || std::chrono::steady_clock::now() >= until) {
      claim.outcome = InstanceClaim::Outcome::Unanswered;
      claim.why = "a running program holds " + lock.string() + " but does not answer";
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvel::shell
