#include "gtk/launcher.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "gtk/desktop_entry.h"
#include "shell/files.h"

namespace orvel::gtk {

namespace fs = std::filesystem;

namespace {

// The escapes of a desktop entry's string value: true when `c` takes one, added to `out`.
bool escape_in_string(char c, std::string& out) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\r':
      out += "\\r";
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // Reserved, so quoted: inside quotes these four take a backslash, which the string value's
    // escaping then doubles, as it doubles every backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%')
      out += "%%";  // field codes start with %, a literal one is doubled
    else if (!escape_in_string(c, out))
      out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string entry_string(std::string_view value) {
  std::string out;
  for (char c : value)
    if (!escape_in_string(c, out)) out += c;
  // A leading space would be read as part of the separator.
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

fs::path data_home_for(const fs::path& home) {
  // Relative values are to be ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  return home / ".local" / "share";
}

std::string launcher_text(const fs::path& executable, const fs::path& icon) {
  // The installed entry's text (orvel.desktop.in), its markers filled in one pass: a path that
  // holds a marker's name stays as it is.
  static constexpr std::string_view kExec = "@EXEC@", kIcon = "@ICON@";
  const std::string exec = exec_argument(executable.string());
  const std::string icon_value = entry_string(icon.string());
  std::string text;
  std::string_view rest = kDesktopEntryTemplate;
  for (std::size_t at; (at = rest.find('@')) != std::string_view::npos;) {
    text += rest.substr(0, at);
    rest.remove_prefix(at);
    std::size_t taken = 1;
    if (rest.starts_with(kExec)) {
      text += exec;
      taken = kExec.size();
    } else if (rest.starts_with(kIcon)) {
      text += icon_value;
      taken = kIcon.size();
    } else {
      text += '@';
    }
    rest.remove_prefix(taken);
  }
  text += rest;
  return text;
}

fs::path installed_icon(const fs::path& executable) {
  const fs::path prefix = executable.parent_path().parent_path();
  if (executable.parent_path().filename() != "bin") return {};
  const fs::path icon = prefix / "share/icons/hicolor/256x256/apps/orvel.png";
  std::error_code ec;
  return fs::is_regular_file(icon, ec) ? icon : fs::path();
}

shell::Result<bool> write_if_changed(const fs::path& path, std::string_view text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (now == text) return false;
    }
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return shell::fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  if (auto written = write_file_atomically(path, text); !written)
    return std::unexpected(written.error());
  return true;
}

shell::Result<Launcher> install_launcher(const fs::path& data_home, std::string_view app_id,
                                         const fs::path& executable,
                                         const std::vector<std::uint8_t>& fallback_png) {
  Launcher out;
  out.icon = installed_icon(executable);
  if (out.icon.empty()) {
    out.icon = data_home / app_id / "orvel.png";
    auto icon = write_if_changed(
        out.icon,
        std::string_view(reinterpret_cast<const char*>(fallback_png.data()), fallback_png.size()));
    if (!icon) return std::unexpected(icon.error());
  }
  out.entry = data_home / "applications" / (std::string(app_id) + ".desktop");
  auto entry = write_if_changed(out.entry, launcher_text(executable, out.icon));
  if (!entry) return std::unexpected(entry.error());
  return out;
}

}  // namespace orvel::gtk
