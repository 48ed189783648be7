#include "app/update_commands.h"

#include "app/app.h"
#include "app/update.h"
#include "updater/updater.h"

namespace orvel {

updater::Config updater_config(const App& app) {
  updater::Config config;
  config.endpoints = app.config().update_endpoints;
  config.pubkey = app.config().update_pubkey;
  config.current_version = app.config().version;
#ifdef __APPLE__
  config.target = "darwin";
  config.bundle_type = "app";
#else
  config.target = "linux";
  config.bundle_type = "dir";
#endif
#if defined(__aarch64__) || defined(__arm64__)
  config.arch = "aarch64";
#else
  config.arch = "x86_64";
#endif
  config.stop = app.stopping();
  return config;
}

std::expected<std::optional<UpdateInfo>, std::string> update_check(App& app) {
  auto found = updater::check(updater_config(app));
  if (!found) return std::unexpected(found.error());
  std::optional<UpdateInfo> info;
  std::shared_ptr<const updater::Release> release;
  if (*found) {
    info = UpdateInfo{(*found)->version, (*found)->notes};
    release = std::make_shared<const updater::Release>(std::move(**found));
  }
  {
    std::lock_guard lock(app.pending_update->mutex);
    app.pending_update->release = std::move(release);
  }
  return info;
}

std::expected<std::function<void()>, std::string> update_install(App& app) {
  std::shared_ptr<const updater::Release> release;
  {
    std::lock_guard lock(app.pending_update->mutex);
    release = std::move(app.pending_update->release);
    app.pending_update->release.reset();
  }
  if (!release) return std::unexpected(std::string("no update found yet"));

  const updater::Config config = updater_config(app);
  auto package = updater::download_and_verify(config, *release);
  if (!package) return std::unexpected(package.error());

  shell::Shell& shell = app.shell();
  updater::InstallTarget target;
  target.executable = shell.executable();
  target.stop = config.stop;
  // The administrator prompt is another process: this worker waits for it, the main thread goes
  // on, and quitting ends the prompt.
  target.privileged = updater::default_privileged_runner(config.stop);
  if (auto installed = updater::install(target, *package); !installed)
    return std::unexpected(installed.error());

  std::vector<std::vector<std::string>> commands;
  if (auto bundle = updater::find_bundle(target.executable)) {
    commands =
        updater::restart_commands(updater::kNativeLayout, *bundle, target.executable, shell.args(),
                                  updater::bundle_executable_name(*bundle).value_or(""));
  }
  return [&shell, commands = std::move(commands)] {
    if (!commands.empty()) shell.request_restart(commands);
    shell.exit(0);
  };
}

}  // namespace orvel
