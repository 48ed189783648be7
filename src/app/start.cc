#include "app/start.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/actions.h"
#include "app/hooks.h"
#include "app/shortcuts.h"
#include "config/embedded.h"
#include "shell/diag.h"

namespace orvel {

namespace {
struct ConfigJob {
  const std::function<std::expected<Config, std::string>()>* initialiser;
  std::expected<Config, std::string> result = std::unexpected(std::string("not run"));
};

void* config_thread(void* arg) noexcept {
  auto* job = static_cast<ConfigJob*>(arg);
#ifdef __APPLE__
  pthread_setname_np("orvel-config");
#else
  pthread_setname_np(pthread_self(), "orvel-config");
#endif
  try {
    job->result = (*job->initialiser)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}
}  // namespace

Application::Application(shell::Shell& shell, Config config)
    : app_(shell, std::move(config)), hooks_(app_) {
  shell.hotkeys().set_handler([this](const shell::Shortcut& shortcut, shell::HotkeyState state) {
    on_shortcut(app_, shortcut, state);
  });
}

std::unique_ptr<Application> start(shell::Shell& shell, Config config) {
  return std::make_unique<Application>(shell, std::move(config));
}

Config configuration_on_big_stack(
    const std::function<std::expected<Config, std::string>()>& initialiser) {
  ConfigJob job{&initialiser};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    diag("the generated configuration failed during creation: " + job.result.error());
    std::exit(101);
  }
  return std::move(*job.result);
}

shell::BackendConfig backend_config(const Config& config, const std::vector<std::string>& args) {
  shell::BackendConfig backend;
  backend.product_name = config.product_name;
  backend.bundle_id = config.identifier;
  backend.version = config.version;
  backend.local_page =
      [page = config.offline_index](std::string_view path) -> std::optional<std::string> {
    if (path == "/" || path == "/index.html") return page;
    return std::nullopt;
  };
  backend.origin = config.origin.href();
  backend.launch_policy = launch_policy(args);
  if (auto action = requested_action(args)) backend.launch_action = *action;
  for (const Action& action : kActions)
    if (action.keys)
      backend.shortcut_names.push_back(
          {*action.keys, std::string(action.name), std::string(action.description)});
  const auto icon = embedded::icon_32.view();
  backend.window_icon_png.assign(icon.begin(), icon.end());
#ifdef ORVEL_DEVELOPMENT_BUILD
  backend.inspectable_pages = true;
#endif
  return backend;
}

}  // namespace orvel
