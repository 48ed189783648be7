// Checking for and installing updates, as the two update commands ask.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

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

// Both block on the network: they run on the worker pool.
std::expected<std::optional<UpdateInfo>, std::string> update_check(App& app);
// Installs the release the last check found. Returns the restart, for the caller to post once the
// page has its answer, or the error text.
std::expected<std::function<void()>, std::string> update_install(App& app);

}  // namespace orvel
