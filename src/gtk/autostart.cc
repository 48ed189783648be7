#include "gtk/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shell/files.h"

namespace orvel::gtk {

namespace {

constexpr std::string_view kEntryName = "Orvel.desktop";

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path config_dir, std::filesystem::path executable)
    : config_dir_(std::move(config_dir)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostart::config_dir_for(const std::filesystem::path& home) {
  // Relative values are to be ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  return home / ".config";
}

std::filesystem::path XdgAutostart::entry_path() const {
  return config_dir_ / "autostart" / kEntryName;
}

std::string XdgAutostart::exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    switch (c) {
      // Inside quotes these four take a backslash; the string-value escaping then doubles every
      // backslash once more.
      case '"':
      case '`':
      case '$':
        out += quote ? "\\\\" : "";
        out += c;
        break;
      case '\\':
        out += quote ? "\\\\\\\\" : "\\\\";
        break;
      case '%':  // field codes start with %, a literal one is doubled
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string XdgAutostart::entry_text() const {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Orvel\n";
  text += "Exec=" + exec_argument(executable_.string()) + " --at-login\n";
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

}  // namespace orvel::gtk
