#include "app/run.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/app.h"
#include "app/hooks.h"
#include "app/shortcuts.h"
#include "config/embedded.h"

namespace orvel {

namespace {
struct ConfigJob {
  const std::function<std::expected<Config, std::string>()>* initialiser;
  std::expected<Config, std::string> result = std::unexpected(std::string("not run"));
};

void* config_thread(void* arg) noexcept {
  auto* job = static_cast<ConfigJob*>(arg);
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
  pthread_setname_np(thread, "orvel-config");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::cerr << "[orvel] the generated configuration failed during creation: " << job.result.error()
              << '\n';
    std::exit(101);
  }
  return std::move(*job.result);
}

shell::BackendConfig backend_config(const Config& config) {
  shell::BackendConfig backend;
  backend.product_name = config.product_name;
  backend.bundle_id = config.identifier;
  backend.version = config.version;
  backend.local_page = [page = config.offline_index](std::string_view path)
      -> std::optional<std::string> {
    if (path == "/" || path == "/index.html") return page;
    return std::nullopt;
  };
  const auto icon = embedded::icon_32.view();
  backend.window_icon_png.assign(icon.begin(), icon.end());
  return backend;
}

void install_shortcut_handler(App& app) {
  app.shell().hotkeys().set_handler(
      [&app](const shell::Shortcut& shortcut, shell::HotkeyState state) {
        on_shortcut(app, shortcut, state);
      });
}

}  // namespace orvel
