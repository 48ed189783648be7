#include "app/login.h"

#include <filesystem>

#include "app/app.h"
#include "shell/diag.h"
#include "shell/files.h"

namespace orvel {

std::expected<std::optional<bool>, std::string> login_item(App& app, std::optional<bool> on) {
  shell::LoginAgent& agent = app.shell().login();
  if (on && *on) {
    if (auto enabled = agent.enable(); !enabled) return std::unexpected(enabled.error());
  } else if (on) {
    (void)agent.disable();
  }
  auto enabled = agent.is_enabled();
  if (!enabled) return std::optional<bool>{};
  return std::optional<bool>{*enabled};
}

void login_item_first_time(App& app) {
  namespace fs = std::filesystem;
  auto dir = app.shell().app_data_dir(app.config().identifier);
  if (!dir) return;
  const fs::path marker = *dir / kMarkerName;
  std::error_code ec;
  (void)fs::symlink_status(marker, ec);
  if (!ec) {
    // The first-launch choice was made before. A registration that is on follows the app: moved
    // since (from Downloads to Applications, say), it is rewritten for where the app now is, so
    // that it keeps opening at login. Off stays off.
    shell::LoginAgent& agent = app.shell().login();
    if (auto on = agent.is_enabled(); on && *on) (void)agent.enable();
    return;
  }

  fs::create_directories(*dir, ec);
  if (auto enabled = app.shell().login().enable(); !enabled) {
    diag("launch at login is not on: " + enabled.error());
    return;  // try again at the next start
  }
  (void)write_file_atomically(marker, kMarkerText);
}

}  // namespace orvel
