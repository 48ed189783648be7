// Swapping the installed bundle for the unpacked update.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "shell/diag.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;

std::string os_error(int e) {
  return std::generic_category().message(e);
}

bool is_permission(int e) {
  return e == EACCES || e == EPERM;
}

// Swaps two paths in one step: at no moment is either missing.
int exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE, for C libraries without the wrapper
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kExchange) == 0 ? 0
                                                                                            : errno;
#endif
}

int move_path(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A rename that never replaces what is already at `to`.
int move_if_free(const fs::path& from, const fs::path& to) {
  int rc;
#if defined(__APPLE__)
  rc = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
#elif defined(RENAME_NOREPLACE)
  rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
#else
  rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u) == 0 ? 0 : errno;
#endif
  if (rc != EINVAL && rc != ENOSYS && rc != ENOTSUP) return rc;
  // File systems without the flag: check, then move.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return move_path(from, to);
}

bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Removes a tree, making read-only folders in it writable first when that is what stops it.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!ec || !present(p)) return;
  for (auto it =
           fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(p.c_str(), 0700);
  fs::remove_all(p, ec);
}

// Flushes a folder's entries to disk.
void sync_dir(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Flushes a whole tree to disk: every file's data and every folder's entries.
void sync_tree(const fs::path& root) {
#ifdef __linux__
  // One call for the file system that holds it, instead of one per file.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
#else
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
  sync_dir(root);
#endif
}

class TempDir {
 public:
  static std::expected<TempDir, std::string> make(const fs::path& in) {
    std::string templ = (in / "orvel-update-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
      return std::unexpected("could not create a working folder in `" + in.string() +
                             "`: " + os_error(errno));
    TempDir t;
    t.path_ = templ;
    return t;
  }
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), keep_(o.keep_) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!keep_ && !path_.empty()) remove_tree(path_);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

std::expected<void, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string move_error(const fs::path& from, const fs::path& to, int e) {
  return "could not move `" + from.string() + "` to `" + to.string() + "`: " + os_error(e);
}

class Installer {
 public:
  Installer(const InstallTarget& t, fs::path bundle) : t_(t), bundle_(std::move(bundle)) {}

  std::expected<void, std::string> run(std::string_view package) {
    struct stat bst;
    if (::stat(bundle_.c_str(), &bst) != 0)
      return fail("could not read the installed app at `" + bundle_.string() +
                  "`: " + os_error(errno));
    if (!S_ISDIR(bst.st_mode))
      return fail("the installed app at `" + bundle_.string() + "` is not a folder");
    auto work = working_dir(bst.st_dev);
    if (!work) return std::unexpected(work.error());
    auto fresh = TempDir::make(*work);
    if (!fresh) return std::unexpected(fresh.error());
    auto spare = TempDir::make(*work);
    if (!spare) return std::unexpected(spare.error());
    const fs::path backup = spare->path() / bundle_.filename();

    if (t_.stop.stop_requested()) return fail(std::string(detail::kCancelledText));
    old_ = bst;
    if (int e = step("unpack")) return fail("could not unpack the update: " + os_error(e));
    if (auto ok = detail::unpack(package, fresh->path(), &manifest_); !ok) return ok;
    if (::chmod(fresh->path().c_str(), 0755) != 0)
      return fail("could not set up the new app: " + os_error(errno));
    // A package that would not start here never replaces an app that does.
    if (auto ok =
            detail::check_app(fresh->path(), t_.layout, bundle_, t_.executable.filename().string());
        !ok)
      return ok;
    // On disk, with the folder that holds it, before it replaces anything.
    sync_tree(fresh->path());
    sync_dir(*work);

    // Past this point the installed bundle changes; a quit asked for by now wins.
    if (t_.stop.stop_requested()) return fail(std::string(detail::kCancelledText));
    int err = step("exchange");
    if (!err) err = exchange_paths(fresh->path(), bundle_);
    if (!err) return done();  // the old bundle now sits in `fresh` and goes with it
    if (!is_permission(err)) {
      // Without an atomic swap the old bundle waits beside the installed path, under a name the
      // user can find, while the new one moves in: a stop between the moves leaves it there.
      fs::path aside = previous_place(0);
      err = step("move-aside");
      if (!err) err = move_aside(backup, aside);
      if (err && !is_permission(err)) return fail(move_error(bundle_, aside, err));
      if (!err) {
        sync_dir(bundle_.parent_path());
        err = step("move-in");
        if (!err) err = move_path(fresh->path(), bundle_);
        if (!err) {
          remove_tree(aside);
          return done();
        }
        int restore = step("restore");
        if (!restore) restore = move_path(aside, bundle_);
        if (restore) return leave_previous(aside, *spare);
        if (!is_permission(err)) return fail(move_error(fresh->path(), bundle_, err));
      }
    }
    return privileged(fresh->path(), backup, *spare);
  }

 private:
  // Something other than the bundle that was installed is at the installed path: the new one
  // (the administrator step puts a checked copy of it there, so the inode is not the unpacked
  // folder's).
  bool replaced() const {
    struct stat st;
    return ::lstat(bundle_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_dev != old_.st_dev || st.st_ino != old_.st_ino);
  }

  int step(std::string_view name) const { return t_.before_step ? t_.before_step(name) : 0; }

  // "Orvel (previous version).app" beside the installed bundle; then numbered ones.
  fs::path previous_place(int n) const {
    std::string label =
        n == 0 ? " (previous version)" : " (previous version " + std::to_string(n + 1) + ")";
    return bundle_.parent_path() / (bundle_.stem().string() + label + bundle_.extension().string());
  }

  // Moves the installed bundle to the first free previous place, or with none free, into the
  // working folder; `aside` says where it went.
  int move_aside(const fs::path& backup, fs::path& aside) const {
    for (int n = 0; n < 9; ++n) {
      int e = move_if_free(bundle_, previous_place(n));
      if (e != EEXIST && e != ENOTEMPTY) {
        if (!e) aside = previous_place(n);
        return e;
      }
    }
    aside = backup;
    return move_path(bundle_, backup);
  }

  std::expected<fs::path, std::string> working_dir(dev_t dev) const {
    std::error_code ec;
    fs::path tmp = t_.temp_dir.empty() ? fs::temp_directory_path(ec) : t_.temp_dir;
    for (const fs::path& candidate : {tmp, bundle_.parent_path()}) {
      struct stat st;
      if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && st.st_dev == dev) {
        fs::path real = fs::canonical(candidate, ec);
        return ec ? candidate : real;
      }
    }
    return std::unexpected(std::string("temp directory is not on the same mount point as the app"));
  }

  std::expected<void, std::string> done() {
    sync_dir(bundle_.parent_path());
    (void)step("touch");
    (void)::utimensat(AT_FDCWD, bundle_.c_str(), nullptr, 0);  // lets the system notice the new app
    return {};
  }

  std::expected<void, std::string> privileged(const fs::path& fresh, const fs::path&, TempDir&) {
    Placement placement;
    placement.new_bundle = fresh;
    placement.installed = bundle_;
    // Root's own folder beside the installed bundle, on its volume; a name nobody can foresee.
    std::random_device random;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    placement.stage = bundle_.parent_path() / (".orvel-update-" + std::string(suffix));
    placement.previous = previous_place(0);
    placement.manifest = manifest_;
    placement.uid = static_cast<unsigned>(old_.st_uid);
    placement.gid = static_cast<unsigned>(old_.st_gid);
    placement.mode = static_cast<unsigned>(old_.st_mode & 07777);
    const std::string script = placement_script(placement);
    std::expected<void, std::string> ran;
    if (int e = step("privileged"))
      ran = fail(os_error(e));
    else if (t_.stop.stop_requested())
      ran = fail(std::string(detail::kCancelledText));
    else if (t_.privileged)
      ran = t_.privileged(script);
    else
      ran = fail("no way to ask for administrator rights");
    if (ran && replaced()) return done();
    if (!ran) diag("installing the update with administrator rights failed: " + ran.error());
    // Both moves failed: the script left the old bundle beside the installed path, or, with that
    // name taken, in its own folder.
    if (!present(bundle_))
      return fail(
          "failed to install the update and to restore the previous app, which was left "
          "at " +
          (present(placement.previous) ? placement.previous : placement.stage / "old").string());
    return fail("Failed to move the new app into place");
  }

  // Nothing is at the installed path any more: puts the old bundle where the user can find it.
  std::expected<void, std::string> leave_previous(const fs::path& backup, TempDir& spare) {
    if (backup.parent_path() == bundle_.parent_path())
      return fail(
          "failed to install the update and to restore the previous app, which was left at " +
          backup.string());
    std::string name =
        bundle_.stem().string() + " (previous version)" + bundle_.extension().string();
    std::vector<fs::path> places = {bundle_.parent_path() / name};
    if (const char* home = std::getenv("HOME"); home && *home)
      places.push_back(fs::path(home) / name);
    fs::path left = backup;
    for (const auto& place : places) {
      if (move_if_free(backup, place) == 0) {
        left = place;
        break;
      }
    }
    if (left == backup) spare.keep();
    return fail("failed to install the update and to restore the previous app, which was left at " +
                left.string());
  }

  const InstallTarget& t_;
  fs::path bundle_;
  struct stat old_ {};  // the installed bundle as it was found
  TreeManifest manifest_;
};

}  // namespace

std::expected<fs::path, std::string> find_bundle(const fs::path& executable, Layout layout) {
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(fs::absolute(executable, ec), ec);
  if (ec) exe = executable.lexically_normal();
  if (layout == Layout::MacApp) {
    for (fs::path dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
      if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
        fs::path bundle = dir.parent_path().parent_path();
        if (bundle.extension() == ".app") return bundle;
      }
    }
    return std::unexpected("the running app `" + exe.string() +
                           "` is not inside an app bundle (<name>.app/Contents/MacOS)");
  }
  fs::path bin = exe.parent_path();
  fs::path bundle = bin.parent_path();
  if (bin.filename() != "bin" || !bundle.has_relative_path())
    return std::unexpected("the running app `" + exe.string() +
                           "` is not inside an install folder (<folder>/bin/orvel)");
  // The whole folder gets replaced, so it must be the app's own: never /usr or /usr/local.
  std::string name = bundle.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find("orvel") == std::string::npos)
    return std::unexpected(
        "the install folder `" + bundle.string() +
        "` is not one of the app's own (its name does not contain \"orvel\"), so "
        "an update cannot replace it");
  return bundle;
}

std::expected<void, std::string> install(const InstallTarget& target,
                                         std::string_view package_bytes) {
  try {
    auto bundle = find_bundle(target.executable, target.layout);
    if (!bundle) return std::unexpected(bundle.error());
    return Installer(target, *bundle).run(package_bytes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> exchange_bundles(const fs::path& a, const fs::path& b) {
  if (int e = exchange_paths(a, b))
    return fail("could not exchange `" + a.string() + "` and `" + b.string() + "`: " + os_error(e));
  return {};
}

}  // namespace orvel::updater
