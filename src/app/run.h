// The process's spine: assemble the application on the platform's shell and run its loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "shell/backend.h"

namespace orvel {

class App;

int run(int argc, char** argv);

// Materialises the configuration on a thread with an 8 MiB stack, as the generated initialiser
// needs. Aborts when the thread cannot be created; exits with 101 when the initialiser fails.
Config configuration_on_big_stack(
    const std::function<std::expected<Config, std::string>()>& initialiser = materialise_config);

// What the backend needs from the configuration.
shell::BackendConfig backend_config(const Config& config);

// Installs the shortcut handler on the shell's hotkey service (done when the service is set up).
void install_shortcut_handler(App& app);

}  // namespace orvel
