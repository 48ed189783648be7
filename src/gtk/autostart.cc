#include "gtk/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "gtk/launcher.h"
#include "shell/files.h"

namespace orvel::gtk {

namespace {

constexpr std::string_view kOldEntryName = "Orvel.desktop";

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path config_dir, std::filesystem::path executable,
                           std::filesystem::path icon, std::string app_id)
    : config_dir_(std::move(config_dir)),
      executable_(std::move(executable)),
      icon_(std::move(icon)),
      app_id_(std::move(app_id)) {}

std::filesystem::path XdgAutostart::config_dir_for(const std::filesystem::path& home) {
  // Relative values are to be ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  return home / ".config";
}

std::filesystem::path XdgAutostart::entry_path() const {
  return config_dir_ / "autostart" / (app_id_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Orvel\n";
  text += "Exec=" + exec_argument(executable_.string()) + " --at-login\n";
  if (!icon_.empty()) text += "Icon=" + entry_string(icon_.string()) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

shell::Status XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec)
    return shell::fail("cannot create " + entry_path().parent_path().string() + ": " +
                       ec.message());
  return write_file_atomically(entry_path(), entry_text());
}

shell::Status XdgAutostart::disable() {
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
    return shell::fail("cannot remove " + entry_path().string() + ": " + std::strerror(errno));
  return shell::ok();
}

shell::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return shell::fail("cannot check " + entry_path().string() + ": " + ec.message());
  return exists;
}

bool XdgAutostart::is_ours(std::string_view text) {
  // Ours: named Orvel, starting a program called orvel with --at-login.
  bool named = false, starts = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line == "Name=Orvel") named = true;
    if (line.starts_with("Exec=") && line.ends_with(" --at-login")) {
      std::string program = line.substr(5, line.size() - 5 - 11);
      if (program.size() > 1 && program.front() == '"' && program.back() == '"')
        program = program.substr(1, program.size() - 2);
      starts = program == "orvel" || program.ends_with("/orvel");
    }
  }
  return named && starts;
}

shell::Result<bool> XdgAutostart::adopt_old_entry() {
  const std::filesystem::path old = config_dir_ / "autostart" / kOldEntryName;
  std::ifstream in(old, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  if (!is_ours(text)) return false;
  std::error_code ec;
  if (!std::filesystem::exists(entry_path(), ec))
    if (auto written = enable(); !written) return std::unexpected(written.error());
  if (::unlink(old.c_str()) != 0 && errno != ENOENT)
    return shell::fail("cannot remove " + old.string() + ": " + std::strerror(errno));
  return true;
}

}  // namespace orvel::gtk
