#include "gtk/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "gtk/launcher.h"
#include "shell/files.h"

namespace orvel::gtk {

namespace {

constexpr std::string_view kOldEntryName = "Orvel.desktop";
constexpr std::string_view kGnomeOn = "X-GNOME-Autostart-enabled=true\n";
constexpr std::string_view kGnomeOff = "X-GNOME-Autostart-enabled=false\n";
constexpr std::string_view kHidden = "Hidden=true\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The value of `key` in the [Desktop Entry] group of `text`, if it has one.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key) {
  bool in_entry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (in_entry && equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key)
      return trimmed(line.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  text += kGnomeOn;
  return text;
}

shell::Status XdgAutostart::enable() {
  return write_entry(entry_text());
}

shell::Status XdgAutostart::write_entry(std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec)
    return shell::fail("cannot create " + entry_path().parent_path().string() + ": " +
                       ec.message());
  return write_file_atomically(entry_path(), text);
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
  if (!exists) return false;
  // Switched off in the desktop's settings: off, and not written on again at the next start.
  const auto text = read_text(entry_path());
  return !text || !switched_off(*text);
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

bool XdgAutostart::switched_off(std::string_view text) {
  return entry_value(text, "Hidden") == "true" ||
         entry_value(text, "X-GNOME-Autostart-enabled") == "false";
}

shell::Result<bool> XdgAutostart::adopt_old_entry() {
  const std::filesystem::path old = config_dir_ / "autostart" / kOldEntryName;
  const auto text = read_text(old);
  if (!text || !is_ours(*text)) return false;
  std::error_code ec;
  if (!std::filesystem::exists(entry_path(), ec)) {
    // The entry for where the program is now, with the user's own switch-off kept.
    std::string moved = entry_text();
    if (entry_value(*text, "X-GNOME-Autostart-enabled") == "false")
      moved.replace(moved.find(kGnomeOn), kGnomeOn.size(), kGnomeOff);
    if (entry_value(*text, "Hidden") == "true") moved += kHidden;
    if (auto written = write_entry(moved); !written) return std::unexpected(written.error());
  }
  if (::unlink(old.c_str()) != 0 && errno != ENOENT)
    return shell::fail("cannot remove " + old.string() + ": " + std::strerror(errno));
  return true;
}

}  // namespace orvel::gtk
