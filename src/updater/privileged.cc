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
  // Paths live only in single-quoted words; the rest of the script is fixed text.
  std::string script = "new=" + shell_quote(p.new_bundle.string()) + "\n" +
                       "installed=" + shell_quote(p.installed.string()) + "\n" +
                       "stage=" + shell_quote(p.stage.string()) + "\n";
  script +=
      // Root's own folder, which nobody else can enter: what is checked there stays as checked.
      "umask 077\n"
      "mkdir -- \"$stage\" || exit 1\n"
      "fail() { cd / && rm -rf -- \"$stage\"; exit 1; }\n"
      "mkdir -- \"$stage/app\" || fail\n"
#ifdef __APPLE__
      // Without the user's extended attributes: only the verified bytes come along.
      "/bin/cp -RX -- \"$new/.\" \"$stage/app\" || fail\n"
#else
      "cp -R -- \"$new/.\" \"$stage/app\" || fail\n"
#endif
      "cd -P -- \"$stage/app\" || fail\n"
      "digest() { if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi "
      "| cut -c1-64; }\n"
      "f() { [ -f \"$1\" ] && [ ! -L \"$1\" ] && [ \"$(digest < \"$1\")\" = \"$3\" ] && "
      "chmod \"$2\" \"$1\" || fail; }\n"
      "d() { [ -d \"$1\" ] && [ ! -L \"$1\" ] && chmod \"$2\" \"$1\" || fail; }\n"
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
  const auto exchanger = p.manifest.find(p.exchanger);
  const bool can_exchange = !p.exchanger.empty() && exchanger != p.manifest.end() &&
                            exchanger->second.kind == TreeEntry::File &&
                            (exchanger->second.mode & 0100u);
  char top[8];
  std::snprintf(top, sizeof top, "%o", p.mode & 0777u);  // the old bundle's, set-id bits aside
  script += "[ $(find . | wc -l) -eq " + std::to_string(lines) + " ] || fail\n" + "chmod " + top +
            " . || fail\ncd / || fail\nplaced=0\n";
  // The copy's own program, verified above and root's, swaps in one step; a program that exits
  // well without swapping must not pass for one that did: the inode tells.
  if (can_exchange)
    script += "exchanger=\"$stage/app/\"" + shell_quote(p.exchanger) + "\n" +
              "set -- $(ls -di -- \"$stage/app\"); before=$1\n"
              "if \"$exchanger\" " +
              std::string(kExchangeBundlesArg) +
              " \"$stage/app\" \"$installed\" >/dev/null 2>&1; then\n"
              "  set -- $(ls -di -- \"$installed\"); [ \"$1\" = \"$before\" ] && placed=1\n"
              "fi\n";
  script +=
      "if [ $placed = 0 ] && mv --exchange -- \"$stage/app\" \"$installed\" 2>/dev/null; then "
      "placed=1; fi\n"
      "if [ $placed = 0 ]; then\n"
      "  mv -- \"$installed\" \"$stage/old\" || fail\n"
      // The old bundle is put back; should even that fail, it stays in the stage, not removed.
      "  mv -- \"$stage/app\" \"$installed\" || { mv -- \"$stage/old\" \"$installed\" && fail; "
      "exit 1; }\n"
      "fi\n"
      "chown -R " +
      std::to_string(p.uid) + ":" + std::to_string(p.gid) + " -- \"$installed\"\n" + "chmod " +
      top + " -- \"$installed\"\n" + "rm -rf -- \"$stage\"\nexit 0\n";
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
  return "do shell script " + quoted + " with administrator privileges";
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
  const std::string plist = ss.str();
  std::size_t at = plist.find("<key>CFBundleExecutable</key>");
  if (at == std::string::npos) return std::nullopt;
  at = plist.find_first_not_of(" \t\r\n", at + 29);
  if (at == std::string::npos || plist.compare(at, 8, "<string>") != 0) return std::nullopt;
  at += 8;
  std::size_t end = plist.find("</string>", at);
  if (end == std::string::npos) return std::nullopt;
  std::string raw = plist.substr(at, end - at), name;
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.compare(i, entity.size(), entity) == 0) {
        name += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) name += raw[i++];
  }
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
