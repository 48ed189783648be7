// Assembling the application on a shell: one way for the program, orvel-sim, the tests and the
// benchmarks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "app/hooks.h"
#include "shell/backend.h"

namespace orvel {

// The application on its shell, with the hooks the shell runs it through and the shortcut
// handler installed on the shell's hotkey service.
class Application {
 public:
  Application(shell::Shell& shell, Config config);
  App& app() { return app_; }
  Hooks& hooks() { return hooks_; }

 private:
  App app_;
  Hooks hooks_;
};

std::unique_ptr<Application> start(shell::Shell& shell, Config config);

// Materialises the configuration on a thread with an 8 MiB stack, where the embedded document
// is parsed. Aborts when the thread cannot be created; exits with 101 when the configuration
// cannot be built.
Config configuration_on_big_stack(
    const std::function<std::expected<Config, std::string>()>& initialiser = materialise_config);

// What the backend needs from the configuration and the command line.
shell::BackendConfig backend_config(const Config& config, const std::vector<std::string>& args);

}  // namespace orvel
