/*
 * Finds the user's home folder, and replaces files by way of a temporary one, so that a failed
 * write leaves the old file alone.
 */
#include "shell/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvel {

namespace {
std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}
}  // namespace

std::optional<std::filesystem::path> user_home() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

shell::Status write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  // Staying in the same folder matters because rename can't cross file systems; the process id
  // keeps two processes off one temporary file.
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return shell::fail(errno_text("cannot write " + tmp.string(), errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return shell::fail(errno_text("cannot write " + tmp.string(), err));
    }
    // A write may take less than asked: if 60 of 100 bytes go, the next round sends the other 40.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return shell::fail(errno_text("cannot write " + tmp.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return shell::fail(errno_text("cannot replace " + path.string(), err));
  }
  return shell::ok();
}

}  // namespace orvel
