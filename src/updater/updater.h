// Self-updater: asks the update endpoints for a newer release, downloads and verifies its
// minisign-signed package, and swaps the installed bundle for the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/stop.h"

namespace orvel::updater {

struct Config {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // e.g. "0.1.7"
  std::string target;                  // "darwin" on macOS, "linux" on Linux
  std::string arch = "x86_64";
  std::string bundle_type;                                   // "app" on macOS, "dir" on Linux
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  StopToken stop;  // requested: transfers end at once and fail
};

struct Release {
  std::string version;  // without leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;              // base64 of the .minisig file
  std::optional<std::uint64_t> size;  // the package's size in bytes, when the manifest says
};

// How much one transfer may take.
struct TransferLimits {
  std::uint64_t max_bytes;             // a package's, when its release names no size of its own
  std::chrono::milliseconds deadline;  // the whole transfer
  long stall_bytes;                    // fewer bytes a second than this...
  long stall_seconds;                  // ...for this long ends the transfer
};
// A manifest is a few KiB; a package tens of MiB.
inline constexpr TransferLimits kCheckLimits{std::uint64_t{1} << 20, std::chrono::minutes(1), 1024,
                                             30};
inline constexpr TransferLimits kDownloadLimits{std::uint64_t{512} << 20, std::chrono::minutes(30),
                                                1024, 30};

// Asks each endpoint in turn; an empty optional means there is no newer release.
std::expected<std::optional<Release>, std::string> check(const Config&,
                                                         const TransferLimits& = kCheckLimits);

// A downloaded package: its bytes in a file of its own, gone from its folder from the start so
// that it leaves nothing behind, mapped for reading. The bytes never sit in memory as a copy.
class Package {
 public:
  Package() = default;
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }
  operator std::string_view() const { return bytes(); }

  // An empty package file in the system's temp folder.
  static std::expected<Package, std::string> create();
  // Appends to the file; false with errno set when it cannot.
  bool append(std::string_view piece);
  // Maps what was written, for bytes().
  std::expected<void, std::string> map();

 private:
  void reset();
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t written_ = 0;
};

// Fetches the package into a file, within `limits` and within the size its release names, and
// checks its signature against `Config::pubkey` and the version named in the signature's
// trusted comment.
std::expected<Package, std::string> download_and_verify(const Config&, const Release&,
                                                        const TransferLimits& = kDownloadLimits);

// Runs a shell script with administrator rights. The error is the text shown on failure or
// when the user declines.
using PrivilegedRunner = std::function<std::expected<void, std::string>(const std::string& script)>;

// How an installed bundle sits around its executable.
enum class Layout {
  MacApp,    // <bundle>/Contents/MacOS/<exe>
  LinuxDir,  // <bundle>/bin/orvel
};
#ifdef __APPLE__
inline constexpr Layout kNativeLayout = Layout::MacApp;
#else
inline constexpr Layout kNativeLayout = Layout::LinuxDir;
#endif

// Called before each named step of an install ("unpack", "exchange", "move-aside", "move-in",
// "restore", "privileged", "touch"). Returning 0 goes on; returning an errno value makes that
// step fail with it. Empty in production; tests use it to inject faults and to stop the process
// at chosen points.
using StepHook = std::function<int(std::string_view step)>;

struct InstallTarget {
  std::filesystem::path executable;  // the running executable
  PrivilegedRunner privileged;       // empty: no way to ask for administrator rights
  Layout layout = kNativeLayout;
  std::filesystem::path temp_dir;  // empty: the system temp dir
  StepHook before_step;
  // Once requested, the install stops before it unpacks or touches the installed bundle.
  StopToken stop;
};

// Unpacks the verified package (gzip'd tar with one top folder) next to the installed bundle
// and swaps it in. Nothing on disk changes until the new bundle is completely unpacked.
std::expected<void, std::string> install(const InstallTarget&, std::string_view package_bytes);

// The installed bundle that holds `executable`.
std::expected<std::filesystem::path, std::string> find_bundle(
    const std::filesystem::path& executable, Layout layout = kNativeLayout);

// Quotes `text` as one POSIX shell word.
std::string shell_quote(std::string_view text);

// One entry of an unpacked bundle as the verified package has it: a file's SHA-256 (hex) and
// permission bits, a folder's bits, a symbolic link's target.
struct TreeEntry {
  enum Kind { File, Folder, Link } kind = File;
  unsigned mode = 0;
  std::string digest;
  std::string target;
  bool operator==(const TreeEntry&) const = default;
};
// By path inside the bundle ("Contents/MacOS/orvel").
using TreeManifest = std::map<std::string, TreeEntry>;

// What the administrator step needs to put a verified bundle in place.
struct Placement {
  std::filesystem::path new_bundle;  // the unpacked bundle, where the user can write: only read
  std::filesystem::path installed;
  // A folder the script makes, with root as its only user, next to `installed` (same volume).
  std::filesystem::path stage;
  // Where the old bundle waits between the two moves when there is no atomic swap: beside
  // `installed`, under a name the user recognises.
  std::filesystem::path previous;
  TreeManifest manifest;  // what `new_bundle` was unpacked as, from the verified bytes
  // The installed bundle's owner, group and permission bits, which the new one takes.
  unsigned uid = 0, gid = 0, mode = 0755;
  // Which system's tools the script uses (BSD's on macOS, GNU's on Linux).
  enum class Tools { Mac, Linux };
#ifdef __APPLE__
  Tools tools = Tools::Mac;
#else
  Tools tools = Tools::Linux;
#endif
};

// The script a PrivilegedRunner runs, as root, to put the new bundle at `installed`. Others may
// be able to write the install folder, so root works only inside `stage`, a folder it makes
// there and then uses through its working directory alone: it copies the new bundle in, checks
// every entry of that copy against the manifest (a file's digest, a link's target, no entry more
// or less), sets the manifest's modes without write for group and others and the old bundle's
// owner, group and mode, and only then swaps the copy with the installed bundle, in one step
// where the system has a tool for it (else a move with the old bundle beside it as `previous`
// until the new one is in). Nothing is run from either bundle, and nothing in the install
// folder is touched by its path after the swap.
std::string placement_script(const Placement& placement);

// `orvel --exchange-bundles A B`: swaps two paths in one step and exits. This version's
// administrator step never runs it (root runs nothing from a bundle), but earlier versions' steps
// run the new bundle's program so: without it, a program that ignores arguments it does not know
// would start whole, as root, in the middle of their install.
inline constexpr std::string_view kExchangeBundlesArg = "--exchange-bundles";
std::expected<void, std::string> exchange_bundles(const std::filesystem::path& a,
                                                  const std::filesystem::path& b);

// `do shell script "<script>" with prompt "..." with administrator privileges`, quoted for
// AppleScript; the prompt names Orvel rather than osascript.
std::string applescript_admin_command(const std::string& script);
// The argv the macOS runner spawns: {"osascript", "-e", applescript_admin_command(script)}.
std::vector<std::string> macos_privileged_argv(const std::string& script);
// The argv the Linux runner spawns: {"pkexec", "/bin/sh", "-c", script}.
std::vector<std::string> linux_privileged_argv(const std::string& script);

// The runners wait for the prompt in the calling thread (never the main one: the prompt is
// another process, and the application stays responsive meanwhile). Once `stop` is requested the
// prompt is ended and the runner fails with "Orvel is quitting".
PrivilegedRunner macos_privileged_runner(StopToken stop = {});
PrivilegedRunner linux_privileged_runner(StopToken stop = {});  // fails when pkexec is not on PATH
PrivilegedRunner default_privileged_runner(StopToken stop = {});

// CFBundleExecutable from <bundle>/Contents/Info.plist, when it can be read.
std::optional<std::string> bundle_executable_name(const std::filesystem::path& bundle);

// The command lines that start the freshly installed app, best first; the caller runs the first
// that starts once its event loop has ended. `args` is the original argv including the program
// name. macOS: `open -n -g <bundle> --args ...`, then <bundle>/Contents/MacOS/<exe> directly,
// where <exe> is `bundle_executable` or, when empty, the running executable's name.
// Linux: <bundle>/bin/<running executable's name> with the original arguments.
std::vector<std::vector<std::string>> restart_commands(Layout layout,
                                                       const std::filesystem::path& bundle,
                                                       const std::filesystem::path& executable,
                                                       const std::vector<std::string>& args,
                                                       std::string_view bundle_executable = {});

}  // namespace orvel::updater
