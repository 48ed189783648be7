#include "app/update_commands.h"

#include <future>

#include <nlohmann/json.hpp>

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
  config.arch = "x86_64";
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

std::string update_install(App& app) {
  std::shared_ptr<const updater::Release> release;
  {
    std::lock_guard lock(app.pending_update->mutex);
    release = std::move(app.pending_update->release);
    app.pending_update->release.reset();
  }
  if (!release) return "no update found yet";

  const updater::Config config = updater_config(app);
  auto package = updater::download_and_verify(config, *release);
  if (!package) return package.error();

  shell::Shell& shell = app.shell();
  updater::InstallTarget target;
  target.executable = shell.executable();
  // The administrator prompt runs on the main thread; this worker waits for its answer.
  target.privileged = [&shell](const std::string& script) -> std::expected<void, std::string> {
    auto runner = updater::default_privileged_runner();
    if (shell.is_main_thread()) return runner(script);
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = promise->get_future();
    if (auto posted = shell.post([promise, runner, script] { promise->set_value(runner(script)); });
        !posted)
      return std::unexpected(posted.error());
    return answer.get();
  };
  if (auto installed = updater::install(target, *package); !installed) return installed.error();

  auto bundle = updater::find_bundle(target.executable);
  if (bundle) {
    auto commands = updater::restart_commands(updater::kNativeLayout, *bundle, target.executable,
                                              shell.args(),
                                              updater::bundle_executable_name(*bundle).value_or(""));
    if (!commands.empty()) shell.request_restart(commands.front());
  }
  (void)shell.post([&shell] { shell.exit(0); });
  return {};
}

void update_check_command(App& app, shell::Reply reply) {
  app.runtime().spawn([&app, reply = std::move(reply)] {
    auto result = update_check(app);
    if (!result) return reply(std::unexpected(result.error()));
    if (!*result) return reply(std::string("null"));
    nlohmann::ordered_json out;
    out["version"] = (*result)->version;
    out["notes"] = (*result)->notes ? nlohmann::ordered_json((*(*result)->notes)) : nullptr;
    reply(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

void update_install_command(App& app, shell::Reply reply) {
  app.runtime().spawn([&app, reply = std::move(reply)] {
    std::string error = update_install(app);
    // A successful install restarts the application; the call is never answered.
    if (!error.empty()) reply(std::unexpected(error));
  });
}

}  // namespace orvel
