// The launcher entry desktops and portals find the program by: `<app id>.desktop` in the user's
// applications folder, naming the program where it runs now. A portal takes an application id
// only when such an entry exists and its program does, and a tarball install knows its place
// only once it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace orvel::gtk {

// One Exec argument, quoted and escaped as a desktop entry's string value needs it.
std::string exec_argument(std::string_view arg);
// A desktop entry's string value (Name=, Icon=) with its escapes.
std::string entry_string(std::string_view value);

// $XDG_DATA_HOME when it is an absolute path, else `home`/.local/share.
std::filesystem::path data_home_for(const std::filesystem::path& home);

// The launcher's text for the program at `executable` with the icon file `icon`.
std::string launcher_text(const std::filesystem::path& executable,
                          const std::filesystem::path& icon);

// The icon an install put beside the program (PREFIX/bin/orvel: PREFIX/share/icons/...), if
// there is one.
std::filesystem::path installed_icon(const std::filesystem::path& executable);

// Writes `text` to `path` (through a temporary file) unless it holds exactly that already, making
// the folder. True when it wrote.
shell::Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view text);

struct Launcher {
  std::filesystem::path entry;
  std::filesystem::path icon;
};

// Makes the user's launcher name `executable`, with the installed icon or else `fallback_png`
// written into `data_home`/`app_id`/.
shell::Result<Launcher> install_launcher(const std::filesystem::path& data_home,
                                         std::string_view app_id,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::uint8_t>& fallback_png);

}  // namespace orvel::gtk
