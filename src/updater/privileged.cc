// Running the placement with administrator rights, and restarting into the new app.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/spawn.h"
#include "updater/internal.h"
#include "updater/updater.h"

extern char** environ;

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// How long a program asked to end by SIGTERM has before SIGKILL ends it.
constexpr auto kEndGrace = std::chrono::milliseconds(200);

// Spawns argv (no shell in between) and waits; the error is what the program printed on stderr.
// Once `stop` is requested the program is ended (the administrator prompt goes away with it):
// SIGTERM, then SIGKILL if it lingers, so that a quit never waits for the user.
std::expected<void, std::string> run_argv(const std::vector<std::string>& argv, StopToken stop) {
  int fds[2];
  if (::pipe(fds) != 0)
    return std::unexpected("could not start " + argv[0] + ": " +
                           std::generic_category().message(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The application ignores SIGTERM itself; the prompt must not inherit that.
  const DefaultSignals signals;
  int rc = ::posix_spawnp(&pid, args[0], &actions, signals.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected("could not start " + argv[0] + ": " +
                           std::generic_category().message(rc));
  }
  std::string err;
  char buf[4096];
  bool stopped = false, killed = false, reading = true, reaped = false;
  int status = 0;
  std::chrono::steady_clock::time_point asked_to_end;
  while (!reaped) {
    if (!stopped && stop.stop_requested()) {
      stopped = true;
      asked_to_end = std::chrono::steady_clock::now();
      ::kill(pid, SIGTERM);
    }
    if (stopped && !killed && std::chrono::steady_clock::now() - asked_to_end > kEndGrace) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
    if (!reading) {
      // Its stderr is closed: what is left is its exit, waited for in steps while a stop may come.
      if (!stop.stop_possible()) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
      } else {
        ::poll(nullptr, 0, 20);
      }
      continue;
    }
    // The stop is looked at many times a second; a program that ends closes the pipe.
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, stop.stop_possible() ? 20 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // Once asked to end, a program whose children keep the pipe open is not waited for.
      if (stopped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      continue;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      reading = false;
    else
      err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (stopped) return std::unexpected(std::string("Orvel is quitting"));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  err = trim(std::move(err));
  if (!err.empty()) return std::unexpected(err);
  if (WIFEXITED(status))
    return std::unexpected(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return std::unexpected(argv[0] + " was stopped by signal " + std::to_string(WTERMSIG(status)));
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string placement_script(const Placement& p) {
  const bool mac = p.tools == Placement::Tools::Mac;
  // Paths live only in single-quoted words; the rest of the script is fixed text.
  std::string script = "new=" + shell_quote(p.new_bundle.string()) + "\n" +
                       "dir=" + shell_quote(p.installed.parent_path().string()) + "\n" +
                       "name=" + shell_quote(p.installed.filename().string()) + "\n" +
                       "stage=" + shell_quote(p.stage.filename().string()) + "\n" +
                       "prev=" + shell_quote(p.previous.filename().string()) + "\n";
  script +=
      "umask 077\n"
      // Others may write the install folder: root works from a folder of its own there, entered
      // once and then used only through its working directory, so that renaming either folder,
      // or putting anything in the stage's place, changes nothing root works on.
      "cd -P -- \"$dir\" || exit 1\n"
      "set -- $(ls -di .); top=$1\n"
      "mkdir -- \"$stage\" || exit 1\n"
      "cd -P -- \"$stage\" || exit 1\n";
  if (mac) script += "chmod -N . 2>/dev/null\n";  // no inherited access list
  script +=
      // What was entered must be the folder root just made: its own (the script's user's), 0700,
      // empty, in `dir`.
      "set -- $(ls -di ..); [ \"$1\" = \"$top\" ] || exit 1\n"
      "set -- $(ls -ldn .)\n"
      "case $1 in drwx------|drwx------@|drwx------.) ;; *) exit 1 ;; esac\n"
      "[ \"$3\" = \"$(id -u)\" ] && [ -z \"$(ls -A)\" ] || exit 1\n"
      // `cd -P ..` throughout: a logical `cd ..` would go by the path, back through a name
      // others can change.
      "inapp=0\n"
      "fail() { [ $inapp = 0 ] || cd -P ..; rm -rf -- app old; cd -P .. && rmdir -- \"$stage\"; "
      "exit 1; }\n"
      "mkdir -- app || fail\n";
  if (mac)
    // Without the user's extended attributes: only the verified bytes come along.
    script += "/bin/cp -RX -- \"$new/.\" app || fail\n";
  else
    script += "cp -R -- \"$new/.\" app || fail\n";
  script +=
      "cd -P -- app || fail\ninapp=1\n"
      "digest() { if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi "
      "| cut -c1-64; }\n"
      "f() { [ -f \"$1\" ] && [ ! -L \"$1\" ] && [ \"$(digest < \"$1\")\" = \"$3\" ] && "
      "chmod -- \"$2\" \"$1\" || fail; }\n"
      "d() { [ -d \"$1\" ] && [ ! -L \"$1\" ] && chmod -- \"$2\" \"$1\" || fail; }\n"
      "l() { [ -L \"$1\" ] && [ \"$(readlink \"$1\")\" = \"$2\" ] || fail; }\n";
  auto octal = [](unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", mode & 0755u);  // writable by the owner alone
    return std::string(text);
  };
  // `find` writes one line per entry, plus one per line feed in its path: any entry more shows.
  std::size_t lines = 1;
  for (const auto& [path, entry] : p.manifest) {
    const std::string here = shell_quote("./" + path);
    lines += 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '\n'));
    switch (entry.kind) {
      case TreeEntry::File:
        script += "f " + here + " " + octal(entry.mode) + " " + shell_quote(entry.digest) + "\n";
        break;
      case TreeEntry::Folder:
        script += "d " + here + " " + octal(entry.mode | 0700u) + "\n";
        break;
      case TreeEntry::Link:
        script += "l " + here + " " + shell_quote(entry.target) + "\n";
        break;
    }
  }
  char top[8];
  std::snprintf(top, sizeof top, "%o", p.mode & 0777u);  // the old bundle's, set-id bits aside
  // Owner and modes are set on the checked copy while it is still root's alone; once it is in
  // place nothing is done to it, nor to anything else in the install folder, by its path.
  script += "[ $(find . | wc -l) -eq " + std::to_string(lines) +
            " ] || fail\ncd -P .. || fail\ninapp=0\n" + "chown -R -- " + std::to_string(p.uid) +
            ":" + std::to_string(p.gid) + " app || fail\n" + "chmod -- " + top + " app || fail\n" +
            // On disk before it replaces anything.
            "sync\n"
            "placed=0\n";
  // One atomic swap where the system has a tool for it; `..` is the install folder the stage
  // was made in, whatever has been renamed since.
  if (mac)
    script +=
        "if /usr/bin/env -i /usr/bin/perl -e 'exit(syscall(488, -2, $ARGV[0], -2, $ARGV[1], 2) "
        "== 0 ? 0 : 1)' app \"../$name\" 2>/dev/null; then placed=1; fi\n";
  else
    script += "if mv -T --exchange -- app \"../$name\" 2>/dev/null; then placed=1; fi\n";
  // GNU mv moves into a folder that sits at the destination; -T makes that a failure instead.
  const std::string mv = mac ? "mv" : "mv -T";
  script +=
      "if [ $placed = 1 ]; then\n"
      "  rm -rf -- app\n"
      "else\n"
      // Moved aside under a name the user can find, should the second move never come.
      "  aside=old\n"
      "  if [ ! -e \"../$prev\" ] && [ ! -L \"../$prev\" ] && " +
      mv +
      " -- \"../$name\" \"../$prev\"; "
      "then aside=\"../$prev\"; else " +
      mv +
      " -- \"../$name\" old || fail; fi\n"
      // Should even putting the old bundle back fail, it stays where it is, not removed.
      "  " +
      mv + " -- app \"../$name\" || { " + mv +
      " -- \"$aside\" \"../$name\" && fail; exit 1; }\n"
      "  if [ \"$aside\" != old ]; then " +
      mv +
      " -- \"$aside\" old || exit 1; fi\n"
      "  rm -rf -- old\n"
      "fi\n"
      "sync\n"
      "cd -P .. && rmdir -- \"$stage\"\nexit 0\n";
  return script;
}

std::string applescript_admin_command(const std::string& script) {
  std::string quoted = "\"";
  for (char c : script) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return "do shell script " + quoted +
         " with prompt \"Orvel wants to install an update.\" with administrator privileges";
}

std::vector<std::string> macos_privileged_argv(const std::string& script) {
  return {"osascript", "-e", applescript_admin_command(script)};
}

std::vector<std::string> linux_privileged_argv(const std::string& script) {
  return {"pkexec", "/bin/sh", "-c", script};
}

PrivilegedRunner macos_privileged_runner(StopToken stop) {
  return
      [stop](const std::string& script) { return run_argv(macos_privileged_argv(script), stop); };
}

PrivilegedRunner linux_privileged_runner(StopToken stop) {
  return [stop](const std::string& script) -> std::expected<void, std::string> {
    if (!on_path("pkexec"))
      return std::unexpected(
          std::string("pkexec is not available to ask for administrator rights"));
    return run_argv(linux_privileged_argv(script), stop);
  };
}

PrivilegedRunner default_privileged_runner(StopToken stop) {
#ifdef __APPLE__
  return macos_privileged_runner(std::move(stop));
#else
  return linux_privileged_runner(std::move(stop));
#endif
}

std::optional<std::string> bundle_executable_name(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto plist = detail::read_info_plist(ss.str());
  if (!plist) return std::nullopt;
  auto it = plist->find("CFBundleExecutable");
  if (it == plist->end()) return std::nullopt;
  const std::string& name = it->second;
  // A name that would leave Contents/MacOS is no executable of this bundle.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  return name;
}

std::vector<std::vector<std::string>> restart_commands(Layout layout, const fs::path& bundle,
                                                       const fs::path& executable,
                                                       const std::vector<std::string>& args,
                                                       std::string_view bundle_executable) {
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  std::vector<std::vector<std::string>> commands;
  if (layout == Layout::MacApp) {
    std::vector<std::string> open = {"open", "-n", "-g", bundle.string(), "--args"};
    open.insert(open.end(), rest.begin(), rest.end());
    commands.push_back(std::move(open));
    std::string exe =
        bundle_executable.empty() ? executable.filename().string() : std::string(bundle_executable);
    std::vector<std::string> direct = {(bundle / "Contents" / "MacOS" / exe).string()};
    direct.insert(direct.end(), rest.begin(), rest.end());
    commands.push_back(std::move(direct));
  } else {
    std::vector<std::string> direct = {(bundle / "bin" / executable.filename()).string()};
    direct.insert(direct.end(), rest.begin(), rest.end());
    commands.push_back(std::move(direct));
  }
  return commands;
}

}  // namespace orvel::updater
