// The two asynchronous update commands.
#pragma once

#include <optional>
#include <string>

#include "shell/shell.h"

namespace orvel {

class App;
namespace updater {
struct Config;
}

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};

// The updater's settings for this build and platform.
updater::Config updater_config(const App& app);

// Both run on the async runtime; `reply` is called from a worker thread.
void update_check_command(App& app, shell::Reply reply);
void update_install_command(App& app, shell::Reply reply);

std::expected<std::optional<UpdateInfo>, std::string> update_check(App& app);
// Returns only on failure; on success the application is asked to restart.
std::string update_install(App& app);

}  // namespace orvel
